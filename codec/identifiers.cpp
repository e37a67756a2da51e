#include "codec/identifiers.h"

#include <cstring>

#include "qzfbc_log.h"

namespace qzenc {

namespace {

constexpr ProfileMapping profiles[] = {
    {QZ_ENC_GUID_H264_PROFILE_BASELINE, VAProfileH264ConstrainedBaseline, 0},
    {QZ_ENC_GUID_H264_PROFILE_MAIN, VAProfileH264Main, 0},
    {QZ_ENC_GUID_H264_PROFILE_HIGH, VAProfileH264High, 0},
    {QZ_ENC_GUID_HEVC_PROFILE_MAIN, VAProfileHEVCMain, 1},
    {QZ_ENC_GUID_HEVC_PROFILE_MAIN10, VAProfileHEVCMain10, 1},
    {QZ_ENC_GUID_HEVC_PROFILE_MAIN444, VAProfileHEVCMain444, 1},
};

struct PresetValues {
    QZ_ENC_GUID_INDEX preset;
    uint32_t peakBitrate;
    uint32_t targetBitrate;
    uint32_t qpHighI;
    QZ_ENC_GUID_INDEX h264Profile;
};

// Searched in this order; entry 14 shares the default's values.
constexpr PresetValues presets[] = {
    {QZ_ENC_GUID_PRESET_DEFAULT, 15000000, 10000000, 51, QZ_ENC_GUID_H264_PROFILE_BASELINE},
    {QZ_ENC_GUID_PRESET_LOW_LATENCY, 15000000, 10000000, 51, QZ_ENC_GUID_H264_PROFILE_BASELINE},
    {QZ_ENC_GUID_PRESET_HIGH_RATE, 20000000, 12000000, 30, QZ_ENC_GUID_H264_PROFILE_MAIN},
};

constexpr uint32_t presetIdrInterval = 600;
constexpr uint32_t presetQp = 26;

} // namespace

bool sameGuid(const QZ_ENC_GUID &a, const QZ_ENC_GUID &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

bool isGuid(const QZ_ENC_GUID &g, QZ_ENC_GUID_INDEX index)
{
    return sameGuid(g, qzEncGuidTable[index]);
}

int presetConfig(const QZ_ENC_GUID &codec, const QZ_ENC_GUID &preset, QZ_ENC_PRESET_CONFIG *config)
{
    const bool h264 = isGuid(codec, QZ_ENC_GUID_CODEC_H264);
    if (!config || (!h264 && !isGuid(codec, QZ_ENC_GUID_CODEC_HEVC)))
        return QZ_ENC_ERR_UNSUPPORTED;

    QZ_ENC_CONFIG &c = config->presetConfig;
    c.idrInterval = presetIdrInterval;
    c.ipPeriod = 1;
    if (h264) {
        QZ_ENC_CONFIG_H264 &b = c.codecConfig.h264;
        b.intraPeriod = presetIdrInterval / 4;
        b.level = 0;
        b.entropyCoding = 2;
        b.refCount = 1;
        b.reserved5 = 1;
    } else {
        QZ_ENC_CONFIG_HEVC &b = c.codecConfig.hevc;
        b.intraPeriod = presetIdrInterval / 4;
        b.level = 0;
        b.refCount = 1;
        b.reserved4 = 1;
    }
    QZ_ENC_RC_PARAMS &rc = c.rc;
    rc.rcMode = QZ_ENC_RC_VBR;
    rc.fixedQp[QZ_ENC_QP_P] = rc.fixedQp[QZ_ENC_QP_B] = rc.fixedQp[QZ_ENC_QP_I] = presetQp;
    rc.qpLow[QZ_ENC_QP_I] = 0;
    rc.qpStart[QZ_ENC_QP_I] = presetQp;
    rc.quality = 5;
    qzfbc_log(LOG_INFO, h264 ? "preset H264\n" : "preset H265\n");

    for (const PresetValues &p : presets) {
        if (!isGuid(preset, p.preset))
            continue;
        rc.peakBitrate = p.peakBitrate;
        rc.targetBitrate = p.targetBitrate;
        rc.qpHigh[QZ_ENC_QP_I] = p.qpHighI;
        rc.qpLow[QZ_ENC_QP_I] = 0;
        rc.rcMode = QZ_ENC_RC_VBR;
        c.profileId = qzEncGuidTable[h264 ? p.h264Profile : QZ_ENC_GUID_HEVC_PROFILE_MAIN];
        if (!h264)
            qzfbc_log(LOG_INFO, "%s:%d\n", "qzEncGetEncodePresetConfig", __LINE__);
        return QZ_ENC_SUCCESS;
    }
    return QZ_ENC_ERR_UNSUPPORTED;
}

const ProfileMapping *findProfile(const QZ_ENC_GUID &profileId)
{
    for (const ProfileMapping &m : profiles)
        if (isGuid(profileId, m.id))
            return &m;
    return nullptr;
}

} // namespace qzenc
