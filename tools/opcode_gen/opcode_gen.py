#!/usr/bin/env python3
"""Turns the opcode data file into the decoder's constant attribute tables.

Output: a C++ fragment with the primary table, the map and group tables as
constant arrays and one function that stores their addresses into the
pointer arrays at run time (the image carries no tables of pointers)."""
import argparse
import re
import sys

PREFIX_MASK = 0x1F
ESCAPE_SHIFT = 5
GROUP_SHIFT = 7
IMM_SHIFT = 12
HAS_MODRM = 1 << 15
DEFAULT_64 = 1 << 16
SECOND_IMM8 = 1 << 17
MEM_OFFSET = 1 << 18
BY_PREFIX = 1 << 19
VEX_ALLOWED = 1 << 20
VEX_REQUIRED = 1 << 21
EVEX_REQUIRED = 1 << 22
NO_REX2 = 1 << 23
SIZE_FROM_PP = 1 << 25
NOT_IN_64 = 1 << 26

FLAGS = {
    "M": HAS_MODRM, "d64": DEFAULT_64, "Ib2": SECOND_IMM8, "Ob": MEM_OFFSET,
    "byp": BY_PREFIX, "vex": VEX_ALLOWED, "vexreq": VEX_REQUIRED,
    "evexreq": EVEX_REQUIRED, "norex2": NO_REX2, "ppsz": SIZE_FROM_PP,
    "i64": NOT_IN_64, "bad": VEX_REQUIRED,
}
IMMEDIATES = {"Ib": 1, "Iw": 2, "Id": 3, "Iq": 4, "Ap": 5, "Iz": 6, "Iv": 7}
VARIANTS = {"": 0, "66": 1, "F3": 2, "F2": 3}

# Which variant tables each map has; maps 1-3 double as VEX/EVEX maps 1-3.
MAP_VARIANTS = {1: (0, 1, 2, 3), 2: (0, 1, 2, 3), 3: (0, 1, 2, 3),
                4: (0, 1, 2, 3), 5: (0, 1, 2, 3), 6: (0, 1, 2, 3), 7: (0, 2, 3)}
XOP_MAPS = (8, 9, 10)
ESCAPE_MAPS = (1, 2, 3)   # maps whose holes are marked bad


class DataError(Exception):
    pass


def parse_slots(text, limit):
    slots = []
    for part in text.split(","):
        m = re.fullmatch(r"([0-9A-Fa-f]{1,2})(?:-([0-9A-Fa-f]{1,2}))?", part)
        if not m:
            raise DataError(f"bad slot list {text!r}")
        lo = int(m.group(1), 16)
        hi = int(m.group(2), 16) if m.group(2) else lo
        if hi < lo or hi >= limit:
            raise DataError(f"slot range {part!r} out of order or beyond {limit - 1:#x}")
        slots.extend(range(lo, hi + 1))
    return slots


def parse_attr(tokens):
    value = 0
    imm = None
    for t in tokens:
        if t in FLAGS:
            value |= FLAGS[t]
        elif t in IMMEDIATES:
            if imm is not None:
                raise DataError(f"two immediate sizes in {tokens}")
            imm = IMMEDIATES[t]
            value |= imm << IMM_SHIFT
        else:
            m = re.fullmatch(r"(pfx|esc|grp)=(\d+)", t)
            if not m:
                raise DataError(f"unknown attribute {t!r}")
            n = int(m.group(2))
            kind = m.group(1)
            if kind == "pfx" and 1 <= n <= 17:
                value |= n
            elif kind == "esc" and 1 <= n <= 3:
                value |= n << ESCAPE_SHIFT
            elif kind == "grp" and 1 <= n <= 31:
                value |= n << GROUP_SHIFT
            else:
                raise DataError(f"{t!r} out of range")
    return value


def load(path):
    primary = {}
    maps = {}      # (map, variant) -> {slot: value}
    xop = {}       # map -> {slot: value}
    groups = {}    # (group, variant) -> {reg: value}
    with open(path) as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            table, slots_text, tokens = fields[0], fields[1] if len(fields) > 1 else "", fields[2:]
            try:
                value = parse_attr(tokens)
                m = re.fullmatch(r"([0-7])(?:\.(66|F3|F2))?|x([89A])|g(\d+)(?:\.(66|F3|F2))?", table)
                if not m or not slots_text:
                    raise DataError(f"bad row {line!r}")
                if m.group(4):
                    group = int(m.group(4))
                    if not 1 <= group <= 31:
                        raise DataError(f"group {group} out of range")
                    dest = groups.setdefault((group, VARIANTS[m.group(5) or ""]), {})
                    slots = parse_slots(slots_text, 8)
                elif m.group(3):
                    dest = xop.setdefault(int(m.group(3), 16), {})
                    slots = parse_slots(slots_text, 256)
                else:
                    mp = int(m.group(1))
                    variant = VARIANTS[m.group(2) or ""]
                    if mp == 0:
                        if variant:
                            raise DataError("map 0 has no prefix variants")
                        dest = primary
                    else:
                        if variant not in MAP_VARIANTS[mp]:
                            raise DataError(f"map {mp} has no variant {m.group(2)}")
                        dest = maps.setdefault((mp, variant), {})
                    slots = parse_slots(slots_text, 256)
                for s in slots:
                    if s in dest:
                        raise DataError(f"slot {s:#04x} of {table} written twice")
                    dest[s] = value
            except DataError as e:
                raise DataError(f"{path}:{lineno}: {e}") from None
    return primary, maps, xop, groups


def complete(primary, maps):
    missing = [s for s in range(256) if s not in primary]
    if missing:
        raise DataError("map 0 slots not written: " + ", ".join(f"{s:#04x}" for s in missing))
    for mp in ESCAPE_MAPS:
        master = maps.setdefault((mp, 0), {})
        for s in range(256):
            if s in master:
                continue
            written = any(s in maps.get((mp, v), {}) for v in (1, 2, 3))
            master[s] = FLAGS["bad"] | (BY_PREFIX if written else 0)
        for v in (1, 2, 3):
            table = maps.setdefault((mp, v), {})
            for s in range(256):
                if s not in table and master[s] & BY_PREFIX:
                    table[s] = FLAGS["bad"]


def check_groups(primary, maps, xop, groups):
    used = set()
    for table in [primary] + list(maps.values()) + list(xop.values()):
        for v in table.values():
            g = (v >> GROUP_SHIFT) & 0x1F
            if g:
                used.add(g)
    for (g, _v) in groups:
        if g not in used:
            raise DataError(f"member table for group {g}, which no opcode names")


def emit_array(out, name, count, table):
    out.append(f"static const opcode_attr {name}[{count}] = {{")
    values = [table.get(i, 0) for i in range(count)]
    for i in range(0, count, 8):
        out.append("    " + ", ".join(f"0x{v:08x}" for v in values[i:i + 8]) + ",")
    out.append("};")


def generate(primary, maps, xop, groups):
    out = ["// Generated by tools/opcode_gen/opcode_gen.py from opcode_map.txt: do not edit.",
           "// Included by opcode_tables.cpp only.", ""]
    checks = [("OPATTR_HAS_MODRM", HAS_MODRM), ("OPATTR_DEFAULT_64", DEFAULT_64),
              ("OPATTR_SECOND_IMM8", SECOND_IMM8), ("OPATTR_MEM_OFFSET", MEM_OFFSET),
              ("OPATTR_BY_PREFIX", BY_PREFIX), ("OPATTR_VEX_ALLOWED", VEX_ALLOWED),
              ("OPATTR_VEX_REQUIRED", VEX_REQUIRED), ("OPATTR_EVEX_REQUIRED", EVEX_REQUIRED),
              ("OPATTR_NO_REX2", NO_REX2), ("OPATTR_SIZE_FROM_PP", SIZE_FROM_PP),
              ("OPATTR_NOT_IN_64", NOT_IN_64), ("OPATTR_ESCAPE_SHIFT", ESCAPE_SHIFT),
              ("OPATTR_GROUP_SHIFT", GROUP_SHIFT), ("OPATTR_IMM_SHIFT", IMM_SHIFT)]
    for name, value in checks:
        out.append(f"static_assert({name} == 0x{value:x}, \"generator and header disagree\");")
    out.append("")
    emit_array(out, "opcode_primary_table", 256, primary)
    binds = []
    for mp, variants in MAP_VARIANTS.items():
        for v in variants:
            name = f"opcode_map{mp}_v{v}"
            emit_array(out, name, 256, maps.get((mp, v), {}))
            if mp in ESCAPE_MAPS:
                binds.append(f"    escape_tables[{mp}][{v}] = {name};")
            binds.append(f"    vex_map_tables[{mp}][{v}] = {name};")
    for mp in XOP_MAPS:
        name = f"opcode_xop_map{mp}"
        emit_array(out, name, 256, xop.get(mp, {}))
        binds.append(f"    xop_map_tables[{mp - 8}] = {name};")
    for (g, v) in sorted(groups):
        name = f"opcode_group{g}_v{v}"
        emit_array(out, name, 8, groups[(g, v)])
        binds.append(f"    group_tables[{g}][{v}] = {name};")
    out.append("")
    out.append(f"// {len(binds)} pointers: {len(binds) - len(groups)} map slots "
               f"(maps 1-3 twice) and {len(groups)} group tables.")
    out.append("static void bind_generated_tables()")
    out.append("{")
    out.extend(binds)
    out.append("}")
    out.append(f"static constexpr int OPCODE_GROUP_TABLE_COUNT = {len(groups)};")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("data")
    ap.add_argument("output")
    a = ap.parse_args()
    try:
        primary, maps, xop, groups = load(a.data)
        complete(primary, maps)
        check_groups(primary, maps, xop, groups)
        text = generate(primary, maps, xop, groups)
    except DataError as e:
        print(f"opcode_gen: {e}", file=sys.stderr)
        return 1
    with open(a.output, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
