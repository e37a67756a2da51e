// The leading parameter sets of a coded frame (H.264 SPS and PPS, or HEVC VPS, SPS and PPS).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qzenc {

// Length of the parameter sets that open data (the offset of the start code after the last of
// them), or 0 when data does not open with them. Looks at most at the first 1024 bytes.
size_t getParameterSetsLength(const uint8_t *data, size_t size);

} // namespace qzenc
