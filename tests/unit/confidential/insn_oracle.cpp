/*
 * Decodes the same 15-byte window with three x86 decoders and reports where the project's own
 * decoder disagrees with the other two. sweep builds the windows and run passes each to compare,
 * which turns the three results into views, lists the mismatches and has classify name a class for
 * each. run then counts by class and keeps a few examples. The mode, 0 for 32-bit and 1 for
 * 64-bit, indexes two-element static arrays of library state, so no other value may be passed.
 * That state is set up on first use and shared by later calls, so calls must not overlap.
 */
#include "tests/unit/confidential/insn_oracle.h"

// The binutils header bfd.h, which dis-asm.h pulls in, stops the build with an error unless
// PACKAGE or PACKAGE_VERSION is defined, so both come before the includes.
#define PACKAGE "bootimage-tests"
#define PACKAGE_VERSION "1"
#include <capstone/capstone.h>
#include <dis-asm.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "decompressor/confidential/insn.h"
#include "tests/unit/confidential/insn_classify.h"

namespace insn_oracle {

std::string hex(const uint8_t *bytes, int n)
{
    std::string s;
    // Room for a space, two hex digits and the terminating zero.
    char b[4];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%s%02x", i ? " " : "", bytes[i]);
        s += b;
    }
    return s;
}

// Maps a legacy prefix byte to its slot in view::prefix_group, or -1 for other bytes. Both
// decode_ours and decode_capstone go through it, so their slots can be compared one to one.
static int prefix_group_of(uint8_t b)
{
    switch (b) {
    case 0xf0:
    case 0xf2:
    case 0xf3:
        return 0;
    case 0x2e:
    case 0x36:
    case 0x3e:
    case 0x26:
    case 0x64:
    case 0x65:
        return 1;
    case 0x66:
        return 2;
    case 0x67:
        return 3;
    default:
        return -1;
    }
}

view decode_ours(const uint8_t *bytes, int long_mode)
{
    // A static initializer runs once, so the tables are bound before the first decode and not
    // again.
    static bool bound = (opcode_tables_bind(), true);
    (void)bound;
    view v;
    insn_state s;
    int rc = insn_decode_checked(&s, bytes, WINDOW, long_mode);
    v.valid = rc == 0;
    if (!v.valid)
        return v;
    v.length = s.length;
    v.has_detail = true;
    // The decoder stores field sizes, not offsets, so offsets are summed in encoding order. For 48
    // 8b 84 24 10 01 00 00, REX and opcode put ModRM at 2, the SIB follows at 3, and the four
    // displacement bytes start at 4.
    int pos = s.emulate_prefix_size + s.prefixes.count + s.rex.count + s.vex.count + s.opcode.count;
    if (s.modrm.count) {
        v.modrm_offset = pos;
        pos += 1 + s.sib.count;
    }
    if (s.displacement.count) {
        v.disp_offset = pos;
        v.disp_size = s.displacement.count;
        pos += s.displacement.count;
    }
    if (s.immediate.count || s.immediate2.count) {
        v.imm_offset = pos;
        v.imm_size = s.immediate.count;
        // An instruction such as ENTER Iw, Ib has two immediates. imm_size keeps the first alone
        // and imm_total the sum, because compare accepts either.
        v.imm_total = s.immediate.count + s.immediate2.count;
    }
    v.address_size = s.address_size;
    v.rex = s.rex.count == 1 ? s.rex.bytes[0] : 0;
    if (s.modrm.count) {
        // A second state is read only up to the opcode, so its attribute is that of the opcode
        // itself and still names the group. The flags of the complete decode are taken from s.
        insn_state o;
        insn_state_reset(&o, bytes, WINDOW, long_mode);
        if (insn_read_opcode(&o) == 0 && opattr_group_id(o.attr)) {
            int g = opattr_group_id(o.attr), cls = insn_last_prefix_class(&o);
            int reg = (s.modrm.bytes[0] >> 3) & 7;
            // Start from the group's table without a prefix. If the member is marked as depending
            // on the prefix and there is one, move to that variant, which may be null.
            const opcode_attr *m = group_tables[g][0];
            if (m && (m[reg] & OPATTR_BY_PREFIX) && cls)
                m = group_tables[g][cls];
            // The by-prefix flag alone does not describe a member, so it is masked off before the
            // entry is tested for zero.
            v.undefined_group_member = !m || (m[reg] & ~OPATTR_BY_PREFIX) == 0;
            // 0x62 is the first byte of an EVEX prefix; VEX and XOP start with other bytes.
            v.evex_member_without_evex =
                (s.attr & OPATTR_EVEX_REQUIRED) && !(s.vex.count && s.vex.bytes[0] == 0x62);
        }
    }
    // The loop ends at the first zero byte. When two prefixes share a group, the later one
    // overwrites the earlier.
    for (int i = 0; i < 4 && s.prefixes.bytes[i]; i++) {
        int g = prefix_group_of(s.prefixes.bytes[i]);
        if (g >= 0)
            v.prefix_group[g] = s.prefixes.bytes[i];
    }
    // Slot 3 is looked at again outside the loop, which would miss it behind an empty slot. Its
    // byte therefore wins its group.
    if (s.prefixes.bytes[3]) {
        int g = prefix_group_of(s.prefixes.bytes[3]);
        if (g >= 0)
            v.prefix_group[g] = s.prefixes.bytes[3];
    }
    return v;
}

view decode_capstone(const uint8_t *bytes, int long_mode)
{
    static csh handles[2];
    static cs_insn *insns[2];
    if (!insns[long_mode]) {
        if (cs_open(CS_ARCH_X86, long_mode ? CS_MODE_64 : CS_MODE_32, &handles[long_mode]) != CS_ERR_OK)
            abort();
        // Detail must be on before cs_malloc, which allocates the detail block only when the
        // option is already set; the code below reads insn->detail.
        cs_option(handles[long_mode], CS_OPT_DETAIL, CS_OPT_ON);
        insns[long_mode] = cs_malloc(handles[long_mode]);
    }
    view v;
    cs_insn *insn = insns[long_mode];
    // cs_disasm_iter advances the pointer, size and address it is given, so it works on local
    // copies.
    const uint8_t *code = bytes;
    size_t size = WINDOW;
    uint64_t address = 0x1000;
    if (!cs_disasm_iter(handles[long_mode], &code, &size, &address, insn))
        return v;
    v.valid = true;
    v.length = insn->size;
    v.text = std::string(insn->mnemonic) + " " + insn->op_str;
    const cs_x86 &x = insn->detail->x86;
    v.has_detail = true;
    // Capstone uses offset 0 for an absent field. None of these fields can be the first byte, so 0
    // is left out and the view keeps its -1.
    if (x.encoding.modrm_offset)
        v.modrm_offset = x.encoding.modrm_offset;
    if (x.encoding.disp_offset) {
        v.disp_offset = x.encoding.disp_offset;
        v.disp_size = x.encoding.disp_size;
    }
    if (x.encoding.imm_offset) {
        v.imm_offset = x.encoding.imm_offset;
        v.imm_size = x.encoding.imm_size;
    }
    v.address_size = x.addr_size;
    v.rex = x.rex;
    for (int i = 0; i < 4; i++)
        if (x.prefix[i]) {
            int g = prefix_group_of(x.prefix[i]);
            if (g >= 0)
                v.prefix_group[g] = x.prefix[i];
        }
    return v;
}

// libopcodes hands out its text in pieces through the print callbacks, which append here.
// decode_opcodes clears it before a decode and reads it afterwards.
static std::string opcodes_text;

static int opcodes_print(void *, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    opcodes_text += buf;
    return n;
}

// Same as opcodes_print for the styled callback; the style is ignored, so both give plain text.
static int opcodes_print_styled(void *, enum disassembler_style, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    opcodes_text += buf;
    return n;
}

// Fills validity, length and text. libopcodes gives no field offsets, so has_detail stays false
// and compare checks no more than validity and length against it.
view decode_opcodes(const uint8_t *bytes, int long_mode)
{
    static disassemble_info info[2];
    static disassembler_ftype disasm[2];
    static bool ready[2];
    static uint8_t window[2][WINDOW];
    if (!ready[long_mode]) {
        disassemble_info &d = info[long_mode];
        init_disassemble_info(&d, nullptr, opcodes_print, opcodes_print_styled);
        d.arch = bfd_arch_i386;
        d.mach = long_mode ? bfd_mach_x86_64 : bfd_mach_i386_i386;
        // The info structure keeps pointing at this static window, so later calls need only copy
        // new bytes into it. buffer_read_memory refuses reads past buffer_length.
        d.buffer = window[long_mode];
        d.buffer_length = WINDOW;
        d.buffer_vma = 0;
        d.read_memory_func = buffer_read_memory;
        disassemble_init_for_target(&d);
        disasm[long_mode] = disassembler(bfd_arch_i386, false, d.mach, nullptr);
        if (!disasm[long_mode])
            abort();
        ready[long_mode] = true;
    }
    memcpy(window[long_mode], bytes, WINDOW);
    opcodes_text.clear();
    view v;
    int n = disasm[long_mode](0, &info[long_mode]);
    v.text = opcodes_text;
    v.length = n;
    // An undefined instruction can still return a positive length, with "(bad)" in its text, so
    // both are tested.
    v.valid = n > 0 && opcodes_text.find("(bad)") == std::string::npos;
    return v;
}

// Checks validity first, then length, then the fields. Fields are compared only at equal length,
// since a different length already explains shifted offsets and would be reported several times
// over.
std::vector<difference> compare(const uint8_t *bytes, int long_mode)
{
    std::vector<difference> out;
    view ours = decode_ours(bytes, long_mode);
    view cs = decode_capstone(bytes, long_mode);
    view op = decode_opcodes(bytes, long_mode);
    auto add = [&](const char *what, const std::string &detail) {
        difference d;
        d.what = what;
        d.detail = detail;
        d.klass = classify(bytes, long_mode, d.what, ours, cs, op);
        out.push_back(d);
    };
    auto num = [](int a, int b) { return std::to_string(a) + " vs " + std::to_string(b); };
    if (ours.valid != cs.valid)
        add("validity capstone", std::string(ours.valid ? "ours valid" : "ours invalid") +
                                     ", capstone: " + (cs.valid ? cs.text : "invalid"));
    if (ours.valid != op.valid)
        add("validity opcodes",
            std::string(ours.valid ? "ours valid" : "ours invalid") + ", opcodes: " + op.text);
    if (ours.valid && cs.valid) {
        if (ours.length != cs.length) {
            add("length capstone", num(ours.length, cs.length) + " " + cs.text);
        } else {
            // Skipped when Capstone reports no ModRM; displacement and immediate offsets are
            // compared even when one side has -1.
            if (cs.modrm_offset >= 0 && cs.modrm_offset != ours.modrm_offset)
                add("modrm capstone", num(ours.modrm_offset, cs.modrm_offset) + " " + cs.text);
            if (cs.disp_offset != ours.disp_offset || cs.disp_size != ours.disp_size)
                add("displacement capstone", num(ours.disp_offset, cs.disp_offset) + " size " +
                                                 num(ours.disp_size, cs.disp_size) + " " + cs.text);
            if (cs.imm_offset != ours.imm_offset ||
                (cs.imm_size != ours.imm_size && cs.imm_size != ours.imm_total))
                add("immediate capstone", num(ours.imm_offset, cs.imm_offset) + " size " +
                                              num(ours.imm_size, cs.imm_size) + " " + cs.text);
            if (cs.address_size != ours.address_size)
                add("address size capstone", num(ours.address_size, cs.address_size) + " " + cs.text);
            // Bytes 0x40 to 0x4f are REX prefixes only in 64-bit mode.
            if (long_mode && cs.rex != ours.rex)
                add("rex capstone", num(ours.rex, cs.rex) + " " + cs.text);
            // Only the presence of a prefix in a group is compared, so f2 against f3 in group 0 is
            // no difference. The break limits this to one entry per window.
            for (int g = 0; g < 4; g++)
                if ((cs.prefix_group[g] != 0) != (ours.prefix_group[g] != 0)) {
                    add("prefixes capstone", "group " + std::to_string(g) + ": " +
                                                 num(ours.prefix_group[g], cs.prefix_group[g]) + " " +
                                                 cs.text);
                    break;
                }
        }
    }
    if (ours.valid && op.valid && ours.length != op.length)
        add("length opcodes", num(ours.length, op.length) + " " + op.text);
    return out;
}

// Takes the first word of a line as the class and the rest as its reason. A file that cannot be
// opened gives an empty map, and a repeated class keeps the last reason.
std::map<std::string, std::string> load_known_classes(const std::string &path)
{
    std::map<std::string, std::string> known;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        // A line that starts with a space is skipped too, so a reason can continue on indented
        // lines.
        if (line.empty() || line[0] == '#' || line[0] == ' ')
            continue;
        std::istringstream is(line);
        std::string klass, reason;
        is >> klass;
        std::getline(is, reason);
        known[klass] = reason;
    }
    return known;
}

// ModRM bytes that reach every group member in register and memory forms.
static std::vector<uint8_t> modrm_set(bool full)
{
    // Register and SIB forms of members 0, 2 and 7: 0xc1 and 0x04 have reg 0, 0xd1 has 2 and 0x3c
    // has 7.
    if (!full)
        return {0xc1, 0x04, 0xd1, 0x3c};
    std::vector<uint8_t> m;
    for (int reg = 0; reg < 8; reg++) {
        // Three forms per member, 24 bytes in all: a register, memory with a SIB, and memory with
        // a 32-bit displacement.
        m.push_back((uint8_t)(0xc1 | reg << 3));
        m.push_back((uint8_t)(0x04 | reg << 3));
        m.push_back((uint8_t)(0x85 | reg << 3));
    }
    return m;
}

// The callback receives the same buffer each time, so it must copy bytes it wants to keep.
void sweep(bool full, uint64_t random_count, const std::function<void(const uint8_t *, int)> &each)
{
    uint8_t buf[WINDOW];
    auto emit = [&](const std::vector<uint8_t> &head, uint8_t modrm, int mode) {
        size_t n = 0;
        for (uint8_t b : head)
            buf[n++] = b;
        buf[n++] = modrm;
        buf[n++] = (modrm & 8) ? 0x25 : 0x20;  // a SIB with and without base 5
        // The rest is filled with 0x11, 0x22 and so on, giving any displacement or immediate
        // enough bytes.
        for (uint8_t f = 0x11; n < WINDOW; f += 0x11)
            buf[n++] = f;
        each(buf, mode);
    };
    for (int mode = 0; mode <= 1; mode++) {
        std::vector<std::vector<uint8_t>> prefix_sets = {{}, {0x66}, {0xf3}, {0xf2}};
        if (full) {
            for (auto p : std::vector<std::vector<uint8_t>>{
                     {0x67}, {0xf0}, {0x65}, {0x66, 0xf2}, {0xf3, 0x66}, {0x66, 0x67}})
                prefix_sets.push_back(p);
        }
        // 0x48 is REX.W in 64-bit mode but a plain opcode in 32-bit mode, where 0x67 is tried
        // instead to switch to 16-bit addressing.
        if (mode) {
            prefix_sets.push_back({0x48});
            if (full) {
                prefix_sets.push_back({0x66, 0x48});
                prefix_sets.push_back({0x45});
            }
        } else {
            prefix_sets.push_back({0x67});
        }
        const std::vector<std::vector<uint8_t>> escapes = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
        std::vector<uint8_t> modrms;
        if (full) {
            for (int m = 0; m < 256; m++)
                modrms.push_back((uint8_t)m);
        } else {
            // Covers mod 0 with rm 5, SIB forms with no, 8-bit and 32-bit displacement, and
            // registers. 0x0c has bit 3 set, so emit gives it a SIB with base 5.
            modrms = {0x00, 0x05, 0x0c, 0x44, 0x84, 0x94, 0xc0, 0xd1, 0xe8, 0xfb};
        }
        for (const auto &p : prefix_sets)
            for (const auto &e : escapes)
                for (int op = 0; op < 256; op++)
                    for (uint8_t m : modrms) {
                        std::vector<uint8_t> head = p;
                        head.insert(head.end(), e.begin(), e.end());
                        head.push_back((uint8_t)op);
                        emit(head, m, mode);
                    }
        // 0xd5 is the REX2 prefix only in 64-bit mode; in 32-bit mode it is AAD.
        if (mode) {
            for (uint8_t payload : {0x00, 0x08, 0x80, 0x88})
                for (int op = 0; op < 256; op++)
                    for (uint8_t m : modrms)
                        emit({0xd5, payload, (uint8_t)op}, m, mode);
        }
        std::vector<uint8_t> vm = modrm_set(full);
        // 0xf8 leaves the inverted register fields at "none". Its two top bits are also what makes
        // 0xc5 a VEX prefix and not LDS in 32-bit mode. With l 1 and pp 2 the byte is 0xfe.
        for (int l = 0; l < 2; l++)
            for (int pp = 0; pp < 4; pp++)
                for (int op = 0; op < 256; op++)
                    for (uint8_t m : vm)
                        emit({0xc5, (uint8_t)(0xf8 | l << 2 | pp), (uint8_t)op}, m, mode);
        for (int map : {1, 2, 3, 7})
            for (int w = 0; w < 2; w++)
                for (int l = 0; l <= (full ? 1 : 0); l++)
                    for (int pp = 0; pp < 4; pp++)
                        for (int op = 0; op < 256; op++)
                            for (uint8_t m : vm)
                                emit({0xc4, (uint8_t)(0xe0 | map), (uint8_t)(w << 7 | 0x78 | l << 2 | pp),
                                      (uint8_t)op},
                                     m, mode);
        // ll is the vector length field; the full sweep steps from 0 to 2, that is 128 and 512
        // bits. For ll 2 the third payload byte is 2 << 5 | 0x08 = 0x48.
        for (int map = 1; map <= 7; map++)
            for (int w = 0; w < 2; w++)
                for (int pp = 0; pp < 4; pp++)
                    for (int ll = 0; ll <= (full ? 2 : 0); ll += 2)
                        for (int op = 0; op < 256; op++)
                            for (uint8_t m : vm)
                                emit({0x62, (uint8_t)(0xf0 | map), (uint8_t)(w << 7 | 0x7c | pp),
                                      (uint8_t)(ll << 5 | 0x08), (uint8_t)op},
                                     m, mode);
        // XOP maps start at 8. A smaller value after 0x8f would be the ModRM byte of POP.
        for (int map = 8; map <= 10; map++)
            for (int w = 0; w < 2; w++)
                for (int l = 0; l < 2; l++)
                    for (int op = 0; op < 256; op++)
                        for (uint8_t m : vm)
                            emit(
                                {0x8f, (uint8_t)(0xe0 | map), (uint8_t)(w << 7 | 0x78 | l << 2), (uint8_t)op},
                                m, mode);
    }
    // Random windows, biased towards prefixes and escapes at the front.
    std::mt19937_64 rng(0x5eed1234);
    // 0x0f is listed twice, which doubles its chance of being drawn.
    static const uint8_t front[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36, 0x48,
                                    0x41, 0x4c, 0x0f, 0x0f, 0x38, 0x3a, 0xc4, 0xc5, 0x62, 0x8f, 0xd5};
    for (uint64_t i = 0; i < random_count; i++) {
        for (int k = 0; k < WINDOW; k++)
            buf[k] = (uint8_t)rng();
        // Zero to three bytes are replaced, so about a quarter of the windows stay fully random.
        int lead = (int)(rng() % 4);
        for (int k = 0; k < lead; k++)
            buf[k] = front[rng() % sizeof front];
        each(buf, (int)(i & 1));
    }
}

// Adds to the totals it is given without clearing them. by_class counts differences, so one window
// can add to several classes while differing_inputs grows by one.
void run(bool full, uint64_t random_count, sweep_totals *totals, size_t examples_per_class)
{
    sweep(full, random_count, [&](const uint8_t *bytes, int mode) {
        totals->inputs++;
        auto diffs = compare(bytes, mode);
        if (diffs.empty())
            return;
        totals->differing_inputs++;
        for (const auto &d : diffs) {
            totals->by_class[d.klass]++;
            auto &ex = totals->examples[d.klass];
            // Keeps the first examples met; as the sweep order is fixed, these are the same on
            // every run.
            if (ex.size() < examples_per_class)
                ex.push_back(std::string(mode ? "64: " : "32: ") + hex(bytes, WINDOW) + " | " + d.what +
                             ": " + d.detail);
        }
    });
}

}  // namespace insn_oracle
