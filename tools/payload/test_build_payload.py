#!/usr/bin/env python3
"""The payload builder's refusals: each fixture is the sample kernel with one
fault patched in, and the builder must refuse it with its own message and
write nothing. Also checks that the unpatched kernel is accepted."""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "build_payload.py")
sys.path.insert(0, HERE)
from elf_records import EHDR, EI_CLASS, EI_DATA, PHDR, RELA, SHDR, SYM  # noqa: E402


def sections(elf):
    eh = EHDR.read(elf)
    out = []
    for i in range(eh["e_shnum"]):
        o = eh["e_shoff"] + SHDR.size * i
        s = SHDR.read(elf, o)
        out.append(dict(hdr=o, name_off=s["sh_name"], type=s["sh_type"], offset=s["sh_offset"],
                        size=s["sh_size"], link=s["sh_link"]))
    strtab = out[eh["e_shstrndx"]]
    for s in out:
        b = elf[strtab["offset"] + s["name_off"]:]
        s["name"] = b[:b.index(0)].decode()
    return out


def load_headers(elf):
    """File offsets of the LOAD program headers."""
    eh = EHDR.read(elf)
    at = [eh["e_phoff"] + PHDR.size * i for i in range(eh["e_phnum"])]
    return [o for o in at if PHDR.get(elf, o, "p_type") == 1]


def drop_relocations(elf):
    for s in sections(elf):
        if s["type"] == 4:
            SHDR.put(elf, s["hdr"], "sh_type", 0)


def rename_symbol(elf, old, new):
    for s in sections(elf):
        if s["type"] == 3 and s["name"] == ".strtab":
            at = elf.find(b"\0" + old + b"\0", s["offset"], s["offset"] + s["size"])
            assert at >= 0
            elf[at + 1:at + 1 + len(new)] = new
            return
    raise AssertionError("no .strtab")


def symbol_value_offset(elf, name):
    """File offset of the value of the symbol called name."""
    secs = sections(elf)
    for s in secs:
        if s["type"] == 2:
            names = secs[s["link"]]
            for i in range(s["size"] // SYM.size):
                at = s["offset"] + SYM.size * i
                b = elf[names["offset"] + SYM.get(elf, at, "st_name"):]
                if b[:b.index(0)] == name:
                    return at + SYM.offset("st_value")
    raise AssertionError("no symbol %s" % name)


def move_symbol(elf, name, to):
    """Gives the symbol name the value of the symbol to."""
    value, = struct.unpack_from("<Q", elf, symbol_value_offset(elf, to))
    struct.pack_into("<Q", elf, symbol_value_offset(elf, name), value)


def set_first_reloc_type(elf, rtype):
    for s in sections(elf):
        if s["type"] == 4 and s["name"] == ".rela.data":
            info = RELA.get(elf, s["offset"], "r_info")
            RELA.put(elf, s["offset"], "r_info", (info & ~0xffffffff) | rtype)
            return
    raise AssertionError("no .rela.data")


CASES = [
    ("not ELF", lambda e: e.__setitem__(slice(0, 4), b"\x7fELX"), "not an ELF file"),
    ("32-bit", lambda e: e.__setitem__(EI_CLASS, 1), "not a 64-bit ELF file"),
    ("big-endian", lambda e: e.__setitem__(EI_DATA, 2), "not a little-endian ELF file"),
    ("shared object", lambda e: EHDR.put(e, 0, "e_type", 3), "not an executable"),
    ("foreign machine", lambda e: EHDR.put(e, 0, "e_machine", 3), "not an x86-64 ELF file"),
    ("misaligned segment", lambda e: PHDR.put(e, load_headers(e)[1], "p_align", 0x1000),
     "is not a multiple of 2 MiB"),
    ("virtual and physical apart", lambda e: PHDR.put(e, load_headers(e)[1], "p_paddr", 0x1400000),
     "differ by other than"),
    ("first segment not at 16 MiB",
     lambda e: [PHDR.put(e, load_headers(e)[0], "p_paddr", 0x800000),
                PHDR.put(e, load_headers(e)[0], "p_vaddr", 0xffffffff80800000)],
     "below 16 MiB"),
    ("entry outside the code", lambda e: EHDR.put(e, 0, "e_entry", 0xffffffff81000000),
     "entry point 0xffffffff81000000 is not a physical address"),
    ("move overwrites a later segment", lambda e: PHDR.put(e, load_headers(e)[1], "p_offset", 0x40),
     "would overwrite the file bytes of LOAD segment"),
    ("no --emit-relocs", drop_relocations, "link the kernel with --emit-relocs"),
    ("layout symbol missing", lambda e: rename_symbol(e, b"__bss_start", b"__bss_xtart"),
     "layout symbol __bss_start is missing"),
    # The unpacker's bound: no relocated field in the uninitialised data.
    ("relocated field beyond __bss_start", lambda e: move_symbol(e, b"__bss_start", b"_etext"),
     "field at or beyond the uninitialised data"),
    ("symbol table linked to no string table",
     lambda e: [SHDR.put(e, s["hdr"], "sh_link", 999) for s in sections(e) if s["type"] == 2],
     "malformed ELF file"),
    ("GOT relocation", lambda e: set_first_reloc_type(e, 9), "GOT-based relocation"),
    ("unknown relocation", lambda e: set_first_reloc_type(e, 16), "relocation type not supported"),
]


def seg(index, offset, load, filesz):
    return dict(index=index, offset=offset, paddr=0x1000000 + load, filesz=filesz)


M = 0x100000
# (name, segments, file end, relocation-list bytes, refusal or None). The
# unpacker moves in table order, then reads the lists at the file's end.
MOVES = [
    ("normal link: every file offset above its load offset",
     [seg(0, 2 * M, 0, M), seg(1, 4 * M, 2 * M, M)], 5 * M, 64, None),
    ("opposite signs: the data moves up past the lists",
     [seg(0, 2 * M, 0, M), seg(1, 4 * M, 12 * M, M)], 5 * M + 0x40, 0x300, None),
    ("a gap of several MiB, the lists just below the moved data",
     [seg(0, 2 * M, 0, M), seg(1, 4 * M, 6 * M, M)], 6 * M - 0x300, 0x300, None),
    ("a move over an earlier segment's file bytes, already read",
     [seg(0, 0, 0, 2 * M), seg(1, 2 * M, M, M)], 3 * M, 64, None),
    ("an empty segment moves nothing",
     [seg(0, 2 * M, 0, M), seg(1, 4 * M, 5 * M, 0)], 5 * M, 64, None),
    ("the moved data lands on the lists",
     [seg(0, 2 * M, 0, M), seg(1, 4 * M, 6 * M, M)], 6 * M - 0x2ff, 0x300,
     "placing LOAD segment 1 at 0x600000-0x700000 would overwrite the relocation lists "
     "(0x5ffd01-0x600001) before it is read"),
    ("the text moves down onto the lists",
     [seg(0, 2 * M, 0, M), seg(1, 4 * M, 2 * M, 0x10)], M - 4, 8,
     "placing LOAD segment 0 at 0x0-0x100000 would overwrite the relocation lists"),
    ("a move over a later segment's file bytes",
     [seg(0, 2 * M, 0, M), seg(1, 4 * M, 4 * M + 0x10, M), seg(2, 5 * M, 8 * M, M)], 6 * M, 64,
     "placing LOAD segment 1 at 0x400010-0x500010 would overwrite the file bytes of LOAD segment 2"),
]


def check_move_rule():
    sys.path.insert(0, HERE)
    import build_payload
    failures = 0
    for name, loads, file_end, table, refusal in MOVES:
        try:
            build_payload.check_moves(loads, file_end, table)
            got = None
        except build_payload.Refused as e:
            got = str(e)
        ok = got is None if refusal is None else got is not None and refusal in got
        print("%s move rule, %s: %s" % ("ok  " if ok else "FAIL", name, got or "accepted"))
        failures += not ok
    return failures


def run(kernel, out, zstd):
    return subprocess.run([sys.executable, TOOL, "--kernel", kernel, "--out-dir", out, "--zstd", zstd],
                          capture_output=True, text=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--zstd", default="zstd")
    a = ap.parse_args()
    good = bytearray(open(a.kernel, "rb").read())
    failures = check_move_rule()
    with tempfile.TemporaryDirectory() as tmp:
        r = run(a.kernel, os.path.join(tmp, "good"), a.zstd)
        if r.returncode or not os.path.exists(os.path.join(tmp, "good", "payload.bin")):
            print("FAIL accepted kernel refused: %s" % r.stderr)
            failures += 1
        for name, fault, message in CASES:
            elf = bytearray(good)
            fault(elf)
            path = os.path.join(tmp, "bad.elf")
            open(path, "wb").write(elf)
            out = os.path.join(tmp, "bad")
            r = run(path, out, a.zstd)
            ok = r.returncode == 1 and message in r.stderr and not os.path.exists(out)
            print("%s %s: %s" % ("ok  " if ok else "FAIL", name, r.stderr.strip()))
            failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
