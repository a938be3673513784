/*
 * Resolves an opcode byte, with its escape, group, VEX or XOP context, to the attribute word that
 * steers the decoder. Lookups of escape, group and VEX rows start in the variant 0 table and move
 * to the table of the 0x66, 0xF3 or 0xF2 prefix where the row or the pp field calls for it. The
 * pointer arrays are shared state, so opcode_tables_bind has to run first.
 */
#include "decompressor/confidential/opcode_tables.h"

// Uninitialised data: every lookup but the primary one yields 0 until bound.
const opcode_attr *escape_tables[4][4];
const opcode_attr *vex_map_tables[32][4];
const opcode_attr *xop_map_tables[24];
const opcode_attr *group_tables[32][4];

#include "opcode_tables_data.inc"

void opcode_tables_bind() { bind_generated_tables(); }

opcode_attr opcode_attr_lookup(u8 opcode) { return opcode_primary_table[opcode]; }

int last_prefix_class(u8 prefix)
{
    int id = opattr_prefix_id(opcode_primary_table[prefix]);
    return id >= OPATTR_PREFIX_OPSIZE && id <= OPATTR_PREFIX_REPNE ? id : 0;
}

static bool valid_class(int last_prefix) { return last_prefix >= 1 && last_prefix <= 3; }

opcode_attr escape_map_attr_lookup(u8 opcode, int last_prefix, opcode_attr escape)
{
    int e = opattr_escape_id(escape);
    const opcode_attr *master = escape_tables[e][0];
    if (!master)
        return 0;
    opcode_attr a = master[opcode];
    // Rows without this flag stay with the master table, so a stray 0xF3 does not change their
    // attributes.
    if ((a & OPATTR_BY_PREFIX) && valid_class(last_prefix)) {
        const opcode_attr *variant = escape_tables[e][last_prefix];
        return variant ? variant[opcode] : 0;
    }
    return a;
}

opcode_attr group_attr_lookup(u8 modrm, int last_prefix, opcode_attr group)
{
    int g = opattr_group_id(group);
    // The group id is dropped and the opcode's other bits are kept, to be joined with the row that
    // ModRM.reg selects; modrm 0xD8 picks row 3.
    opcode_attr base = group & ~OPATTR_GROUP_MASK;
    int reg = (modrm >> 3) & 7;
    const opcode_attr *master = group_tables[g][0];
    if (!master)
        return base;
    opcode_attr m = master[reg];
    if ((m & OPATTR_BY_PREFIX) && valid_class(last_prefix)) {
        const opcode_attr *variant = group_tables[g][last_prefix];
        return variant ? base | variant[reg] : base;
    }
    return base | m;
}

opcode_attr vex_map_attr_lookup(u8 opcode, u8 map, u8 pp)
{
    if (map > 31 || pp > 3)
        return 0;
    const opcode_attr *master = vex_map_tables[map][0];
    opcode_attr a = master ? master[opcode] : 0;
    // A group row is returned whatever pp says, so its group id is not lost to a variant table.
    if (opattr_group_id(a) || pp == 0)
        return a;
    const opcode_attr *variant = vex_map_tables[map][pp];
    return variant ? variant[opcode] : 0;
}

opcode_attr xop_map_attr_lookup(u8 opcode, u8 map)
{
    if (map < 8 || map - 8 > 23)
        return 0;
    const opcode_attr *table = xop_map_tables[map - 8];
    return table ? table[opcode] : 0;
}
