// The encode API's parts that need no device: the function list, identifiers and presets, the
// rate-control and GOP overrides, QP limits, resources, parameter-set lengths, the sliding window
// and the watermark order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/encode_entries.h"
#include "codec/encoder.h"
#include "codec/identifiers.h"
#include "codec/parameter_sets.h"
#include "codec/rate_control.h"
#include "codec/statistics.h"
#include "codec/watermark.h"
#include "qzenc_api.h"

namespace {

const QZ_ENC_GUID &guid(QZ_ENC_GUID_INDEX i)
{
    return qzEncGuidTable[i];
}

// A filled function list and one handle with its session open (no device is touched).
class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *v : {"QZFBC_RC", "QZFBC_GOP", "QZFBC_WATERMARK_OVERLAY_TYPE", "QZFBC_FR_WINDOW"})
            unsetenv(v);
    }
    void open()
    {
        api.version = QZ_ENC_API_VERSION;
        ASSERT_EQ(qzEncodeAPICreateInstance(&api), 0);
        ASSERT_EQ(api.qzEncCreateHandle(&handle, nullptr), 0);
        QZ_ENC_OPEN_ENCODE_SESSION_PARAMS p{};
        p.deviceType = 1;
        ASSERT_EQ(api.qzEncOpenEncodeSession(handle, &p), 0);
    }
    void TearDown() override
    {
        if (handle) {
            api.qzEncDestroyEncoder(handle);
            api.qzEncDestroyHandle(handle, nullptr);
        }
    }
    QZ_ENC_ENCODER &enc() { return *static_cast<QZ_ENC_ENCODER *>(handle); }

    QZ_ENC_API_FUNCTION_LIST api{};
    QZ_ENC_HANDLE handle = nullptr;
};

TEST(EncodeInstance, VersionGateAndTheListsEntries)
{
    struct {
        uint32_t version;
        int32_t status;
    } const cases[] = {{0x10100, 0}, {0x10101, 0}, {0x10102, -21}, {0xffffffff, -21}};
    for (const auto &c : cases) {
        QZ_ENC_API_FUNCTION_LIST list;
        memset(&list, 0xa5, sizeof list);
        list.version = c.version;
        QZ_ENC_API_FUNCTION_LIST before = list;
        EXPECT_EQ(qzEncodeAPICreateInstance(&list), c.status) << std::hex << c.version;
        void **entries = reinterpret_cast<void **>(reinterpret_cast<char *>(&list) + 8);
        void **kept = reinterpret_cast<void **>(reinterpret_cast<char *>(&before) + 8);
        for (int i = 0; i < 21; ++i)
            if (c.status == 0)
                EXPECT_NE(entries[i], kept[i]) << "entry " << i + 1;
            else
                EXPECT_EQ(entries[i], kept[i]) << "entry " << i + 1;
        // Beyond the 21 entries the client's bytes stay.
        EXPECT_EQ(memcmp(list.reserved, before.reserved, sizeof list.reserved), 0);
    }
}

// Entry n of the list sits at byte 8 x n and is the library's entry of that name.
TEST(EncodeInstance, EntriesInTheirOrder)
{
    using namespace qzenc;
    const void *const expected[] = {
        reinterpret_cast<const void *>(createHandle),
        reinterpret_cast<const void *>(destroyHandle),
        reinterpret_cast<const void *>(getEncodeGUIDCount),
        reinterpret_cast<const void *>(getEncodeGUIDs),
        reinterpret_cast<const void *>(getEncodePresetConfig),
        reinterpret_cast<const void *>(initializeEncoder),
        reinterpret_cast<const void *>(reconfigureEncoder),
        reinterpret_cast<const void *>(createBitstreamBuffer),
        reinterpret_cast<const void *>(destroyBitstreamBuffer),
        reinterpret_cast<const void *>(encodePicture),
        reinterpret_cast<const void *>(lockBitstream),
        reinterpret_cast<const void *>(unlockBitstream),
        reinterpret_cast<const void *>(mapInputResource),
        reinterpret_cast<const void *>(unmapInputResource),
        reinterpret_cast<const void *>(destroyEncoder),
        reinterpret_cast<const void *>(openEncodeSession),
        reinterpret_cast<const void *>(registerResource),
        reinterpret_cast<const void *>(unregisterResource),
        reinterpret_cast<const void *>(getStatus),
        reinterpret_cast<const void *>(readRawInput),
        reinterpret_cast<const void *>(setWatermark),
    };
    static_assert(sizeof expected / sizeof expected[0] == 21);
    QZ_ENC_API_FUNCTION_LIST list{};
    list.version = QZ_ENC_API_VERSION;
    ASSERT_EQ(qzEncodeAPICreateInstance(&list), 0);
    for (size_t n = 1; n <= 21; ++n) {
        const void *entry = nullptr;
        memcpy(&entry, reinterpret_cast<const char *>(&list) + 8 * n, sizeof entry);
        EXPECT_EQ(entry, expected[n - 1]) << "entry " << n;
    }
}

TEST(EncodeInstance, StubsAreNotSupported)
{
    uint32_t n = 7;
    QZ_ENC_GUID g[4] = {};
    int32_t f[4] = {};
    EXPECT_EQ(qzEncGetEncodeProfileGUIDCount(nullptr, guid(QZ_ENC_GUID_CODEC_H264), &n), -17);
    EXPECT_EQ(qzEncGetEncodeProfileGUIDs(nullptr, guid(QZ_ENC_GUID_CODEC_H264), g, 4, &n), -17);
    EXPECT_EQ(qzEncGetInputFormatCount(nullptr, guid(QZ_ENC_GUID_CODEC_H264), &n), -17);
    EXPECT_EQ(qzEncGetInputFormats(nullptr, guid(QZ_ENC_GUID_CODEC_H264), f, 4, &n), -17);
    EXPECT_EQ(qzEncGetEncodePresetCount(nullptr, guid(QZ_ENC_GUID_CODEC_H264), &n), -17);
    EXPECT_EQ(qzEncGetEncodePresetGUIDs(nullptr, guid(QZ_ENC_GUID_CODEC_H264), g, 4, &n), -17);
    EXPECT_EQ(qzEncDestroyMVBuffer(nullptr, nullptr), -17);
    EXPECT_EQ(qzEncodeAPIGetMaxSupportedVersion(&n), -17);
    EXPECT_EQ(n, 7u);
}

TEST(EncodeIdentifiers, TheTableHoldsSeventeenDistinctEntries)
{
    for (int i = 0; i < QZ_ENC_GUID_COUNT; ++i)
        for (int j = i + 1; j < QZ_ENC_GUID_COUNT; ++j)
            EXPECT_FALSE(qzenc::sameGuid(guid(QZ_ENC_GUID_INDEX(i)), guid(QZ_ENC_GUID_INDEX(j)))) << i << " " << j;
}

TEST_F(Session, CodecIdentifiersNeverPastTheArray)
{
    open();
    uint32_t count = 0;
    EXPECT_EQ(api.qzEncGetEncodeGUIDCount(handle, &count), 0);
    EXPECT_EQ(count, 2u);
    QZ_ENC_GUID out[3];
    memset(out, 0xee, sizeof out);
    const QZ_ENC_GUID untouched = out[2];
    count = 9;
    EXPECT_EQ(api.qzEncGetEncodeGUIDs(handle, out, 0, &count), -11);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(api.qzEncGetEncodeGUIDs(handle, out, 1, &count), 0);
    EXPECT_TRUE(qzenc::sameGuid(out[0], guid(QZ_ENC_GUID_CODEC_H264)));
    EXPECT_TRUE(qzenc::sameGuid(out[1], untouched));
    EXPECT_EQ(api.qzEncGetEncodeGUIDs(handle, out, 3, &count), 0);
    EXPECT_TRUE(qzenc::sameGuid(out[1], guid(QZ_ENC_GUID_CODEC_HEVC)));
    EXPECT_TRUE(qzenc::sameGuid(out[2], untouched));
    EXPECT_EQ(count, 2u);
}

TEST(EncodePresets, Table)
{
    struct {
        QZ_ENC_GUID_INDEX codec, preset;
        int32_t status;
        uint32_t target, peak, qpHigh;
        QZ_ENC_GUID_INDEX profile;
    } const cases[] = {
        {QZ_ENC_GUID_CODEC_HEVC, QZ_ENC_GUID_PRESET_DEFAULT, 0, 10000000, 15000000, 51, QZ_ENC_GUID_HEVC_PROFILE_MAIN},
        {QZ_ENC_GUID_CODEC_HEVC, QZ_ENC_GUID_PRESET_HIGH_RATE, 0, 12000000, 20000000, 30,
         QZ_ENC_GUID_HEVC_PROFILE_MAIN},
        {QZ_ENC_GUID_CODEC_H264, QZ_ENC_GUID_PRESET_DEFAULT, 0, 10000000, 15000000, 51,
         QZ_ENC_GUID_H264_PROFILE_BASELINE},
        {QZ_ENC_GUID_CODEC_H264, QZ_ENC_GUID_PRESET_LOW_LATENCY, 0, 10000000, 15000000, 51,
         QZ_ENC_GUID_H264_PROFILE_BASELINE},
        {QZ_ENC_GUID_CODEC_H264, QZ_ENC_GUID_PRESET_HIGH_RATE, 0, 12000000, 20000000, 30,
         QZ_ENC_GUID_H264_PROFILE_MAIN},
    };
    for (const auto &c : cases) {
        QZ_ENC_PRESET_CONFIG p;
        memset(&p, 0x5a, sizeof p);
        EXPECT_EQ(qzenc::presetConfig(guid(c.codec), guid(c.preset), &p), c.status);
        const QZ_ENC_CONFIG &cfg = p.presetConfig;
        EXPECT_EQ(cfg.rc.targetBitrate, c.target);
        EXPECT_EQ(cfg.rc.peakBitrate, c.peak);
        EXPECT_EQ(cfg.rc.qpHigh[QZ_ENC_QP_I], c.qpHigh);
        EXPECT_EQ(cfg.rc.qpLow[QZ_ENC_QP_I], 0u);
        EXPECT_EQ(cfg.rc.rcMode, QZ_ENC_RC_VBR);
        EXPECT_TRUE(qzenc::sameGuid(cfg.profileId, guid(c.profile)));
        EXPECT_EQ(cfg.idrInterval, 600u);
        EXPECT_EQ(cfg.ipPeriod, 1);
        EXPECT_EQ(cfg.codecConfig.h264.intraPeriod, 150u);
        EXPECT_EQ(cfg.rc.quality, 5);
        // Versions and everything the preset does not set stay the client's.
        EXPECT_EQ(p.version, 0x5a5a5a5au);
        EXPECT_EQ(cfg.version, 0x5a5a5a5au);
        EXPECT_EQ(cfg.rc.version, 0x5a5a5a5au);
        EXPECT_EQ(cfg.rc.qpHigh[QZ_ENC_QP_P], 0x5a5a5a5au);
        if (c.codec == QZ_ENC_GUID_CODEC_H264)
            EXPECT_EQ(cfg.codecConfig.h264.entropyCoding, 2);
        else
            EXPECT_EQ(cfg.codecConfig.hevc.refCount, 1u);
    }
}

TEST(EncodePresets, RefusedPresetKeepsTheCommonValuesUnknownCodecNothing)
{
    for (int preset = QZ_ENC_GUID_PRESET_10; preset <= QZ_ENC_GUID_PRESET_13; ++preset) {
        QZ_ENC_PRESET_CONFIG p{};
        EXPECT_EQ(qzenc::presetConfig(guid(QZ_ENC_GUID_CODEC_H264), guid(QZ_ENC_GUID_INDEX(preset)), &p), -17);
        EXPECT_EQ(p.presetConfig.idrInterval, 600u);
        EXPECT_EQ(p.presetConfig.codecConfig.h264.intraPeriod, 150u);
        EXPECT_EQ(p.presetConfig.rc.rcMode, QZ_ENC_RC_VBR);
        EXPECT_EQ(p.presetConfig.rc.fixedQp[QZ_ENC_QP_B], 26u);
        EXPECT_EQ(p.presetConfig.rc.peakBitrate, 0u);
    }
    for (QZ_ENC_GUID_INDEX codec : {QZ_ENC_GUID_H264_PROFILE_MAIN, QZ_ENC_GUID_PRESET_DEFAULT}) {
        QZ_ENC_PRESET_CONFIG p, before;
        memset(&p, 0x33, sizeof p);
        before = p;
        EXPECT_EQ(qzenc::presetConfig(guid(codec), guid(QZ_ENC_GUID_PRESET_DEFAULT), &p), -17);
        EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
    }
}

TEST(EncodeIdentifiers, ProfileMapping)
{
    struct {
        QZ_ENC_GUID_INDEX id;
        bool mapped;
        VAProfile profile;
        int codec;
    } const cases[] = {
        {QZ_ENC_GUID_PROFILE_AUTO, false, VAProfileNone, 0},
        {QZ_ENC_GUID_H264_PROFILE_BASELINE, true, VAProfileH264ConstrainedBaseline, 0},
        {QZ_ENC_GUID_H264_PROFILE_MAIN, true, VAProfileH264Main, 0},
        {QZ_ENC_GUID_H264_PROFILE_HIGH, true, VAProfileH264High, 0},
        {QZ_ENC_GUID_H264_PROFILE_HIGH10, false, VAProfileNone, 0},
        {QZ_ENC_GUID_HEVC_PROFILE_MAIN, true, VAProfileHEVCMain, 1},
        {QZ_ENC_GUID_HEVC_PROFILE_MAIN10, true, VAProfileHEVCMain10, 1},
        {QZ_ENC_GUID_HEVC_PROFILE_MAIN444, true, VAProfileHEVCMain444, 1},
        {QZ_ENC_GUID_CODEC_H264, false, VAProfileNone, 0},
    };
    for (const auto &c : cases) {
        const qzenc::ProfileMapping *m = qzenc::findProfile(guid(c.id));
        ASSERT_EQ(m != nullptr, c.mapped) << c.id;
        if (m) {
            EXPECT_EQ(m->profile, c.profile);
            EXPECT_EQ(m->codec, c.codec);
        }
    }
}

TEST(EncodeRateControl, OverrideFromTheEnvironmentText)
{
    struct {
        const char *text;
        int rc;
        uint32_t peak, rate, initqp, qpI, qpP, qpB, minqp, maxqp;
        uint16_t quality;
    } const cases[] = {
        {"rc:2.maxrate:4000000", 2, 4000000, 0, 26, 0, 0, 0, 22, 42, 0},
        {"", 1, 0, 0, 26, 0, 0, 0, 22, 42, 0},
        {"rc:0.maxrate:1.rate:2.initqp:3.qp:4.qpp:5.qpb:6.minqp:7.maxqp:8.quality:9", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
        // Parsing stops at the first mismatch.
        {"rc:3.maxrate:5.rat:7.initqp:30", 3, 5, 0, 26, 0, 0, 0, 22, 42, 0},
    };
    for (const auto &c : cases) {
        const QZ_ENC_RC_PARAMS p = qzenc::parseRcOverride(c.text);
        EXPECT_EQ(p.rcMode, c.rc) << c.text;
        EXPECT_EQ(p.peakBitrate, c.peak) << c.text;
        EXPECT_EQ(p.targetBitrate, c.rate) << c.text;
        EXPECT_EQ(p.fixedQp[QZ_ENC_QP_I], c.qpI) << c.text;
        EXPECT_EQ(p.fixedQp[QZ_ENC_QP_P], c.qpP) << c.text;
        EXPECT_EQ(p.fixedQp[QZ_ENC_QP_B], c.qpB) << c.text;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p.qpStart[i], c.initqp) << c.text;
            EXPECT_EQ(p.qpLow[i], c.minqp) << c.text;
            EXPECT_EQ(p.qpHigh[i], c.maxqp) << c.text;
        }
        EXPECT_EQ(p.quality, c.quality) << c.text;
    }
    const qzenc::GopOverride g = qzenc::parseGopOverride("goplen:30.iperiod:10.pperiod:3");
    EXPECT_EQ(g.gopLength, 30);
    EXPECT_EQ(g.intraPeriod, 10);
    EXPECT_EQ(g.ipPeriod, 3);
    EXPECT_EQ(g.refs, 0);
}

TEST(EncodeRateControl, QpLimitsAndClamping)
{
    struct {
        uint32_t low, high, fixedI, fixedP, fixedB, start;
        int32_t min, max, qpI, qpP, qpB, init;
    } const cases[] = {
        {10, 40, 60, 20, 10, 5, 10, 40, 40, 20, 10, 10},    // clamped into the limits
        {30, 20, 26, 26, 26, 26, 0, 51, 26, 26, 26, 26},    // crossed limits: 0 and 51
        {0, 100, 60, 52, 51, 70, 0, 51, 51, 51, 51, 51},    // limits stay inside 0..51
        {70, 90, 60, 10, 55, 0, 51, 51, 51, 51, 51, 51},    // both limits above 51
        {5, 40, 0xffffffffu, 3, 6, 26, 5, 40, 5, 5, 6, 26}, // a negative value becomes the minimum
    };
    for (const auto &c : cases) {
        QZ_ENC_RC_PARAMS rc{};
        rc.rcMode = QZ_ENC_RC_CQP;
        rc.qpLow[QZ_ENC_QP_I] = c.low;
        rc.qpHigh[QZ_ENC_QP_I] = c.high;
        rc.fixedQp[QZ_ENC_QP_I] = c.fixedI;
        rc.fixedQp[QZ_ENC_QP_P] = c.fixedP;
        rc.fixedQp[QZ_ENC_QP_B] = c.fixedB;
        rc.qpStart[QZ_ENC_QP_I] = c.start;
        rc.targetBitrate = 1000;
        rc.peakBitrate = 2000;
        rc.quality = 3;
        qzgpuCodecContext codec;
        qzgpuInitCodecContext(&codec);
        qzenc::applyRateControl(codec, rc);
        EXPECT_EQ(codec.minQp, c.min) << c.low << ".." << c.high;
        EXPECT_EQ(codec.maxQp, c.max) << c.low << ".." << c.high;
        EXPECT_EQ(codec.qpI, c.qpI) << c.low << ".." << c.high;
        EXPECT_EQ(codec.qpP, c.qpP) << c.low << ".." << c.high;
        EXPECT_EQ(codec.qpB, c.qpB) << c.low << ".." << c.high;
        EXPECT_EQ(codec.initQp, c.init) << c.low << ".." << c.high;
        EXPECT_EQ(codec.rcMode, uint32_t(VA_RC_CQP));
        EXPECT_EQ(codec.bitrate, 1000u);
        EXPECT_EQ(codec.peakBitrate, 2000u);
        EXPECT_EQ(codec.quality, 3u);
    }
}

TEST(EncodeRateControl, FrameRate)
{
    struct {
        uint32_t num, den, rate;
    } const cases[] = {{60, 1, 60}, {30000, 1001, 29}, {25, 0, 60},  {1, 2, 60},
                       {0, 1, 60},  {120, 2, 60},      {144, 1, 144}};
    for (const auto &c : cases)
        EXPECT_EQ(qzenc::frameRateOf(c.num, c.den), c.rate) << c.num << "/" << c.den;
}

TEST_F(Session, SixtyFourResourcesAndTheSixtyFifth)
{
    open();
    std::vector<void *> handles;
    for (int i = 0; i < 64; ++i) {
        QZ_ENC_REGISTER_RESOURCE r{};
        r.resourceKind = QZ_ENC_RESOURCE_TYPE_DMABUF;
        r.resourceToRegister = static_cast<uint64_t>(100 + i);
        r.pixelLayout = 2;
        ASSERT_EQ(api.qzEncRegisterResource(handle, &r), 0) << i;
        ASSERT_NE(r.resourceHandle, nullptr);
        handles.push_back(r.resourceHandle);
    }
    QZ_ENC_REGISTER_RESOURCE extra{};
    extra.resourceKind = QZ_ENC_RESOURCE_TYPE_DMABUF;
    EXPECT_EQ(api.qzEncRegisterResource(handle, &extra), -18);
    EXPECT_EQ(extra.resourceHandle, nullptr);
    EXPECT_EQ(enc().resourceCount, 64);

    // Unregistering the first keeps the others in their order; an unknown handle changes nothing.
    EXPECT_EQ(api.qzEncUnregisterResource(handle, handles[0]), 0);
    EXPECT_EQ(api.qzEncUnregisterResource(handle, &extra), 0);
    ASSERT_EQ(enc().resourceCount, 63);
    for (int i = 0; i < 63; ++i)
        EXPECT_EQ(enc().resources[i]->self, handles[i + 1]);
    EXPECT_EQ(api.qzEncRegisterResource(handle, &extra), 0);
}

TEST_F(Session, RegistrationKindsAndMapping)
{
    open();
    QZ_ENC_REGISTER_RESOURCE other{};
    other.resourceKind = 7;
    other.resourceHandle = reinterpret_cast<void *>(0x77);
    EXPECT_EQ(api.qzEncRegisterResource(handle, &other), 0);
    EXPECT_EQ(other.resourceHandle, reinterpret_cast<void *>(0x77));
    EXPECT_EQ(enc().resourceCount, 0);

    QZ_ENC_REGISTER_RESOURCE dmabuf{};
    dmabuf.resourceKind = QZ_ENC_RESOURCE_TYPE_DMABUF;
    dmabuf.resourceToRegister = 42;
    dmabuf.width = 640;
    dmabuf.pitch = 2560;
    ASSERT_EQ(api.qzEncRegisterResource(handle, &dmabuf), 0);
    EXPECT_EQ(enc().lastResourceType, QZ_ENC_RESOURCE_TYPE_DMABUF);
    QZ_ENC_MAP_INPUT_RESOURCE map{};
    map.resourceHandle = dmabuf.resourceHandle;
    EXPECT_EQ(api.qzEncMapInputResource(handle, &map), 0);
    EXPECT_EQ(map.type, 2u);
    EXPECT_EQ(map.mapped, 42u);

    QZ_ENC_REGISTER_RESOURCE raw{};
    raw.resourceKind = QZ_ENC_RESOURCE_TYPE_VA_SURFACE;
    raw.resourceToRegister = 0x1234;
    raw.width = 99;
    ASSERT_EQ(api.qzEncRegisterResource(handle, &raw), 0);
    EXPECT_EQ(enc().lastResourceType, QZ_ENC_RESOURCE_TYPE_VA_SURFACE);
    EXPECT_EQ(enc().resources[1]->width, 0u); // only the type, the resource and the handle
    QZ_ENC_MAP_INPUT_RESOURCE rawMap{};
    rawMap.resourceHandle = raw.resourceHandle;
    EXPECT_EQ(api.qzEncMapInputResource(handle, &rawMap), 0);
    EXPECT_EQ(rawMap.type, 0u);
    EXPECT_EQ(rawMap.mapped, 0u);
}

TEST_F(Session, BuffersLockOfAnUnknownBufferAndUninitialisedEncodes)
{
    open();
    QZ_ENC_CREATE_BITSTREAM_BUFFER bb{};
    bb.size = 4096;
    ASSERT_EQ(api.qzEncCreateBitstreamBuffer(handle, &bb), 0);
    ASSERT_NE(bb.buffer, nullptr);

    QZ_ENC_LOCK_BITSTREAM lock{};
    lock.streamBuffer = bb.buffer;
    lock.size = 11;
    lock.frameIndex = 12;
    lock.frameKind = 13;
    lock.data = &lock;
    EXPECT_EQ(api.qzEncLockBitstream(handle, &lock), 0);
    EXPECT_EQ(lock.size, 11u);
    EXPECT_EQ(lock.frameIndex, 12u);
    EXPECT_EQ(lock.frameKind, 13);
    EXPECT_EQ(lock.data, &lock);
    EXPECT_EQ(api.qzEncUnlockBitstream(handle, bb.buffer), 0);

    QZ_ENC_PIC_PARAMS pic{};
    pic.streamBuffer = bb.buffer;
    EXPECT_EQ(api.qzEncEncodePicture(handle, &pic), -16);
    QZ_ENC_RAW_INPUT_PARAMS raw{};
    const uint8_t frame[16] = {};
    raw.data = frame;
    EXPECT_EQ(api.qzEncReadRawInput(handle, &raw), -16);
    EXPECT_EQ(raw.surface, nullptr);

    int unknown = 0;
    EXPECT_EQ(api.qzEncDestroyBitstreamBuffer(handle, &unknown), -5);
    EXPECT_EQ(api.qzEncDestroyBitstreamBuffer(handle, nullptr), 0);
    EXPECT_EQ(api.qzEncDestroyBitstreamBuffer(handle, bb.buffer), 0);
    EXPECT_EQ(api.qzEncDestroyBitstreamBuffer(handle, bb.buffer), -5);
}

TEST_F(Session, NullArgumentsAreRefused)
{
    open();
    EXPECT_EQ(api.qzEncReconfigureEncoder(handle, nullptr), -5);
    EXPECT_EQ(api.qzEncReconfigureEncoder(nullptr, nullptr), -5);
    EXPECT_EQ(api.qzEncSetWatermark(handle, nullptr), -5);
    EXPECT_EQ(api.qzEncEncodePicture(nullptr, nullptr), -5);
    EXPECT_EQ(api.qzEncInitializeEncoder(handle, nullptr), -5);
    QZ_ENC_INITIALIZE_PARAMS init{};
    EXPECT_EQ(api.qzEncInitializeEncoder(handle, &init), -5); // no configuration
    EXPECT_EQ(api.qzEncCreateHandle(nullptr, nullptr), -5);
    EXPECT_EQ(
        api.qzEncGetEncodePresetConfig(handle, guid(QZ_ENC_GUID_CODEC_H264), guid(QZ_ENC_GUID_PRESET_DEFAULT), nullptr),
        -5);
    EXPECT_EQ(api.qzEncDestroyHandle(nullptr, nullptr), 0);
}

TEST(EncodeParameterSets, LengthOfTheLeadingSets)
{
    using Bytes = std::vector<uint8_t>;
    struct {
        const char *name;
        Bytes data;
        size_t length;
    } const cases[] = {
        {"H.264 SPS PPS slice", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9}, 12},
        {"H.264 three-byte codes", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x41}, 10},
        {"H.264 SPS without PPS", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65, 9}, 0},
        {"H.264 slice first", {0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x67, 9}, 0},
        {"HEVC VPS SPS PPS slice",
         {0, 0, 0, 1, 0x40, 1, 7, 0, 0, 0, 1, 0x42, 1, 7, 0, 0, 0, 1, 0x44, 1, 7, 0, 0, 0, 1, 0x26, 1},
         21},
        {"HEVC VPS SPS slice", {0, 0, 0, 1, 0x40, 1, 7, 0, 0, 0, 1, 0x42, 1, 7, 0, 0, 0, 1, 0x26, 1}, 0},
        {"no start code", {1, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68}, 0},
        {"PPS is last", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 3}, 0},
        {"empty", {}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qzenc::getParameterSetsLength(c.data.data(), c.data.size()), c.length) << c.name;

    // The search ends at 1024 bytes.
    Bytes big(2000, 0x55);
    const Bytes head = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68};
    std::copy(head.begin(), head.end(), big.begin());
    const Bytes slice = {0, 0, 0, 1, 0x65};
    std::copy(slice.begin(), slice.end(), big.begin() + 1100);
    EXPECT_EQ(qzenc::getParameterSetsLength(big.data(), big.size()), 0u);
    std::copy(slice.begin(), slice.end(), big.begin() + 1000);
    EXPECT_EQ(qzenc::getParameterSetsLength(big.data(), big.size()), 1000u);
}

TEST(EncodeStatistics, SlidingWindowFillsThenSlides)
{
    qzenc::SlidingWindow w;
    w.capacity = 30;
    ASSERT_TRUE(qzenc::openWindow(w));
    const uint64_t t0 = 100000;
    qzenc::WindowFigures f{};
    // 30 frames per second: the start lies 33 ms before the first frame.
    ASSERT_TRUE(qzenc::windowStep(w, 1000, t0, 30, 0, &f));
    EXPECT_EQ(w.startMs, t0 - 33);
    EXPECT_EQ(f.pushed, 0u);
    EXPECT_EQ(f.diffMs, 33u);
    EXPECT_DOUBLE_EQ(f.fps, 1000.0 / 33);
    for (int i = 1; i < 30; ++i)
        ASSERT_TRUE(qzenc::windowStep(w, 1000, t0 + 33 * i, 30, 0, &f));
    EXPECT_EQ(f.diffMs, 33u * 29 + 33);
    EXPECT_DOUBLE_EQ(f.fps, 30 * 1000.0 / (33 * 30));
    EXPECT_EQ(w.total, 30000u);
    // The 31st frame: the time since the frame read back 30 frames earlier; its size replaces.
    ASSERT_TRUE(qzenc::windowStep(w, 4000, t0 + 33 * 30, 30, 0, &f));
    EXPECT_EQ(f.diffMs, 33u * 30);
    EXPECT_EQ(w.total, 33000u);
    EXPECT_DOUBLE_EQ(f.bps, 33000.0 * 8 * 1000 / (33 * 30));
    EXPECT_EQ(w.count, 30);
    EXPECT_EQ(w.head, 1);
}

TEST(EncodeStatistics, IntervalAndZeroTime)
{
    qzenc::SlidingWindow w;
    w.capacity = 4;
    ASSERT_TRUE(qzenc::openWindow(w));
    qzenc::WindowFigures f{};
    std::vector<uint64_t> logged;
    for (uint64_t i = 0; i < 9; ++i)
        if (qzenc::windowStep(w, 10, 500, 0, 2, &f))
            logged.push_back(f.pushed);
    // Every third frame (pushed mod 3 == 2), and no infinite rate over a zero interval.
    EXPECT_EQ(logged, (std::vector<uint64_t>{2, 5, 8}));
    EXPECT_EQ(f.diffMs, 0u);
    EXPECT_EQ(f.fps, 0.0);
    EXPECT_EQ(f.bps, 0.0);
    // Frames pushed outlive a new window.
    ASSERT_TRUE(qzenc::openWindow(w));
    EXPECT_EQ(w.pushed, 9u);
    EXPECT_EQ(w.total, 0u);
}

class Watermarks : public Session {
protected:
    void SetUp() override
    {
        Session::SetUp();
        setenv("QZFBC_WATERMARK_OVERLAY_TYPE", "2", 1);
        open();
        unsetenv("QZFBC_WATERMARK_OVERLAY_TYPE");
    }
    int32_t set(uint32_t id, uint32_t zorder, uint32_t w = 8, uint32_t h = 4)
    {
        QZ_ENC_WATERMARK_PARAMS p{};
        p.id = id;
        p.zorder = zorder;
        p.width = w;
        p.height = h;
        image.assign(size_t(w) * h * 4, uint8_t(id));
        p.rgba = w && h ? image.data() : nullptr;
        return api.qzEncSetWatermark(handle, &p);
    }
    std::vector<uint32_t> order()
    {
        std::vector<uint32_t> ids;
        for (QZ_ENC_WATERMARK_PARAMS *w : enc().watermarkOrder)
            if (w)
                ids.push_back(w->id);
        return ids;
    }
    std::vector<uint8_t> image;
};

TEST_F(Watermarks, DrawingOrderByZorderThenSlot)
{
    EXPECT_EQ(set(5, 1), 0);
    EXPECT_EQ(set(9, 0), 0);
    EXPECT_EQ(set(2, 1), 0);
    EXPECT_EQ(set(7, 8), 0); // stored, never drawn
    EXPECT_EQ(order(), (std::vector<uint32_t>{9, 2, 5}));
    EXPECT_EQ(enc().watermarkSlots[7].zorder, 8u);
    EXPECT_EQ(enc().watermarksChanged, 1);
    // The slot keeps its own copy of the image.
    EXPECT_NE(enc().watermarkSlots[5].rgba, image.data());
    EXPECT_EQ(enc().watermarkSlots[5].rgba[0], 5);

    // A call without an image empties its slot.
    EXPECT_EQ(set(9, 0, 0, 0), 0);
    EXPECT_EQ(order(), (std::vector<uint32_t>{2, 5}));
    EXPECT_EQ(enc().watermarkSlots[9].rgba, nullptr);

    EXPECT_EQ(set(48, 0), -5);
    EXPECT_EQ(set(47, 7), 0);
    EXPECT_EQ(order(), (std::vector<uint32_t>{2, 5, 47}));
}

TEST_F(Watermarks, AnImageTooLargeForMemoryIsRefused)
{
    QZ_ENC_WATERMARK_PARAMS p{};
    p.id = 3;
    p.width = 0xffffffffu;
    p.height = 0xffffffffu;
    uint8_t pixel[4] = {};
    p.rgba = pixel;
    EXPECT_EQ(api.qzEncSetWatermark(handle, &p), -5);
    EXPECT_EQ(enc().watermarkSlots[3].rgba, nullptr);
    EXPECT_TRUE(order().empty());
}

} // namespace
