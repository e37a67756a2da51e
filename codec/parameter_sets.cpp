#include "codec/parameter_sets.h"

#include <algorithm>
#include <initializer_list>

namespace qzenc {

namespace {

constexpr size_t kSearchEnd = 1024;
constexpr size_t kNone = SIZE_MAX;

// Offset of the next 00 00 00 or 00 00 01 at or after from, before end.
size_t nextStartCode(const uint8_t *d, size_t from, size_t end)
{
    for (size_t i = from; i + 2 < end; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && (d[i + 2] == 0 || d[i + 2] == 1))
            return i;
    return kNone;
}

// Offset of the NAL unit header after the start code at at.
size_t headerAfter(const uint8_t *d, size_t at, size_t end)
{
    if (at + 3 < end && d[at + 2] == 1)
        return at + 3;
    if (at + 4 < end && d[at + 2] == 0 && d[at + 3] == 1)
        return at + 4;
    return kNone;
}

size_t walk(const uint8_t *d, size_t end, std::initializer_list<int> types, int (*typeOf)(uint8_t))
{
    size_t at = 0;
    for (int expected : types) {
        const size_t header = headerAfter(d, at, end);
        if (header == kNone || typeOf(d[header]) != expected)
            return 0;
        at = nextStartCode(d, header + 1, end);
        if (at == kNone)
            return 0;
    }
    return at;
}

int h264Type(uint8_t b)
{
    return b & 0x1f;
}

int hevcType(uint8_t b)
{
    return (b >> 1) & 0x3f;
}

} // namespace

size_t getParameterSetsLength(const uint8_t *data, size_t size)
{
    if (!data)
        return 0;
    const size_t end = std::min(size, kSearchEnd);
    const size_t header = headerAfter(data, 0, end);
    if (header == kNone)
        return 0;
    if (h264Type(data[header]) == 7)
        return walk(data, end, {7, 8}, h264Type);
    if (hevcType(data[header]) == 32)
        return walk(data, end, {32, 33, 34}, hevcType);
    return 0;
}

} // namespace qzenc
