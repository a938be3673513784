#!/usr/bin/env python3
"""Checks the image's objects: no SSE/AVX instructions, every undefined
symbol defined by another image object (or the linker script), and in
compiled code only PC-relative relocations, which the link resolves for good.
Assembly objects may use absolute relocations; the image tool checks the
linked result for those."""
import argparse
import re
import subprocess
import sys

VECTOR_REG = re.compile(r"%[xyz]mm\d+|%mm\d\b|%k[0-7]\b")
PC_RELATIVE = {
    "R_X86_64_PC8", "R_X86_64_PC16", "R_X86_64_PC32", "R_X86_64_PC64",
    "R_X86_64_PLT32", "R_X86_64_GOTPCREL", "R_X86_64_GOTPCRELX",
    "R_X86_64_REX_GOTPCRELX", "R_X86_64_GOTPC32", "R_X86_64_GOTPC64",
    "R_X86_64_NONE",
}


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--provided", default="")
    ap.add_argument("--stamp")
    ap.add_argument("objects", nargs="+")
    a = ap.parse_args()
    problems = []
    defined = set(s for s in a.provided.split(",") if s)
    undefined = {}
    for obj in a.objects:
        is_asm = obj.endswith((".S.o", ".s.o", ".asm.o"))
        for line in run("objdump", "-d", "--no-show-raw-insn", obj).splitlines():
            if VECTOR_REG.search(line):
                problems.append(f"{obj}: vector instruction: {line.strip()}")
                break
        for line in run("nm", "-P", obj).splitlines():
            parts = line.split()
            if len(parts) < 2:
                continue
            sym, kind = parts[0], parts[1]
            if kind in ("U", "w"):
                if kind == "U":
                    undefined.setdefault(sym, obj)
            else:
                defined.add(sym)
        if is_asm:
            continue
        section = None
        for line in run("readelf", "-rW", obj).splitlines():
            m = re.match(r"Relocation section '([^']+)'", line)
            if m:
                section = m.group(1)
                continue
            if section is None or ".debug" in section or section.endswith(".comment"):
                continue
            fields = line.split()
            if len(fields) >= 3 and fields[2].startswith("R_X86_64_"):
                if fields[2] not in PC_RELATIVE:
                    target = fields[4] if len(fields) > 4 else "?"
                    problems.append(f"{obj}: {section}: {fields[2]} against {target} "
                                    "would need processing at run time")
    for sym, obj in sorted(undefined.items()):
        if sym not in defined and sym != "_GLOBAL_OFFSET_TABLE_":
            problems.append(f"{obj}: undefined symbol {sym} is not one of the image's own")
    if problems:
        print("image object check failed:", file=sys.stderr)
        for p in problems[:60]:
            print("  " + p, file=sys.stderr)
        return 1
    if a.stamp:
        open(a.stamp, "w").write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
