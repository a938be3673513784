// What the compiler may call on its own in freestanding code.
#include <stddef.h>

extern "C" void *memcpy(void *dest, const void *src, size_t n)
{
    auto *d = (unsigned char *)dest;
    auto *s = (const unsigned char *)src;
    while (n--)
        *d++ = *s++;
    return dest;
}

extern "C" void *memset(void *dest, int c, size_t n)
{
    auto *d = (unsigned char *)dest;
    while (n--)
        *d++ = (unsigned char)c;
    return dest;
}
