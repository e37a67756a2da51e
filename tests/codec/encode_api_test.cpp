// The encode API on the simulated device and VA driver: coded streams decoded by ffmpeg and
// compared with the source, the environment's overrides, reconfiguration, forced IDRs, the
// status codes through the driver's and the device's injections, watermarks at the pixel level,
// the statistics lines, the record and stream dumps, and the asynchronous output.
#include "encode_fixture.h"
#include "qzfbc_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <thread>

namespace {

using qztest::EncodeSim;
using qztest::flatFrame;
using qztest::Image;
using qztest::patternFrame;

// Passed to start() as the configuration callback by the tests that need H.264 Main. B pictures do
// not exist in Constrained Baseline, the profile an unmapped one falls back to, so every test here
// that expects a B in pictureTypes() on an H.264 stream starts with this.
[[maybe_unused]] void useMainProfile(QZ_ENC_CONFIG &c)
{
    c.profileId = qzEncGuidTable[QZ_ENC_GUID_H264_PROFILE_MAIN];
    c.codecConfig.h264.entropyCoding = 1;
}

// Adds two things to EncodeSim: an environment stripped of library and simulator settings before
// each test, and roundTrip() for the common case of raw frames in, identical pictures out.
class Encode : public EncodeSim {
protected:
    void SetUp() override
    {
        // setenv() in a test outlives that test in the same process, and most tests here do not
        // unset what they set. The loop runs before EncodeSim::SetUp(), so the base class already
        // meets the stripped environment. A variable that a new test sets has to be added to this
        // list, or it changes the behaviour of whichever test runs next.
        for (const char *v : {"QZFBC_RC", "QZFBC_GOP", "QZFBC_AVC_POC_TYPE", "QZFBC_WATERMARK_OVERLAY_TYPE",
                              "QZFBC_STATISTIC", "QZFBC_FPSI", "QZFBC_FR_WINDOW", "QZFBC_DUMP_PARAMS", "QZFBC_DUMP_ES",
                              "QZFBC_LOG_LEVEL", "QZFBC_PP", "QZSIM_VA_FAIL", "QZSIM_VA_SYNC_DELAY_US", "QZFBC_ADAPTER",
                              "QZSIM_VA_PROFILES", "QZSIM_VA_SEGMENTS", "QZSIM_VA_PACKED", "QZFBC_LOG_REDIRECT"})
            unsetenv(v);
        EncodeSim::SetUp();
    }

    // Encodes frames of make(w, h, i) as raw uploads and expects them back exactly, in order.
    void roundTrip(unsigned frames, Image (*make)(unsigned, unsigned, unsigned))
    {
        // The sources are kept because the comparison comes after the last frame. Precondition:
        // start() has succeeded, which gives width and height, and the stream holds no earlier
        // frames, since the count of decoded pictures must equal the count encoded here. A test
        // that starts a second encoder clears the stream first.
        std::vector<Image> sources;
        for (unsigned i = 0; i < frames; ++i) {
            sources.push_back(make(width, height, i));
            // A failed ASSERT leaves roundTrip() but not the test that called it, so the checks
            // after the call still run and can report follow-up failures. The frame number in the
            // message points at the first cause.
            ASSERT_EQ(encodeRaw(sources.back()), 0) << "frame " << i;
        }
        // The count is asserted before the comparison, as a shorter result would be indexed past
        // its end below. Pictures are compared position by position, so a swapped pair fails as
        // well as a damaged one.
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

// The parameter tells whether the source buffer is tiled (true) or linear (false). The expected
// pictures are the same for both, since the layout must not show in the result.
class EncodeDmabuf : public Encode, public ::testing::WithParamInterface<bool> {};

TEST_P(EncodeDmabuf, CapturedFramesLinearAndTiled)
{
    const bool tiled = GetParam();
    // A width that is no multiple of 64: the frame's pitch is wider than its rows.
    ASSERT_EQ(start(false, 200, 120), 0);
    std::vector<Image> sources;
    for (unsigned i = 0; i < 3; ++i) {
        sources.push_back(patternFrame(200, 120, i));
        // encodeDmabuf() reports the descriptor it used through this variable. fcntl() with
        // F_GETFD fails with -1 on a number that is no longer open, which is how the loop sees
        // that ownership passed to the encoder and ended there.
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

// The desktop of the simulated card as the capture API grabs it (a DMA-BUF of the tiled
// framebuffer per frame), encoded as it comes: the decoded pictures are the framebuffer's.
TEST_F(Encode, CapturedDesktopThroughTheCaptureApi)
{
    QZ_FBC_API_FUNCTION_LIST fbc{};
    fbc.version = QZ_FBC_API_VERSION;
    ASSERT_EQ(qzFBCCreateInstance(&fbc), 0);
    QZFBC_SESSION_HANDLE *capture = nullptr;
    QZ_FBC_CREATE_HANDLE_PARAMS hp{QZ_FBC_API_VERSION};
    ASSERT_EQ(fbc.qzFBCCreateHandle(&capture, &hp), 0);
    QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS sp{};
    sp.captureType = QZ_FBC_CAPTURE_TO_DRM;
    sp.cropX = -1;
    ASSERT_EQ(fbc.qzFBCCreateCaptureSession(capture, &sp), 0);
    QZ_FBC_SETUP_PARAMS setup{};
    ASSERT_EQ(fbc.qzFBCSetUp(capture, &setup), 0);

    // Describes the simulated card's framebuffer: its path, size and layout. It serves twice, for
    // the full buffer dimensions at registration and for reading the expected picture straight
    // from memory at the end.
    const qzsim::drm::ctl::FramebufferInfo desktop = qzsim::drm::ctl::framebuffer("card0", "desktop");
    bool started = false;
    for (unsigned i = 0; i < 3; ++i) {
        QZ_FBC_FRAME_INFO fi{};
        QZ_FBC_GRAB_FRAME_PARAMS grab{};
        grab.grabFlags = QZ_FBC_GRAB_FLAGS_NOWAIT;
        grab.frameInfo = &fi;
        ASSERT_EQ(fbc.qzFBCGrabFrame(capture, &grab), 0);
        // The encoder can be started only after the first grab, because its size is that of the
        // captured region, which fi reports. The flag keeps later grabs from starting it again.
        if (!started) {
            ASSERT_EQ(start(false, fi.width, fi.height), 0);
            started = true;
        }
        // Width and height describe the whole framebuffer, while x, y, regionWidth and
        // regionHeight select the captured rectangle inside it. Mixing the two up would make the
        // encoder read the wrong rows as soon as the capture is a part of the framebuffer.
        QZ_ENC_REGISTER_RESOURCE reg{};
        reg.version = 0x10100;
        reg.resourceKind = QZ_ENC_RESOURCE_TYPE_DMABUF;
        reg.width = desktop.geometry.width;
        reg.height = desktop.geometry.height;
        reg.pitch = fi.pitch;
        reg.bpp = fi.bpp;
        reg.resourceToRegister = grab.dmaBufFd;
        reg.pixelLayout = QZ_ENC_PIXEL_LAYOUT_XRGB32;
        reg.x = fi.x;
        reg.y = fi.y;
        reg.regionWidth = fi.width;
        reg.regionHeight = fi.height;
        ASSERT_EQ(api.qzEncRegisterResource(enc, &reg), 0);
        // A successful encode takes over the descriptor of this grab, so the loop does not close
        // it. Each frame brings a new descriptor and therefore needs its own registration, which
        // is dropped again right after the encode.
        ASSERT_EQ(encodeHandle(reg.resourceHandle), 0) << "frame " << i;
        ASSERT_EQ(api.qzEncUnregisterResource(enc, reg.resourceHandle), 0);
    }
    EXPECT_EQ(fbc.qzFBCDestroyCaptureSession(capture, nullptr), 0);
    EXPECT_EQ(fbc.qzFBCDestroyHandle(capture, &hp), 0);

    // The expected picture is read from the framebuffer itself and not through the capture API, so
    // an error that capture and encoder had in common would still show.
    const int fd = open(desktop.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const size_t size = desktop.geometry.size;
    auto *mem = static_cast<const uint8_t *>(mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
    // A mapping stays valid after its descriptor is closed. Closing here, before the check of mem,
    // also covers the path on which that check ends the test.
    close(fd);
    ASSERT_NE(mem, MAP_FAILED);
    // framePixel() resolves the framebuffer's layout for each coordinate. The lambda reads through
    // mem, so the image has to be complete before the munmap() that follows.
    const Image shown(width, height,
                      [&](unsigned x, unsigned y) { return qzsim::drm::framePixel(mem, desktop.geometry, x, y); });
    munmap(const_cast<uint8_t *>(mem), size);
    const auto decoded = decode();
    ASSERT_EQ(decoded.size(), 3u);
    // The test does not draw between the grabs, so one reference picture serves for the three
    // frames. firstDifference() returns an empty string for equal pictures and otherwise text that
    // ends up in the failure message.
    for (size_t i = 0; i < decoded.size(); ++i)
        EXPECT_EQ(qztest::firstDifference(decoded[i], shown.yuv(), width, height), "") << "frame " << i;
    EXPECT_EQ(pictureTypes(), "KIPP");
}

TEST_F(Encode, AnEncodedDescriptorIsNotEncodedAgain)
{
    ASSERT_EQ(start(false, 64, 48), 0);
    const int fd = dmabufOf(patternFrame(64, 48, 0), false);
    // The registration is separate from the encode so that the same handle can be encoded twice,
    // which encodeDmabuf() would not allow.
    void *handle = registerDmabuf(fd, 64, 48, false);
    ASSERT_EQ(encodeHandle(handle), 0);
    // Its descriptor now belongs to the encoder (and is closed): a second encode is refused.
    QZ_ENC_LOCK_BITSTREAM lock{};
    EXPECT_EQ(encodeHandle(handle, 0, 0, &lock), -5);
    // The refused call must not hand out the bytes of the first encode, so the locked size is
    // zero. The handle itself stays registered and still has to be unregistered, which succeeds.
    EXPECT_EQ(lock.size, 0u);
    EXPECT_EQ(api.qzEncUnregisterResource(enc, handle), 0);
    // The address of a local variable is certainly not a registered handle. It gets the same -5 as
    // a handle whose descriptor has been used up.
    void *unknown = &lock;
    EXPECT_EQ(encodeHandle(unknown), -5);
}

// --- overrides from the environment ---------------------------------------------------------

TEST_F(Encode, GopOverrideIsWrittenIntoTheClientsConfiguration)
{
    // The override is a list of key:value pairs separated by dots. The checks below show where
    // they land: goplen in idrInterval, iperiod in intraPeriod, pperiod in ipPeriod and refs in
    // refCount. They are read back from preset, the client's own record, because the library
    // writes the override into it.
    setenv("QZFBC_GOP", "goplen:6.iperiod:3.pperiod:1.refs:4", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    EXPECT_EQ(preset.presetConfig.idrInterval, 6u);
    EXPECT_EQ(preset.presetConfig.codecConfig.h264.intraPeriod, 3u);
    EXPECT_EQ(preset.presetConfig.ipPeriod, 1);
    EXPECT_EQ(preset.presetConfig.codecConfig.h264.refCount, 4u);
    roundTrip(9, patternFrame);
    EXPECT_EQ(pictureTypes(), "KIPPIPPKIPP");
}

// An unmapped profile on a second initialisation is the fresh encoder's H.264, not the HEVC of the
// first: the GOP override's refs land in the H.264 block, not on its entropy word.
TEST_F(Encode, ASecondInitialisationMapsItsProfileAfresh)
{
    setenv("QZFBC_GOP", "goplen:6.iperiod:3.pperiod:1.refs:4", 1);
    ASSERT_EQ(start(true, 64, 48), 0);
    EXPECT_EQ(preset.presetConfig.codecConfig.hevc.refCount, 4u);
    // A fresh H.264 preset is fetched for the second initialisation. With the AUTO profile set on
    // it, the codec has to come from codecId and not from anything the HEVC initialisation left
    // behind.
    QZ_ENC_PRESET_CONFIG h264{};
    ASSERT_EQ(api.qzEncGetEncodePresetConfig(enc, qzEncGuidTable[QZ_ENC_GUID_CODEC_H264],
                                             qzEncGuidTable[QZ_ENC_GUID_PRESET_DEFAULT], &h264),
              0);
    h264.presetConfig.profileId = qzEncGuidTable[QZ_ENC_GUID_PROFILE_AUTO];
    QZ_ENC_INITIALIZE_PARAMS again = init;
    again.config = &h264.presetConfig;
    again.codecId = qzEncGuidTable[QZ_ENC_GUID_CODEC_H264];
    ASSERT_EQ(api.qzEncInitializeEncoder(enc, &again), 0);
    EXPECT_EQ(h264.presetConfig.codecConfig.h264.refCount, 4u);
    // The entropy word must still be 2 after the override. If refs were written through the HEVC
    // layout it would read 4, the refs value.
    EXPECT_EQ(h264.presetConfig.codecConfig.h264.entropyCoding, 2);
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
    // Neighbouring keys carry different values so that the trace shows which one was used: the bit
    // rate must be maxrate 4000000 and not rate 3000000, and the picture's QP must be qp 30 and
    // not initqp 28. The rc:0 entry selects constant QP, which libva names VA_RC_CQP with the
    // value 0x10.
    setenv("QZFBC_RC", "rc:0.maxrate:4000000.rate:3000000.initqp:28.qp:30.qpp:31.qpb:32.minqp:20.maxqp:40", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    roundTrip(2, patternFrame);
    const std::string trace = vaTrace();
    EXPECT_NE(trace.find("\"VAConfigAttribRateControl\":\"0x10\""), std::string::npos);
    EXPECT_NE(trace.find("\"bits_per_second\":4000000"), std::string::npos);
    EXPECT_NE(trace.find("\"min_qp\":20,\"max_qp\":40"), std::string::npos);
    // The I-frame QP is the picture's initial QP.
    EXPECT_NE(trace.find("\"pic_init_qp\":30"), std::string::npos);
    // The header codes the initial QP as an offset from 26, so QP 30 appears as 4. The check that
    // the list is not empty is needed because a count of 0 in an empty list would also match its
    // size.
    const auto qp = qztest::headerValues(traceHeaders(), "pic_init_qp_minus26");
    ASSERT_FALSE(qp.empty());
    EXPECT_EQ(std::count(qp.begin(), qp.end(), "4"), long(qp.size()));
}

TEST_F(Encode, PictureOrderCountTypeFromTheEnvironment)
{
    // With type 2 a decoder derives the display order from the coding order, which suits a stream
    // without B pictures such as this one.
    setenv("QZFBC_AVC_POC_TYPE", "2", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    roundTrip(3, patternFrame);
    const auto poc = qztest::headerValues(traceHeaders(), "pic_order_cnt_type");
    ASSERT_FALSE(poc.empty());
    EXPECT_EQ(std::count(poc.begin(), poc.end(), "2"), long(poc.size()));
    // The first encoder is torn down before the environment changes, since the type is examined
    // when an encoder is initialised. The loop calls finish() after each refused start too, so
    // that the next start() begins from nothing.
    finish();
    // Types 1 and 3 would write incomplete or illegal headers: refused at initialisation.
    for (const char *type : {"1", "3"}) {
        setenv("QZFBC_AVC_POC_TYPE", type, 1);
        EXPECT_EQ(start(false, 64, 48), -16) << type;
        finish();
    }
}

TEST_F(Encode, RegionsOfInterestReachTheDriverAtMostThirtyTwo)
{
    ASSERT_EQ(start(false, 64, 48, useMainProfile), 0);
    // The picture hook edits the parameters of the frames that roundTrip() encodes. It claims 40
    // regions but fills the array only up to its real size, so a library that trusted num would
    // read past the record.
    picture = [](QZ_ENC_PIC_PARAMS &p) {
        p.num = 40; // more than the record holds
        // The regions stay inside the 64x48 picture: x is at most 48 and y at most 32, each plus
        // 16. Region 1 becomes x 16, y 16 with delta -1, and region 2 becomes x 32, y 32 with
        // delta -2, as the trace expects in the order x, y, width, height, delta.
        for (uint32_t i = 0; i < QZ_ENC_ROI_REGION_NUM_MAX; ++i)
            p.regions[i] = {1, {}, -int32_t(i % 8), 16 * (i % 4), 16 * (i % 3), 16, 16};
    };
    roundTrip(2, patternFrame);
    const std::string trace = vaTrace();
    EXPECT_NE(trace.find("\"num_roi\":32,"), std::string::npos);
    EXPECT_NE(trace.find("\"regions\":[[0,0,16,16,0],[16,16,16,16,-1],[32,32,16,16,-2],"), std::string::npos);
    EXPECT_EQ(trace.find("\"num_roi\":40"), std::string::npos);
}

TEST_F(Encode, AnUnmappedProfileRunsConstrainedBaselineAtLevelFourTwo)
{
    // Two ways to reach the fallback: the AUTO profile, and High 10, a real H.264 profile that the
    // library does not map. Both must give identical headers.
    for (QZ_ENC_GUID_INDEX profile : {QZ_ENC_GUID_PROFILE_AUTO, QZ_ENC_GUID_H264_PROFILE_HIGH10}) {
        stream.clear();
        ASSERT_EQ(start(false, 64, 48,
                        [profile](QZ_ENC_CONFIG &c) {
                            c.profileId = qzEncGuidTable[profile];
                            c.codecConfig.h264.level = 51; // not taken: the profile is not mapped
                            c.codecConfig.h264.entropyCoding = 1;
                        }),
                  0);
        roundTrip(2, patternFrame);
        const std::string headers = traceHeaders();
        // True when the element occurs in the headers and every occurrence has the given value. An
        // element that is absent gives false, since an empty list would otherwise pass.
        auto all = [&](const char *element, const char *value) {
            const auto v = qztest::headerValues(headers, element);
            return !v.empty() && std::count(v.begin(), v.end(), value) == long(v.size());
        };
        // In H.264, profile_idc 66 together with constraint_set1_flag 1 means Constrained
        // Baseline, and level_idc is ten times the level, so 42 is level 4.2. The level 51 and the
        // entropy coding set above must leave no trace in these headers.
        EXPECT_TRUE(all("profile_idc", "66")) << profile;
        EXPECT_TRUE(all("constraint_set1_flag", "1")) << profile;
        EXPECT_TRUE(all("level_idc", "42")) << profile;
        EXPECT_TRUE(all("entropy_coding_mode_flag", "0")) << profile; // Constrained Baseline codes CAVLC
        finish();
    }
}

// --- reconfiguration, forced IDRs and parameter sets ------------------------------------------

// A picture forced to be an IDR amid B pictures: it is shown where it was captured, nothing is lost
// or reordered around it.
TEST_F(Encode, AnIdrForcedAmidBPicturesKeepsTheCaptureOrder)
{
    setenv("QZFBC_GOP", "goplen:0.iperiod:0.pperiod:3", 1);
    ASSERT_EQ(start(false, 64, 48, useMainProfile), 0);
    std::vector<Image> sources;
    for (unsigned i = 0; i < 10; ++i) {
        sources.push_back(patternFrame(64, 48, i));
        // With anchors at 0, 3 and 6, frame 5 would have been a B picture. Forcing the IDR there
        // cuts through the group, the case in which a neighbouring B could lose its later
        // reference.
        ASSERT_EQ(encodeRaw(sources.back(), 0, i == 5 ? QZ_ENC_PIC_TYPE_IDR : 0), 0) << i;
    }
    const std::string types = pictureTypes();
    const auto decoded = decode();
    ASSERT_EQ(decoded.size(), sources.size()) << types;
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_TRUE(decoded[i] == sources[i].yuv()) << "frame " << i << " of " << types;
    // Key pictures in display order: the first and the forced one.
    std::vector<size_t> keys;
    // Counts the pictures seen so far in the type string. A K is a marker and not a picture, so it
    // is not counted, and the index pushed for it is that of the picture that follows. The first K
    // gives 0, and the forced one gives 5 when five picture letters precede it.
    size_t shown = 0;
    for (const char t : types)
        if (t == 'K')
            keys.push_back(shown);
        else
            ++shown;
    EXPECT_EQ(keys, (std::vector<size_t>{0, 5})) << types;
}

TEST_F(Encode, ReconfigureForcesAnIdrAndCarriesTheNewRate)
{
    ASSERT_EQ(start(false, 64, 48), 0);
    std::vector<Image> sources;
    // Encodes the next pattern frame and remembers it. The number of sources so far is also the
    // new frame's pattern index, so the frames differ from one another and a repeated or dropped
    // one is noticed.
    auto frame = [&](int32_t kind = 0) {
        sources.push_back(patternFrame(64, 48, unsigned(sources.size())));
        EXPECT_EQ(encodeRaw(sources.back(), 0, kind), 0);
    };
    frame();
    frame();
    frame();
    QZ_ENC_RECONFIGURE_PARAMS re{};
    re.initParams = init;
    // The rate is changed in the client's configuration after start(), and the reconfiguration is
    // what carries it to the driver. Only forceIDR is set here; resetEncoder, which restarts the
    // frame counter, is covered by a separate test.
    preset.presetConfig.rc.targetBitrate = 2345678;
    re.initParams.config = &preset.presetConfig;
    re.forceIDR = 1;
    ASSERT_EQ(api.qzEncReconfigureEncoder(enc, &re), 0);
    frame(); // forced by the reconfiguration
    frame();
    frame(QZ_ENC_PIC_TYPE_IDR); // forced by the picture
    frame();
    // Seven frames: I, P, P, then the IDR asked for by the reconfiguration, P, the IDR asked for
    // by the picture type, and P. Each request must give exactly one key picture, so the frame
    // after it is a P again.
    EXPECT_EQ(pictureTypes(), "KIPPKIPKIP");
    const auto decoded = decode();
    ASSERT_EQ(decoded.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_TRUE(decoded[i] == sources[i].yuv()) << "frame " << i;
    // The new rate reaches the driver in a rate-control buffer (target = 2345678 / 15000000).
    EXPECT_NE(vaTrace().find("\"target_percentage\":15"), std::string::npos);
    // Without picFlags bit 0 only the very first frame carries the parameter sets.
    const std::vector<int> nals = qztest::nalTypes(stream, false);
    // H.264 NAL type 7 is a sequence parameter set and type 5 a slice of an IDR picture. Three
    // IDRs with one parameter set show that neither the reconfiguration nor the forced picture
    // repeats the headers unasked.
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

    // Not asked: only the very first frame carries them, later IDRs go without.
    finish();
    // finish() leaves the collected stream in place. Without clearing it, the second run's counts
    // would include the NAL units of the first.
    stream.clear();
    ASSERT_EQ(start(true, 96, 64), 0);
    for (unsigned i = 0; i < 7; ++i)
        ASSERT_EQ(encodeRaw(flatFrame(96, 64, i)), 0);
    const std::vector<int> once = qztest::nalTypes(stream, true);
    EXPECT_EQ(std::count(once.begin(), once.end(), 32), 1);
    EXPECT_EQ(std::count(once.begin(), once.end(), 33), 1);
    // HEVC has two NAL types for IDR slices, 19 and 20, depending on whether leading pictures may
    // follow. The sum accepts either choice and still demands three IDRs.
    EXPECT_EQ(std::count(once.begin(), once.end(), 19) + std::count(once.begin(), once.end(), 20), 3); // IDR slices
    EXPECT_EQ(decode().size(), 7u);
}

// The order of a client with raw input and a reset list: the frame is uploaded, then the encoder
// is reset, then the frame is registered and encoded.
TEST_F(Encode, ResetBetweenUploadAndEncodeKeepsTheUploadedFrame)
{
    for (const bool hevc : {false, true}) {
        stream.clear();
        const unsigned w = 64, h = 64;
        ASSERT_EQ(start(hevc, w, h), 0);
        std::vector<Image> sources;
        for (unsigned i = 0; i < 5; ++i) {
            sources.push_back((hevc ? flatFrame : patternFrame)(w, h, i));
            // The three client calls are written out here instead of using encodeRaw(), because
            // the reset has to fall between the upload and the registration.
            const std::vector<uint8_t> bytes = sources.back().rgba();
            QZ_ENC_RAW_INPUT_PARAMS raw{};
            raw.format = QZ_ENC_RAW_FORMAT_RGBA;
            raw.data = bytes.data();
            ASSERT_EQ(api.qzEncReadRawInput(enc, &raw), 0) << "frame " << i;
            // Resets come on two frames in a row, so the second one meets an encoder that has
            // coded a single frame since the first. In both cases raw.surface was handed out
            // before the reset and must still name the uploaded picture afterwards.
            if (i == 2 || i == 3) {
                QZ_ENC_RECONFIGURE_PARAMS re{};
                re.initParams = init;
                re.initParams.config = &preset.presetConfig;
                re.resetEncoder = 1;
                re.forceIDR = 1;
                ASSERT_EQ(api.qzEncReconfigureEncoder(enc, &re), 0);
            }
            QZ_ENC_REGISTER_RESOURCE reg{};
            reg.resourceKind = QZ_ENC_RESOURCE_TYPE_VA_SURFACE;
            reg.resourceToRegister = reinterpret_cast<uintptr_t>(raw.surface);
            ASSERT_EQ(api.qzEncRegisterResource(enc, &reg), 0);
            EXPECT_EQ(encodeHandle(reg.resourceHandle), 0) << "frame " << i;
            EXPECT_EQ(api.qzEncUnregisterResource(enc, reg.resourceHandle), 0);
        }
        EXPECT_EQ(pictureTypes(), "KIPKIKIP") << hevc;
        const auto decoded = decode();
        ASSERT_EQ(decoded.size(), sources.size()) << hevc;
        for (size_t i = 0; i < sources.size(); ++i)
            EXPECT_EQ(qztest::firstDifference(decoded[i], sources[i].yuv(), w, h), "") << hevc << " frame " << i;
        finish();
    }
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
    // The frame index counts from 0, so the third frame reads 2. After the reset the counter
    // starts again: frames 3 and 4 of the test are reported as 0 and 1.
    EXPECT_EQ(lock.frameIndex, 2u);
    QZ_ENC_RECONFIGURE_PARAMS re{};
    re.initParams = init;
    re.initParams.config = &preset.presetConfig;
    // forceIDR is left at zero on purpose here: the reset alone has to bring the key picture that
    // the type string shows after the first three frames.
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
    // One row of the failure table. Exactly one stage is expected to fail: when init is not zero,
    // the test returns before it reads frame and nextFrameWorks, so their values in such a row
    // have no effect.
    const char *name;
    // Variables set before the encoder is started, as name and value. A QZSIM_VA_FAIL rule has the
    // form call:status:count, optionally followed by @n for the first call it hits.
    std::vector<std::pair<const char *, const char *>> env;
    const char *drm; // injection of the simulated device, or null
    bool hevc;
    int32_t init;                 // status of the initialisation
    int32_t frame;                // status of the first frame (when initialised)
    bool nextFrameWorks;          // a frame after the failed one is coded again
    const char *logged = nullptr; // the library's error line (its start), when checked
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// messages. Without it the parameter would be shown as raw bytes.
void PrintTo(const Failure &f, std::ostream *os)
{
    *os << f.name;
}

class EncodeFailure : public Encode, public ::testing::WithParamInterface<Failure> {};

TEST_P(EncodeFailure, StatusAndCleanUp)
{
    const Failure &f = GetParam();
    // The injections have to be in place before start(), because half of the cases fail inside the
    // initialisation itself.
    for (const auto &[k, v] : f.env)
        setenv(k, v, 1);
    if (f.drm)
        qzsim::drm::ctl::inject(f.drm);
    const int32_t initStatus = start(f.hevc, 64, 64, {}, 8 << 20);
    // The device's injection covers the initialisation alone and is lifted before any check can
    // end the test. The driver's rules stay set, since some of them are meant to hit the first
    // frame.
    qzsim::drm::ctl::inject("");
    ASSERT_EQ(initStatus, f.init);
    if (f.logged) {
        EXPECT_EQ(syslogStarting(f.logged, LOG_ERR).size(), 1u) << f.logged;
    }
    // SetUp() removed this variable, so it can only come from the row itself. The trace is then
    // searched for the injection, because the expected status could otherwise come from some other
    // failure and the case would pass without testing anything.
    const bool injected = getenv("QZSIM_VA_FAIL") != nullptr;
    if (f.init != 0) {
        if (injected) {
            EXPECT_NE(vaTrace().find("\"injected\""), std::string::npos) << "the injection was never reached";
        }
        return;
    }
    const Image first = (f.hevc ? flatFrame : patternFrame)(64, 64, 0);
    QZ_ENC_LOCK_BITSTREAM lock{};
    EXPECT_EQ(encodeRaw(first, 0, 0, &lock), f.frame);
    if (f.frame != 0) {
        EXPECT_EQ(lock.size, 0u) << "a failed frame reads back empty, never as an older frame";
        if (injected) {
            EXPECT_NE(vaTrace().find("\"injected\""), std::string::npos) << "the injection was never reached";
        }
    }
    if (f.nextFrameWorks) {
        const Image second = (f.hevc ? flatFrame : patternFrame)(64, 64, 1);
        // The second frame asks for an IDR with parameter sets, so it can be decoded without the
        // lost first one. Only the last decoded picture is compared, as the interest lies in the
        // encoder working again.
        ASSERT_EQ(encodeRaw(second, QZ_ENC_PIC_FLAG_OUTPUT_SPSPPS, QZ_ENC_PIC_TYPE_IDR), 0);
        const auto decoded = decode();
        ASSERT_FALSE(decoded.empty());
        EXPECT_TRUE(decoded.back() == second.yuv());
    }
}

// Rows that break the initialisation come first, followed by those that break a frame. The count
// of 1 in the driver's rules is what lets nextFrameWorks hold, as the same call succeeds the next
// time. A suffix such as @3 skips earlier calls: the third vaCreateBuffer is refused, not the
// first.
const Failure kFailures[] = {
    {"DriverInitialisation",
     {{"QZSIM_VA_FAIL", "init:ERROR_OPERATION_FAILED"}},
     nullptr,
     false,
     -16,
     0,
     false,
     "qzgpuSetupVa failed"},
    {"NoH264Profile", {{"QZSIM_VA_PROFILES", "hevcmain,vpp"}}, nullptr, false, -16, 0, false},
    {"ConfigurationRefused",
     {{"QZSIM_VA_FAIL", "vaCreateConfig:ERROR_OPERATION_FAILED:1"}},
     nullptr,
     false,
     -16,
     0,
     false},
    {"HevcConfigurationRefused",
     {{"QZSIM_VA_FAIL", "vaCreateConfig:ERROR_OPERATION_FAILED:1"}},
     nullptr,
     true,
     -16,
     0,
     false},
    {"ContextRefused", {{"QZSIM_VA_FAIL", "vaCreateContext:ERROR_OPERATION_FAILED:1"}}, nullptr, false, -16, 0, false},
    {"CodedBufferRefused",
     {{"QZSIM_VA_FAIL", "vaCreateBuffer:ERROR_ALLOCATION_FAILED:1@3"}},
     nullptr,
     false,
     -16,
     0,
     false},
    {"NoGpuNode",
     {{"QZFBC_ADAPTER", "/dev/dri/card9"}},
     nullptr,
     false,
     -16,
     0,
     false,
     "enc open node failed: /dev/dri/card9, name: , fd: -1"},
    {"No2DEngine", {}, "caps=3:0", false, -2, 0, false, "krt410d_screen_init fail"},
    {"EndPictureRefused", {{"QZSIM_VA_FAIL", "vaEndPicture:ERROR_ENCODING_ERROR:1"}}, nullptr, false, 0, -16, true},
    {"HevcEndPictureRefused", {{"QZSIM_VA_FAIL", "vaEndPicture:ERROR_ENCODING_ERROR:1"}}, nullptr, true, 0, -16, true},
    {"SyncRefused", {{"QZSIM_VA_FAIL", "vaSyncSurface:ERROR_OPERATION_FAILED:1"}}, nullptr, false, 0, -16, true},
    {"BeginPictureRefused",
     {{"QZSIM_VA_FAIL", "vaBeginPicture:ERROR_OPERATION_FAILED:1"}},
     nullptr,
     false,
     0,
     -16,
     true},
    {"UploadRefused", {{"QZSIM_VA_FAIL", "vaDeriveImage:ERROR_OPERATION_FAILED:1"}}, nullptr, false, 0, -16, true},
};

// The row's name becomes part of the test's name, so it has to be unique in the table and consist
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Injected, EncodeFailure, ::testing::ValuesIn(kFailures),
                         [](const auto &info) { return std::string(info.param.name); });

// Two profiles on the same device show that the refusal is about Main 4:4:4 and not about HEVC or
// a non-default profile in general: Main 10 is accepted right after. finish() is needed between
// them even though the first start failed.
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
    // A trial run counts the surfaces that an initialisation creates, so the rule does not depend
    // on a fixed number. If it makes 3, the rule becomes 1@4: the second run initialises
    // undisturbed and call 4, the import, is refused.
    const int made = vaCalls("vaCreateSurfaces");
    finish();
    const std::string rule = "vaCreateSurfaces:ERROR_ALLOCATION_FAILED:1@" + std::to_string(made + 1);
    setenv("QZSIM_VA_FAIL", rule.c_str(), 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    int fd = -1;
    // A failed import is reported as -5, unlike the -16 of a failure while coding. The successful
    // close() below proves that the library left the descriptor open.
    EXPECT_EQ(encodeDmabuf(patternFrame(64, 48, 0), false, &fd), -5);
    EXPECT_TRUE(syslogStarting("drm resource map failed", LOG_ERR).size() == 1);
    // Not imported: the descriptor is still the client's.
    EXPECT_EQ(close(fd), 0);
    ASSERT_EQ(encodeDmabuf(patternFrame(64, 48, 1), false), 0);
    EXPECT_EQ(decode().size(), 1u);
}

TEST_F(Encode, DestroyingTheHandleReleasesALiveEncoder)
{
    ASSERT_EQ(start(true, 96, 64), 0);
    ASSERT_EQ(encodeRaw(flatFrame(96, 64, 0)), 0);
    // The bitstream buffer is released while the encoder is still alive, and the encoder then goes
    // with its handle. Both members are set to null because the fixture shares them and they no
    // longer name anything.
    EXPECT_EQ(api.qzEncDestroyBitstreamBuffer(enc, buffer), 0);
    buffer = nullptr;
    // No qzEncDestroyEncoder: the handle's destruction releases the device and the driver's objects.
    EXPECT_EQ(api.qzEncDestroyHandle(enc, nullptr), 0);
    enc = nullptr;
}

TEST_F(Encode, ARawFrameSmallerThanTheEncoderIsRefused)
{
    ASSERT_EQ(start(false, 64, 48), 0);
    // The buffer holds exactly 32x48 pixels of 4 bytes, 6144 in total, half of what a 64x48
    // encoder would read. Accepting the call and copying a full frame would run past its end.
    const std::vector<uint8_t> small(32 * 48 * 4);
    QZ_ENC_RAW_INPUT_PARAMS raw{};
    raw.format = QZ_ENC_RAW_FORMAT_RGBA;
    raw.data = small.data();
    raw.width = 32;
    raw.height = 48;
    EXPECT_EQ(api.qzEncReadRawInput(enc, &raw), -5);
    EXPECT_EQ(raw.surface, nullptr);
    // A size of 0 means the encoder's own, so the data must now cover 64x48 pixels, or 12288
    // bytes. The surface pointer, null after the refusal, is filled in this time.
    raw.width = raw.height = 0; // not given: the encoder's size
    const std::vector<uint8_t> full(64 * 48 * 4);
    raw.data = full.data();
    EXPECT_EQ(api.qzEncReadRawInput(enc, &raw), 0);
    EXPECT_NE(raw.surface, nullptr);
    // The upload that is never encoded is released with the encoder.
}

TEST_F(Encode, AFrameLargerThanTheBufferIsAnError)
{
    // The fifth argument of start() is the size of the bitstream buffer. At 256 bytes it is too
    // small for the first coded frame, and the status must then be an error with an empty lock,
    // not a truncated picture.
    ASSERT_EQ(start(false, 64, 48, {}, 256), 0);
    QZ_ENC_LOCK_BITSTREAM lock{};
    EXPECT_EQ(encodeRaw(patternFrame(64, 48, 0), 0, 0, &lock), -16);
    EXPECT_EQ(lock.size, 0u);
    // Nothing was written past the buffer's 256 bytes (the sanitizer build checks the heap).
}

// A first frame whose coded output is lost: into a buffer too small for it, or through a failure
// of the driver. The client's stream then starts at a later frame, which must decode on its own.
struct LostFrame {
    const char *name;
    bool hevc;
    const char *vaFail; // the driver's injection, or null for a 16-byte bitstream buffer
};

void PrintTo(const LostFrame &f, std::ostream *os)
{
    *os << f.name;
}

class EncodeLostFrame : public Encode, public ::testing::WithParamInterface<LostFrame> {
protected:
    // The one source of pictures for encoding and for comparison. It follows the codec in the same
    // way as the other tests: flat frames for HEVC and patterns for H.264.
    Image frame(unsigned i) const { return (GetParam().hevc ? flatFrame : patternFrame)(64, 64, i); }

    // Frame 0 through the failure: its registered handle and descriptor.
    void *failFirst(int &fd)
    {
        // Returns a value, so ASSERT macros, which need a function returning void, cannot be used
        // here; the checks are EXPECTs and the function runs through to its return. The caller
        // receives a handle that is still registered and a descriptor that is still open, and has
        // to deal with both.
        const LostFrame &f = GetParam();
        if (f.vaFail)
            setenv("QZSIM_VA_FAIL", f.vaFail, 1);
        EXPECT_EQ(start(f.hevc, 64, 64), 0);
        // encodeHandle() codes into the fixture's buffer member. The regular buffer is therefore
        // put aside, the 16-byte one takes its place for this frame, and the swap is undone below
        // so that later frames have room.
        void *big = buffer;
        if (!f.vaFail) {
            QZ_ENC_CREATE_BITSTREAM_BUFFER bb{};
            bb.version = QZ_ENC_API_VERSION;
            bb.size = 16;
            EXPECT_EQ(api.qzEncCreateBitstreamBuffer(enc, &bb), 0);
            buffer = bb.buffer;
        }
        fd = dmabufOf(frame(0), false);
        void *handle = registerDmabuf(fd, 64, 64, false);
        QZ_ENC_LOCK_BITSTREAM lock{};
        EXPECT_EQ(encodeHandle(handle, 0, 0, &lock), -16);
        EXPECT_EQ(lock.size, 0u);
        // True only in the case of the small buffer, which belongs to this function and is
        // destroyed here. With a driver injection the member was not changed and there is nothing
        // to restore.
        if (buffer != big) {
            EXPECT_EQ(api.qzEncDestroyBitstreamBuffer(enc, buffer), 0);
            buffer = big;
        }
        return handle;
    }

    // The stream holds the given frames exactly, and starts with its parameter sets at an IDR.
    void expectStream(const std::vector<unsigned> &frames)
    {
        const bool hevc = GetParam().hevc;
        const std::vector<int> nals = qztest::nalTypes(stream, hevc);
        ASSERT_FALSE(nals.empty());
        // Parameter sets normally go out with the very first frame, and that frame was lost. NAL
        // type 32 is the HEVC video parameter set and 7 the H.264 sequence parameter set; finding
        // one at the front shows that the encoder sent them again with the first frame that got
        // through.
        EXPECT_EQ(nals.front(), hevc ? 32 : 7) << "the first frame out carries the parameter sets";
        const auto decoded = decode();
        ASSERT_EQ(decoded.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(qztest::firstDifference(decoded[i], frame(frames[i]).yuv(), 64, 64), "") << "frame " << i;
        EXPECT_EQ(pictureTypes().substr(0, 2), "KI");
    }
};

TEST_P(EncodeLostFrame, TheFailedFrameCanBeEncodedAgain)
{
    int fd = -1;
    void *handle = failFirst(fd);
    // The descriptor stayed the client's: the retry codes it, and hands it to the encoder.
    ASSERT_EQ(encodeHandle(handle), 0);
    // Frame 0 goes through on the second attempt, and with that the descriptor is used up. A third
    // attempt gets the -5 of a spent handle, which shows that the retry and not the failure took
    // the descriptor.
    EXPECT_EQ(encodeHandle(handle), -5);
    EXPECT_EQ(api.qzEncUnregisterResource(enc, handle), 0);
    for (unsigned i = 1; i < 3; ++i)
        ASSERT_EQ(encodeDmabuf(frame(i), false), 0) << "frame " << i;
    expectStream({0, 1, 2});
}

TEST_P(EncodeLostFrame, TheNextFrameStartsTheStreamOver)
{
    int fd = -1;
    void *handle = failFirst(fd);
    // The client drops the frame: its descriptor is still its own to close.
    EXPECT_EQ(api.qzEncUnregisterResource(enc, handle), 0);
    EXPECT_EQ(close(fd), 0);
    // Frame 0 is gone, so frame 1 has to be the new IDR. If it were coded as a P picture against
    // the lost frame, the stream could not be decoded on its own.
    for (unsigned i = 1; i < 4; ++i)
        ASSERT_EQ(encodeDmabuf(frame(i), false), 0) << "frame " << i;
    expectStream({1, 2, 3});
}

TEST_F(Encode, AsynchronousFrameLostAtItsLockRestartsTheStream)
{
    // The last argument switches the output to asynchronous. The tiny second buffer is used for
    // one frame only, while the regular one is kept for the frames that follow.
    ASSERT_EQ(start(false, 64, 64, {}, 8 << 20, 1), 0);
    void *big = buffer;
    QZ_ENC_CREATE_BITSTREAM_BUFFER bb{};
    bb.version = QZ_ENC_API_VERSION;
    bb.size = 16;
    ASSERT_EQ(api.qzEncCreateBitstreamBuffer(enc, &bb), 0);
    const std::vector<uint8_t> bytes = patternFrame(64, 64, 0).rgba();
    QZ_ENC_RAW_INPUT_PARAMS raw{};
    raw.format = QZ_ENC_RAW_FORMAT_RGBA;
    raw.data = bytes.data();
    ASSERT_EQ(api.qzEncReadRawInput(enc, &raw), 0);
    QZ_ENC_REGISTER_RESOURCE reg{};
    reg.version = 0x10100;
    reg.resourceKind = QZ_ENC_RESOURCE_TYPE_VA_SURFACE;
    reg.resourceToRegister = reinterpret_cast<uintptr_t>(raw.surface);
    ASSERT_EQ(api.qzEncRegisterResource(enc, &reg), 0);
    QZ_ENC_PIC_PARAMS pic{};
    pic.version = QZ_ENC_API_VERSION;
    pic.width = pic.height = 64;
    pic.streamBuffer = bb.buffer;
    pic.pixelLayout = QZ_ENC_PIXEL_LAYOUT_XRGB32;
    pic.inputHandle = reg.resourceHandle;
    // The output thread finds the overflow after the call may have returned: the lock reports it.
    const int32_t encoded = api.qzEncEncodePicture(enc, &pic);
    // Both results are legitimate here, as it depends on timing whether the overflow is known
    // before the call returns. The lock is the point at which the result must be settled, so the
    // strict check is made there.
    EXPECT_TRUE(encoded == 0 || encoded == -16) << encoded;
    QZ_ENC_LOCK_BITSTREAM lock{};
    lock.version = QZ_ENC_API_VERSION;
    lock.streamBuffer = bb.buffer;
    EXPECT_EQ(api.qzEncLockBitstream(enc, &lock), -16);
    // The unlock, the unregistration and the destruction all have to succeed after the failed
    // lock, so that a lost frame does not leave the buffer or the handle stuck.
    EXPECT_EQ(api.qzEncUnlockBitstream(enc, bb.buffer), 0);
    EXPECT_EQ(api.qzEncUnregisterResource(enc, reg.resourceHandle), 0);
    EXPECT_EQ(api.qzEncDestroyBitstreamBuffer(enc, bb.buffer), 0);
    buffer = big;
    std::vector<Image> sources;
    for (unsigned i = 1; i < 4; ++i) {
        sources.push_back(patternFrame(64, 64, i));
        ASSERT_EQ(encodeRaw(sources.back()), 0) << "frame " << i;
    }
    const std::vector<int> nals = qztest::nalTypes(stream, false);
    ASSERT_FALSE(nals.empty());
    // As with synchronous output, the first frame that gets through must bring a sequence
    // parameter set, NAL type 7. Its predecessor's headers were lost with the overflow.
    EXPECT_EQ(nals.front(), 7);
    const auto decoded = decode();
    ASSERT_EQ(decoded.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_TRUE(decoded[i] == sources[i].yuv()) << "frame " << i;
}

// Three ways to lose the first frame, each for both codecs: no room in the buffer, a failed wait
// for the picture, and a refused submission. A null rule selects the small buffer in failFirst().
const LostFrame kLostFrames[] = {
    {"BufferTooSmall", false, nullptr},
    {"HevcBufferTooSmall", true, nullptr},
    {"SyncRefused", false, "vaSyncSurface:ERROR_OPERATION_FAILED:1"},
    {"HevcSyncRefused", true, "vaSyncSurface:ERROR_OPERATION_FAILED:1"},
    {"EndPictureRefused", false, "vaEndPicture:ERROR_ENCODING_ERROR:1"},
    {"HevcEndPictureRefused", true, "vaEndPicture:ERROR_ENCODING_ERROR:1"},
};

INSTANTIATE_TEST_SUITE_P(Injected, EncodeLostFrame, ::testing::ValuesIn(kLostFrames),
                         [](const auto &info) { return std::string(info.param.name); });

// --- watermarks at the pixel level ------------------------------------------------------------

// A watermark image and the client record that sets it.
struct Mark {
    // The order of the members matters: bytes is initialised from image.rgba(), so image must be
    // declared first. params.rgba points into bytes, so the pointer in a copied Mark would still
    // refer to the original's pixels.
    Image image;
    std::vector<uint8_t> bytes;
    QZ_ENC_WATERMARK_PARAMS params{};

    Mark(unsigned id, unsigned x, unsigned y, unsigned zorder, Image img) : image(std::move(img)), bytes(image.rgba())
    {
        params.version = QZ_ENC_API_VERSION;
        params.id = id;
        params.x = x;
        params.y = y;
        params.zorder = zorder;
        params.width = image.width;
        params.height = image.height;
        params.rgba = bytes.data();
    }
    // The source with the opaque pixels of the mark laid over it at its position.
    void over(Image &frame) const
    {
        // Computes the expected picture, so it must follow the library's rules: later calls cover
        // earlier ones, and what lies beyond the right or bottom edge is cut off. Only alpha 0xff
        // is painted and anything else leaves the frame as it is, so marks used with this function
        // should be either opaque or fully transparent.
        for (unsigned yy = 0; yy < image.height; ++yy)
            for (unsigned xx = 0; xx < image.width; ++xx)
                if (image.at(xx, yy) >> 24 == 0xff && params.x + xx < frame.width && params.y + yy < frame.height)
                    frame.px[(params.y + yy) * frame.width + params.x + xx] = image.at(xx, yy);
    }
};

Image solid(unsigned w, unsigned h, uint32_t argb)
{
    return Image(w, h, [argb](unsigned, unsigned) { return argb; });
}

TEST_F(Encode, SubpictureWatermarkCoversTheTopLeftCorner)
{
    setenv("QZFBC_WATERMARK_OVERLAY_TYPE", "1", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    // Opaque and fully transparent pixels: both have one exact result.
    Mark mark(3, 40, 30, 0, Image(16, 8, [](unsigned x, unsigned y) {
                  return ((x / 4 + y / 4) & 1) ? 0x00ffffffu : 0xff000000u | (x * 16) << 16 | 0x30 << 8 | (y * 32);
              }));
    ASSERT_EQ(api.qzEncSetWatermark(enc, &mark.params), 0);
    std::vector<Image> expected;
    Image first = patternFrame(64, 48, 0);
    ASSERT_EQ(encodeRaw(first), 0);
    // The position is not used: the subpicture covers the corner at its own size.
    mark.params.x = mark.params.y = 0;
    // The mark was handed over with position (40, 30), but the reference is painted at (0, 0)
    // because that is where a subpicture appears. The position is changed after the frame has been
    // encoded, so it plays no part in the encode.
    mark.over(first);
    expected.push_back(first);

    // Without an image the subpicture becomes transparent at the same size.
    QZ_ENC_WATERMARK_PARAMS clear = mark.params;
    // The cleared record keeps id and size and drops only the pixels. The second frame must then
    // equal its plain source, with nothing left of the first mark.
    clear.rgba = nullptr;
    ASSERT_EQ(api.qzEncSetWatermark(enc, &clear), 0);
    expected.push_back(patternFrame(64, 48, 1));
    ASSERT_EQ(encodeRaw(expected.back()), 0);

    const auto decoded = decode();
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_TRUE(decoded[0] == expected[0].yuv());
    EXPECT_TRUE(decoded[1] == expected[1].yuv());
}

TEST_F(Encode, SubpictureFailuresKeepTheOldOneAndSkipTheFrame)
{
    setenv("QZFBC_WATERMARK_OVERLAY_TYPE", "1", 1);
    setenv("QZSIM_VA_FAIL",
           "vaCreateSubpicture:ERROR_OPERATION_FAILED:1@2,vaAssociateSubpicture:ERROR_OPERATION_FAILED:1@2", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    Mark red(0, 0, 0, 0, solid(8, 8, 0xffd02020));
    Mark blue(0, 0, 0, 0, solid(8, 8, 0xff2020d0));
    // The rules hit the second call of each kind. Red uses the first vaCreateSubpicture and blue
    // the refused second one, so red must stay in force. The first frame then uses the first
    // association, and the second frame runs into the refused one.
    ASSERT_EQ(api.qzEncSetWatermark(enc, &red.params), 0);
    EXPECT_EQ(api.qzEncSetWatermark(enc, &blue.params), -16); // the second subpicture is refused
    Image frame = patternFrame(64, 48, 0);
    ASSERT_EQ(encodeRaw(frame), 0);
    QZ_ENC_LOCK_BITSTREAM lock{};
    EXPECT_EQ(encodeRaw(patternFrame(64, 48, 1), 0, 0, &lock), -16); // the second association
    EXPECT_EQ(lock.size, 0u);
    red.over(frame);
    const auto decoded = decode();
    // The frame whose association failed is not coded without its watermark but left out
    // altogether, so one picture remains, carrying red.
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_TRUE(decoded[0] == frame.yuv()); // still the first watermark
    EXPECT_EQ(syslogStarting("Failed to create watermark", LOG_ERR).size(), 1u);
    EXPECT_EQ(syslogStarting("vaAssociateSubpicture failed", LOG_ERR).size(), 1u);
}

TEST_F(Encode, SubpictureTearDownFailuresAreLoggedInTheirOwnWords)
{
    setenv("QZFBC_WATERMARK_OVERLAY_TYPE", "1", 1);
    setenv("QZSIM_VA_FAIL", "vaDestroySubpicture:ERROR_OPERATION_FAILED:1", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    Mark red(0, 0, 0, 0, solid(8, 8, 0xffd02020));
    Mark blue(0, 0, 0, 0, solid(8, 8, 0xff2020d0));
    ASSERT_EQ(api.qzEncSetWatermark(enc, &red.params), 0);
    // Setting blue replaces red, and that is when the refused destruction happens. The call still
    // returns 0, as the new watermark is in place; the failure shows up only in the log.
    ASSERT_EQ(api.qzEncSetWatermark(enc, &blue.params), 0); // the first one is torn down
    EXPECT_EQ(syslogStarting("vaDestroySubpicture", LOG_ERR), std::vector<std::string>{"vaDestroySubpicture failed"});
    // The driver keeps the subpicture it refused to destroy: not a leak of the library.
    finish();
    // Emptied after finish(), so that nothing the tear-down wrote about the kept subpicture
    // remains in the simulator's report.
    std::ofstream(dir() + "/report", std::ios::trunc);
}

TEST_F(Encode, CompositeWatermarksInZorderOverACapturedFrame)
{
    setenv("QZFBC_WATERMARK_OVERLAY_TYPE", "2", 1);
    // A width that is no multiple of 64: the composite frame's rows are wider than the picture.
    ASSERT_EQ(start(false, 200, 120), 0);
    // Set first and with the smaller id, yet expected on top because of its zorder 1. The two
    // marks overlap for x from 20 to 41 and y from 14 to 25; drawing by id or by order of setting
    // would show blue there instead of red.
    Mark top(5, 10, 10, 1, solid(32, 16, 0xffd02030));
    Mark below(9, 20, 14, 0, solid(32, 16, 0xff2040e0));
    Mark hidden(7, 0, 0, 8, solid(16, 16, 0xff00ff00)); // zorder 8 is never drawn
    for (Mark *m : {&top, &below, &hidden})
        ASSERT_EQ(api.qzEncSetWatermark(enc, &m->params), 0);
    std::vector<Image> expected;
    Image first = patternFrame(200, 120, 0);
    ASSERT_EQ(encodeDmabuf(first, true), 0);
    // The reference is painted from the lowest zorder upwards, so the later call wins in the
    // overlap. The hidden mark is not painted at all.
    below.over(first);
    top.over(first);
    expected.push_back(first);

    // An emptied slot: the next frame is composed without it.
    QZ_ENC_WATERMARK_PARAMS clear = top.params;
    // Clearing the slot must uncover the lower mark completely, including the part that was
    // overlapped. This frame is linear while the first was tiled, so the composition is checked
    // from both layouts.
    clear.rgba = nullptr;
    ASSERT_EQ(api.qzEncSetWatermark(enc, &clear), 0);
    Image second = patternFrame(200, 120, 1);
    ASSERT_EQ(encodeDmabuf(second, false), 0);
    below.over(second);
    expected.push_back(second);

    const auto decoded = decode();
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(qztest::firstDifference(decoded[0], expected[0].yuv(), 200, 120), "");
    EXPECT_EQ(qztest::firstDifference(decoded[1], expected[1].yuv(), 200, 120), "");
}

TEST_F(Encode, CompositeFailuresLeaveTheFrameToTheClient)
{
    setenv("QZFBC_WATERMARK_OVERLAY_TYPE", "2", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    Mark mark(0, 4, 4, 0, solid(8, 8, 0xff808000));
    ASSERT_EQ(api.qzEncSetWatermark(enc, &mark.params), 0);
    // The watermark's buffer cannot be made: the frame fails, its descriptor stays the client's,
    // and the next frame tries again.
    qzsim::drm::ctl::inject("fail=create:ENOMEM:1");
    int fd = -1;
    // The frame is refused rather than coded without its watermark. The close() that succeeds
    // afterwards shows that the descriptor did not pass to the encoder.
    EXPECT_EQ(encodeDmabuf(patternFrame(64, 48, 0), false, &fd), -16);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(syslogStarting("krt410d_create_watermark_bo failed", LOG_ERR).size(), 1u);
    qzsim::drm::ctl::inject("");
    Image ok = patternFrame(64, 48, 1);
    ASSERT_EQ(encodeDmabuf(ok, false), 0);
    // Five composites in a row fail: the frame fails the same way.
    qzsim::drm::ctl::inject("fail=create:ENOMEM:5");
    EXPECT_EQ(encodeDmabuf(patternFrame(64, 48, 2), false, &fd), -16);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(syslogStarting("krt410d_watermark_composite failed", LOG_ERR).size(), 1u);
    qzsim::drm::ctl::inject("");
    // The one coded frame must carry the mark in full, so the earlier failure left no half-made
    // watermark behind. The two refused frames add nothing to the stream, hence the count of 1.
    mark.over(ok);
    const auto decoded = decode();
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(qztest::firstDifference(decoded[0], ok.yuv(), 64, 48), "");
}

TEST_F(Encode, ResetKeepsAnUploadedNv12Frame)
{
    const unsigned w = 64, h = 48;
    ASSERT_EQ(start(false, w, h), 0);
    std::vector<std::vector<uint8_t>> expected;
    for (unsigned i = 0; i < 3; ++i) {
        // NV12: a luma ramp and interleaved chroma, decoded as planar 4:2:0.
        std::vector<uint8_t> nv12(w * h * 3 / 2);
        // The luma stays between 16 and 215, and the i * 20 shifts the ramp from frame to frame,
        // so a frame that was replaced by its neighbour would be detected.
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                nv12[y * w + x] = uint8_t(16 + (x * 3 + y + i * 20) % 200);
        // NV12 keeps U and V in pairs after the luma: even bytes are U at 150 - i, odd bytes V at
        // 100 + i. The two values are well apart, so swapped chroma planes would fail the
        // comparison.
        for (unsigned k = 0; k < w * h / 2; ++k)
            nv12[w * h + k] = uint8_t(k % 2 ? 100 + i : 150 - i);
        QZ_ENC_RAW_INPUT_PARAMS raw{};
        raw.format = QZ_ENC_RAW_FORMAT_NV12;
        raw.data = nv12.data();
        ASSERT_EQ(api.qzEncReadRawInput(enc, &raw), 0);
        // The reset falls between the upload and the registration of frame 1. The surface holds
        // NV12 data here, so carrying it over must keep the format as well as the pixels.
        if (i == 1) {
            QZ_ENC_RECONFIGURE_PARAMS re{};
            re.initParams = init;
            re.initParams.config = &preset.presetConfig;
            re.resetEncoder = 1;
            ASSERT_EQ(api.qzEncReconfigureEncoder(enc, &re), 0);
        }
        QZ_ENC_REGISTER_RESOURCE reg{};
        reg.resourceKind = QZ_ENC_RESOURCE_TYPE_VA_SURFACE;
        reg.resourceToRegister = reinterpret_cast<uintptr_t>(raw.surface);
        ASSERT_EQ(api.qzEncRegisterResource(enc, &reg), 0);
        EXPECT_EQ(encodeHandle(reg.resourceHandle), 0) << "frame " << i;
        EXPECT_EQ(api.qzEncUnregisterResource(enc, reg.resourceHandle), 0);
        // Rearranges NV12 into the planar form that decode() returns. At 64x48 the luma takes 3072
        // bytes, U the next 768 from offset 3072, and V the last 768 from offset 3840. No colour
        // conversion is involved, so the bytes must match exactly.
        std::vector<uint8_t> yuv(nv12.begin(), nv12.begin() + w * h);
        yuv.resize(w * h * 3 / 2);
        for (unsigned k = 0; k < w * h / 4; ++k) {
            yuv[w * h + k] = nv12[w * h + 2 * k];
            yuv[w * h + w * h / 4 + k] = nv12[w * h + 2 * k + 1];
        }
        expected.push_back(yuv);
    }
    const auto decoded = decode();
    ASSERT_EQ(decoded.size(), 3u);
    for (size_t i = 0; i < decoded.size(); ++i)
        EXPECT_EQ(qztest::firstDifference(decoded[i], expected[i], w, h), "") << "frame " << i;
}

TEST_F(Encode, ResetKeepsTheSubpictureWatermark)
{
    setenv("QZFBC_WATERMARK_OVERLAY_TYPE", "1", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    Mark mark(0, 0, 0, 0, solid(16, 8, 0xff10c040));
    // Set once, before the first frame. The reset ahead of frame 1 rebuilds the encoder without
    // the client setting the mark again, so frames 1 and 2 show whether the watermark was carried
    // over.
    ASSERT_EQ(api.qzEncSetWatermark(enc, &mark.params), 0);
    std::vector<Image> expected;
    for (unsigned i = 0; i < 3; ++i) {
        if (i == 1) {
            QZ_ENC_RECONFIGURE_PARAMS re{};
            re.initParams = init;
            re.initParams.config = &preset.presetConfig;
            re.resetEncoder = 1;
            ASSERT_EQ(api.qzEncReconfigureEncoder(enc, &re), 0);
        }
        Image frame = patternFrame(64, 48, i);
        ASSERT_EQ(encodeRaw(frame), 0) << "frame " << i;
        mark.over(frame);
        expected.push_back(frame);
    }
    const auto decoded = decode();
    ASSERT_EQ(decoded.size(), 3u);
    for (size_t i = 0; i < decoded.size(); ++i)
        EXPECT_EQ(qztest::firstDifference(decoded[i], expected[i].yuv(), 64, 48), "") << "frame " << i;
}

// --- statistics and dumps -----------------------------------------------------------------------

TEST_F(Encode, StatisticsLinesAtTheirIntervals)
{
    // Three settings work together: QZFBC_STATISTIC turns on the encode times, QZFBC_FPSI sets the
    // interval between lines, and QZFBC_FR_WINDOW the number of frames the figures cover. Six
    // frames are enough for two window lines.
    setenv("QZFBC_STATISTIC", "1", 1);
    setenv("QZFBC_FPSI", "2", 1);
    setenv("QZFBC_FR_WINDOW", "4", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    roundTrip(6, patternFrame);
    // Encode times at encode counters 0, 2 and 4, at LOG_CRIT.
    const auto times = syslogStarting("enc time ", LOG_CRIT);
    // The times themselves vary from run to run, so only the number of lines and their shape are
    // checked.
    ASSERT_EQ(times.size(), 3u);
    for (const std::string &line : times)
        EXPECT_TRUE(qztest::shaped(line, "enc time %d us (avg %f us)")) << line;
    // The window's figures for every third frame read back (pushed mod 3 == 2).
    const auto window = syslogStarting("frame #", LOG_INFO);
    ASSERT_EQ(window.size(), 2u);
    const std::string shape = "frame #%d pushed, window: 4, diff: %d ms, fps: %f, total %d bytes, bps: %f bps ";
    std::vector<std::string> first, second;
    // The shape is matched to its end, trailing blank included. The first captured value is the
    // frame number, which identifies the frames 2 and 5 as those that were reported.
    ASSERT_TRUE(qztest::shaped(window[0], shape, &first)) << window[0];
    EXPECT_EQ(first[0], "2");
    ASSERT_TRUE(qztest::shaped(window[1], shape, &second)) << window[1];
    EXPECT_EQ(second[0], "5");
    // The window holds the last four frames' sizes.
    EXPECT_GT(std::stoul(second[2]), 0u);
    EXPECT_LT(std::stoul(second[2]), stream.size());
}

TEST_F(Encode, WithoutAnIntervalTheWindowLineComesForEveryFrame)
{
    setenv("QZFBC_FR_WINDOW", "3", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    roundTrip(4, patternFrame);
    EXPECT_EQ(syslogStarting("frame #", LOG_INFO).size(), 4u);
    EXPECT_TRUE(syslogStarting("enc time ").empty()); // statistics are off
    finish();
    // A negative window is read by the second start and replaced with 0. The initialisation still
    // succeeds, and the error line is the only sign of the correction.
    setenv("QZFBC_FR_WINDOW", "-2", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    EXPECT_EQ(syslogStarting("invalid window size: -2, reset to 0", LOG_ERR).size(), 1u);
}

// The progress lines and the rate-control remarks of one run, byte for byte at their priorities.
TEST_F(Encode, LogLinesOfARun)
{
    setenv("QZFBC_GOP", "goplen:30.iperiod:10.pperiod:1.refs:2", 1);
    // A minimum QP of 40 above a maximum of 20 is contradictory. The library warns and falls back
    // to 0 and 51, and it does so twice in this test, as the reconfiguration takes the same rate
    // control again.
    auto crossedLimits = [](QZ_ENC_CONFIG &c) {
        c.rc.qpLow[QZ_ENC_QP_I] = 40;
        c.rc.qpHigh[QZ_ENC_QP_I] = 20;
    };
    ASSERT_EQ(start(true, 64, 48, crossedLimits), 0);
    QZ_ENC_PRESET_CONFIG h264{};
    EXPECT_EQ(api.qzEncGetEncodePresetConfig(enc, qzEncGuidTable[QZ_ENC_GUID_CODEC_H264],
                                             qzEncGuidTable[QZ_ENC_GUID_PRESET_HIGH_RATE], &h264),
              0);
    QZ_ENC_RECONFIGURE_PARAMS re{};
    re.initParams = init;
    re.forceIDR = 1;
    EXPECT_EQ(api.qzEncReconfigureEncoder(enc, &re), 0); // its rate control is taken again
    EXPECT_EQ(api.qzEncReconfigureEncoder(enc, nullptr), -5);
    QZ_ENC_WATERMARK_PARAMS wm{};
    wm.id = 48;
    EXPECT_EQ(api.qzEncSetWatermark(enc, &wm), -5);
    wm.id = 3;
    wm.width = 20;
    wm.zorder = 2;
    EXPECT_EQ(api.qzEncSetWatermark(enc, &wm), 0); // overlay type 0 stores nothing
    // The record's own address serves as an input handle that was never registered, which produces
    // the line about a resource that was not found.
    QZ_ENC_PIC_PARAMS pic{};
    pic.streamBuffer = buffer;
    pic.inputHandle = &pic;
    EXPECT_EQ(api.qzEncEncodePicture(enc, &pic), -5);
    // Runs one step past the limit: the first 64 registrations fill the table, which is empty at
    // this point, and the last one is refused with -18.
    for (int i = 0; i <= QZ_ENC_REGISTERED_RESOURCE_MAX; ++i) {
        QZ_ENC_REGISTER_RESOURCE r{};
        r.resourceKind = QZ_ENC_RESOURCE_TYPE_DMABUF;
        r.resourceToRegister = uint64_t(1000 + i); // never encoded, so never opened or closed
        EXPECT_EQ(api.qzEncRegisterResource(enc, &r), i < QZ_ENC_REGISTERED_RESOURCE_MAX ? 0 : -18) << i;
    }

    // The expected text, its priority and the number of times it has to occur. The count of 2
    // belongs to lines that both the initialisation and the reconfiguration write.
    const struct {
        const char *text;
        int severity;
        size_t count;
    } lines[] = {
        {"QzEncOpenEncodeSession deviceType 1", LOG_INFO, 1},
        {"preset H265", LOG_INFO, 1},
        {"preset H264", LOG_INFO, 1},
        {"overwrite gop params", LOG_INFO, 1},
        {"invalid minqp or maxqp, minqp:40, maxqp:20", LOG_WARNING, 2},
        {"set minqp to 0, set maxqp to 51", LOG_WARNING, 2},
        {"codecType 1 rc: 4 peak_bitrate 15000000 bitrate 10000000, qp[0][1][2] 26 26 26", LOG_INFO, 2},
        {"qzEncReconfigureEncoder success. forceIDR:1, resetEncoder:0", LOG_INFO, 1},
        {"encoder or pReInitEncodeParams is NULL", LOG_ERR, 1},
        {"invalid param id: 48", LOG_ERR, 1},
        {"set watermark params: id[3], buffer[0x0], width[20], height[0], zorder[2]", LOG_INFO, 1},
        {"resource not found", LOG_ERR, 1},
        {"reach max resource count limit 64", LOG_ERR, 1},
    };
    for (const auto &l : lines) {
        // syslogStarting() matches by beginning and priority, so longer lines could slip in.
        // Counting exact matches afterwards makes the comparison cover the whole line.
        const auto found = syslogStarting(l.text, l.severity);
        EXPECT_EQ(std::count(found.begin(), found.end(), l.text), long(l.count)) << l.text;
    }
    // The HEVC branch of the preset query names itself with a line number; the H.264 one does not.
    const auto named = syslogStarting("qzEncGetEncodePresetConfig:", LOG_INFO);
    ASSERT_EQ(named.size(), 1u);
    // The number that follows the name changes with every edit of the library's source, so it is
    // only required to be positive.
    EXPECT_GT(atoi(named[0].c_str() + strlen("qzEncGetEncodePresetConfig:")), 0);
    ASSERT_EQ(syslogStarting("enc open node: ", LOG_INFO).size(), 1u);
    // The GOP override lands in the client's configuration, refs in the chosen codec's block.
    EXPECT_EQ(preset.presetConfig.idrInterval, 30u);
    EXPECT_EQ(preset.presetConfig.codecConfig.hevc.intraPeriod, 10u);
    EXPECT_EQ(preset.presetConfig.codecConfig.hevc.refCount, 2u);
}

TEST_F(Encode, RecordDumpsInTheLog)
{
    setenv("QZFBC_DUMP_PARAMS", "1", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    roundTrip(1, patternFrame);
    QZ_ENC_GET_STATUS_PARAMS status{};
    status.version = QZ_ENC_API_VERSION;
    EXPECT_EQ(api.qzEncGetStatus(enc, &status), 0);
    // The dumps print the fields in decimal: 65793 is the version word 0x10101, 65792 is 0x10100,
    // and 8388608 is the 8 MiB buffer. In the initialisation line, 64,48,30,1 are the size and the
    // frame rate. A null pointer prints as (nil) with glibc.
    const struct {
        const char *prefix;
        const char *start;
    } lines[] = {
        {"QZ_ENC_OPEN_ENCODE_SESSION_PARAMS set: ", "65793,1,(nil),65792"},
        {"QZ_ENC_INITIALIZE_PARAMS set: ", "65793,64,48,30,1,0,65793,150,0,2,1,1,"},
        {"QZ_ENC_CREATE_BITSTREAM_BUFFER set: ", "65793,8388608,(nil)"},
        {"QZ_ENC_REGISTER_RESOURCE set: ", "65792,1,0,0,0,0,0x"},
        {"QZ_ENC_PIC_PARAMS set: ", "65793,64,48,0,0,0,0x"},
        {"QZ_ENC_LOCK_BITSTREAM set: ", "65793,0,0,0,0,0x"},
        {"QZ_ENC_GET_STATUS_PARAMS set: ", "65793,0,"},
    };
    for (const auto &l : lines) {
        const auto found = syslogStarting(l.prefix, LOG_INFO);
        ASSERT_EQ(found.size(), 1u) << l.prefix;
        // Only the beginning of each line is compared. What follows may hold addresses, which
        // differ between runs, so the expected texts stop right after 0x.
        EXPECT_EQ(found[0].substr(strlen(l.prefix), strlen(l.start)), l.start) << found[0];
    }
    // Without a record the line is there, with nothing after its name.
    EXPECT_EQ(api.qzEncGetStatus(enc, nullptr), 0);
    const auto statusLines = syslogStarting("QZ_ENC_GET_STATUS_PARAMS set:", LOG_INFO);
    // The second line comes from the call with a null record. It may end in blanks but must hold
    // no value, which is what the search for a non-blank character confirms.
    ASSERT_EQ(statusLines.size(), 2u);
    EXPECT_EQ(statusLines[1].find_first_not_of(' ', strlen("QZ_ENC_GET_STATUS_PARAMS set:")), std::string::npos)
        << statusLines[1];
}

TEST_F(Encode, StreamDumpIsPrivateAndHoldsTheStream)
{
    // Lists the dump files currently in /tmp. The directory is shared with other runs, so the test
    // compares the lists from before and after and takes the new name as its own file.
    auto dumps = [] {
        std::vector<std::string> names;
        if (DIR *d = opendir("/tmp")) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name).rfind("qzfbc_dump_", 0) == 0)
                    names.push_back(std::string("/tmp/") + e->d_name);
            closedir(d);
        }
        return names;
    };
    const auto before = dumps();
    setenv("QZFBC_DUMP_ES", "1", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    roundTrip(3, patternFrame);
    // The encoder is closed before the file is looked at, so the dump is complete when its content
    // is compared with the stream.
    finish();
    std::vector<std::string> made;
    for (const std::string &n : dumps())
        if (std::find(before.begin(), before.end(), n) == before.end())
            made.push_back(n);
    ASSERT_EQ(made.size(), 1u);
    struct stat st {};
    // lstat() does not follow a symbolic link, so the S_ISREG check is about the entry in /tmp
    // itself and not about some target. Mode 0600 gives access to the owner only, which matters
    // because the file holds screen contents.
    ASSERT_EQ(lstat(made[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(qztest::slurp(made[0]), stream);
    EXPECT_EQ(syslogStarting("qzenc open dump es file name = " + made[0] + ".", LOG_ERR).size(), 1u);
    unlink(made[0].c_str());
}

TEST_F(Encode, VerboseLogsTheDevicesPlanesAroundEachFrame)
{
    setenv("QZFBC_LOG_LEVEL", "4", 1);
    ASSERT_EQ(start(false, 64, 48), 0);
    roundTrip(1, patternFrame);
    EXPECT_EQ(syslogStarting("QZFBC_LOG_LEVEL=4").size(), 1u);
    // One frame gives two listings, one before and one after it is coded. The plane line is held
    // to the same count.
    EXPECT_EQ(syslogStarting("drm resources:", LOG_INFO).size(), 2u);
    const auto planes = syslogStarting("index:0, plane id:", LOG_INFO);
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_TRUE(qztest::shaped(planes[0], "index:0, plane id:%d, offset in crtc-fb:(%d,%d), offset in crtc:(%d,%d), "
                                          "fb:%d (%d,%d,%d,%d), crtc: %d, type:%w(0x%d)"))
        << planes[0];
    EXPECT_EQ(syslogStarting("qzEncLockBitstream bitstream: size ", LOG_INFO).size(), 1u);
}

TEST_F(Encode, LogRedirectOpensTheLibrarysOwnIdentity)
{
    setenv("QZFBC_LOG_REDIRECT", "1", 1);
    setenv("QZFBC_LOG_LEVEL", "2", 1);
    // Works on a function table and a handle of its own, because the redirection is wanted for the
    // creation of the instance, which is where the library logs its level.
    QZ_ENC_API_FUNCTION_LIST list{};
    list.version = QZ_ENC_API_VERSION;
    ASSERT_EQ(qzEncodeAPICreateInstance(&list), 0);
    QZ_ENC_HANDLE h = nullptr;
    ASSERT_EQ(list.qzEncCreateHandle(&h, nullptr), 0);
    EXPECT_EQ(list.qzEncDestroyHandle(h, nullptr), 0);
    // The version 0x20000 stands for 2.0, as the refusal's message shows. It gives a second line
    // to look for, this time an error, besides the one that reports the log level.
    list.version = 0x20000;
    EXPECT_EQ(qzEncodeAPICreateInstance(&list), -21);
    // Ends the identity that the library opened for this process, and the two variables are
    // removed with it, so that later messages do not go out under that name.
    closelog();
    unsetenv("QZFBC_LOG_REDIRECT");
    unsetenv("QZFBC_LOG_LEVEL");
    bool level = false, refused = false;
    for (const qzsim::ctl::SyslogEntry &e : qzsim::ctl::syslogEntries()) {
        // The low three bits of a priority are the severity and the rest is the facility, so
        // shifting by 3 compares facilities alone. The process id keeps out entries of other
        // processes that use the same identity.
        if (e.ident != "qzfbc" || e.pid != getpid() || e.priority >> 3 != LOG_LOCAL0 >> 3)
            continue;
        level = level || e.message == "QZFBC_LOG_LEVEL=2";
        refused = refused || e.message == "api verison(2.0) must be less than (1.0) ! please update libqzfbc";
    }
    EXPECT_TRUE(level);
    EXPECT_TRUE(refused);
}

// --- asynchronous output -----------------------------------------------------------------------

TEST_F(Encode, AsynchronousOutputWithDelayedCompletion)
{
    // The driver completes a picture only when it is waited for, 3 ms later.
    setenv("QZSIM_VA_SYNC_DELAY_US", "3000", 1);
    // With an IDR every 8 frames and an anchor every 2, the odd frames are B pictures. Frame 7 is
    // the exception: the next anchor after it is the IDR at frame 8, which starts a new sequence,
    // so it is coded as P. That gives I B P B P B P P, then K I.
    setenv("QZFBC_GOP", "goplen:8.iperiod:8.pperiod:2", 1);
    ASSERT_EQ(start(false, 64, 48, useMainProfile, 8 << 20, 1), 0);
    roundTrip(9, patternFrame);
    // Every eighth frame an IDR, the B picture before it coded as P.
    EXPECT_EQ(pictureTypes(), "KIBPBPBPPKI");
}

// One encoder per thread, as a client with one thread per screen runs them: the encoders share
// nothing, raw uploads included, and each stream holds its own thread's frames.
TEST_F(Encode, AsynchronousOutputEncodersInTwoThreads)
{
    constexpr unsigned kFrames = 5;
    // The complete life of one encoder, from handle to destruction, with its own local records;
    // from the fixture it uses only the function table. It makes no GoogleTest checks and hands
    // its status and stream back through the two references, to be judged after the threads have
    // been joined.
    auto run = [this](unsigned seed, std::string &out, int32_t &failed) {
        QZ_ENC_HANDLE h = nullptr;
        api.qzEncCreateHandle(&h, nullptr);
        QZ_ENC_OPEN_ENCODE_SESSION_PARAMS open{};
        api.qzEncOpenEncodeSession(h, &open);
        QZ_ENC_PRESET_CONFIG preset{};
        api.qzEncGetEncodePresetConfig(h, qzEncGuidTable[QZ_ENC_GUID_CODEC_H264],
                                       qzEncGuidTable[QZ_ENC_GUID_PRESET_DEFAULT], &preset);
        QZ_ENC_INITIALIZE_PARAMS init{};
        init.width = 64;
        init.height = 48;
        init.fpsNumerator = 30;
        init.fpsDenominator = 1;
        // Seed 1 runs asynchronously and seed 2 synchronously, so the two modes are active side by
        // side.
        init.asyncOutput = seed % 2; // one synchronous, one asynchronous
        init.config = &preset.presetConfig;
        init.codecId = qzEncGuidTable[QZ_ENC_GUID_CODEC_H264];
        failed = api.qzEncInitializeEncoder(h, &init);
        QZ_ENC_CREATE_BITSTREAM_BUFFER bb{};
        bb.size = 1 << 20;
        api.qzEncCreateBitstreamBuffer(h, &bb);
        for (unsigned i = 0; i < kFrames && failed == 0; ++i) {
            // The seed shifts the pattern index: the first thread encodes patterns 100 to 104 and
            // the second 200 to 204. A frame that ended up in the wrong stream would therefore not
            // match.
            const std::vector<uint8_t> bytes = patternFrame(64, 48, seed * 100 + i).rgba();
            QZ_ENC_RAW_INPUT_PARAMS raw{};
            raw.format = QZ_ENC_RAW_FORMAT_RGBA;
            raw.data = bytes.data();
            QZ_ENC_REGISTER_RESOURCE reg{};
            reg.resourceKind = QZ_ENC_RESOURCE_TYPE_VA_SURFACE;
            QZ_ENC_PIC_PARAMS pic{};
            QZ_ENC_LOCK_BITSTREAM lock{};
            // The break leaves the loop but not the function, so the buffer, the encoder and the
            // handle are released on failure too.
            if ((failed = api.qzEncReadRawInput(h, &raw)) != 0)
                break;
            reg.resourceToRegister = reinterpret_cast<uintptr_t>(raw.surface);
            api.qzEncRegisterResource(h, &reg);
            pic.streamBuffer = lock.streamBuffer = bb.buffer;
            pic.inputHandle = reg.resourceHandle;
            if ((failed = api.qzEncEncodePicture(h, &pic)) == 0 && (failed = api.qzEncLockBitstream(h, &lock)) == 0)
                out.append(static_cast<const char *>(lock.data), lock.size);
            api.qzEncUnlockBitstream(h, bb.buffer);
            api.qzEncUnregisterResource(h, reg.resourceHandle);
        }
        api.qzEncDestroyBitstreamBuffer(h, bb.buffer);
        api.qzEncDestroyEncoder(h);
        api.qzEncDestroyHandle(h, nullptr);
    };
    std::string streams[2];
    // Starts at -1, so a status that was never written counts as a failure.
    int32_t failed[2] = {-1, -1};
    // The simulated device builds its state on first use; the threads meet it built.
    qzsim::drm::ctl::counts();
    // std::thread copies its arguments; std::ref makes each thread write into the test's own
    // string and status. The two threads get different array elements, so no lock is needed, and
    // the join() calls come before either is read.
    std::thread a(run, 1, std::ref(streams[0]), std::ref(failed[0]));
    std::thread b(run, 2, std::ref(streams[1]), std::ref(failed[1]));
    a.join();
    b.join();
    // start() was not called in this test, so the fixture's size has to be set by hand before
    // decode() is used.
    width = 64;
    height = 48;
    for (unsigned t = 0; t < 2; ++t) {
        ASSERT_EQ(failed[t], 0) << "thread " << t;
        stream = streams[t];
        const auto decoded = decode();
        ASSERT_EQ(decoded.size(), kFrames);
        for (unsigned i = 0; i < kFrames; ++i)
            EXPECT_TRUE(decoded[i] == patternFrame(64, 48, (t + 1) * 100 + i).yuv())
                << "thread " << t << " frame " << i;
    }
}

TEST_F(Encode, AsynchronousOutputIntoTwoBuffers)
{
    setenv("QZSIM_VA_SYNC_DELAY_US", "1000", 1);
    ASSERT_EQ(start(false, 64, 48, {}, 8 << 20, 1), 0);
    QZ_ENC_CREATE_BITSTREAM_BUFFER second{};
    second.size = 8 << 20;
    ASSERT_EQ(api.qzEncCreateBitstreamBuffer(enc, &second), 0);
    // Frame i goes into buffer i mod 2. That works as long as the buffer of frame i - 1 is read
    // and unlocked before frame i + 1 needs it, which the second half of the loop takes care of.
    void *buffers[2] = {buffer, second.buffer};
    std::vector<Image> sources;
    // Two frames in flight: each is read back from its own buffer after the next was handed over.
    for (unsigned i = 0; i < 6; ++i) {
        sources.push_back(patternFrame(64, 48, i));
        const std::vector<uint8_t> bytes = sources.back().rgba();
        QZ_ENC_RAW_INPUT_PARAMS raw{};
        raw.format = QZ_ENC_RAW_FORMAT_RGBA;
        raw.data = bytes.data();
        ASSERT_EQ(api.qzEncReadRawInput(enc, &raw), 0);
        QZ_ENC_REGISTER_RESOURCE reg{};
        reg.resourceKind = QZ_ENC_RESOURCE_TYPE_VA_SURFACE;
        reg.resourceToRegister = reinterpret_cast<uintptr_t>(raw.surface);
        ASSERT_EQ(api.qzEncRegisterResource(enc, &reg), 0);
        QZ_ENC_PIC_PARAMS pic{};
        pic.streamBuffer = buffers[i % 2];
        pic.inputHandle = reg.resourceHandle;
        ASSERT_EQ(api.qzEncEncodePicture(enc, &pic), 0);
        // The registration is dropped as soon as the frame has been handed over, possibly while it
        // is still being coded. The library therefore must not depend on the handle after
        // qzEncEncodePicture() has returned.
        ASSERT_EQ(api.qzEncUnregisterResource(enc, reg.resourceHandle), 0);
        if (i == 0)
            continue;
        QZ_ENC_LOCK_BITSTREAM lock{};
        // Reads the previous frame while the current one is in flight: at i = 3 this is buffer 0
        // with frame 2. The frame index shows that the buffer holds that frame and not an older or
        // newer one.
        lock.streamBuffer = buffers[(i - 1) % 2];
        ASSERT_EQ(api.qzEncLockBitstream(enc, &lock), 0);
        EXPECT_EQ(lock.frameIndex, i - 1);
        stream.append(static_cast<const char *>(lock.data), lock.size);
        ASSERT_EQ(api.qzEncUnlockBitstream(enc, lock.streamBuffer), 0);
    }
    // The loop always stays one frame behind, so frame 5 is still to be collected. It is in buffer
    // 1, as 5 mod 2 is 1.
    QZ_ENC_LOCK_BITSTREAM last{};
    last.streamBuffer = buffers[1];
    ASSERT_EQ(api.qzEncLockBitstream(enc, &last), 0);
    stream.append(static_cast<const char *>(last.data), last.size);
    EXPECT_EQ(api.qzEncDestroyBitstreamBuffer(enc, second.buffer), 0);
    const auto decoded = decode();
    ASSERT_EQ(decoded.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_TRUE(decoded[i] == sources[i].yuv()) << "frame " << i;
}

} // namespace
