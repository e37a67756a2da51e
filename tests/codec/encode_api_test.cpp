// The encode API on the simulated device and VA driver: coded streams decoded by ffmpeg and
// compared with the source, the environment's overrides, reconfiguration, forced IDRs, the
// status codes through the driver's and the device's injections, watermarks at the pixel level,
// the statistics lines, the record and stream dumps, and the asynchronous output.
#include "encode_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <regex>

namespace {

using qztest::EncodeSim;
using qztest::flatFrame;
using qztest::Image;
using qztest::patternFrame;

[[maybe_unused]] void useMainProfile(QZ_ENC_CONFIG &c)
{
    c.profileId = qzEncGuidTable[QZ_ENC_GUID_H264_PROFILE_MAIN];
    c.codecConfig.h264.entropyCoding = 1;
}

class Encode : public EncodeSim {
protected:
    void SetUp() override
    {
        for (const char *v : {"QZFBC_RC", "QZFBC_GOP", "QZFBC_AVC_POC_TYPE", "QZFBC_WATERMARK_OVERLAY_TYPE",
                              "QZFBC_STATISTIC", "QZFBC_FPSI", "QZFBC_FR_WINDOW", "QZFBC_DUMP_PARAMS", "QZFBC_DUMP_ES",
                              "QZFBC_LOG_LEVEL", "QZFBC_PP", "QZSIM_VA_FAIL", "QZSIM_VA_SYNC_DELAY_US", "QZFBC_ADAPTER",
                              "QZSIM_VA_PROFILES", "QZSIM_VA_SEGMENTS", "QZSIM_VA_PACKED"})
            unsetenv(v);
        EncodeSim::SetUp();
    }

    // Encodes frames of make(w, h, i) as raw uploads and expects them back exactly, in order.
    void roundTrip(unsigned frames, Image (*make)(unsigned, unsigned, unsigned))
    {
        std::vector<Image> sources;
        for (unsigned i = 0; i < frames; ++i) {
            sources.push_back(make(width, height, i));
            ASSERT_EQ(encodeRaw(sources.back()), 0) << "frame " << i;
        }
        const auto decoded = decode();
        ASSERT_EQ(decoded.size(), frames);
        for (unsigned i = 0; i < frames; ++i)
            EXPECT_TRUE(decoded[i] == sources[i].yuv()) << "frame " << i;
    }
};

TEST_F(Encode, RawFramesH264DecodeToTheDriversConversion)
{
    ASSERT_EQ(start(false, 64, 48), 0);
    roundTrip(4, patternFrame);
    EXPECT_EQ(pictureTypes(), "KIPPP");
}

TEST_F(Encode, RawFramesHevcDecodeExactly)
{
    ASSERT_EQ(start(true, 96, 64), 0);
    roundTrip(4, flatFrame);
    EXPECT_EQ(pictureTypes(), "KIPPP");
}

class EncodeDmabuf : public Encode, public ::testing::WithParamInterface<bool> {};

TEST_P(EncodeDmabuf, CapturedFramesLinearAndTiled)
{
    const bool tiled = GetParam();
    // A width that is no multiple of 64: the frame's pitch is wider than its rows.
    ASSERT_EQ(start(false, 200, 120), 0);
    std::vector<Image> sources;
    for (unsigned i = 0; i < 3; ++i) {
        sources.push_back(patternFrame(200, 120, i));
        int fd = -1;
        ASSERT_EQ(encodeDmabuf(sources.back(), tiled, &fd), 0);
        // The descriptor passed to the encoder, which closed it once the frame was coded.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
    const auto decoded = decode();
    ASSERT_EQ(decoded.size(), 3u);
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_TRUE(decoded[i] == sources[i].yuv()) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Layouts, EncodeDmabuf, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Tiled" : "Linear"; });

TEST_F(Encode, AnEncodedDescriptorIsNotEncodedAgain)
{
    ASSERT_EQ(start(false, 64, 48), 0);
    const int fd = dmabufOf(patternFrame(64, 48, 0), false);
    void *handle = registerDmabuf(fd, 64, 48, false);
    ASSERT_EQ(encodeHandle(handle), 0);
    // Its descriptor now belongs to the encoder (and is closed): a second encode is refused.
    QZ_ENC_LOCK_BITSTREAM lock{};
    EXPECT_EQ(encodeHandle(handle, 0, 0, &lock), -5);
    EXPECT_EQ(lock.size, 0u);
    EXPECT_EQ(api.qzEncUnregisterResource(enc, handle), 0);
    void *unknown = &lock;
    EXPECT_EQ(encodeHandle(unknown), -5);
}

// --- overrides from the environment ---------------------------------------------------------

TEST_F(Encode, GopOverrideIsWrittenIntoTheClientsConfiguration)
{
    setenv("QZFBC_GOP", "goplen:6.iperiod:3.pperiod:1.refs:4", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    EXPECT_EQ(preset.presetConfig.idrInterval, 6u);
    EXPECT_EQ(preset.presetConfig.codecConfig.h264.intraPeriod, 3u);
    EXPECT_EQ(preset.presetConfig.ipPeriod, 1);
    EXPECT_EQ(preset.presetConfig.codecConfig.h264.refCount, 4u);
    roundTrip(9, patternFrame);
    EXPECT_EQ(pictureTypes(), "KIPPIPPKIPP");
}

TEST_F(Encode, AnchorDistanceFromTheEnvironmentKeepsTheCaptureOrder)
{
    setenv("QZFBC_GOP", "goplen:0.iperiod:0.pperiod:3", 1);
    ASSERT_EQ(start(false, 64, 48, useMainProfile), 0);
    roundTrip(7, patternFrame);
    EXPECT_EQ(pictureTypes(), "KIBBPBBP");
}

TEST_F(Encode, RateControlOverrideFromTheEnvironment)
{
    setenv("QZFBC_RC", "rc:0.maxrate:4000000.rate:3000000.initqp:28.qp:30.qpp:31.qpb:32.minqp:20.maxqp:40", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    roundTrip(2, patternFrame);
    const std::string trace = vaTrace();
    EXPECT_NE(trace.find("\"VAConfigAttribRateControl\":\"0x10\""), std::string::npos);
    EXPECT_NE(trace.find("\"bits_per_second\":4000000"), std::string::npos);
    EXPECT_NE(trace.find("\"min_qp\":20,\"max_qp\":40"), std::string::npos);
    // The I-frame QP is the picture's initial QP.
    EXPECT_NE(trace.find("\"pic_init_qp\":30"), std::string::npos);
    EXPECT_TRUE(std::regex_search(traceHeaders(), std::regex("pic_init_qp_minus26 +[01]+ += 4")));
}

TEST_F(Encode, PictureOrderCountTypeFromTheEnvironment)
{
    setenv("QZFBC_AVC_POC_TYPE", "2", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    roundTrip(3, patternFrame);
    EXPECT_TRUE(std::regex_search(traceHeaders(), std::regex("pic_order_cnt_type +[01]+ += 2")));
    finish();
    // Types 1 and 3 would write incomplete or illegal headers: refused at initialisation.
    for (const char *type : {"1", "3"}) {
        setenv("QZFBC_AVC_POC_TYPE", type, 1);
        EXPECT_EQ(start(false, 64, 48), -16) << type;
        finish();
    }
}

// --- reconfiguration, forced IDRs and parameter sets ------------------------------------------

TEST_F(Encode, ReconfigureForcesAnIdrAndCarriesTheNewRate)
{
    ASSERT_EQ(start(false, 64, 48), 0);
    std::vector<Image> sources;
    auto frame = [&](int32_t kind = 0) {
        sources.push_back(patternFrame(64, 48, unsigned(sources.size())));
        EXPECT_EQ(encodeRaw(sources.back(), 0, kind), 0);
    };
    frame();
    frame();
    frame();
    QZ_ENC_RECONFIGURE_PARAMS re{};
    re.initParams = init;
    preset.presetConfig.rc.targetBitrate = 2345678;
    re.initParams.config = &preset.presetConfig;
    re.forceIDR = 1;
    ASSERT_EQ(api.qzEncReconfigureEncoder(enc, &re), 0);
    frame(); // forced by the reconfiguration
    frame();
    frame(QZ_ENC_PIC_TYPE_IDR); // forced by the picture
    frame();
    EXPECT_EQ(pictureTypes(), "KIPPKIPKIP");
    const auto decoded = decode();
    ASSERT_EQ(decoded.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_TRUE(decoded[i] == sources[i].yuv()) << "frame " << i;
    // The new rate reaches the driver in a rate-control buffer (target = 2345678 / 15000000).
    EXPECT_NE(vaTrace().find("\"target_percentage\":15"), std::string::npos);
    // Without picFlags bit 0 only the very first frame carries the parameter sets.
    const std::vector<int> nals = qztest::nalTypes(stream, false);
    EXPECT_EQ(std::count(nals.begin(), nals.end(), 7), 1);
    EXPECT_EQ(std::count(nals.begin(), nals.end(), 5), 3);
}

TEST_F(Encode, ParameterSetsBeforeEveryIdrWhenAsked)
{
    setenv("QZFBC_GOP", "goplen:3.iperiod:30.pperiod:1", 1);
    ASSERT_EQ(start(true, 96, 64), 0);
    for (unsigned i = 0; i < 7; ++i)
        ASSERT_EQ(encodeRaw(flatFrame(96, 64, i), QZ_ENC_PIC_FLAG_OUTPUT_SPSPPS), 0);
    const std::vector<int> nals = qztest::nalTypes(stream, true);
    EXPECT_EQ(std::count(nals.begin(), nals.end(), 32), 3); // VPS
    EXPECT_EQ(std::count(nals.begin(), nals.end(), 33), 3); // SPS
    EXPECT_EQ(pictureTypes(), "KIPPKIPPKI");
    EXPECT_EQ(decode().size(), 7u);
}

TEST_F(Encode, ResetRestartsTheCodecAtAnIdr)
{
    ASSERT_EQ(start(false, 64, 48), 0);
    std::vector<Image> sources;
    QZ_ENC_LOCK_BITSTREAM lock{};
    for (unsigned i = 0; i < 3; ++i) {
        sources.push_back(patternFrame(64, 48, i));
        ASSERT_EQ(encodeRaw(sources.back(), QZ_ENC_PIC_FLAG_OUTPUT_SPSPPS, 0, &lock), 0);
    }
    EXPECT_EQ(lock.frameIndex, 2u);
    QZ_ENC_RECONFIGURE_PARAMS re{};
    re.initParams = init;
    re.initParams.config = &preset.presetConfig;
    re.resetEncoder = 1;
    ASSERT_EQ(api.qzEncReconfigureEncoder(enc, &re), 0);
    for (unsigned i = 3; i < 5; ++i) {
        sources.push_back(patternFrame(64, 48, i));
        ASSERT_EQ(encodeRaw(sources.back(), QZ_ENC_PIC_FLAG_OUTPUT_SPSPPS, 0, &lock), 0);
        EXPECT_EQ(lock.frameIndex, i - 3);
    }
    EXPECT_EQ(lock.frameKind, QZ_ENC_PIC_TYPE_P);
    EXPECT_EQ(pictureTypes(), "KIPPKIP");
    const auto decoded = decode();
    ASSERT_EQ(decoded.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_TRUE(decoded[i] == sources[i].yuv()) << "frame " << i;
}

// --- status codes through the driver's and the device's injections ---------------------------

struct Failure {
    const char *name;
    std::vector<std::pair<const char *, const char *>> env;
    const char *drm; // injection of the simulated device, or null
    bool hevc;
    int32_t init;        // status of the initialisation
    int32_t frame;       // status of the first frame (when initialised)
    bool nextFrameWorks; // a frame after the failed one is coded again
};

void PrintTo(const Failure &f, std::ostream *os)
{
    *os << f.name;
}

class EncodeFailure : public Encode, public ::testing::WithParamInterface<Failure> {};

TEST_P(EncodeFailure, StatusAndCleanUp)
{
    const Failure &f = GetParam();
    for (const auto &[k, v] : f.env)
        setenv(k, v, 1);
    if (f.drm)
        qzsim::drm::ctl::inject(f.drm);
    const int32_t initStatus = start(f.hevc, 64, 64, {}, 8 << 20);
    qzsim::drm::ctl::inject("");
    ASSERT_EQ(initStatus, f.init);
    if (f.init != 0)
        return;
    const Image first = (f.hevc ? flatFrame : patternFrame)(64, 64, 0);
    QZ_ENC_LOCK_BITSTREAM lock{};
    EXPECT_EQ(encodeRaw(first, 0, 0, &lock), f.frame);
    if (f.frame != 0) {
        EXPECT_EQ(lock.size, 0u) << "a failed frame reads back empty, never as an older frame";
    }
    if (f.nextFrameWorks) {
        const Image second = (f.hevc ? flatFrame : patternFrame)(64, 64, 1);
        ASSERT_EQ(encodeRaw(second, QZ_ENC_PIC_FLAG_OUTPUT_SPSPPS, QZ_ENC_PIC_TYPE_IDR), 0);
        const auto decoded = decode();
        ASSERT_FALSE(decoded.empty());
        EXPECT_TRUE(decoded.back() == second.yuv());
    }
}

const Failure kFailures[] = {
    {"DriverInitialisation", {{"QZSIM_VA_FAIL", "init:1"}}, nullptr, false, -16, 0, false},
    {"NoH264Profile", {{"QZSIM_VA_PROFILES", "hevcmain,vpp"}}, nullptr, false, -16, 0, false},
    {"ConfigurationRefused", {{"QZSIM_VA_FAIL", "vaCreateConfig:1"}}, nullptr, false, -16, 0, false},
    {"HevcConfigurationRefused", {{"QZSIM_VA_FAIL", "vaCreateConfig:1"}}, nullptr, true, -16, 0, false},
    {"ContextRefused", {{"QZSIM_VA_FAIL", "vaCreateContext:1"}}, nullptr, false, -16, 0, false},
    {"CodedBufferRefused",
     {{"QZSIM_VA_FAIL", "vaCreateBuffer:3=ERROR_ALLOCATION_FAILED"}},
     nullptr,
     false,
     -16,
     0,
     false},
    {"NoGpuNode", {{"QZFBC_ADAPTER", "/dev/dri/card9"}}, nullptr, false, -16, 0, false},
    {"No2DEngine", {}, "caps=3:0", false, -2, 0, false},
    {"EndPictureRefused", {{"QZSIM_VA_FAIL", "vaEndPicture:1"}}, nullptr, false, 0, -16, true},
    {"HevcEndPictureRefused", {{"QZSIM_VA_FAIL", "vaEndPicture:1"}}, nullptr, true, 0, -16, true},
    {"SyncRefused", {{"QZSIM_VA_FAIL", "vaSyncSurface:1"}}, nullptr, false, 0, -16, true},
    {"BeginPictureRefused", {{"QZSIM_VA_FAIL", "vaBeginPicture:1"}}, nullptr, false, 0, -16, true},
    {"UploadRefused", {{"QZSIM_VA_FAIL", "vaDeriveImage:1"}}, nullptr, false, 0, -16, true},
};

INSTANTIATE_TEST_SUITE_P(Injected, EncodeFailure, ::testing::ValuesIn(kFailures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Encode, Main444IsRefusedWithoutA444Configuration)
{
    EXPECT_EQ(
        start(true, 64, 64, [](QZ_ENC_CONFIG &c) { c.profileId = qzEncGuidTable[QZ_ENC_GUID_HEVC_PROFILE_MAIN444]; }),
        -16);
    finish();
    EXPECT_EQ(
        start(true, 64, 64, [](QZ_ENC_CONFIG &c) { c.profileId = qzEncGuidTable[QZ_ENC_GUID_HEVC_PROFILE_MAIN10]; }),
        0);
}

TEST_F(Encode, ImportRefusedByTheDriver)
{
    // The import is the first surface made after the initialisation's own.
    ASSERT_EQ(start(false, 64, 48), 0);
    const int made = vaCalls("vaCreateSurfaces");
    finish();
    const std::string rule = "vaCreateSurfaces:" + std::to_string(made + 1);
    setenv("QZSIM_VA_FAIL", rule.c_str(), 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    int fd = -1;
    EXPECT_EQ(encodeDmabuf(patternFrame(64, 48, 0), false, &fd), -5);
    EXPECT_TRUE(qztest::syslogStarting("drm resource map failed", LOG_ERR).size() == 1);
    // Not imported: the descriptor is still the client's.
    EXPECT_EQ(close(fd), 0);
    ASSERT_EQ(encodeDmabuf(patternFrame(64, 48, 1), false), 0);
    EXPECT_EQ(decode().size(), 1u);
}

TEST_F(Encode, AFrameLargerThanTheBufferIsAnError)
{
    ASSERT_EQ(start(false, 64, 48, {}, 256), 0);
    QZ_ENC_LOCK_BITSTREAM lock{};
    EXPECT_EQ(encodeRaw(patternFrame(64, 48, 0), 0, 0, &lock), -16);
    EXPECT_EQ(lock.size, 0u);
    // Nothing was written past the buffer's 256 bytes (the sanitizer build checks the heap).
}

} // namespace
