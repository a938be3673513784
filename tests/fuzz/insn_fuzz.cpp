// libFuzzer target for the instruction decoder. Invariants that need no
// oracle: the window is never overrun, the length is at most 15, the field
// counts add up to the cursor, a shorter window never yields a longer
// instruction, and decoding twice gives the same result.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decompressor/confidential/insn.h"

static void check(bool ok)
{
    if (!ok)
        abort();
}

static void decode_one(const uint8_t *data, size_t size, int mode)
{
    // A copy of exactly the offered bytes, so that ASan sees any read past it.
    int n = size > 15 ? 15 : (int)size;
    uint8_t *copy = (uint8_t *)malloc(n ? n : 1);
    memcpy(copy, data, n);
    insn_state s;
    int rc = insn_decode_checked(&s, copy, n, mode);
    check(rc == 0 || rc == INSN_ERR_NO_DATA || rc == INSN_ERR_INVALID);
    check(s.cursor >= s.start && s.cursor <= s.end && s.end - s.start == n);
    if (rc == 0) {
        check(s.length >= 1 && s.length <= INSN_MAX_LENGTH && s.length <= n);
        check(s.length == s.cursor - s.start);
        int sum = s.emulate_prefix_size + s.prefixes.count + s.rex.count + s.vex.count + s.opcode.count +
                  s.modrm.count + s.sib.count + s.displacement.count + s.immediate.count + s.immediate2.count;
        check(sum == s.length);
        check(s.opcode.count >= 1 && s.opcode.count <= 3);
        check(s.operand_size == 2 || s.operand_size == 4 || s.operand_size == 8);
        check(s.address_size == 2 || s.address_size == 4 || s.address_size == 8);
        check(mode || s.address_size != 8);
        check(s.sib.count == 0 || s.modrm.count == 1);
        check(s.displacement.count == 0 || s.modrm.count == 1);
        // The same bytes give the same result; a window cut just before the
        // end of the instruction cannot hold it.
        insn_state again;
        check(insn_decode_checked(&again, copy, n, mode) == 0 && again.length == s.length &&
              again.attr == s.attr && again.operand_size == s.operand_size);
        insn_state cut;
        check(insn_decode_checked(&cut, copy, s.length - 1, mode) != 0);
        // Bytes after the instruction do not change it.
        insn_state exact;
        check(insn_decode_checked(&exact, copy, s.length, mode) == 0 && exact.length == s.length);
    }
    insn_state r;
    insn_state_reset(&r, copy, n, mode);
    (void)insn_rep_prefix_present(&r);
    (void)insn_uses_rip_base(&r);
    free(copy);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    opcode_tables_bind();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    decode_one(data, size, 0);
    decode_one(data, size, 1);
    return 0;
}
