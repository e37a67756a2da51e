// Bounded copies into the fixed text fields of the library's C records.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace qzml {

// Copies at most size - 1 characters and always terminates.
inline void copyText(char *dst, size_t size, std::string_view src)
{
    if (size == 0)
        return;
    const size_t n = src.size() < size - 1 ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

template <size_t N>
void copyText(char (&dst)[N], std::string_view src)
{
    copyText(dst, N, src);
}

// Copies src with its terminator only when all of it fits; false, and dst untouched, when not.
inline bool copyWhole(char *dst, size_t size, const char *src)
{
    const size_t n = strnlen(src, size);
    if (n >= size)
        return false;
    memcpy(dst, src, n + 1);
    return true;
}

} // namespace qzml
