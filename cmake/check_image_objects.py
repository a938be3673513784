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
# SSE instructions that name no vector register.
SSE_GPR_ONLY = re.compile(r"\s(v?ldmxcsr|v?stmxcsr|movnti[lq]?)\s")
# Beyond baseline x86-64 (BMI1/BMI2, LZCNT, POPCNT, MOVBE, ADX): the image
# runs on any x86-64. TZCNT is absent: it executes as BSF where BMI1 is
# missing, which is how compilers use it.
BEYOND_BASELINE = re.compile(r"\s(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|"
                             r"shrx|lzcnt|popcnt|movbe|adcx|adox)\s")
# Of those, the ones a function reached only after the processor probe has
# found BMI1, BMI2 and LZCNT may use (--probe-guarded names such functions).
PROBED = {"andn", "bextr", "blsi", "blsmsk", "blsr", "bzhi", "mulx", "pdep", "pext", "rorx", "sarx",
          "shlx", "shrx", "lzcnt"}
FUNCTION_LABEL = re.compile(r"^[0-9a-f]+ <([^>]+)>:$")
# A plain GOTPCREL cannot be relaxed by the linker: it leaves a GOT slot
# holding an absolute address, so it is not among these.
PC_RELATIVE = {
    "R_X86_64_PC8", "R_X86_64_PC16", "R_X86_64_PC32", "R_X86_64_PC64",
    "R_X86_64_PLT32", "R_X86_64_GOTPCRELX",
    "R_X86_64_REX_GOTPCRELX", "R_X86_64_GOTPC32", "R_X86_64_GOTPC64",
    "R_X86_64_NONE",
}
# Routines that hand registers to the TDX module: after the last TDCALL each
# register named here must end cleared (a self-XOR is its last mention before
# the return), so values the hypervisor chose do not stay live in registers
# the caller may not look at but a later call could leak.
SCRATCH_CLEARED = {"tdx_module_call_all_regs": ["rcx", "rdx", "r8", "r9", "r10", "r11", "rdi", "rsi"]}
REG_ALIASES = {
    "rcx": "rcx|ecx|cx|cl|ch", "rdx": "rdx|edx|dx|dl|dh", "rdi": "rdi|edi|di|dil",
    "rsi": "rsi|esi|si|sil",
    **{f"r{n}": f"r{n}|r{n}d|r{n}w|r{n}b" for n in range(8, 16)},
}


def scratch_problems(obj, function, body):
    """body: the instruction texts of function, in order."""
    calls = [i for i, text in enumerate(body) if re.match(r"tdcall\b", text)]
    rets = [i for i, text in enumerate(body) if re.match(r"ret", text)]
    if not calls or not rets:
        return [f"{obj}: {function} has no TDCALL followed by a return"]
    problems = []
    for ret in rets:
        after = [i for i in calls if i < ret]
        if not after:
            continue
        tail = body[after[-1] + 1:ret]
        for reg in SCRATCH_CLEARED[function]:
            alias = re.compile(r"%(" + REG_ALIASES[reg] + r")\b")
            mentions = [t for t in tail if alias.search(t)]
            last = mentions[-1] if mentions else ""
            m = re.fullmatch(r"xor[lq]?\s+%(\w+),%(\w+)", last)
            if not (m and m.group(1) == m.group(2) and alias.fullmatch("%" + m.group(1))):
                problems.append(f"{obj}: {function} returns after TDCALL with %{reg} not cleared")
    return problems


# nm kinds of an undefined reference (weak ones too: nothing may be left
# for the link to resolve to 0).
UNDEFINED_KINDS = {"U", "w", "v"}


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def check(objects, provided, probe_guarded=None, check_all_scratch=False):
    """Returns the problems found in objects, one text each. probe_guarded:
    a compiled pattern of the function names that may use PROBED."""
    problems = []
    defined = set(provided)
    undefined = {}
    cleared_seen = set()
    for obj in objects:
        is_asm = obj.endswith((".S.o", ".s.o", ".asm.o"))
        function = ""
        bodies = {}
        for line in run("objdump", "-d", "--no-show-raw-insn", obj).splitlines():
            m = FUNCTION_LABEL.match(line)
            if m:
                function = m.group(1)
                continue
            fields = line.split("\t")
            if function in SCRATCH_CLEARED and len(fields) >= 2 and fields[0].strip().endswith(":"):
                bodies.setdefault(function, []).append(" ".join(fields[1:]).strip())
            if VECTOR_REG.search(line) or SSE_GPR_ONLY.search(line):
                problems.append(f"{obj}: SSE instruction: {line.strip()}")
                break
            m = BEYOND_BASELINE.search(line)
            if m and not (m.group(1) in PROBED and probe_guarded and probe_guarded.fullmatch(function)):
                problems.append(f"{obj}: instruction beyond baseline x86-64 in {function}: {line.strip()}")
                break
        for function, body in bodies.items():
            cleared_seen.add(function)
            problems += scratch_problems(obj, function, body)
        for line in run("nm", "-P", obj).splitlines():
            parts = line.split()
            if len(parts) < 2:
                continue
            sym, kind = parts[0], parts[1]
            if kind in UNDEFINED_KINDS:
                undefined.setdefault(sym, obj)
            elif kind.isupper() or kind == "u":
                # Only a global definition resolves another object's
                # reference; a static of the same name does not.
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
    if check_all_scratch:
        for function in sorted(set(SCRATCH_CLEARED) - cleared_seen):
            problems.append(f"{function} not found: its register clearing cannot be checked")
    for sym, obj in sorted(undefined.items()):
        if sym not in defined and sym != "_GLOBAL_OFFSET_TABLE_":
            problems.append(f"{obj}: undefined symbol {sym} is not one of the image's own")
    return problems


# Throwaway sources for --self-test: each bad one next to the good pair must
# fail with the text given, the good pair alone must pass.
SELF_TEST_GOOD = {
    "good_a.c": "int helper(int x) { return x * 3; }\n"
                "__attribute__((noinline)) static int inner(int x) { return x + 1; }\n"
                "int outer(int x) { return inner(x) + helper(x); }\n",
    "good_b.c": "int helper(int); int user(int x) { return helper(x); }\n",
    "good_tdcall.c": "__asm__(\".globl tdx_module_call_all_regs\\ntdx_module_call_all_regs:\\n"
                     "push %rbx\\ntdcall\\nmov %rcx,(%rbx)\\nmov %rdx,8(%rbx)\\nmov %rsi,16(%rbx)\\n"
                     "xor %ecx,%ecx\\nxor %edx,%edx\\nxor %r8d,%r8d\\nxor %r9d,%r9d\\n"
                     "xor %r10d,%r10d\\nxor %r11d,%r11d\\nxor %edi,%edi\\nxor %esi,%esi\\n"
                     "pop %rbx\\nret\\n\");\n",
    "good_guarded.c": "unsigned long f_bmi2(unsigned long a, unsigned long b) { unsigned long r; "
                      "__asm__(\"shlx %2, %1, %0\" : \"=r\"(r) : \"r\"(a), \"r\"(b)); return r; }\n",
}
SELF_TEST_GUARDED = re.compile(r".*_bmi2")
SELF_TEST_BAD = [
    ("sse.c", "void f(void) { __asm__ volatile(\"movaps %xmm0, %xmm1\"); }\n",
     "SSE instruction"),
    ("movnti.c", "void f(long *p, long v) { __asm__ volatile(\"movnti %1, %0\" : \"=m\"(*p) : \"r\"(v)); }\n",
     "SSE instruction"),
    ("bmi2.c", "unsigned long f(unsigned long a, unsigned long b) { unsigned long r; "
               "__asm__(\"shlx %2, %1, %0\" : \"=r\"(r) : \"r\"(a), \"r\"(b)); return r; }\n",
     "beyond baseline"),
    # Only the probe-guarded functions may use BMI2, and only the probed set.
    ("bmi2_unguarded.c", "unsigned long f_bmi2x(unsigned long a, unsigned long b) { unsigned long r; "
                         "__asm__(\"shlx %2, %1, %0\" : \"=r\"(r) : \"r\"(a), \"r\"(b)); return r; }\n",
     "beyond baseline"),
    ("popcnt_guarded.c", "unsigned long f_bmi2(unsigned long a) { unsigned long r; "
                         "__asm__(\"popcnt %1, %0\" : \"=r\"(r) : \"r\"(a)); return r; }\n",
     "beyond baseline"),
    ("stray.c", "int stray(int); int f(int x) { return stray(x); }\n",
     "undefined symbol stray"),
    ("weak.c", "extern int maybe(int) __attribute__((weak));\n"
               "int f(int x) { return maybe ? maybe(x) : 0; }\n",
     "undefined symbol maybe"),
    # good_a.c defines inner only as a static.
    ("static_only.c", "int inner(int); int f(int x) { return inner(x); }\n",
     "undefined symbol inner"),
    # Two objects define the routine: the second one's rsi is left as the
    # module's answer (stored, then not cleared).
    ("tdcall_unclear.c", "__asm__(\".globl tdx_module_call_all_regs\\ntdx_module_call_all_regs:\\n"
                         "tdcall\\nxor %ecx,%ecx\\nxor %edx,%edx\\nxor %r8d,%r8d\\nxor %r9d,%r9d\\n"
                         "xor %r10d,%r10d\\nxor %r11d,%r11d\\nxor %edi,%edi\\nmov %rsi,(%rdi)\\nret\\n\");\n",
     "%rsi not cleared"),
    ("table.c", "int a, b; int *table[] = {&a, &b}; int **f(void) { return table; }\n",
     "R_X86_64_64"),
    ("abs32.c", "char sym[4]; unsigned f(void) { unsigned r; "
                "__asm__(\"movl $sym, %0\" : \"=r\"(r)); return r; }\n",
     "R_X86_64_32"),
]


def self_test(cc, flags):
    import os
    import tempfile
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        def build(name, text):
            src = os.path.join(tmp, name)
            with open(src, "w") as f:
                f.write(text)
            obj = src + ".o"
            subprocess.run([cc, *flags, "-x", "c", "-O2", "-c", src, "-o", obj], check=True)
            return obj
        good = [build(n, t) for n, t in SELF_TEST_GOOD.items()]
        found = check(good, [], SELF_TEST_GUARDED)
        if found:
            failures.append(f"clean objects rejected: {found}")
        for name, text, expect in SELF_TEST_BAD:
            found = check(good + [build(name, text)], [], SELF_TEST_GUARDED)
            if not any(expect in p for p in found):
                failures.append(f"{name}: expected a problem naming '{expect}', got {found}")
    for f in failures:
        print("self-test: " + f, file=sys.stderr)
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--provided", default="")
    ap.add_argument("--stamp")
    ap.add_argument("--self-test", metavar="CC",
                    help="check the checker on throwaway objects built by CC")
    ap.add_argument("--self-test-flags", default="",
                    help="the image's compile flags for --self-test, comma-separated")
    ap.add_argument("--probe-guarded", default="",
                    help="pattern of the function names reached only when the processor has "
                         "BMI1, BMI2 and LZCNT")
    ap.add_argument("objects", nargs="*")
    a = ap.parse_args()
    if a.self_test:
        flags = [f for f in a.self_test_flags.split(",") if f and not f.startswith("-std=")]
        return self_test(a.self_test, flags)
    if not a.objects:
        ap.error("no objects to check")
    guarded = re.compile(a.probe_guarded) if a.probe_guarded else None
    problems = check(a.objects, [s for s in a.provided.split(",") if s], guarded, check_all_scratch=True)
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
