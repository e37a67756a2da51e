// Codec, profile and preset identifiers of the encode API: comparison, the presets and the
// profile-to-VA mapping.
#pragma once

#include <va/va.h>

#include "qzenc_api.h"

namespace qzenc {

bool sameGuid(const QZ_ENC_GUID &a, const QZ_ENC_GUID &b);
bool isGuid(const QZ_ENC_GUID &g, QZ_ENC_GUID_INDEX index);

// Fills the preset's fields of config->presetConfig: 0, or -17 for an unknown codec (nothing
// written) or preset (the common values written).
int presetConfig(const QZ_ENC_GUID &codec, const QZ_ENC_GUID &preset, QZ_ENC_PRESET_CONFIG *config);

struct ProfileMapping {
    QZ_ENC_GUID_INDEX id;
    VAProfile profile;
    int codec; // 0 H.264, 1 HEVC
};

// The mapped profile of an identifier, or null (auto, high10 and unknown ones are not mapped).
const ProfileMapping *findProfile(const QZ_ENC_GUID &profileId);

} // namespace qzenc
