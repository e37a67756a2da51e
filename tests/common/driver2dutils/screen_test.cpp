// The 2D screen service on the simulated device: region downloads from tiled frames, pointer
// marks, watermark slots and their composite, dumps, and the failure paths.
#include "device_fixture.h"
#include "isolated.h"
#include "krt410d_vamgr.h"

#include <gtest/gtest.h>
#include <xf86drm.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using qztest::DeviceTest;
using qztest::MappedFrame;
namespace drmctl = qzsim::drm::ctl;
using qzsim::drm::frameGeometry;
using qzsim::drm::sourcePixel;

// The same source name that frame() uses by default, so pattern(x, y) is the value expected at x,
// y of such a frame. Coordinates are those of the whole frame, not of a downloaded region.
uint32_t pattern(unsigned x, unsigned y)
{
    return sourcePixel("pattern", x, y);
}

// Adds to the device fixture a list of the frames a test makes. A test passes a frame's descriptor
// around freely but must not close it, since TearDown does.
class Screen : public DeviceTest {
protected:
    void TearDown() override
    {
        // Closes every descriptor that frame() handed out, and does so before the base fixture
        // takes its own state down.
        for (int fd : fds_)
            close(fd);
        DeviceTest::TearDown();
    }
    int frame(unsigned w, unsigned h, bool tiled, const std::string &source = "pattern")
    {
        const int fd = drmctl::makeFrame(w, h, tiled, source);
        // EXPECT rather than ASSERT, because a fatal gtest assertion can only return from a void
        // function. A failed frame therefore still returns its negative descriptor to the test.
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    std::vector<int> fds_;
};

TEST_F(Screen, DownloadsARegionOfATiledFrame)
{
    // The frame is twice as wide as the region, so the download starts at column 1920. Output
    // pixel x has to match frame column 1920 + x, and 1920 pixels of 4 bytes make the 7680 row
    // bytes passed.
    const int fb = frame(3840, 1080, true);
    std::vector<uint32_t> out(1920 * 1080, 0);
    ASSERT_EQ(krt410d_download_from_screen(screen_, fb, 1920, 0, 1920, 1080, 3840, 1080, 32, out.data(), 7680), 0);
    int wrong = 0;
    for (unsigned y = 0; y < 1080; ++y)
        for (unsigned x = 0; x < 1920; ++x)
            if (out[y * 1920 + x] != pattern(1920 + x, y) && ++wrong < 5)
                ADD_FAILURE() << "pixel " << x << "," << y;
    EXPECT_EQ(wrong, 0);

    // rows land at the caller's row bytes
    std::vector<uint32_t> rows(40 * 20, 0xdeadbeefu);
    // 160 row bytes are 40 pixels while the region has only 30, so output row n starts at index 40
    // * n. The last pixel, 19 * 40 + 29, comes from frame column 7 + 29 = 36 and row 9 + 19 = 28.
    ASSERT_EQ(krt410d_download_from_screen(screen_, fb, 7, 9, 30, 20, 3840, 1080, 32, rows.data(), 160), 0);
    EXPECT_EQ(rows[0], pattern(7, 9));
    EXPECT_EQ(rows[40], pattern(7, 10));
    EXPECT_EQ(rows[19 * 40 + 29], pattern(36, 28));

    // row bytes beyond the temporary buffer's pitch take no more than a row holds
    std::vector<uint32_t> wide(2048 * 16, 0xdeadbeefu);
    ASSERT_EQ(krt410d_download_from_screen(screen_, fb, 0, 0, 64, 16, 3840, 1080, 32, wide.data(), 8192), 0);
    EXPECT_EQ(wide[15 * 2048 + 63], pattern(63, 15));
    // 8192 row bytes are 2048 pixels, of which the region fills 64. Pixel 64 of the last row must
    // still hold the fill value, which shows that the row copy stopped at the region's width.
    EXPECT_EQ(wide[15 * 2048 + 64], 0xdeadbeefu);
}

TEST_F(Screen, AddressesUpToTheTopOf40Bits)
{
    // the kernel reserves everything below the last 4 GiB of the 40-bit space: the window is cut
    // at 2^40 and every address still reaches the engine whole
    krt410d_screen_close(screen_);
    // The reservation has to be in force before krt410d_screen_init runs, which is why the
    // fixture's screen is closed first and opened again under it.
    drmctl::inject("reserved=0:0xff00000000");
    ASSERT_EQ(krt410d_screen_init(&screen_, fd_), 0);
    const int fb = frame(640, 480, true);
    std::vector<uint32_t> out(64 * 64);
    // Moving the start column by one each time gives every pass its own expected corners, as the
    // same output vector is used throughout. The far corner is 63 further on: column 100 + i + 63
    // = 163 + i, row 50 + 63 = 113.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(krt410d_download_from_screen(screen_, fb, 100 + i, 50, 64, 64, 640, 480, 32, out.data(), 256), 0);
        EXPECT_EQ(out[0], pattern(100 + static_cast<unsigned>(i), 50));
        EXPECT_EQ(out[63 * 64 + 63], pattern(163 + static_cast<unsigned>(i), 113));
    }
    drm_krt410d_va_range free[4];
    // At least one range must come back before free[0] is read, as the array is not initialised.
    ASSERT_GE(drm_krt410d_vamgr_ranges(screen_->pool->vamgr, 0, free, 4), 1u);
    EXPECT_GE(free[0].start, 0xff00000000u);
    drmctl::inject("");
    EXPECT_EQ(drmctl::counts().faults, 0u);
}

TEST_F(Screen, RefusedCpuMapsFailCleanly)
{
    const int fb = frame(128, 64, false);
    std::vector<uint32_t> out(64 * 16);
    const std::vector<uint32_t> img(16 * 16, 0xffffffffu);
    for (const char *injection : {"fail=mmap:ENOMEM:1", "fail=mmap_offset:ENOENT:1"}) {
        SCOPED_TRACE(injection);
        drmctl::inject(injection);
        EXPECT_EQ(krt410d_download_from_screen(screen_, fb, 0, 0, 64, 16, 128, 64, 32, out.data(), 256), -1);
        // Set again for the second call, so that the watermark upload meets the failure itself
        // whatever the download before it used up.
        drmctl::inject(injection);
        EXPECT_EQ(krt410d_create_watermark_bo(screen_, img.data(), 0, 0, 0, 16, 16, 32), -1);
        // A slot must stay null when its upload fails, because the composite takes any filled slot
        // as a watermark to draw.
        EXPECT_EQ(screen_->watermarks[0], nullptr);
        drmctl::inject("");
        // Zero handles means that both failed calls gave back what they had imported or created by
        // then.
        EXPECT_EQ(drmctl::counts().handles, 0u);
    }
}

TEST_F(Screen, DownloadFailuresNeverHandOutStaleRows)
{
    const int fb = frame(256, 64, true);
    std::vector<uint32_t> out(64 * 16, 0x5a5a5a5au);
    const struct Case {
        const char *injection;
    } cases[] = {
        {"fail=wait:ETIME:1"}, {"fail=submit:EIO:1"}, {"fail=prime_import:EINVAL:1"}, {"fail=create:ENOMEM:1"}};
    // Each case breaks a different step of the download: the wait for the job, its submit, the
    // import of the frame, or the creation of a buffer. All of them have to reach the caller as
    // -1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.injection);
        drmctl::inject(c.injection);
        EXPECT_EQ(krt410d_download_from_screen(screen_, fb, 0, 0, 64, 16, 256, 64, 32, out.data(), 256), -1);
        drmctl::inject("");
    }
    // a region leaving the frame is refused by the copy
    EXPECT_EQ(krt410d_download_from_screen(screen_, fb, 200, 0, 64, 16, 256, 64, 32, out.data(), 256), -1);
    // An invalid descriptor gives the same -1 as the region before it, whose 200 + 64 = 264
    // columns pass the frame's 256.
    EXPECT_EQ(krt410d_download_from_screen(screen_, -1, 0, 0, 64, 16, 256, 64, 32, out.data(), 256), -1);
    // the service still works afterwards
    EXPECT_EQ(krt410d_download_from_screen(screen_, fb, 0, 0, 64, 16, 256, 64, 32, out.data(), 256), 0);
    // The vector was filled with 0x5a5a5a5a at the start, so the frame's first pixel here shows
    // that rows are delivered again after the failures.
    EXPECT_EQ(out[0], pattern(0, 0));
}

// A mark is 4 x 4 pixels and starts two left of and two above the pointer: 10 gives 8 to 11. At 0
// and 1 it starts at the pointer itself and keeps its 4 pixels, so 1 gives 1 to 4. At the far edge
// it is cut: 299 gives 297 to 299 of 300 columns. A pointer well outside draws nothing and still
// returns 0.
TEST_F(Screen, PointerMarksAreClippedToTheFrame)
{
    const unsigned w = 300, h = 200;
    const struct Case {
        int x, y;
        int x0, y0, x1, y1; // the darkened square, inclusive; x0 > x1 for none
    } cases[] = {
        {10, 10, 8, 8, 11, 11},   {0, 0, 0, 0, 3, 3},       {1, 1, 1, 1, 4, 4},    {299, 199, 297, 197, 299, 199},
        {299, 0, 297, 0, 299, 3}, {0, 199, 0, 197, 3, 199}, {400, 10, 1, 0, 0, 0}, {-50, -50, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("pointer " + std::to_string(c.x) + "," + std::to_string(c.y));
        // A new white frame for each case keeps earlier marks out of the comparison, and white
        // makes every darkened pixel differ from its surroundings.
        const int fb = frame(w, h, true, "solid:0xffffffff");
        MappedFrame map(fb, frameGeometry(w, h, true));
        ASSERT_EQ(krt410d_draw_cursor_to_screen(screen_, fb, c.x, c.y, w, h, 32), 0);
        int wrong = 0;
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                // With x0 above x1 no column can satisfy both tests, so the cases marked as none
                // demand an untouched white frame.
                const bool in = int(x) >= c.x0 && int(x) <= c.x1 && int(y) >= c.y0 && int(y) <= c.y1;
                if (map.pixel(x, y) != (in ? 0u : 0xffffffffu) && ++wrong < 4)
                    ADD_FAILURE() << "pixel " << x << "," << y << " " << std::hex << map.pixel(x, y);
            }
        EXPECT_EQ(wrong, 0);
    }
    EXPECT_EQ(drmctl::counts().faults, 0u);
}

TEST_F(Screen, PointerMarkWaitsBeforeReleasingTheImport)
{
    const int fb = frame(64, 64, false, "solid:0xffffffff");
    // The delay keeps the job pending for a while. If the draw released the imported frame without
    // waiting, the release would fall into that time and show up in the fault count.
    drmctl::inject("delay_ms=200");
    ASSERT_EQ(krt410d_draw_cursor_to_screen(screen_, fb, 20, 20, 64, 64, 32), 0);
    drmctl::inject("");
    EXPECT_EQ(drmctl::counts().faults, 0u) << "no buffer released while its job was pending";
    MappedFrame map(fb, frameGeometry(64, 64, false));
    // The pointer is at 20, 20, so 18, 18 is the first pixel of the mark. Reading 0 there shows
    // that the job had run when the draw returned.
    EXPECT_EQ(map.pixel(18, 18), 0u);
}

std::vector<uint32_t> image(int w, int h, uint32_t colour)
{
    // Both factors are widened before the multiplication, so the pixel count is computed in
    // size_t. The image is packed, with no padding between rows.
    return std::vector<uint32_t>(static_cast<size_t>(w) * static_cast<size_t>(h), colour);
}

TEST_F(Screen, WatermarkUploadAndSlots)
{
    // rows go at the buffer's pitch: 100 pixels wide is 512 bytes a row
    std::vector<uint32_t> img(100 * 3);
    // Each pixel holds its own index, which makes a misplaced row visible: row 1 starts with 100
    // and row 2 ends with 299.
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<uint32_t>(i);
    ASSERT_EQ(krt410d_create_watermark_bo(screen_, img.data(), 0, 5, 6, 100, 3, 32), 0);
    krt410d_buffer *mark = screen_->watermarks[0];
    ASSERT_NE(mark, nullptr);
    // 100 pixels are 400 bytes, rounded up to 512. In 32-bit words a row is then 128 long, the
    // step used for the reads below.
    EXPECT_EQ(mark->pitch, 512u);
    EXPECT_EQ(mark->x, 5);
    EXPECT_EQ(mark->y, 6);
    EXPECT_EQ(mark->tile_mode, 0u);
    const auto *rows = static_cast<const uint32_t *>(krt410d_buffer_map(fd_, mark));
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows[128], 100u) << "second row starts at the pitch";
    EXPECT_EQ(rows[2 * 128 + 99], 299u);

    const std::vector<uint32_t> small = image(4, 4, 0);
    EXPECT_EQ(krt410d_create_watermark_bo(screen_, small.data(), 48, 0, 0, 4, 4, 32), -1);
    EXPECT_EQ(krt410d_create_watermark_bo(screen_, nullptr, 1, 0, 0, 4, 4, 32), -1);
    EXPECT_EQ(krt410d_create_watermark_bo(screen_, small.data(), 1, 0, 0, 4, 4, 16), -1);
    // 47 is the last valid slot. The three calls before it are refused for a slot past the end, a
    // null image and a depth of 16 bits.
    EXPECT_EQ(krt410d_create_watermark_bo(screen_, small.data(), 47, 0, 0, 4, 4, 32), 0);
    // Only slots 0 and 47 hold a buffer here, so the result of 48 is the number of slots walked
    // and not the number of buffers freed.
    EXPECT_EQ(krt410d_destroy_watermark_bo(screen_), 48);
    for (krt410d_buffer *slot : screen_->watermarks)
        EXPECT_EQ(slot, nullptr);
}

// Adds the consumer's side of a composite. A successful composite hands out a descriptor that the
// caller owns, and takeOutput() has to be called on it once, while dst_desktop still names the
// same object.
class WatermarkComposite : public Screen {
protected:
    // What the encoder does with the output: its importer on the same file gets the composite's
    // handle and closes it.
    void takeOutput(int out)
    {
        uint32_t handle = 0;
        // Importing on the file that already holds the object yields the existing handle instead
        // of a second one. The one free below therefore ends the handle for dst_desktop as well.
        ASSERT_EQ(drmPrimeFDToHandle(fd_, out, &handle), 0);
        EXPECT_EQ(handle, krt410d_buffer_handle(screen_->dst_desktop)) << "one handle per object and file";
        EXPECT_EQ(drm_krt410d_bo_free(fd_, handle), 0);
        close(out);
    }
    // Composites the region of a pattern frame; returns the output's pixels (w x h, detiled).
    std::vector<uint32_t> composite(unsigned fbw, unsigned fbh, int x, int y, int w, int h, int *result)
    {
        const int fb = frame(fbw, fbh, true);
        const uint32_t pitch = frameGeometry(fbw, fbh, true).pitch;
        int out = -1;
        *result = krt410d_watermark_composite(screen_, fb, x, y, w, h, static_cast<int>(pitch), 32, &out);
        std::vector<uint32_t> pixels;
        // An empty vector stands for a failed composite and also for one that succeeded without an
        // output, where out keeps its -1. Callers tell them apart through the result.
        if (*result != 0 || out < 0)
            return pixels;
        // The output is a tiled frame of the region's size, so its geometry comes from w and h and
        // not from the source frame.
        const qzsim::drm::FrameGeometry g = frameGeometry(static_cast<unsigned>(w), static_cast<unsigned>(h), true);
        MappedFrame map(out, g);
        EXPECT_TRUE(map.ok());
        for (int py = 0; py < h; ++py)
            for (int px = 0; px < w; ++px)
                pixels.push_back(map.pixel(static_cast<unsigned>(px), static_cast<unsigned>(py)));
        // The pixels are read first, since this call frees the handle and closes the descriptor.
        takeOutput(out);
        return pixels;
    }
};

TEST_F(WatermarkComposite, SlotsUpToTheFirstEmptyOneAreBlendedOver)
{
    const int w = 200, h = 100;
    const std::vector<uint32_t> red = image(20, 10, 0xffff0000u), half = image(30, 20, 0x80008000u),
                                blue = image(10, 10, 0xff0000ffu);
    ASSERT_EQ(krt410d_create_watermark_bo(screen_, red.data(), 0, 10, 10, 20, 10, 32), 0);
    ASSERT_EQ(krt410d_create_watermark_bo(screen_, half.data(), 1, 100, 50, 30, 20, 32), 0);
    ASSERT_EQ(krt410d_create_watermark_bo(screen_, blue.data(), 3, 150, 80, 10, 10, 32), 0); // after the gap
    int ret = -1;
    // The region starts at 64, 32 of the frame, so output pixel x, y shows frame pixel 64 + x, 32
    // + y. Watermark positions count from the region's corner, not the frame's.
    const std::vector<uint32_t> px = composite(1920, 1080, 64, 32, w, h, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(px.size(), size_t(w * h));
    auto at = [&](int x, int y) { return px[static_cast<size_t>(y * w + x)]; };
    EXPECT_EQ(at(0, 0), pattern(64, 32));
    EXPECT_EQ(at(15, 15), 0xffff0000u);
    // The red mark covers columns 10 to 29, so column 9 on its first row must still be the frame.
    EXPECT_EQ(at(9, 10), pattern(64 + 9, 32 + 10));
    // half-transparent premultiplied green over the frame
    const uint32_t under = pattern(64 + 110, 32 + 60);
    const uint32_t got = at(110, 60);
    for (int shift = 0; shift < 32; shift += 8) {
        const int s = static_cast<int>((0x80008000u >> shift) & 0xff), d = static_cast<int>((under >> shift) & 0xff);
        // Premultiplied over: the source plus the frame scaled by the remaining alpha, rounded. A
        // frame value of 200 under green gives 128 + (200 * 127 + 127) / 255 = 228. The engine may
        // round otherwise, hence the tolerance of one.
        const int want = s + (d * (255 - 0x80) + 127) / 255;
        EXPECT_NEAR(static_cast<int>((got >> shift) & 0xff), want, 1) << "channel at " << shift;
    }
    EXPECT_EQ(at(155, 85), pattern(64 + 155, 32 + 85)) << "slot 3 follows an empty slot";
    EXPECT_EQ(drmctl::counts().faults, 0u);
}

TEST_F(WatermarkComposite, WatermarksAreClippedToTheRegion)
{
    const std::vector<uint32_t> red = image(50, 50, 0xffff0000u), green = image(20, 20, 0xff00ff00u);
    // The region is 100 x 60, so of this 50 x 50 mark only columns 90 to 99 and rows 40 to 59
    // remain.
    ASSERT_EQ(krt410d_create_watermark_bo(screen_, red.data(), 0, 90, 40, 50, 50, 32), 0);     // over the corner
    ASSERT_EQ(krt410d_create_watermark_bo(screen_, green.data(), 1, 500, 500, 20, 20, 32), 0); // outside: dropped
    // Starting at -10, -5, the visible part is columns 0 to 9 and rows 0 to 14. That it appears at
    // all shows that a mark dropped for lying outside does not end the walk over the slots, as an
    // empty slot does.
    ASSERT_EQ(krt410d_create_watermark_bo(screen_, green.data(), 2, -10, -5, 20, 20, 32), 0);  // off the top left
    int ret = -1;
    const std::vector<uint32_t> px = composite(256, 128, 0, 0, 100, 60, &ret);
    ASSERT_EQ(ret, 0);
    auto at = [&](int x, int y) { return px[static_cast<size_t>(y * 100 + x)]; };
    EXPECT_EQ(at(99, 59), 0xffff0000u);
    EXPECT_EQ(at(89, 59), pattern(89, 59));
    EXPECT_EQ(at(0, 0), 0xff00ff00u);
    EXPECT_EQ(at(9, 14), 0xff00ff00u);
    EXPECT_EQ(at(10, 15), pattern(10, 15));
    EXPECT_EQ(drmctl::counts().faults, 0u);
}

TEST_F(WatermarkComposite, EmptySlotZeroKeepsTheFrame)
{
    const std::vector<uint32_t> red = image(8, 8, 0xffff0000u);
    ASSERT_EQ(krt410d_create_watermark_bo(screen_, red.data(), 1, 0, 0, 8, 8, 32), 0);
    const int fb = frame(128, 64, true);
    int out = 12345;
    // With slot 0 empty the call succeeds and leaves out alone, and the mark in slot 1 is not
    // reached. A caller has to preset out to tell this from a composite that made an output.
    EXPECT_EQ(krt410d_watermark_composite(screen_, fb, 0, 0, 64, 32, 512, 32, &out), 0);
    EXPECT_EQ(out, 12345);
}

TEST_F(WatermarkComposite, FailuresReleaseTheDesktopBuffers)
{
    const std::vector<uint32_t> red = image(8, 8, 0xffff0000u);
    ASSERT_EQ(krt410d_create_watermark_bo(screen_, red.data(), 0, 0, 0, 8, 8, 32), 0);
    const int fb = frame(128, 64, true);
    const struct Case {
        const char *injection;
        int bpp;
    } cases[] = {{"fail=prime_import:EINVAL:1", 32},
                 {"fail=prime_export:EMFILE:1", 32},
                 {"fail=submit:EIO:2", 32},
                 {"fail=create:ENOMEM:1", 32},
                 {"", 16}};
    // The last case has no injection and is refused for its depth. Whatever step fails, both
    // desktop pointers must be null again and only the uploaded watermark may still hold a handle.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.injection) + " bpp " + std::to_string(c.bpp));
        drmctl::inject(c.injection);
        int out = -1;
        EXPECT_EQ(krt410d_watermark_composite(screen_, fb, 0, 0, 64, 32, 512, c.bpp, &out), -1);
        drmctl::inject("");
        EXPECT_EQ(screen_->src_desktop, nullptr);
        EXPECT_EQ(screen_->dst_desktop, nullptr);
        EXPECT_EQ(drmctl::counts().handles, 1u) << "only the watermark's";
    }
    // and the next composite succeeds
    int out = -1;
    ASSERT_EQ(krt410d_watermark_composite(screen_, fb, 0, 0, 64, 32, 512, 32, &out), 0);
    takeOutput(out);
}

TEST_F(WatermarkComposite, RepeatedCompositesDoNotGrow)
{
    const std::vector<uint32_t> red = image(8, 8, 0xffff0000u);
    ASSERT_EQ(krt410d_create_watermark_bo(screen_, red.data(), 0, 0, 0, 8, 8, 32), 0);
    const int fb = frame(128, 64, true);
    qzsim_drm_counts first{};
    for (int i = 0; i < 10; ++i) {
        int out = -1;
        ASSERT_EQ(krt410d_watermark_composite(screen_, fb, 0, 0, 64, 32, 512, 32, &out), 0);
        takeOutput(out);
        // The reference is taken after the first pass, because a finished composite keeps
        // dst_desktop in the screen. From then on each pass has to replace what the last one left.
        if (i == 0)
            first = drmctl::counts();
    }
    const qzsim_drm_counts last = drmctl::counts();
    EXPECT_EQ(last.handles, first.handles);
    EXPECT_EQ(last.va_mappings, first.va_mappings);
    EXPECT_EQ(last.bos, first.bos);
}

TEST_F(WatermarkComposite, DumpsArePrivateAndNeverFollowLinks)
{
    // An array and not a pointer to a literal, since mkdtemp writes the final name over the X
    // characters.
    char dir[] = "/tmp/qzfbc-dump.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string prefix = std::string(dir) + "/wm", desktop = std::string(dir) + "/desktop";
    const std::string victim = std::string(dir) + "/victim";
    FILE *v = fopen(victim.c_str(), "w");
    fputs("keep", v);
    fclose(v);
    // The name is the one slot 1 will dump to: the prefix, an underscore, the slot number and the
    // extension.
    ASSERT_EQ(symlink(victim.c_str(), (prefix + "_1.rgba").c_str()), 0);
    setenv("QZENC_DUMP_WATERMARK_PATH", prefix.c_str(), 1);
    setenv("QZENC_DUMP_WATERMARK_DESKTOP_PATH", desktop.c_str(), 1);
    // The screen is opened again so that its init runs with both variables set.
    krt410d_screen_close(screen_);
    ASSERT_EQ(krt410d_screen_init(&screen_, fd_), 0);

    const std::vector<uint32_t> red = image(8, 4, 0xffff0000u);
    ASSERT_EQ(krt410d_create_watermark_bo(screen_, red.data(), 0, 0, 0, 8, 4, 32), 0);
    // The upload succeeds although its dump cannot be written, so a failed dump does not fail the
    // watermark.
    ASSERT_EQ(krt410d_create_watermark_bo(screen_, red.data(), 1, 0, 0, 8, 4, 32), 0); // its dump is a link
    struct stat st {};
    ASSERT_EQ(stat((prefix + "_0.rgba").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 8 * 4 * 4);
    EXPECT_EQ(qztest::readFile(victim), "keep");

    const int fb = frame(128, 64, true);
    int out = -1;
    ASSERT_EQ(krt410d_watermark_composite(screen_, fb, 4, 2, 16, 8, 512, 32, &out), 0);
    takeOutput(out);
    ASSERT_EQ(stat(desktop.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // 16 x 8 pixels of 4 bytes are 512 bytes, so the rows are written without the padding of the
    // buffer's pitch.
    EXPECT_EQ(st.st_size, 16 * 8 * 4);
    const std::string dump = qztest::readFile(desktop);
    uint32_t first = 0;
    // Copied out because the string's bytes need not be aligned for a 32-bit read.
    memcpy(&first, dump.data(), 4);
    EXPECT_EQ(first, pattern(4, 2)) << "the dumped region is the frame copy, before the watermark";
    // The environment belongs to the whole process, so tests that run later would write dumps too
    // if these stayed set.
    unsetenv("QZENC_DUMP_WATERMARK_PATH");
    unsetenv("QZENC_DUMP_WATERMARK_DESKTOP_PATH");
    std::string cleanup = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

} // namespace
