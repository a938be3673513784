// Sorting a decoder/oracle difference into its known class.
#pragma once

#include <cstdint>
#include <string>

#include "tests/unit/confidential/insn_oracle.h"

namespace insn_oracle {

// The class of one difference, or "" when no known reason explains it.
std::string classify(const uint8_t *bytes, int long_mode, const std::string &what, const view &ours,
                     const view &capstone, const view &opcodes);

}  // namespace insn_oracle
