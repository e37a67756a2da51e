// Offered profiles, entry points and config attributes (each switchable by a knob).
#pragma once

#include "driver.h"

namespace qzsim::va {

enum class Codec { H264, Hevc, Vpp };

struct ProfileEntry {
    const char *name; // as QZSIM_VA_PROFILES lists it
    VAProfile profile;
    VAEntrypoint entrypoint;
    Codec codec;
    uint32_t rtFormats;
    uint32_t maxRefFrames; // L0 | L1 << 16
};

// The entry for the pair if the driver offers it now (QZSIM_VA_PROFILES), else null.
const ProfileEntry *offered(const Driver &d, VAProfile p, VAEntrypoint e);
const ProfileEntry *offeredProfile(const Driver &d, VAProfile p);
// The value GetConfigAttributes reports, VA_ATTRIB_NOT_SUPPORTED when not offered.
uint32_t attribValue(const Driver &d, const ProfileEntry &pe, VAConfigAttribType t);
int offeredProfileCount();
const char *profileName(VAProfile p);

} // namespace qzsim::va
