// Size arithmetic of the 2D layer: rounding up to an alignment, the CPU page size.
#pragma once

#include <cstdint>
#include <unistd.h>

namespace krt410d {

constexpr uint64_t roundUp(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

inline uint64_t pageSize()
{
    static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace krt410d
