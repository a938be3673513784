// A whole build product or fixture file, for the host tests; a file that
// cannot be opened fails the test that wanted it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arch/types.h"

inline std::vector<u8> file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}
