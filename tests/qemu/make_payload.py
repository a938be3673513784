#!/usr/bin/env python3
"""Payloads that must fail, made from a good payload of the payload builder
(its payload.bin, unpacked.bin and payload.txt): the same build constants
around bytes that are not a zstd frame, a frame with a wrong checksum, a
frame whose content is not ELF, and one whose first LOAD segment is not
2 MiB aligned. Writes payload.bin and payload.S (the payload object the
image links) into --out-dir."""
import argparse
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "payload"))
from elf_records import EHDR, PHDR  # noqa: E402

CONSTANTS = ("payload_length_word", "unpacked_length_word", "kernel_mem_bytes",
             "kernel_reloc_bound", "kernel_text_bytes", "kernel_inittext_offset",
             "kernel_inittext_bytes")


def compress(zstd, content):
    # Streamed from stdin: no content size in the frame header, as the
    # payload format has it; --check adds the content checksum.
    frame = subprocess.run([zstd, "-q", "-19", "--check", "-c"], input=content,
                           stdout=subprocess.PIPE, check=True).stdout
    return frame + struct.pack("<I", len(content))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--from-dir", required=True)
    ap.add_argument("--kind", required=True, choices=["not-zstd", "corrupt", "not-elf", "misaligned"])
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--zstd", default="zstd")
    a = ap.parse_args()
    consts = {}
    for line in open(os.path.join(a.from_dir, "payload.txt")):
        k, v = line.strip().split("=", 1)
        consts[k] = int(v, 0)
    good = open(os.path.join(a.from_dir, "payload.bin"), "rb").read()
    unpacked = bytearray(open(os.path.join(a.from_dir, "unpacked.bin"), "rb").read())
    if a.kind == "not-zstd":
        payload = b"this is not a zstd frame".ljust(64, b".") + good[-4:]
    elif a.kind == "corrupt":
        # The content checksum is the frame's last 4 bytes.
        frame = bytearray(good[:-4])
        for i in range(len(frame) - 4, len(frame)):
            frame[i] ^= 0xff
        payload = bytes(frame) + good[-4:]
    elif a.kind == "not-elf":
        unpacked[0:4] = b"NELF"
        payload = compress(a.zstd, bytes(unpacked))
    else:
        eh = EHDR.read(unpacked)
        for i in range(eh["e_phnum"]):
            ph = eh["e_phoff"] + PHDR.size * i
            if PHDR.get(unpacked, ph, "p_type") == 1:
                PHDR.put(unpacked, ph, "p_align", 0x1000)
                break
        payload = compress(a.zstd, bytes(unpacked))
    consts["payload_length_word"] = len(payload)
    os.makedirs(a.out_dir, exist_ok=True)
    binpath = os.path.abspath(os.path.join(a.out_dir, "payload.bin"))
    open(binpath, "wb").write(payload)
    s = ['\t.section .payload, "a"', "\t.balign 4", "\t.globl compressed_payload",
         "\t.hidden compressed_payload", "compressed_payload:", '\t.incbin "%s"' % binpath,
         "\t.globl compressed_payload_end", "\t.hidden compressed_payload_end",
         "compressed_payload_end:", '\t.section .rodata.payload_constants, "a"', "\t.balign 4"]
    for n in CONSTANTS:
        s += ["\t.globl %s" % n, "\t.hidden %s" % n, "%s:\t.long %#x" % (n, consts[n])]
    s.append('\t.section .note.GNU-stack, "", @progbits')
    open(os.path.join(a.out_dir, "payload.S"), "w").write("\n".join(s) + "\n")


if __name__ == "__main__":
    main()
