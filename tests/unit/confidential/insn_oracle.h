// Differential decoding: the decoder against Capstone and GNU libopcodes.
// Each difference is sorted into a class; the known classes, with the reason
// each one stays, are listed in insn_known_differences.txt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace insn_oracle {

constexpr int WINDOW = 15;

struct view {
    bool valid = false;
    int length = 0;
    // Encoding details; offsets from the first byte, -1 when absent.
    bool has_detail = false;
    int modrm_offset = -1;
    int disp_offset = -1, disp_size = 0;
    int imm_offset = -1, imm_size = 0, imm_total = 0;
    int address_size = 0;
    int rex = 0;
    // The decoder only: a group opcode whose member has no entry of its own.
    bool undefined_group_member = false;
    // The decoder only: an EVEX-only group member taken under VEX or XOP.
    bool evex_member_without_evex = false;
    // Legacy prefix groups: lock/rep, segment, operand size, address size.
    int prefix_group[4] = {};
    std::string text;
};

view decode_ours(const uint8_t *bytes, int long_mode);
view decode_capstone(const uint8_t *bytes, int long_mode);
view decode_opcodes(const uint8_t *bytes, int long_mode);

struct difference {
    std::string what;   // e.g. "length capstone"
    std::string klass;  // empty: not explained
    std::string detail;
};

// All differences for one window of WINDOW bytes.
std::vector<difference> compare(const uint8_t *bytes, int long_mode);

// The classes of insn_known_differences.txt, with their reasons.
std::map<std::string, std::string> load_known_classes(const std::string &path);

struct sweep_totals {
    uint64_t inputs = 0;
    uint64_t differing_inputs = 0;
    std::map<std::string, uint64_t> by_class;  // "" for unexplained
    std::map<std::string, std::vector<std::string>> examples;
};

// Feeds the systematic sweep (every map, prefix set, opcode and ModRM, the
// VEX/EVEX/XOP forms with their pp and W) and random windows. The sample is a
// deterministic subset for CI.
void sweep(bool full, uint64_t random_count, const std::function<void(const uint8_t *, int)> &each);

void run(bool full, uint64_t random_count, sweep_totals *totals, size_t examples_per_class);

std::string hex(const uint8_t *bytes, int n);

}  // namespace insn_oracle
