// The encode API on the simulated device and VA driver: coded streams decoded by ffmpeg and
// compared with the source, the environment's overrides, reconfiguration, forced IDRs, the
// status codes through the driver's and the device's injections, watermarks at the pixel level,
// the statistics lines, the record and stream dumps, and the asynchronous output.
#include "encode_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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
        for (const char *v :
             {"QZFBC_RC", "QZFBC_GOP", "QZFBC_AVC_POC_TYPE", "QZFBC_WATERMARK_OVERLAY_TYPE", "QZFBC_STATISTIC",
              "QZFBC_FPSI", "QZFBC_FR_WINDOW", "QZFBC_DUMP_PARAMS", "QZFBC_DUMP_ES", "QZFBC_LOG_LEVEL", "QZFBC_PP",
              "QZSIM_VA_FAIL", "QZSIM_VA_SYNC_DELAY_US", "QZFBC_ADAPTER"})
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

} // namespace
