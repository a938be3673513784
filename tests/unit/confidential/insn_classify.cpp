#include "tests/unit/confidential/insn_classify.h"

namespace insn_oracle {

std::string classify(const uint8_t *bytes, int long_mode, const std::string &what, const view &ours,
                     const view &capstone, const view &opcodes)
{
    return "";
}

}  // namespace insn_oracle
