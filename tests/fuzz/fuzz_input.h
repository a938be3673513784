// The fuzz input read from the front, little-endian, zeros once it runs out:
// a seed file stays readable as the fields it lays down in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

struct fuzz_input {
    const uint8_t *p;
    size_t n;
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
    uint64_t bytes(int count)
    {
        uint64_t v = 0;
        for (int i = 0; i < count; i++)
            v |= (uint64_t)byte() << (8 * i);
        return v;
    }
    uint16_t u16le() { return (uint16_t)bytes(2); }
    uint32_t u32le() { return (uint32_t)bytes(4); }
};

// An oracle's verdict: a broken property stops the run where libFuzzer
// records the input.
inline void fuzz_check(bool ok)
{
    if (!ok)
        abort();
}
