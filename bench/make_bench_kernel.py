#!/usr/bin/env python3
"""Generates the benchmark's kernel-sized kernel proper: real machine code
(the .text and .rodata of a large library or program of this machine, never
of a kernel package) with relocated fields spread through it, as assembly
for bench_kernel.ld. Writes <out>/bench_kernel.S, code.bin, rodata.bin."""
import argparse
import os
import subprocess
import sys


def section(path, name, out):
    subprocess.run(["objcopy", "-O", "binary", "--only-section=" + name, path, out], check=True)
    return os.path.getsize(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", action="append", required=True,
                    help="ELF files whose code to take, in order (first that exists is enough)")
    ap.add_argument("--out", required=True)
    ap.add_argument("--text-mib", type=int, default=36)
    ap.add_argument("--rodata-mib", type=int, default=4)
    ap.add_argument("--relocs64", type=int, default=100000)
    ap.add_argument("--relocs32", type=int, default=100000)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    code, rodata = bytearray(), bytearray()
    tmp = os.path.join(a.out, "section.tmp")
    for src in a.source:
        if not os.path.exists(src):
            continue
        if len(code) < a.text_mib << 20:
            section(src, ".text", tmp)
            code += open(tmp, "rb").read()
        if len(rodata) < a.rodata_mib << 20:
            section(src, ".rodata", tmp)
            rodata += open(tmp, "rb").read()
    os.remove(tmp)
    if len(code) < a.text_mib << 20 or len(rodata) < a.rodata_mib << 20:
        print("make_bench_kernel: not enough code in %s" % a.source, file=sys.stderr)
        return 1
    code, rodata = code[:a.text_mib << 20], rodata[:a.rodata_mib << 20]
    open(os.path.join(a.out, "code.bin"), "wb").write(code)
    open(os.path.join(a.out, "rodata.bin"), "wb").write(rodata)
    code_path = os.path.abspath(os.path.join(a.out, "code.bin"))
    ro_path = os.path.abspath(os.path.join(a.out, "rodata.bin"))

    s = ['\t.section .head.text, "ax"', "\t.globl startup_64", "startup_64:",
         "\tcli", "1:\thlt", "\tjmp 1b", '\t.section .text, "ax"']
    # 32-bit fields as code would hold them: sign-extended, between chunks
    # of machine code.
    chunk = len(code) // a.relocs32
    for i in range(a.relocs32):
        s.append('\t.incbin "%s", %d, %d' % (code_path, i * chunk, chunk))
        s.append("\t.reloc ., R_X86_64_32S, bench_target + %d" % (i * chunk % 0x10000))
        s.append("\t.long 0")
    s.append('\t.section .rodata, "a"')
    s.append('\t.incbin "%s"' % ro_path)
    # 64-bit fields as tables of addresses hold them.
    s.append('\t.section .data, "aw"')
    s.append("\t.balign 8")
    for i in range(a.relocs64):
        s.append("\t.quad bench_target + %d" % (i * 24 % 0x100000))
    s += ['\t.section .init.text, "ax"', "bench_target:", "\tret",
          '\t.section .bss, "aw", @nobits', "\t.skip 0x400000",
          '\t.section .note.GNU-stack, "", @progbits']
    open(os.path.join(a.out, "bench_kernel.S"), "w").write("\n".join(s) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
