// Environment switches of the simulated driver, read once at initialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qzsim::va {

struct Knobs {
    std::string profiles;                 // QZSIM_VA_PROFILES: comma list of offered profile names
    std::optional<uint32_t> rtFormat;     // QZSIM_VA_RT_FORMAT
    uint32_t rateControl = 0;             // QZSIM_VA_RC
    uint32_t packedHeaders = 0;           // QZSIM_VA_PACKED
    std::optional<uint32_t> maxRefFrames; // QZSIM_VA_MAX_REF: L0 | L1 << 16
    uint32_t maxSlices = 0;               // QZSIM_VA_MAX_SLICES
    uint32_t sliceStructure = 0;          // QZSIM_VA_SLICE_STRUCT
    uint32_t segments = 1;                // QZSIM_VA_SEGMENTS: coded buffer split into N segments
    uint32_t pitchPad = 0;                // QZSIM_VA_PITCH_PAD: bytes added to each surface row
    std::optional<uint32_t> syncDelayUs;  // QZSIM_VA_SYNC_DELAY_US: completion waits for a sync
    std::string trace;                    // QZSIM_VA_TRACE: JSON-lines file
    std::string report;                   // QZSIM_VA_REPORT: leak report file
    std::string fail;                     // QZSIM_VA_FAIL: injected failures

    // Returns false with `error` set for a value that does not parse.
    bool load(std::string &error);
};

} // namespace qzsim::va
