#!/usr/bin/env python3
"""Payload builder: turns a kernel proper's ELF file into the image's
compressed payload and the build constants derived from it.

The kernel must be an ELF64 x86-64 executable linked at physical 16 MiB and
virtual 0xffffffff81000000 (virtual = physical + 0xffffffff80000000), with
2 MiB-aligned LOAD segments, kept relocation records (ld --emit-relocs) and
the layout symbols _text, _etext, _sinittext, _einittext, __bss_start, _end.

Outputs (in --out-dir): payload.bin (zstd frame + u32 unpacked size),
payload.S (the bytes as `compressed_payload` and the constants as u32 words),
payload.h (the constants as PAYLOAD_* macros), payload.txt (key=value) and,
with --keep-unpacked, unpacked.bin (the frame's content)."""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

from elf_records import EHDR, EI_CLASS, EI_DATA, PHDR, RELA, SHDR, SYM

LINK_PHYS = 0x1000000
LINK_VIRT = 0xffffffff81000000
VIRT_MINUS_PHYS = LINK_VIRT - LINK_PHYS
SEGMENT_ALIGN = 0x200000
PAGE = 0x1000
MAX_WINDOW = 1 << 27
LAYOUT_SYMBOLS = ("_text", "_etext", "_sinittext", "_einittext", "__bss_start", "_end")

PT_LOAD = 1
SHT_SYMTAB, SHT_RELA, SHT_REL = 2, 4, 9
SHF_ALLOC = 2
SHN_UNDEF, SHN_ABS = 0, 0xfff1

R_NAMES = {0: "R_X86_64_NONE", 1: "R_X86_64_64", 2: "R_X86_64_PC32", 3: "R_X86_64_GOT32",
           4: "R_X86_64_PLT32", 9: "R_X86_64_GOTPCREL", 10: "R_X86_64_32",
           11: "R_X86_64_32S", 12: "R_X86_64_16", 13: "R_X86_64_PC16", 14: "R_X86_64_8",
           15: "R_X86_64_PC8", 24: "R_X86_64_PC64", 25: "R_X86_64_GOTOFF64",
           26: "R_X86_64_GOTPC32", 41: "R_X86_64_GOTPCRELX", 42: "R_X86_64_REX_GOTPCRELX"}
# PC-relative: the distance does not change when the whole kernel moves.
R_RELATIVE = {0, 2, 4, 13, 15, 24}
R_ABS64 = {1}
R_ABS32 = {10, 11}
R_GOT = {3, 9, 25, 26, 41, 42}


class Refused(Exception):
    pass


def round_up(v, a): return (v + a - 1) // a * a


class Elf:
    def __init__(self, data):
        self.data = data
        if len(data) < EHDR.size or data[:4] != b"\x7fELF":
            raise Refused("not an ELF file (no ELF magic)")
        if data[EI_CLASS] != 2:
            raise Refused("not a 64-bit ELF file (ELF class %d)" % data[EI_CLASS])
        if data[EI_DATA] != 1:
            raise Refused("not a little-endian ELF file")
        eh = EHDR.read(data)
        if eh["e_type"] != 2:
            raise Refused("not an executable (ELF type %d; link the kernel as ET_EXEC)"
                          % eh["e_type"])
        if eh["e_machine"] != 62:
            raise Refused("not an x86-64 ELF file (machine %d)" % eh["e_machine"])
        self.entry = eh["e_entry"]
        phoff, shoff = eh["e_phoff"], eh["e_shoff"]
        phentsize, phnum = eh["e_phentsize"], eh["e_phnum"]
        shentsize, shnum = eh["e_shentsize"], eh["e_shnum"]
        if phnum == 0:
            raise Refused("no program headers")
        if phentsize != PHDR.size or phoff + phnum * PHDR.size > len(data):
            raise Refused("program header table outside the file or of a foreign size")
        self.phdrs = []
        for i in range(phnum):
            p = PHDR.read(data, phoff + i * PHDR.size)
            self.phdrs.append(dict(index=i, type=p["p_type"], flags=p["p_flags"],
                                   offset=p["p_offset"], vaddr=p["p_vaddr"], paddr=p["p_paddr"],
                                   filesz=p["p_filesz"], memsz=p["p_memsz"], align=p["p_align"]))
        self.sections = []
        if shnum and (shentsize != SHDR.size or shoff + shnum * SHDR.size > len(data)):
            raise Refused("section header table outside the file or of a foreign size")
        for i in range(shnum):
            s = SHDR.read(data, shoff + i * SHDR.size)
            if s["sh_type"] != 8 and s["sh_offset"] + s["sh_size"] > len(data):
                raise Refused("section %d lies outside the file" % i)
            self.sections.append(dict(index=i, name_off=s["sh_name"], type=s["sh_type"],
                                      flags=s["sh_flags"], addr=s["sh_addr"],
                                      offset=s["sh_offset"], size=s["sh_size"], link=s["sh_link"],
                                      info=s["sh_info"], entsize=s["sh_entsize"]))
        shstrndx = eh["e_shstrndx"]
        for s in self.sections:
            s["name"] = self.string(shstrndx, s["name_off"]) if shstrndx < shnum else "?"
        # The file's last byte: the reloc_table follows it.
        end = max([phoff + phnum * PHDR.size, shoff + shnum * shentsize] +
                  [s["offset"] + s["size"] for s in self.sections if s["type"] != 8] +
                  [p["offset"] + p["filesz"] for p in self.phdrs])
        self.file_end = end

    def string(self, sec_index, off):
        s = self.sections[sec_index]
        b = self.data[s["offset"] + off: s["offset"] + s["size"]]
        return b[:b.find(b"\0")].decode("latin-1") if b"\0" in b else b.decode("latin-1")

    def symbols(self, symtab):
        out = []
        for i in range(symtab["size"] // SYM.size):
            s = SYM.read(self.data, symtab["offset"] + i * SYM.size)
            out.append(dict(name=self.string(symtab["link"], s["st_name"]), shndx=s["st_shndx"],
                            value=s["st_value"], info=s["st_info"]))
        return out


def check_segments(elf):
    loads = [p for p in elf.phdrs if p["type"] == PT_LOAD]
    if not loads:
        raise Refused("no LOAD segment")
    for p in loads:
        what = "LOAD segment %d" % p["index"]
        if p["align"] % SEGMENT_ALIGN:
            raise Refused("%s: p_align %#x is not a multiple of 2 MiB "
                          "(link with -z max-page-size=0x200000)" % (what, p["align"]))
        if p["vaddr"] - p["paddr"] != VIRT_MINUS_PHYS:
            raise Refused("%s: virtual %#x and physical %#x differ by other than %#x "
                          "(link at virtual %#x, physical %#x)"
                          % (what, p["vaddr"], p["paddr"], VIRT_MINUS_PHYS, LINK_VIRT, LINK_PHYS))
        if p["paddr"] < LINK_PHYS:
            raise Refused("%s: physical address %#x below 16 MiB" % (what, p["paddr"]))
        if p["filesz"] > p["memsz"]:
            raise Refused("%s: file size above memory size" % what)
        if p["offset"] + p["filesz"] > len(elf.data):
            raise Refused("%s: file bytes beyond the end of the file" % what)
    if loads[0]["paddr"] != LINK_PHYS:
        raise Refused("first LOAD segment at physical %#x, not 16 MiB (%#x)"
                      % (loads[0]["paddr"], LINK_PHYS))
    ordered = sorted(loads, key=lambda p: p["paddr"])
    for a, b in zip(ordered, ordered[1:]):
        if a["paddr"] + a["memsz"] > b["paddr"]:
            raise Refused("LOAD segments %d and %d overlap in memory" % (a["index"], b["index"]))
    entry_ok = any(p["flags"] & 1 and p["paddr"] <= elf.entry < p["paddr"] + p["filesz"]
                   for p in loads)
    if not entry_ok:
        raise Refused("entry point %#x is not a physical address inside an executable LOAD "
                      "segment (set ENTRY to the physical address of the entry code)" % elf.entry)
    return loads


def check_moves(loads, file_end, table_bytes):
    """The unpacker keeps the ELF and program headers aside, moves the LOAD
    segments in table order from their file offsets to their load offsets
    inside the unpacked image, and reads the relocation lists (table_bytes
    from file_end) only after the last move. A layout is placed correctly
    exactly when no move overwrites what a later step still reads: the file
    bytes of a later segment or the relocation lists. Either sign of a
    segment's file-to-load difference and any gap between segments are
    fine."""
    for i, p in enumerate(loads):
        if not p["filesz"]:
            continue
        dst = (p["paddr"] - LINK_PHYS, p["paddr"] - LINK_PHYS + p["filesz"])
        later = [(q["offset"], q["offset"] + q["filesz"], "the file bytes of LOAD segment %d"
                  % q["index"]) for q in loads[i + 1:] if q["filesz"]]
        later.append((file_end, file_end + table_bytes, "the relocation lists"))
        for lo, hi, what in later:
            if dst[0] < hi and lo < dst[1]:
                raise Refused("placing LOAD segment %d at %#x-%#x would overwrite %s (%#x-%#x) "
                              "before it is read" % (p["index"], dst[0], dst[1], what, lo, hi))


def reloc_table(r64, r32):
    """The 64-bit group, then the 32-bit group, each after a 0 entry: the
    unpacker walks them downwards from the image's end."""
    table = struct.pack("<I", 0) + b"".join(struct.pack("<I", o & 0xffffffff) for o in r64)
    return table + struct.pack("<I", 0) + b"".join(struct.pack("<I", o & 0xffffffff) for o in r32)


def layout(elf):
    symtabs = [s for s in elf.sections if s["type"] == SHT_SYMTAB]
    if not symtabs:
        raise Refused("no symbol table (do not strip the kernel)")
    syms = elf.symbols(symtabs[0])
    found = {}
    for s in syms:
        if s["name"] in LAYOUT_SYMBOLS and s["shndx"] != SHN_UNDEF:
            found[s["name"]] = s["value"]
    for name in LAYOUT_SYMBOLS:
        if name not in found:
            raise Refused("layout symbol %s is missing" % name)
    t = found["_text"]
    if t != LINK_VIRT:
        raise Refused("_text is %#x, not %#x" % (t, LINK_VIRT))
    order = ["_text", "_etext", "__bss_start", "_end"]
    for a, b in zip(order, order[1:]):
        if found[a] > found[b]:
            raise Refused("layout symbols out of order: %s (%#x) above %s (%#x)"
                          % (a, found[a], b, found[b]))
    if not (t <= found["_sinittext"] <= found["_einittext"] <= found["_end"]):
        raise Refused("_sinittext/_einittext do not lie in order inside the kernel")
    return syms, found


def relocations(elf, syms, loads, bound_virt):
    rela = [s for s in elf.sections if s["type"] in (SHT_RELA, SHT_REL)
            and s["info"] < len(elf.sections) and elf.sections[s["info"]]["flags"] & SHF_ALLOC]
    if not rela:
        raise Refused("no relocation records for the kernel's sections "
                      "(link the kernel with --emit-relocs)")
    fields = {}
    for sec in rela:
        target = elf.sections[sec["info"]]
        if sec["type"] == SHT_REL:
            raise Refused("%s: REL records (no addends) are not supported" % sec["name"])
        for i in range(sec["size"] // RELA.size):
            r = RELA.read(elf.data, sec["offset"] + i * RELA.size)
            r_offset, r_info = r["r_offset"], r["r_info"]
            rtype, rsym = r_info & 0xffffffff, r_info >> 32
            name = R_NAMES.get(rtype, "type %d" % rtype)
            where = "%s at %#x (%s)" % (name, r_offset, target["name"])
            if rtype in R_RELATIVE:
                continue
            if rtype in R_GOT:
                raise Refused("%s: GOT-based relocation; the GOT's absolute addresses cannot "
                              "be relocated (build with -fno-pic -mcmodel=kernel)" % where)
            if rtype not in R_ABS64 and rtype not in R_ABS32:
                raise Refused("%s: relocation type not supported" % where)
            sym = syms[rsym] if rsym < len(syms) else None
            if sym is None:
                raise Refused("%s: bad symbol index %d" % (where, rsym))
            if rsym == 0 or sym["shndx"] == SHN_ABS:
                continue  # a constant, not an address in the kernel
            if sym["shndx"] == SHN_UNDEF:
                raise Refused("%s: against the undefined symbol %s" % (where, sym["name"]))
            width = 8 if rtype in R_ABS64 else 4
            inside = any(p["vaddr"] <= r_offset and r_offset + width <= p["vaddr"] + p["filesz"]
                         for p in loads)
            if not inside:
                raise Refused("%s: field outside the file bytes of every LOAD segment" % where)
            if r_offset + width > bound_virt:
                raise Refused("%s: field at or beyond the uninitialised data (__bss_start)" % where)
            if r_offset in fields:
                raise Refused("%s: a second relocation of the same field" % where)
            fields[r_offset] = width
    r64 = sorted(o for o, w in fields.items() if w == 8)
    r32 = sorted(o for o, w in fields.items() if w == 4)
    return r64, r32


def compress(zstd, content, level):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "unpacked")
        with open(src, "wb") as f:
            f.write(content)
        cmd = [zstd, "-q", "-c", "-%d" % level, "--no-content-size", "--check",
               "--zstd=wlog=27"]
        if level > 19:
            cmd.insert(1, "--ultra")
        r = subprocess.run(cmd + [src], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode:
            raise Refused("%s failed: %s" % (" ".join(cmd), r.stderr.decode(errors="replace")))
        return r.stdout


def check_frame(frame):
    """One frame, content checksum, no content size, window at most 2^27."""
    if frame[:4] != b"\x28\xb5\x2f\xfd":
        raise Refused("zstd did not produce a frame")
    fhd = frame[4]
    if fhd >> 6 or fhd & 0x20 or fhd & 3 or not fhd & 4:
        raise Refused("zstd frame header %#04x: want checksum, no content size, no dictionary"
                      % fhd)
    wd = frame[5]
    base = 1 << (10 + (wd >> 3))
    window = base + base // 8 * (wd & 7)
    if window > MAX_WINDOW:
        raise Refused("zstd frame window %d above 2^27" % window)
    at = 6
    while True:
        if at + 3 > len(frame):
            raise Refused("zstd frame truncated")
        bh = frame[at] | frame[at + 1] << 8 | frame[at + 2] << 16
        last, btype, bsize = bh & 1, (bh >> 1) & 3, bh >> 3
        at += 3 + (1 if btype == 1 else bsize)
        if last:
            break
    at += 4
    if at != len(frame):
        raise Refused("zstd output is not exactly one frame")
    return wd


OUTPUTS = ("payload.bin", "payload.S", "payload.h", "payload.txt", "unpacked.bin")


def build(args):
    # A refused kernel must not leave an earlier kernel's payload behind.
    for name in OUTPUTS:
        try:
            os.remove(os.path.join(args.out_dir, name))
        except FileNotFoundError:
            pass
    data = open(args.kernel, "rb").read()
    elf = Elf(data)
    loads = check_segments(elf)
    syms, sym = layout(elf)
    r64, r32 = relocations(elf, syms, loads, sym["__bss_start"])
    table = reloc_table(r64, r32)
    check_moves(loads, elf.file_end, len(table))
    unpacked = data[:elf.file_end] + table
    if not 0 < len(unpacked) < 1 << 32:
        raise Refused("the unpacked image is %d bytes: its length word holds 1 to 2^32 - 1"
                      % len(unpacked))
    frame = compress(args.zstd, unpacked, args.level)
    wd = check_frame(frame)
    payload = frame + struct.pack("<I", len(unpacked))
    t = sym["_text"]
    init_lo = (sym["_sinittext"] - t) // PAGE * PAGE
    init_hi = round_up(sym["_einittext"] - t, PAGE)
    consts = [
        ("payload_length_word", len(payload)),
        ("unpacked_length_word", len(unpacked)),
        ("kernel_mem_bytes", sym["_end"] - t),
        ("kernel_reloc_bound", sym["__bss_start"] - t),
        ("kernel_text_bytes", round_up(sym["_etext"] - t, SEGMENT_ALIGN)),
        ("kernel_inittext_offset", init_lo),
        ("kernel_inittext_bytes", init_hi - init_lo),
    ]
    for name, v in consts:
        if not 0 <= v < 1 << 32:
            raise Refused("%s = %#x does not fit a 32-bit word" % (name, v))
    info = [("kernel_entry_offset", elf.entry - LINK_PHYS), ("reloc64_count", len(r64)),
            ("reloc32_count", len(r32)), ("zstd_window_descriptor", wd)]

    os.makedirs(args.out_dir, exist_ok=True)
    out = lambda n: os.path.join(args.out_dir, n)
    def write(name, content, mode="w"):
        tmp = out(name) + ".tmp"
        with open(tmp, mode) as f:
            f.write(content)
        os.replace(tmp, out(name))
    write("payload.bin", payload, "wb")
    if args.keep_unpacked:
        write("unpacked.bin", unpacked, "wb")
    src = os.path.abspath(args.kernel)
    h = ["/* Generated by tools/payload/build_payload.py from %s. */" % src, "#pragma once"]
    h += ["#define PAYLOAD_%s %#x" % (n.upper(), v) for n, v in consts + info]
    write("payload.h", "\n".join(h) + "\n")
    s = ["/* Generated by tools/payload/build_payload.py from %s. */" % src,
         '\t.section .payload, "a"', "\t.balign 4", "\t.globl compressed_payload",
         "\t.hidden compressed_payload", "compressed_payload:",
         '\t.incbin "%s"' % os.path.abspath(out("payload.bin")),
         "\t.globl compressed_payload_end", "\t.hidden compressed_payload_end",
         "compressed_payload_end:", '\t.section .rodata.payload_constants, "a"', "\t.balign 4"]
    for n, v in consts:
        s += ["\t.globl %s" % n, "\t.hidden %s" % n, "%s:\t.long %#x" % (n, v)]
    s.append('\t.section .note.GNU-stack, "", @progbits')
    write("payload.S", "\n".join(s) + "\n")
    write("payload.txt", "".join("%s=%#x\n" % (n, v) for n, v in consts + info))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kernel", required=True, help="the kernel proper's ELF file")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--zstd", default="zstd", help="the zstd command")
    ap.add_argument("--level", type=int, default=19)
    ap.add_argument("--keep-unpacked", action="store_true")
    args = ap.parse_args()
    try:
        build(args)
    except Refused as e:
        print("build_payload: %s: %s" % (args.kernel, e), file=sys.stderr)
        return 1
    except OSError as e:
        print("build_payload: %s" % e, file=sys.stderr)
        return 1
    except (IndexError, struct.error) as e:
        # A table index or offset that the checks above did not cover.
        print("build_payload: %s: malformed ELF file (%s)" % (args.kernel, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
