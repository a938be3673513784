#!/usr/bin/env python3
"""The opcode table generator: a row is written once, every map-0 slot is
written, unknown attributes and bad slots are refused, and the rules for
holes in maps 1-3 hold."""
import os
import re
import subprocess
import sys
import tempfile

GEN = sys.argv[1]
FULL_MAP0 = "0 00-FF\n0 0F esc=1\n".replace("0 00-FF", "0 00-0E,10-FF")


def run(text):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "map.txt")
        out = os.path.join(d, "out.inc")
        with open(src, "w") as f:
            f.write(text)
        r = subprocess.run([sys.executable, GEN, src, out], capture_output=True, text=True)
        return r.returncode, r.stderr, open(out).read() if r.returncode == 0 else ""


def table(inc, name):
    m = re.search(name + r"\[\d+\] = \{(.*?)\};", inc, re.S)
    return [int(v, 16) for v in re.findall(r"0x[0-9a-f]+", m.group(1))]


failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)


rc, err, _ = run(FULL_MAP0 + "0 05 Iz\n")
expect(rc != 0 and "written twice" in err, "a slot written twice is refused")
rc, err, _ = run("0 00-FE M\n")
expect(rc != 0 and "0xff" in err, "an unwritten map-0 slot is refused")
rc, err, _ = run(FULL_MAP0 + "1 10 M fancy\n")
expect(rc != 0 and "unknown attribute" in err, "an unknown attribute is refused")
rc, err, _ = run(FULL_MAP0 + "7.66 10 M\n")
expect(rc != 0, "map 7 has no 0x66 variant")
rc, err, _ = run(FULL_MAP0 + "g5 0 M\n")
expect(rc != 0 and "no opcode names" in err, "a member table of an unused group is refused")
rc, err, _ = run(FULL_MAP0 + "1 10 M Ib Iz\n")
expect(rc != 0, "two immediates are refused")

rc, err, inc = run(FULL_MAP0 + "1 10 M byp vex\n1.F3 10 M vex\n2.66 00 M\n1 80 Iz d64 norex2\n"
                   "1 01 grp=11 M\ng11 0 M Ib\n")
expect(rc == 0, "a good file is accepted: " + err)
if rc == 0:
    m1, m1f3, m1f2 = table(inc, "opcode_map1_v0"), table(inc, "opcode_map1_v2"), table(inc, "opcode_map1_v3")
    m2, m2v1 = table(inc, "opcode_map2_v0"), table(inc, "opcode_map2_v1")
    expect(m1[0x10] == 0x188000 and m1f3[0x10] == 0x108000, "rows as written")
    expect(m1[0x80] == 0x816000, "Jz row")
    expect(m1f2[0x10] == 0x200000, "an unwritten variant of a byp slot is bad")
    expect(m1[0x11] == 0x200000 and m1f2[0x11] == 0, "an unwritten master slot is bad, its variants 0")
    expect(m2[0x00] == 0x280000 and m2v1[0x00] == 0x8000, "a master slot with variants gets byp and bad")
    expect("group_tables[11][0] = opcode_group11_v0;" in inc, "group tables are bound")
    expect("escape_tables[1][2] = opcode_map1_v2;" in inc and "vex_map_tables[1][2] = opcode_map1_v2;" in inc,
           "maps 1-3 serve the escapes and the VEX maps")
    expect("vex_map_tables[7][1]" not in inc, "map 7 has no 0x66 table")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
