// qzfbc_test end to end: the simulated desktop (an X server mirrored into the card's framebuffer)
// captured through the real libqzfbc, encoded by the simulated VA driver, and the streams read
// back with ffmpeg; and raw frames read from files.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "colour.h"
#include "desktop.h"
#include "run_program.h"
#include "simctl.h"
#include "stream_check.h"

namespace {

using fbctest::Desktop;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
namespace colour = qzsim::va::colour;

// The capture and encode halves land one after the other; until a half exports its entry the
// cases that need it cannot run.
bool libraryHas(const char *symbol)
{
    // RTLD_NOW resolves what the library needs at once, so a library that cannot be linked is
    // reported here as having no entry. RTLD_LOCAL keeps its names out of the test program.
    void *lib = dlopen(QZFBC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    const bool found = lib && dlsym(lib, symbol);
    if (lib)
        dlclose(lib);
    return found;
}

// A macro and not a function, because GTEST_SKIP() returns from the function it stands in: from a
// helper the test body would go on. It belongs at the top of the body, before anything is run.
#define NEEDS_ENCODE()                                                                                                 \
    if (!libraryHas("qzEncodeAPICreateInstance"))                                                                      \
    GTEST_SKIP() << "libqzfbc has no encode entry yet"

std::string tempDir()
{
    char tmpl[] = "/tmp/fbce2e.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    return tmpl;
}

// Planar 4:2:0 of a w x h picture of B, G, R, X pixels (rows of stride bytes), by the driver's
// conversion.
std::string yuvOf(const uint8_t *bgrx, size_t stride, int w, int h)
{
    // Three planes in one string: w * h bytes of Y, then a quarter of that for U and for V. For
    // 640x480 Y takes 307200 bytes, U starts there, V at 384000, and the whole is 460800. Width
    // and height have to be even for these offsets to fit.
    std::string out(size_t(w) * h * 3 / 2, '\0');
    auto *y = reinterpret_cast<uint8_t *>(out.data());
    colour::toYuv420(
        w, h,
        [&](int x, int yy) {
            // The rows are stride bytes apart, not w * 4, so a part of a wider desktop can be
            // converted. The bytes lie as B, G, R, X and are handed over as R, G, B; X is left
            // out.
            const uint8_t *p = bgrx + size_t(yy) * stride + size_t(x) * 4;
            return colour::Rgb{p[2], p[1], p[0]};
        },
        y, y + size_t(w) * h, y + size_t(w) * h * 5 / 4);
    return out;
}

int maxDifference(const std::string &a, const std::string &b)
{
    // Two bytes differ by 255 at most, so 256 fails an exact comparison and one with a tolerance
    // alike, as a picture of the wrong size should.
    if (a.size() != b.size())
        return 256;
    int worst = 0;
    // The bytes go through uint8_t because char may be signed: 0xff against 0x00 must count as
    // 255, not 1.
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))));
    return worst;
}

// The one value of a header field (trace_headers may show it more than once).
long first(const std::string &path, const std::string &element)
{
    const std::vector<long> v = fbctest::headerValues(path, element);
    // No value, or values that disagree, give -1000, which none of the tests expects: {100, 100}
    // gives 100, {66, 100} gives -1000. Without this a stream with two different headers could
    // pass on its first one.
    if (v.empty() || std::count(v.begin(), v.end(), v[0]) != long(v.size()))
        return -1000;
    return v[0];
}

// The library names its dump files in the system log; this collects the names in the order of the
// log. TearDown() uses the list as well, to delete the files.
std::vector<std::string> dumpFiles()
{
    std::vector<std::string> out;
    const std::string marker = "qzenc open dump es file name = ";
    for (const auto &e : qzsim::ctl::syslogEntries()) {
        const size_t at = e.message.find(marker);
        if (at == std::string::npos)
            continue;
        std::string name = e.message.substr(at + marker.size());
        while (!name.empty() && (name.back() == '.' || name.back() == '\n'))
            name.pop_back();
        out.push_back(name);
    }
    return out;
}

class E2e : public ::testing::Test {
protected:
    void SetUp() override { dir_ = tempDir(); }
    // Also runs after a skipped SetUp(); dir_ is then empty and the command removes nothing.
    void TearDown() override
    {
        std::system(("rm -rf " + dir_).c_str());
        for (const std::string &f : dumpFiles())
            unlink(f.c_str());
    }

    fbctest::Result runFbc(const std::vector<std::string> &args, std::vector<std::string> env = {},
                           const std::string &shellPrefix = "", int timeoutMs = 120000)
    {
        fbctest::RunOptions opts;
        env.push_back(std::string("QZFBC_PATH=") + QZFBC_LIBRARY);
        env.push_back("LIBVA_MESSAGING_LEVEL=0");
        if (!display_.empty())
            env.push_back("DISPLAY=" + display_);
        opts.env = env;
        opts.shellPrefix = shellPrefix;
        opts.timeoutMs = timeoutMs;
        return fbctest::run(QZFBC_TEST_BIN, args, opts);
    }

    std::string dir_, display_;
};

// --- Capture of the desktop -------------------------------------------------------------------

// One output on Xvfb; its screen is what the card scans out.
class Capture : public E2e {
protected:
    // Picture first, then copies of it: draw() fills the root window, mirror() brings it into the
    // card's framebuffer where the server does not do so itself, and pixels_ keeps it as the
    // reference. Anything drawn later would be missing from the reference.
    void SetUp() override
    {
        // Skips before anything is created. The skip returns from SetUp(), and googletest then
        // leaves out the test body.
        if (!libraryHas("qzFBCCreateInstance"))
            GTEST_SKIP() << "libqzfbc has no capture entry yet";
        E2e::SetUp();
        desktop_ = std::make_unique<Desktop>(outputs());
        display_ = desktop_->display();
        draw();
        desktop_->mirror();
        pixels_ = desktop_->pixels();
    }
    virtual int outputs() const { return 1; }
    // Each output its own content, edges on 32-pixel blocks.
    virtual void draw()
    {
        // The edges are multiples of 32: the second rectangle ends at 64 + 128 = 192 and 64 + 96 =
        // 160. No 2x2 group of pixels that shares its chroma then holds two colours, and no 32x32
        // block either.
        desktop_->fill(0, 0, 640, 480, 0x204080);
        desktop_->fill(64, 64, 128, 96, 0xc0c0c0);
        desktop_->fill(320, 192, 64, 64, 0x00ff80);
    }

    // What output `index` shows, as the decoder must give it back.
    std::string expected(int index) const
    {
        // The start is moved right by index * 640 pixels while the stride stays that of the whole
        // desktop. On two outputs, index 1 starts 2560 bytes in and steps 5120 bytes a row, so it
        // reads the right half.
        return yuvOf(&pixels_[size_t(index) * Desktop::outputWidth * 4], size_t(desktop_->width()) * 4,
                     Desktop::outputWidth, Desktop::outputHeight);
    }

    // The program puts the screen number before the extension: "out.h264" is written as
    // out_0.h264. The value of --cap-type has to stay the second element, since the CapTypes test
    // replaces it by position.
    std::vector<std::string> captureArgs(const std::string &output, int frames, const std::string &screens = "0")
    {
        return {"--cap-type",
                "2",
                "--screen",
                screens,
                "--output",
                dir_ + "/" + output,
                "--frames",
                std::to_string(frames),
                "--fps",
                "0",
                "--print-interval",
                "1"};
    }

    std::unique_ptr<Desktop> desktop_;
    std::vector<uint8_t> pixels_;
};

TEST_F(Capture, StreamEqualsTheDrawnScreenAndTheLibrarysDump)
{
    NEEDS_ENCODE();
    const fbctest::Result r = runFbc(captureArgs("out.h264", 4), {"QZFBC_DUMP_ES=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *line : {"output region in screen: 0,0 640x480\n", "QZ_FBC_CAPTURE_TO_DRM\n",
                             "to process 4 frames, desktop 0 size 640x480, crop 0,0,640x480\n", "captured 4 frames\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    const std::string path = dir_ + "/out_0.h264";
    EXPECT_NE(r.out.find("opening output file " + path + "\n"), std::string::npos);
    const std::vector<std::string> frames = fbctest::decodeFrames(path, 640, 480);
    ASSERT_EQ(frames.size(), 4u) << path;
    // The expected picture comes from the driver's own colour conversion, and these flat blocks
    // survive coding unchanged, so the check is for equality and not for a tolerance.
    for (const std::string &f : frames)
        EXPECT_EQ(maxDifference(f, expected(0)), 0);
    const std::vector<std::string> dumps = dumpFiles();
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(fbctest::readFile(dumps[0]) == fbctest::readFile(path));
}

// Two outputs side by side on the dummy X server, one thread each.
class TwoScreens : public Capture {
protected:
    int outputs() const override { return 2; }
    void draw() override
    {
        // Output 0 keeps the picture of the base fixture. Output 1 has another background and the
        // green square at the same place within its own area (960 - 640 = 320), so a stream from
        // the wrong output, or from the right one shifted, does not match.
        Capture::draw();
        desktop_->fill(640, 0, 640, 480, 0x808000);
        desktop_->fill(640 + 320, 192, 64, 64, 0x00ff80);
    }
};

TEST_F(TwoScreens, OneThreadAndOneStreamPerOutput)
{
    NEEDS_ENCODE();
    // The screens are given in reverse, so that a file numbered by its position in the list
    // instead of by its screen would hold the wrong picture.
    const fbctest::Result r = runFbc(captureArgs("out.h264", 4, "1,0"), {"QZFBC_DUMP_ES=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *line : {"output name DUMMY0\n", "output name DUMMY1\n", "output region in screen: 640,0 640x480\n",
                             "to process 4 frames, desktop 1 size 640x480, crop 0,0,640x480\n",
                             "to process 4 frames, desktop 0 size 640x480, crop 0,0,640x480\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(fbctest::occurrences(r.out, "captured 4 frames\n"), 2u) << r.out;
    // The names from the log are not matched to screens, and the threads may start in either
    // order, so the two sides are compared as sets that ignore order but keep duplicates.
    std::multiset<std::string> streams, dumped;
    for (int screen : {0, 1}) {
        const std::string path = dir_ + "/out_" + std::to_string(screen) + ".h264";
        streams.insert(fbctest::readFile(path));
        const std::vector<std::string> frames = fbctest::decodeFrames(path, 640, 480);
        ASSERT_EQ(frames.size(), 4u) << path;
        for (const std::string &f : frames)
            EXPECT_EQ(maxDifference(f, expected(screen)), 0) << path;
    }
    for (const std::string &f : dumpFiles())
        dumped.insert(fbctest::readFile(f));
    EXPECT_EQ(dumped.size(), 2u);
    EXPECT_TRUE(streams == dumped);
}

TEST_F(Capture, HevcWithinTheDriversTolerance)
{
    NEEDS_ENCODE();
    const fbctest::Result r = runFbc(captureArgs("out.hevc", 3) + std::vector<std::string>{"--codec", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string path = dir_ + "/out_0.hevc";
    EXPECT_EQ(fbctest::nalTypes(fbctest::readFile(path), true).front(), 32); // VPS first
    const std::vector<std::string> frames = fbctest::decodeFrames(path, 640, 480);
    ASSERT_EQ(frames.size(), 3u);
    for (const std::string &f : frames)
        EXPECT_LE(maxDifference(f, expected(0)), 16);
}

struct GopCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<int> keys;
    size_t reconfigs;
};

void PrintTo(const GopCase &c, std::ostream *os)
{
    *os << c.name;
}

// Capture is already a googletest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class CaptureGop : public Capture, public ::testing::WithParamInterface<GopCase> {};

TEST_P(CaptureGop, IdrPositions)
{
    NEEDS_ENCODE();
    const GopCase &c = GetParam();
    const fbctest::Result r = runFbc(captureArgs("gop.h264", 9) + c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string path = dir_ + "/gop_0.h264";
    EXPECT_EQ(fbctest::keyFrames(path), c.keys);
    EXPECT_EQ(fbctest::occurrences(r.out, "reconfig encoder success\n"), c.reconfigs) << r.out;
    // Parameter sets lead the stream; without --repeat-headers only there and after a reset.
    const std::vector<int> nals = fbctest::nalTypes(fbctest::readFile(path), false);
    ASSERT_GE(nals.size(), 3u);
    // In H.264, type 7 is a sequence parameter set, 8 a picture parameter set and 5 a slice of an
    // IDR picture.
    EXPECT_EQ(nals[0], 7);
    EXPECT_EQ(nals[1], 8);
    // With the option each IDR picture brings its own sequence parameter set: three for the keys
    // 0, 4 and 8. Without it there is one at the start and one for each reset, so the reset case
    // has 1 + 1 = 2.
    const bool repeat = std::find(c.args.begin(), c.args.end(), "--repeat-headers") != c.args.end();
    // A reset starts a new sequence, with its parameter sets.
    EXPECT_EQ(size_t(std::count(nals.begin(), nals.end(), 7)), repeat ? c.keys.size() : 1u + c.reconfigs);
    EXPECT_EQ(std::count(nals.begin(), nals.end(), 5), long(c.keys.size()));
}

// The numbers hold for the nine frames that IdrPositions encodes, 0 to 8: a period of 3 gives 0, 3
// and 6, as 9 is past the end. When both periods are given, 4 decides and not 3. A reset listed
// for frame 0 causes none, so "0,4" counts one reconfiguration.
const GopCase gopCases[] = {
    {"IdrList", {"--idr-list", "0,5"}, {0, 5}, 0},
    {"ResetListSkipsFrameZero", {"--reset-list", "0,4"}, {0, 4}, 1},
    {"Gop", {"--gop", "3"}, {0, 3, 6}, 0},
    {"IdrPeriodAfterGop", {"--gop", "3", "--idr-period", "4"}, {0, 4, 8}, 0},
    {"RepeatHeaders", {"--gop", "4", "--repeat-headers", "1"}, {0, 4, 8}, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, CaptureGop, ::testing::ValuesIn(gopCases),
                         [](const ::testing::TestParamInfo<GopCase> &info) { return std::string(info.param.name); });

TEST_F(Capture, ProfileLevelAndEntropyInTheHeaders)
{
    NEEDS_ENCODE();
    const std::vector<std::string> base = captureArgs("p.h264", 2);
    // Both H.264 runs write p_0.h264, so the values of the first have to be read before the second
    // run replaces the file.
    ASSERT_EQ(runFbc(base + std::vector<std::string>{"--profile", "high", "--level", "41"}).status, 0);
    const std::string high = dir_ + "/p_0.h264";
    EXPECT_EQ(first(high, "profile_idc"), 100);
    EXPECT_EQ(first(high, "level_idc"), 41);
    EXPECT_EQ(first(high, "entropy_coding_mode_flag"), 1);

    ASSERT_EQ(runFbc(base + std::vector<std::string>{"--profile", "baseline", "--level", "31"}).status, 0);
    EXPECT_EQ(first(high, "profile_idc"), 66);
    // Profile 66 with this flag set is Constrained Baseline. The Baseline profile has no CABAC,
    // hence the zero for the entropy flag.
    EXPECT_EQ(first(high, "constraint_set1_flag"), 1);
    EXPECT_EQ(first(high, "level_idc"), 31);
    EXPECT_EQ(first(high, "entropy_coding_mode_flag"), 0);

    ASSERT_EQ(runFbc(captureArgs("p.hevc", 2) +
                     std::vector<std::string>{"--codec", "1", "--profile", "main", "--level", "93"})
                  .status,
              0);
    const std::string hevc = dir_ + "/p_0.hevc";
    EXPECT_EQ(first(hevc, "general_profile_idc"), 1);
    // HEVC codes a level as thirty times its number: 93 is level 3.1.
    EXPECT_EQ(first(hevc, "general_level_idc"), 93);
}

// The Main profile is asked for because Baseline allows no B pictures. Frames held back for
// reordering must come out at the end of the run, so the stream is checked for all seven.
TEST_F(Capture, IpPeriodBringsBFrames)
{
    NEEDS_ENCODE();
    const fbctest::Result r =
        runFbc(captureArgs("b.h264", 7) + std::vector<std::string>{"--profile", "main", "--ip-period", "3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> types = fbctest::pictureTypes(dir_ + "/b_0.h264");
    EXPECT_EQ(types.size(), 7u);
    EXPECT_NE(std::find(types.begin(), types.end(), "B"), types.end());
    EXPECT_EQ(types.front(), "IK");
}

TEST_F(Capture, RateControlReachesTheDriver)
{
    NEEDS_ENCODE();
    // The driver writes the parameters it was given to this file, so the options are checked at
    // the far end of the library and not in the program's own output.
    const std::string trace = dir_ + "/va.trace";
    const fbctest::Result r = runFbc(captureArgs("rc.h264", 2) +
                                         std::vector<std::string>{"--rc", "1", "--bitrate", "2000000", "--max-bitrate",
                                                                  "2000000", "--min-qp", "12", "--max-qp", "40"},
                                     {"QZSIM_VA_TRACE=" + trace});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string t = fbctest::readFile(trace);
    EXPECT_NE(t.find("\"bits_per_second\":2000000"), std::string::npos) << t.substr(0, 4000);
    EXPECT_NE(t.find("\"min_qp\":12"), std::string::npos);
    EXPECT_NE(t.find("\"max_qp\":40"), std::string::npos);
}

// After the file reached the limit the next IDR is written at offset 0; the older bytes behind
// the write position stay.
TEST_F(Capture, TruncateOutputWrapsAtAnIdr)
{
    NEEDS_ENCODE();
    const fbctest::Result r =
        runFbc(captureArgs("wrap.h264", 20) + std::vector<std::string>{"--gop", "5", "--truncate-output", "1000000"},
               {"QZFBC_DUMP_ES=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fbctest::occurrences(r.out, "\noutput file >= 1000000 bytes, wrap around\n"), 1u) << r.out;
    const std::vector<std::string> dumps = dumpFiles();
    ASSERT_EQ(dumps.size(), 1u);
    const std::string all = fbctest::readFile(dumps[0]);
    const std::string file = fbctest::readFile(dir_ + "/wrap_0.h264");
    std::vector<size_t> idrs;
    for (const fbctest::Nal &n : fbctest::nalUnits(all, false))
        if (n.type == 5)
            idrs.push_back(n.offset);
    // Twenty frames with a period of 5 have IDR pictures at 0, 5, 10 and 15.
    ASSERT_EQ(idrs.size(), 4u);
    // The wrap is expected at the last of them, frame 15, so the limit has to be reached while the
    // frames before it are written. Another picture size or bitrate may move that point.
    const size_t wrapAt = idrs[3];
    // The rest of the stream must be shorter than what was written before the wrap; otherwise the
    // new bytes would cover all the old ones and the lengths below would go below zero.
    ASSERT_LT(all.size() - wrapAt, wrapAt);
    EXPECT_EQ(file.size(), wrapAt);
    // The file starts with the bytes from the wrap on, followed by the old bytes they did not
    // reach. With a stream of 1400000 bytes and a wrap at 1100000, the first 300000 bytes are new,
    // and bytes 300000 to 1100000 of the stream follow, 1100000 in all.
    EXPECT_TRUE(file == all.substr(wrapAt) + all.substr(all.size() - wrapAt, wrapAt - (all.size() - wrapAt)));
}

// A frame whose encode fails is tried again at once; one that keeps failing is dropped and the
// encoder reset before the next pass; an output whose every frame fails ends with status 1. The
// descriptors stay within a small limit throughout: each is closed once, by whoever holds it.
TEST_F(Capture, EncodeFailures)
{
    NEEDS_ENCODE();
    const std::vector<std::string> args = captureArgs("f.h264", 3) + std::vector<std::string>{"--print-interval", "0"};
    const struct {
        const char *rule;
        const char *seen;
        size_t dropped;
    } cases[] = {
        // The second frame's import fails once; the descriptor is still the program's to retry.
        {"vaCreateSurfaces:ERROR_ALLOCATION_FAILED:1@3", "retry to encode frame successfully, count = 0\n", 0},
        // The second frame fails after its import: the descriptor stays the program's, the retry
        // codes it.
        {"vaEndPicture:ERROR_OPERATION_FAILED:1@2", "retry to encode frame successfully, count = 0\n", 0},
    };
    for (const auto &c : cases) {
        const fbctest::Result r = runFbc(args, {std::string("QZSIM_VA_FAIL=") + c.rule}, "ulimit -n 64;");
        EXPECT_EQ(r.status, 0) << c.rule << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.seen), std::string::npos) << c.rule << "\n" << r.out;
        const size_t dropped = fbctest::occurrences(r.out, "Failed to encode frame, status = ");
        EXPECT_TRUE(c.dropped ? dropped >= c.dropped && dropped < 16 : dropped == 0) << c.rule << ": " << dropped;
        EXPECT_EQ(fbctest::decodeFrames(dir_ + "/f_0.h264", 640, 480).size(), 3u) << c.rule;
    }
    // This rule names no count, so the call keeps failing. The program gives up after 16 dropped
    // frames although it was asked for 3, so dropped frames do not count towards --frames.
    const fbctest::Result always = runFbc(args, {"QZSIM_VA_FAIL=vaEndPicture:ERROR_OPERATION_FAILED"}, "ulimit -n 64;");
    EXPECT_EQ(always.status, 1) << always.out << always.err;
    EXPECT_EQ(fbctest::occurrences(always.out, "Failed to encode frame, status = "), 16u) << always.out;
    EXPECT_NE(always.out.find("Failed to encode 16 frames in a row, giving up\ncaptured 0 frames\n"),
              std::string::npos);
}

// Whatever way a run ends, the tear-down leaves no device file, buffer, mapping or VA object
// behind (the device's and the driver's reports at the program's exit).
TEST_F(Capture, TearDownLeavesNothing)
{
    NEEDS_ENCODE();
    const std::string mark = dir_ + "/mark.rgba";
    fbctest::writeFile(mark, std::string(64 * 32 * 4, '\xff'));
    const std::vector<std::string> overlay = {"--overlay", "[10,10,64,32,0," + mark + ",]"};
    const struct {
        const char *name;
        std::vector<std::string> args, env;
        int status;
    } cases[] = {
        {"plain", captureArgs("t.h264", 5), {}, 0},
        {"2D watermark", captureArgs("t.h264", 5) + overlay, {"QZFBC_WATERMARK_OVERLAY_TYPE=2"}, 0},
        {"every frame failing", captureArgs("t.h264", 5), {"QZSIM_VA_FAIL=vaEndPicture:ERROR_OPERATION_FAILED"}, 1},
        {"encoder set-up refused", {"--cap-type", "2", "--screen", "0", "--output", dir_ + "/noext"}, {}, 1},
    };
    for (const auto &c : cases) {
        const std::string va = dir_ + "/va.report", drm = dir_ + "/drm.report";
        unlink(va.c_str());
        unlink(drm.c_str());
        std::vector<std::string> env = c.env;
        env.push_back("QZSIM_VA_REPORT=" + va);
        env.push_back("QZSIM_DRM_REPORT=" + drm);
        const fbctest::Result r = runFbc(c.args, env);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
        // This report lists leftovers and nothing else, so it has to be empty; the device's report
        // also holds counters and is read entry by entry.
        EXPECT_EQ(fbctest::readFile(va), "") << c.name;
        std::istringstream report(fbctest::readFile(drm));
        size_t counters = 0;
        for (std::string key; report >> key;) {
            // These entries name something left behind. What follows them is not a counter, so the
            // rest of the line is skipped to bring the next key to the front.
            if (key == "handle" || key == "va" || key == "cpu") {
                ADD_FAILURE() << c.name << ": left " << key;
                report.ignore(1 << 20, '\n');
                continue;
            }
            long value = -1;
            report >> value;
            ++counters;
            // These two count work that was done, not things still held, so they may be above
            // zero.
            if (key != "submits" && key != "executed") {
                EXPECT_EQ(value, 0) << c.name << ": " << key;
            }
        }
        // An empty or shortened report would pass the loop with few checks or none; the minimum
        // number of counters prevents that.
        EXPECT_GE(counters, 10u) << c.name;
    }
}

// Capture only: each grabbed descriptor is closed, so far more frames than descriptors pass.
TEST_F(Capture, SkipEncRunsPastTheDescriptorLimit)
{
    // No encoder is involved, so this runs without the encode entry. One descriptor kept per frame
    // would use up the 64 long before frame 300.
    const fbctest::Result r =
        runFbc({"--cap-type", "2", "--screen", "0", "--skip-enc", "1", "--frames", "300", "--print-interval", "100"},
               {}, "ulimit -n 64;");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("captured 300 frames\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("screen: 0, frames: 200, fps: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(", bitrate: "), std::string::npos);
}

struct CapTypeCase {
    int capType;
    std::vector<std::string> expect;
    int status;
};

TEST_F(Capture, CapTypes)
{
    const CapTypeCase cases[] = {
        {0, {"cap-type 0x0\n", "not support the capture type:0x0\n", "init_capture failed\n"}, 1},
        {1, {"cap-type 0x1\n", "qzFBCSetUp fail -3\n", "init_capture failed\n"}, 1},
        {4, {"cap-type 0x4\n", "qzFBCSetUp fail -3\n", "init_capture failed\n"}, 1},
        {2, {"cap-type 0x2\n", "QZ_FBC_CAPTURE_TO_DRM\n", "captured 1 frames\n"}, 0},
    };
    for (const CapTypeCase &c : cases) {
        std::vector<std::string> args = captureArgs("ct.h264", 1) + std::vector<std::string>{"--skip-enc", "1"};
        // The value is replaced in place: when an option is given twice the first one counts, so
        // another --cap-type at the end would have no effect.
        args[1] = std::to_string(c.capType);
        const fbctest::Result r = runFbc(args);
        EXPECT_EQ(r.status, c.status) << c.capType << "\n" << r.out << r.err;
        for (const std::string &e : c.expect)
            EXPECT_NE(r.out.find(e), std::string::npos) << c.capType << ": " << e << "\n" << r.out;
    }
}

TEST_F(Capture, StartUpFailuresEndWithStatusOne)
{
    NEEDS_ENCODE();
    const fbctest::Result noDot = runFbc({"--cap-type", "2", "--screen", "0", "--output", dir_ + "/out"});
    EXPECT_EQ(noDot.status, 1);
    EXPECT_NE(noDot.out.find("error input file name.\n_init_encode failed\n"), std::string::npos) << noDot.out;
    // A dot of a directory is no extension.
    const fbctest::Result dirDot = runFbc({"--cap-type", "2", "--screen", "0", "--output", dir_ + "/a.b/out"});
    EXPECT_NE(dirDot.out.find("error input file name."), std::string::npos) << dirDot.out;
    // The name is cut at its 64-byte field: here the extension falls off.
    const fbctest::Result longName =
        runFbc({"--cap-type", "2", "--screen", "0", "--output", dir_ + "/" + std::string(70, 'n') + ".h264"});
    // The directory, the slash and 70 n's make 89 characters, so a cut at 64 bytes falls among the
    // n's and the dot is gone.
    EXPECT_NE(longName.out.find("error input file name.\n"), std::string::npos) << longName.out;
    const fbctest::Result noScreen = runFbc({"--cap-type", "2", "--screen", "5", "--output", dir_ + "/o.h264"});
    EXPECT_EQ(noScreen.status, 1);
    EXPECT_NE(noScreen.out.find("screen 5 is not an output of this display (1 outputs)\ninit_capture failed\n"),
              std::string::npos)
        << noScreen.out;
}

// A watermark of the overlay option shows in the decoded frames: at its place with the 2D
// composite (overlay type 2), at the frame's origin as the VA subpicture (type 1, which takes no
// position).
TEST_F(Capture, WatermarksShowInTheDecodedFrames)
{
    NEEDS_ENCODE();
    // Opaque, and the same in RGBA and BGRA order.
    const std::string mark = dir_ + "/mark.rgba";
    std::string rgba;
    for (int i = 0; i < 64 * 32; ++i)
        rgba += std::string("\xf0\x30\xf0\xff", 4);
    fbctest::writeFile(mark, rgba);
    const struct {
        const char *type;
        int x, y;
    } cases[] = {{"2", 128, 256}, {"1", 0, 0}};
    for (const auto &c : cases) {
        // The mark is painted over a copy of the desktop, which then goes through the same
        // conversion as the other references, so its edges are also compared exactly.
        std::vector<uint8_t> marked = pixels_;
        for (int y = c.y; y < c.y + 32; ++y)
            for (int x = c.x; x < c.x + 64; ++x) {
                uint8_t *p = &marked[(size_t(y) * desktop_->width() + x) * 4];
                p[0] = 0xf0, p[1] = 0x30, p[2] = 0xf0;
            }
        const std::string want = yuvOf(marked.data(), size_t(desktop_->width()) * 4, 640, 480);
        const fbctest::Result r =
            runFbc(captureArgs("wm.h264", 2) + std::vector<std::string>{"--overlay", "[128,256,64,32,0," + mark + ",]"},
                   {std::string("QZFBC_WATERMARK_OVERLAY_TYPE=") + c.type});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // A mark that cannot be loaded does not end the run with an error, so the status alone
        // would not show it.
        EXPECT_EQ(r.out.find("Failed to"), std::string::npos) << r.out;
        const std::vector<std::string> frames = fbctest::decodeFrames(dir_ + "/wm_0.h264", 640, 480);
        ASSERT_EQ(frames.size(), 2u);
        for (const std::string &f : frames)
            EXPECT_EQ(maxDifference(f, want), 0) << "overlay type " << c.type;
    }
}

// --- Raw input ----------------------------------------------------------------------------------

class RawInput : public E2e {
protected:
    void SetUp() override
    {
        if (!libraryHas("qzEncodeAPICreateInstance"))
            GTEST_SKIP() << "libqzfbc has no encode entry yet";
        E2e::SetUp();
    }
};

// Three distinct NV12 frames; five are encoded, so the input starts over.
TEST_F(RawInput, Nv12StreamedAndPreloaded)
{
    const int w = 128, h = 96;
    std::string file;
    std::vector<std::string> frames;
    for (int n = 0; n < 3; ++n) {
        std::string f(size_t(w) * h * 3 / 2, '\0');
        // The values run from 16 to 235, and the 61 shifts each frame against the last: they start
        // with 16, 77 and 138. A frame read twice or out of turn is thus told from the right one.
        for (size_t i = 0; i < f.size(); ++i)
            f[i] = char(16 + (i * 7 + size_t(n) * 61) % 220);
        frames.push_back(f);
        file += f;
    }
    fbctest::writeFile(dir_ + "/in.nv12", file);
    for (const char *preload : {"0", "1"}) {
        const fbctest::Result r =
            runFbc({"--input", dir_ + "/in.nv12", "--width", "128", "--height", "96", "--format", "1", "--screen", "0",
                    "--output", dir_ + "/raw.h264", "--frames", "5", "--fps", "0", "--memory-input", preload});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("to process 5 frames, input file size 128x96, crop 0,0,128x96\n"), std::string::npos);
        const std::vector<std::string> decoded = fbctest::decodeFrames(dir_ + "/raw_0.h264", w, h);
        ASSERT_EQ(decoded.size(), 5u);
        // Decoded as planar 4:2:0: the chroma of the NV12 input is interleaved.
        for (int i = 0; i < 5; ++i) {
            const std::string &in = frames[i % 3];
            std::string planar = in.substr(0, size_t(w) * h);
            std::string u, v;
            // From byte 12288 on, U and V alternate; the 6144 chroma bytes are sorted into 3072 of
            // each, as the decoder gives them back.
            for (size_t c = size_t(w) * h; c + 1 < in.size(); c += 2)
                u += in[c], v += in[c + 1];
            EXPECT_EQ(maxDifference(decoded[i], planar + u + v), 0) << "frame " << i << " preload " << preload;
        }
    }
}

// Format 2 frames (the help text says BGRA) reach the encoder as the library reads them: R, G, B, A.
TEST_F(RawInput, Format2Frames)
{
    const int w = 96, h = 64;
    std::string frame(size_t(w) * h * 4, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Three different gradients, so that swapped channels show. None of them overflows a
            // byte: the largest values are 190, 189 and 200.
            char *p = &frame[(size_t(y) * w + x) * 4];
            p[0] = char(x * 2), p[1] = char(y * 3), p[2] = char(200 - x), p[3] = char(0xff);
        }
    fbctest::writeFile(dir_ + "/in.rgba", frame);
    std::string bgrx = frame;
    // yuvOf() reads B, G, R, X, so the first and third bytes of each pixel change places in the
    // reference; the file given to the program stays as it is.
    for (size_t i = 0; i < bgrx.size(); i += 4)
        std::swap(bgrx[i], bgrx[i + 2]);
    const std::string want = yuvOf(reinterpret_cast<const uint8_t *>(bgrx.data()), size_t(w) * 4, w, h);
    for (const char *preload : {"0", "1"}) {
        const fbctest::Result r =
            runFbc({"--input", dir_ + "/in.rgba", "--width", "96", "--height", "64", "--format", "2", "--screen", "0",
                    "--output", dir_ + "/rgba.h264", "--frames", "3", "--fps", "0", "--memory-input", preload});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<std::string> decoded = fbctest::decodeFrames(dir_ + "/rgba_0.h264", w, h);
        ASSERT_EQ(decoded.size(), 3u);
        for (const std::string &d : decoded)
            EXPECT_EQ(maxDifference(d, want), 0) << "preload " << preload;
    }
}

// --fps 0 leaves the loop unpaced: a delay that grew by 5 ms a frame would take minutes here.
TEST_F(RawInput, FpsZeroIsUnpaced)
{
    fbctest::writeFile(dir_ + "/in.nv12", std::string(16 * 16 * 3 / 2, '\x60'));
    // A delay of 5 ms more for each frame adds up to 5 * 300 * 299 / 2 ms, about 224 seconds, far
    // beyond the 60 seconds allowed here.
    const fbctest::Result r =
        runFbc({"--input", dir_ + "/in.nv12", "--width", "16", "--height", "16", "--format", "1", "--screen", "0",
                "--output", dir_ + "/fast.h264", "--frames", "300", "--fps", "0", "--print-interval", "0"},
               {}, "", 60000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("captured 300 frames\n"), std::string::npos);
}

// Two outputs read one input file in turn; each writes its own stream, equal to its encoder's dump.
TEST_F(RawInput, StreamPerScreen)
{
    std::string file;
    for (int n = 0; n < 4; ++n)
        file += std::string(64 * 48 * 3 / 2, char(40 + 50 * n));
    fbctest::writeFile(dir_ + "/in.nv12", file);
    const fbctest::Result r = runFbc({"--input", dir_ + "/in.nv12", "--width", "64", "--height", "48", "--format", "1",
                                      "--screen", "0,1", "--output", dir_ + "/two.h264", "--frames", "6", "--fps", "0"},
                                     {"QZFBC_DUMP_ES=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fbctest::occurrences(r.out, "captured 6 frames\n"), 2u);
    std::multiset<std::string> streams, dumped;
    // Which input frames go to which screen depends on the threads' timing, so the pictures are
    // counted, 2 * 6 = 12, and not compared with the input.
    size_t frames = 0;
    for (const char *name : {"/two_0.h264", "/two_1.h264"}) {
        EXPECT_NE(r.out.find("opening output file " + dir_ + name + "\n"), std::string::npos) << r.out;
        streams.insert(fbctest::readFile(dir_ + name));
        frames += fbctest::decodeFrames(dir_ + name, 64, 48).size();
    }
    EXPECT_EQ(frames, 12u);
    for (const std::string &f : dumpFiles())
        dumped.insert(fbctest::readFile(f));
    EXPECT_EQ(dumped.size(), 2u);
    EXPECT_TRUE(streams == dumped);
}

// Rate-control mode 5: one map of const-qp bytes, one per 16x16 (H.264) or 64x64 (HEVC) block.
TEST_F(RawInput, QpMapSizes)
{
    // 250x130 is a multiple of neither block size, so the map sizes have to be rounded up: 250 /
    // 16 gives 16 and 130 / 16 gives 9, 144 bytes in all; with 64 it is 4 by 3, or 12.
    fbctest::writeFile(dir_ + "/in.nv12", std::string(250 * 130 * 3 / 2, '\x50'));
    const struct {
        const char *codec;
        size_t bytes;
    } cases[] = {{"0", 16 * 9}, {"1", 4 * 3}};
    for (const auto &c : cases) {
        const fbctest::Result r = runFbc({"--input",    dir_ + "/in.nv12",
                                          "--width",    "250",
                                          "--height",   "130",
                                          "--format",   "1",
                                          "--screen",   "0",
                                          "--output",   dir_ + "/qp.es",
                                          "--frames",   "2",
                                          "--fps",      "0",
                                          "--rc",       "5",
                                          "--const-qp", "30",
                                          "--codec",    c.codec},
                                         {"QZFBC_DUMP_PARAMS=1"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string map;
        for (size_t i = 0; i < c.bytes; ++i)
            map += ",30";
        size_t pictures = 0;
        for (const auto &e : qzsim::ctl::syslogEntries())
            if (e.message.find("QZ_ENC_PIC_PARAMS set: ") != std::string::npos &&
                e.message.find(",[" + map + "]," + std::to_string(c.bytes)) != std::string::npos)
                ++pictures;
        EXPECT_GE(pictures, 2u) << "codec " << c.codec;
    }
}

// Regions reach the encoder only when all their numbers were read.
TEST_F(RawInput, RoiRegionsWholeOnly)
{
    fbctest::writeFile(dir_ + "/in.nv12", std::string(128 * 96 * 3 / 2, '\x50'));
    // The third region breaks off after three numbers and must not arrive. The whole ones turn up
    // in the log with the value after the colon moved forward: [32,0,32,32:40] becomes
    // [1,40,32,0,32,32].
    const fbctest::Result r = runFbc({"--input", dir_ + "/in.nv12", "--width", "128", "--height", "96", "--format", "1",
                                      "--screen", "0", "--output", dir_ + "/roi.h264", "--frames", "1", "--fps", "0",
                                      "--roi", "[0,0,32,32:20][32,0,32,32:40][64,0,32"},
                                     {"QZFBC_DUMP_PARAMS=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    size_t found = 0;
    for (const auto &e : qzsim::ctl::syslogEntries())
        if (e.message.find("QZ_ENC_PIC_PARAMS set: ") != std::string::npos &&
            e.message.find(",[[1,20,0,0,32,32],[1,40,32,0,32,32]],") != std::string::npos)
            ++found;
    EXPECT_EQ(found, 1u);
}

} // namespace
