// What vaEndPicture hands a writer: the picture's buffers, its source and where the output goes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "caps.h"
#include "driver.h"

namespace qzsim::va {

struct PackedHeader {
    uint32_t type;
    uint32_t bitLength;
    bool hasEmulationBytes;
    const std::vector<uint8_t> *data;
};

struct PictureJob {
    Driver &d;
    Context &context;
    const Config &config;
    const ProfileEntry &profile;
    Surface &target;
    TraceLine &line;
    // The rendered buffers by kind, in render order.
    const std::vector<uint8_t> *sequence = nullptr;
    const std::vector<uint8_t> *picture = nullptr;
    std::vector<const std::vector<uint8_t> *> slices;
    std::vector<PackedHeader> packed;               // every packed header in render order
    std::vector<int> packedBeforeSlice;             // per slice: index into `packed` of its slice header, or -1
    const std::vector<uint8_t> *pipeline = nullptr; // VPP
};

// Copies a parameter buffer into its record; false when it is missing or too short.
template <class T>
bool paramsOf(const std::vector<uint8_t> *b, T &out)
{
    if (!b || b->size() < sizeof(T))
        return false;
    std::memcpy(&out, b->data(), sizeof(T));
    return true;
}

VAStatus encodeH264(PictureJob &job);
VAStatus encodeHevc(PictureJob &job);
VAStatus processVpp(PictureJob &job);

// The size of a coded buffer (0 when there is none), what a picture's output is reserved for.
size_t codedCapacity(Driver &d, VABufferID coded);
// Puts the coded bytes into the coded buffer, split into the configured number of segments.
VAStatus writeCoded(Driver &d, VABufferID coded, const std::vector<uint8_t> &bytes);

// One trace line per rendered buffer with the fields a test asserts on.
void traceRenderedBuffer(TraceLine &line, VABufferType type, const std::vector<uint8_t> &data,
                         const std::vector<uint8_t> &roi);

} // namespace qzsim::va
