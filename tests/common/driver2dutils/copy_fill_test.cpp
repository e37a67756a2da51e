// Copies and fills executed by the simulated engine: pixels read back detiled, pieces from the
// engine's trace, raster operations against an oracle written here.
#include "device_fixture.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace {

using qztest::DeviceTest;
using qztest::MappedFrame;
namespace drmctl = qzsim::drm::ctl;
using qzsim::drm::frameGeometry;
using qzsim::drm::sourcePixel;

// A frame of the device, imported into the service: the surface and its CPU view.
struct Surface {
    int fd = -1;
    krt410d_buffer *buffer = nullptr;
    std::unique_ptr<MappedFrame> map;
    unsigned width = 0, height = 0;
};

class Engine : public DeviceTest {
protected:
    void TearDown() override
    {
        // Runs before the base class closes the screen, since each release needs screen_ and the
        // base class then counts leftover handles and mappings. A test that has emptied surfaces_
        // itself leaves nothing to do here.
        for (Surface &s : surfaces_) {
            krt410d_buffer_release(screen_, &s.buffer);
            s.map.reset();
            close(s.fd);
        }
        DeviceTest::TearDown();
    }
    // Restarts the service with this many 2D clusters.
    void useClusters(int n)
    {
        // The cluster count is fixed while the screen is set up, so the injected capability has to
        // be in place before krt410d_screen_init and is withdrawn afterwards. Buffers belong to
        // the screen being closed here, so surfaces must be released before this is called.
        krt410d_screen_close(screen_);
        drmctl::inject("caps=3:1,7:" + std::to_string(n));
        ASSERT_EQ(krt410d_screen_init(&screen_, fd_), 0);
        drmctl::inject("");
        ASSERT_EQ(screen_->pool->nr_clusters, n);
    }
    Surface &surface(unsigned w, unsigned h, bool tiled, const std::string &source)
    {
        Surface s;
        s.fd = drmctl::makeFrame(w, h, tiled, source);
        EXPECT_GE(s.fd, 0);
        s.buffer = krt410d_drm_buffer_from_fd(screen_, s.fd, static_cast<int>(w), static_cast<int>(h), 32);
        EXPECT_NE(s.buffer, nullptr);
        s.map = std::make_unique<MappedFrame>(s.fd, frameGeometry(w, h, tiled));
        EXPECT_TRUE(s.map->ok());
        s.width = w;
        s.height = h;
        surfaces_.push_back(std::move(s));
        return surfaces_.back();
    }
    int copy(Surface &src, Surface &dst, int sx, int sy, int dx, int dy, int w, int h, int alu = KRT410D_GXcopy,
             uint32_t mask = ~0u)
    {
        krt410d_copy_param p{screen_->pool, src.buffer, dst.buffer, 32, sx, sy, dx, dy, w, h, mask, alu};
        return krt410d_2d_copyarea(&p);
    }
    int fill(Surface &dst, int x, int y, int w, int h, uint32_t colour, int alu = KRT410D_GXcopy, uint32_t mask = ~0u)
    {
        krt410d_solid_param p{screen_->pool, dst.buffer, 32, x, y, w, h, colour, mask, alu, 0};
        return krt410d_2d_fillrect(&p);
    }
    // Waits for the surface added last, so a test has to create its destination after its source.
    // Tests read pixels right after this without a flush(), so it also has to get the recorded
    // work submitted.
    int finish() { return krt410d_exa_wait_bo(screen_, surfaces_.back().buffer->bo->handle, 10000); }

    // Every pixel of dst equals expect(x, y); reports the first few that differ.
    static void expectPixels(const Surface &dst, const std::function<uint32_t(unsigned, unsigned)> &expect)
    {
        // The mapping's pixel() undoes the tiling, so one expectation serves both layouts.
        // Checking the whole surface also catches writes outside the rectangle.
        int wrong = 0;
        for (unsigned y = 0; y < dst.height; ++y)
            for (unsigned x = 0; x < dst.width; ++x)
                if (dst.map->pixel(x, y) != expect(x, y) && ++wrong <= 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << dst.map->pixel(x, y)
                                  << " expected " << expect(x, y);
        EXPECT_EQ(wrong, 0);
    }

    std::deque<Surface> surfaces_; // references stay valid as surfaces are added
};

constexpr uint32_t kBlack = 0xff000000u;

uint32_t pattern(unsigned x, unsigned y)
{
    return sourcePixel("pattern", x, y);
}

TEST_F(Engine, CopiesBetweenLayoutsAndClusterCounts)
{
    const struct Case {
        const char *name;
        int clusters;
        bool srcTiled, dstTiled;
        int sx, sy, dx, dy, w, h;
    } cases[] = {
        {"linear to linear", 1, false, false, 3, 7, 10, 20, 300, 50},
        {"tiled to linear, unaligned", 2, true, false, 5, 3, 0, 0, 333, 77},
        {"linear to tiled, head columns and rows", 4, false, true, 0, 0, 100, 5, 500, 60},
        {"tiled to tiled, 8 clusters", 8, true, true, 1, 2, 129, 17, 700, 90},
        {"wider than 2048", 2, true, true, 0, 0, 50, 3, 2900, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        useClusters(c.clusters);
        Surface &src = surface(3000, 128, c.srcTiled, "pattern");
        Surface &dst = surface(3000, 128, c.dstTiled, "solid:0xff000000");
        ASSERT_EQ(copy(src, dst, c.sx, c.sy, c.dx, c.dy, c.w, c.h), 0);
        ASSERT_EQ(finish(), 0);
        expectPixels(dst, [&](unsigned x, unsigned y) {
            const bool inside = int(x) >= c.dx && int(x) < c.dx + c.w && int(y) >= c.dy && int(y) < c.dy + c.h;
            // Maps a destination pixel back to its source. In the second case sx, sy = 5, 3 and
            // dx, dy = 0, 0, so pixel (10,10) must hold pattern(15,13). The unsigned x - c.dx
            // cannot wrap, because inside already requires x >= c.dx.
            return inside ? pattern(x - c.dx + c.sx, y - c.dy + c.sy) : kBlack;
        });
        // These surfaces belong to the current screen, which the next pass closes in
        // useClusters(), so their release cannot wait for TearDown().
        for (Surface &s : surfaces_) {
            krt410d_buffer_release(screen_, &s.buffer);
            s.map.reset();
            close(s.fd);
        }
        surfaces_.clear();
    }
    EXPECT_EQ(drmctl::counts().faults, 0u);
}

TEST_F(Engine, OverlappingCopiesInsideOneBuffer)
{
    const struct Case {
        const char *name;
        int clusters;
        bool tiled;
        int sx, sy, dx, dy, w, h;
    } cases[] = {
        {"300 columns right by 10", 1, false, 0, 0, 10, 0, 300, 8},
        {"4100 columns right by 8", 1, false, 0, 0, 8, 0, 4100, 4},
        {"300 columns left by 10", 1, false, 10, 0, 0, 0, 300, 8},
        {"tiled, down by 5 rows", 2, true, 0, 0, 0, 5, 64, 40},
        {"tiled, right by 100", 2, true, 0, 0, 100, 0, 150, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        useClusters(c.clusters);
        Surface &s = surface(4200, 64, c.tiled, "pattern");
        ASSERT_EQ(copy(s, s, c.sx, c.sy, c.dx, c.dy, c.w, c.h), 0);
        ASSERT_EQ(finish(), 0);
        expectPixels(s, [&](unsigned x, unsigned y) {
            const bool inside = int(x) >= c.dx && int(x) < c.dx + c.w && int(y) >= c.dy && int(y) < c.dy + c.h;
            // The result must look as if the source had been read in full before the first write.
            // Shifted right by 10, column 25 must hold pattern column 15; a plain left-to-right
            // copy would have overwritten column 15 by then and would leave pattern column 5
            // there.
            return inside ? pattern(x - c.dx + c.sx, y - c.dy + c.sy) : pattern(x, y);
        });
        krt410d_buffer_release(screen_, &s.buffer);
        s.map.reset();
        close(s.fd);
        surfaces_.clear();
    }
}

TEST_F(Engine, TiledHeadsRunOnOneCluster)
{
    useClusters(2);
    Surface &dst = surface(512, 64, true, "solid:0xff000000");
    // Drops what setting up the screen and the frame may have traced, so the operations counted
    // below come from the fill.
    drmctl::clearTrace();
    ASSERT_EQ(fill(dst, 100, 5, 200, 30, 0xff336699u), 0);
    ASSERT_EQ(finish(), 0);
    const std::vector<qztest::TraceOp> ops = qztest::engineTrace();
    // The fill covers columns 100 to 299 and rows 5 to 34. Columns 100 to 127 form a head 28 wide
    // over all 30 rows; the other 172 columns split at row 16 into 11 head rows and 19 body rows.
    // As 28 + 172 = 200 and 11 + 19 = 30, the pieces leave no gap and do not overlap.
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0]["sel"], "1");
    EXPECT_EQ(qztest::at(ops[0]["dst"]), std::make_pair(100, 5));
    EXPECT_EQ(ops[0]["size"], "28x30");
    EXPECT_EQ(ops[1]["sel"], "1");
    EXPECT_EQ(qztest::at(ops[1]["dst"]), std::make_pair(128, 5));
    EXPECT_EQ(ops[1]["size"], "172x11");
    // The body starting at (128,16) runs with selector 2, the one a two-cluster screen picks,
    // while both heads above run with selector 1.
    EXPECT_EQ(ops[2]["sel"], "2");
    EXPECT_EQ(qztest::at(ops[2]["dst"]), std::make_pair(128, 16));
    EXPECT_EQ(ops[2]["size"], "172x19");
    expectPixels(dst,
                 [](unsigned x, unsigned y) { return x >= 100 && x < 300 && y >= 5 && y < 35 ? 0xff336699u : kBlack; });
}

TEST_F(Engine, RasterOperationsAndPlaneMasks)
{
    // the sixteen X11 functions, each written out
    const std::function<uint32_t(uint32_t, uint32_t)> gx[16] = {
        [](uint32_t, uint32_t) { return 0u; },           [](uint32_t s, uint32_t d) { return s & d; },
        [](uint32_t s, uint32_t d) { return s & ~d; },   [](uint32_t s, uint32_t) { return s; },
        [](uint32_t s, uint32_t d) { return ~s & d; },   [](uint32_t, uint32_t d) { return d; },
        [](uint32_t s, uint32_t d) { return s ^ d; },    [](uint32_t s, uint32_t d) { return s | d; },
        [](uint32_t s, uint32_t d) { return ~(s | d); }, [](uint32_t s, uint32_t d) { return ~(s ^ d); },
        [](uint32_t, uint32_t d) { return ~d; },         [](uint32_t s, uint32_t d) { return s | ~d; },
        [](uint32_t s, uint32_t) { return ~s; },         [](uint32_t s, uint32_t d) { return ~s | d; },
        [](uint32_t s, uint32_t d) { return ~(s & d); }, [](uint32_t, uint32_t) { return ~0u; },
    };
    const uint32_t s = 0xf0f0cc33u, d = 0xaa55aa0fu, colour = 0x12345678u;
    for (int alu = 0; alu < 16; ++alu) {
        for (uint32_t mask : {0xffffffffu, 0x00ff00ffu}) {
            SCOPED_TRACE("alu " + std::to_string(alu) + " mask " + std::to_string(mask));
            char src[32], dstSource[32];
            snprintf(src, sizeof src, "solid:0x%08x", s);
            snprintf(dstSource, sizeof dstSource, "solid:0x%08x", d);
            Surface &a = surface(64, 16, false, src);
            Surface &b = surface(64, 16, true, dstSource);
            ASSERT_EQ(copy(a, b, 0, 0, 0, 0, 8, 8, alu, mask), 0);
            // The fill starts at (8,8), clear of the copy's columns and rows 0 to 7, so both
            // operations start from the same d and one wait covers both.
            ASSERT_EQ(fill(b, 8, 8, 8, 8, colour, alu, mask), 0);
            ASSERT_EQ(finish(), 0);
            // Bits outside the mask keep the destination. For alu 6 and mask 0x00ff00ff, s ^ d =
            // 0x5aa5663c, of which 0x00a5003c is written; d keeps 0xaa00aa00, which gives
            // 0xaaa5aa3c. The index into gx is the alu value itself, so the order of that table
            // matters.
            const uint32_t viaCopy = (gx[alu](s, d) & mask) | (d & ~mask);
            const uint32_t viaFill = (gx[alu](colour, d) & mask) | (d & ~mask);
            EXPECT_EQ(b.map->pixel(3, 3), viaCopy) << std::hex << b.map->pixel(3, 3);
            EXPECT_EQ(b.map->pixel(12, 12), viaFill) << std::hex << b.map->pixel(12, 12);
            EXPECT_EQ(b.map->pixel(20, 3), d);
        }
        for (Surface &x : surfaces_) {
            krt410d_buffer_release(screen_, &x.buffer);
            x.map.reset();
            close(x.fd);
        }
        surfaces_.clear();
    }
}

TEST_F(Engine, RectanglesOutsideTheirBufferAreRefused)
{
    Surface &src = surface(64, 64, false, "pattern");
    Surface &dst = surface(64, 64, false, "solid:0xff000000");
    const uint64_t submits = drmctl::counts().submits;
    // On 64x64 surfaces the three calls overrun the source on the right (40 + 30 = 70), the source
    // at the bottom (60 + 8 = 68) and the destination on the right (60 + 8 = 68).
    EXPECT_EQ(copy(src, dst, 40, 0, 0, 0, 30, 8), -1);
    EXPECT_EQ(copy(src, dst, 0, 60, 0, 0, 8, 8), -1);
    EXPECT_EQ(copy(src, dst, 0, 0, 60, 0, 8, 8), -1);
    // A refusal has to come before a command is recorded. With the stream empty, flush() submits
    // nothing and the count stays at the value taken above.
    EXPECT_EQ(screen_->pool->cs->used, 0u);
    EXPECT_EQ(flush(), 0);
    EXPECT_EQ(drmctl::counts().submits, submits);
    expectPixels(dst, [](unsigned, unsigned) { return kBlack; });
}

} // namespace
