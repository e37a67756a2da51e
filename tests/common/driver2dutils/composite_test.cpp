// Composites executed by the simulated engine, against a small oracle of the Porter-Duff
// operators on premultiplied channels written here (±1 per channel for rounding).
#include "device_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using qztest::DeviceTest;
using qztest::MappedFrame;
namespace drmctl = qzsim::drm::ctl;
using qzsim::drm::frameGeometry;

// Factor of the source and of the destination per operator: 0, 1, the other's alpha, or 1 - it.
enum F { Zero, One, Alpha, InvAlpha };
// One row of the oracle: result = source * src + destination * dst for a channel, with each factor
// out of 255. The add flag marks the saturating sum, which blend() computes without the factors.
struct Operator {
    int op;
    F src, dst; // src factor uses the destination alpha, dst factor the source alpha
    bool add;
};
// A row's index equals its op, and the tests rely on it: they take Over as kOperators[3] and Xor
// as kOperators[11]. New or moved rows have to keep that order.
constexpr Operator kOperators[] = {
    {0, Zero, Zero, false},      {1, One, Zero, false},        {2, Zero, One, false},
    {3, One, InvAlpha, false},   {4, InvAlpha, One, false},    {5, Alpha, Zero, false},
    {6, Zero, Alpha, false},     {7, InvAlpha, Zero, false},   {8, Zero, InvAlpha, false},
    {9, Alpha, InvAlpha, false}, {10, InvAlpha, Alpha, false}, {11, InvAlpha, InvAlpha, false},
    {12, One, One, true},
};

int factor(F f, int alpha)
{
    switch (f) {
    case Zero:
        return 0;
    case One:
        return 255;
    case Alpha:
        return alpha;
    default:
        return 255 - alpha;
    }
}

// Channel c of a 32-bit pixel whose alpha sits at alphaShift.
uint32_t blend(const Operator &o, uint32_t s, uint32_t d, int alphaShift, int mask = 255)
{
    const int sa = static_cast<int>((s >> alphaShift) & 0xff), da = static_cast<int>((d >> alphaShift) & 0xff);
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const double sc = ((s >> shift) & 0xff) * mask / 255.0;
        const double saM = sa * mask / 255.0;
        const double dc = (d >> shift) & 0xff;
        // Over with s = 0x80402010 and d = 0xc0306090: the destination factor is 255 - 128 = 127,
        // so red is 64 + 48 * 127 / 255 = 87.9, stored as 88 (0x58). Alpha is 128 + 95.6, stored
        // as 224, and the whole pixel becomes 0xe0585058.
        double r = sc * factor(o.src, da) / 255.0 + dc * factor(o.dst, static_cast<int>(saM + 0.5)) / 255.0;
        if (o.add)
            r = std::min(255.0, sc + dc);
        // The 0.5 makes the truncating cast round to nearest, and the clamp keeps a sum above 255
        // from spilling into the next channel's bits.
        out |= static_cast<uint32_t>(std::clamp(r + 0.5, 0.0, 255.0)) << shift;
    }
    return out;
}

// Compares byte by byte, since in the packed words a difference of 1 in red would look like
// 0x10000. A byte that is zero in channels is skipped, which lets a test leave alpha out.
bool near(uint32_t a, uint32_t b, uint32_t channels = 0xffffffffu)
{
    for (int shift = 0; shift < 32; shift += 8) {
        if (!((channels >> shift) & 0xff))
            continue;
        const int x = static_cast<int>((a >> shift) & 0xff), y = static_cast<int>((b >> shift) & 0xff);
        if (std::abs(x - y) > 1)
            return false;
    }
    return true;
}

class Composite : public DeviceTest {
protected:
    // One device frame seen three ways: its descriptor, the buffer the service imported from it,
    // and a CPU mapping for reading results. It has no destructor that releases the buffer or
    // closes the descriptor, so drop() has to.
    struct Frame {
        int fd = -1;
        krt410d_buffer *buffer = nullptr;
        std::unique_ptr<MappedFrame> map;
    };
    void TearDown() override
    {
        // Frames go before the base class closes screen_, because releasing a buffer needs the
        // screen and the base class then expects no handle or mapping to be left.
        drop();
        DeviceTest::TearDown();
    }
    void drop()
    {
        for (Frame &f : frames_) {
            krt410d_buffer_release(screen_, &f.buffer);
            f.map.reset();
            close(f.fd);
        }
        frames_.clear();
    }
    Frame &frame(unsigned w, unsigned h, bool tiled, uint32_t solid)
    {
        char source[32];
        snprintf(source, sizeof source, "solid:0x%08x", solid);
        Frame f;
        f.fd = drmctl::makeFrame(w, h, tiled, source);
        f.buffer = krt410d_drm_buffer_from_fd(screen_, f.fd, static_cast<int>(w), static_cast<int>(h), 32);
        EXPECT_NE(f.buffer, nullptr);
        f.map = std::make_unique<MappedFrame>(f.fd, frameGeometry(w, h, tiled));
        // Adding at the end of a deque leaves references to earlier elements valid. Tests hold src
        // while they create dst, which a vector could break by reallocating.
        frames_.push_back(std::move(f));
        return frames_.back();
    }
    static krt410d_picture picture(uint32_t format, krt410d_buffer *b, int bpp = 32)
    {
        krt410d_picture p{};
        p.format = format;
        p.pitch = static_cast<int32_t>(b->pitch);
        p.bpp = bpp;
        p.buffer = b;
        return p;
    }
    // Tests call this right after recording, without flush(), and then read pixels, so it has to
    // get the pending work submitted as well as wait for it.
    int finish(krt410d_buffer *b) { return krt410d_exa_wait_bo(screen_, b->bo->handle, 10000); }
    std::deque<Frame> frames_;
};

TEST_F(Composite, OperatorsAndFormats)
{
    const uint32_t s = 0x80402010u, d = 0xc0306090u;
    for (const Operator &o : kOperators) {
        SCOPED_TRACE("operator " + std::to_string(o.op));
        Frame &src = frame(64, 16, false, s);
        Frame &dst = frame(256, 32, true, d);
        krt410d_picture sp = picture(KRT410D_PICT_a8r8g8b8, src.buffer),
                        dp = picture(KRT410D_PICT_a8r8g8b8, dst.buffer);
        krt410d_composite_param p{screen_->pool, o.op, 40, 10, &sp, 0, 0, nullptr, 0, 0, &dp, 100, 5};
        ASSERT_EQ(krt410d_2d_composite(&p), 0);
        ASSERT_EQ(finish(dst.buffer), 0);
        const uint32_t want = blend(o, s, d, 24);
        EXPECT_TRUE(near(dst.map->pixel(100, 5), want)) << std::hex << dst.map->pixel(100, 5) << " want " << want;
        EXPECT_TRUE(near(dst.map->pixel(139, 14), want));
        EXPECT_EQ(dst.map->pixel(99, 5), d);
        EXPECT_EQ(dst.map->pixel(140, 14), d);
        drop();
    }

    // the same operator over the other channel orders: alpha on top, or in the low byte
    const struct Case {
        uint32_t format;
        uint32_t s, d;
        int alphaShift;
    } formats[] = {
        {KRT410D_PICT_a8b8g8r8, 0x80102040u, 0xc0906030u, 24},
        {KRT410D_PICT_b8g8r8a8, 0x10204080u, 0x906030c0u, 0},
    };
    // The colours are those of the first loop with the bytes rearranged. For b8g8r8a8 the alpha
    // 0x80 is the low byte; taking the top byte 0x10 instead would give a destination weight of
    // 239 rather than 127.
    for (const Case &c : formats) {
        SCOPED_TRACE("format " + std::to_string(c.format));
        Frame &src = frame(64, 16, false, c.s);
        Frame &dst = frame(64, 16, false, c.d);
        krt410d_picture sp = picture(c.format, src.buffer), dp = picture(c.format, dst.buffer);
        krt410d_composite_param p{screen_->pool, KRT410D_OP_OVER, 8, 8, &sp, 0, 0, nullptr, 0, 0, &dp, 0, 0};
        ASSERT_EQ(krt410d_2d_composite(&p), 0);
        ASSERT_EQ(finish(dst.buffer), 0);
        const uint32_t want = blend(kOperators[3], c.s, c.d, c.alphaShift);
        EXPECT_TRUE(near(dst.map->pixel(4, 4), want)) << std::hex << dst.map->pixel(4, 4) << " want " << want;
        drop();
    }
}

TEST_F(Composite, DestinationsWithoutAlpha)
{
    const uint32_t s = 0x80402010u, d = 0x00306090u;
    // Over leaves alpha alone; Xor needs the alpha fix-up, which makes the destination opaque
    for (const Operator &o : {kOperators[3], kOperators[11]}) {
        SCOPED_TRACE("operator " + std::to_string(o.op));
        Frame &src = frame(64, 16, false, s);
        Frame &dst = frame(64, 16, true, d);
        krt410d_picture sp = picture(KRT410D_PICT_a8r8g8b8, src.buffer),
                        dp = picture(KRT410D_PICT_x8r8g8b8, dst.buffer);
        krt410d_composite_param p{screen_->pool, o.op, 8, 8, &sp, 0, 0, nullptr, 0, 0, &dp, 0, 0};
        ASSERT_EQ(krt410d_2d_composite(&p), 0);
        ASSERT_EQ(finish(dst.buffer), 0);
        // The top byte holds 0 but has to blend as opaque, so the oracle gets alpha 255. For Xor
        // that makes the source weight 0 and red 48 * 127 / 255 = 24; using the stored 0 would let
        // the source through and give 88.
        const uint32_t want = blend(o, s, d | 0xff000000u, 24);
        EXPECT_TRUE(near(dst.map->pixel(2, 2), want, 0x00ffffff)) << std::hex << dst.map->pixel(2, 2);
        if (o.op == KRT410D_OP_XOR) {
            EXPECT_EQ(dst.map->pixel(2, 2) >> 24, 0xffu);
        }
        drop();
    }
}

TEST_F(Composite, MaskedAndWiderThan2048)
{
    // an 8-bit gradient mask across 3000 columns: a mask that did not advance with the pieces
    // would repeat the first piece's values
    const unsigned w = 3000;
    Frame &src = frame(w, 4, false, 0xff8040c0u);
    Frame &dst = frame(w, 4, true, 0xff000000u);
    krt410d_buffer *mask = newBuffer(static_cast<int>(w), 4, KRT410D_FLAG_LINEAR, 8);
    ASSERT_NE(mask, nullptr);
    auto *m = static_cast<uint8_t *>(krt410d_buffer_map(fd_, mask));
    ASSERT_NE(m, nullptr);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < w; ++x)
            m[y * mask->pitch + x] = static_cast<uint8_t>((x * 7) & 0xff);
    krt410d_picture sp = picture(KRT410D_PICT_a8r8g8b8, src.buffer), dp = picture(KRT410D_PICT_a8r8g8b8, dst.buffer);
    krt410d_picture mp = picture(KRT410D_PICT_a8, mask, 8);
    // The mask is read from column 10 on, so the width is 3000 - 10 = 2990 to stay inside it,
    // while source and destination start at column 0.
    krt410d_composite_param p{
        screen_->pool, KRT410D_OP_OVER, static_cast<int>(w) - 10, 4, &sp, 0, 0, &mp, 10, 0, &dp, 0, 0};
    ASSERT_EQ(krt410d_2d_composite(&p), 0);
    ASSERT_EQ(finish(dst.buffer), 0);
    int wrong = 0;
    for (unsigned x = 0; x < w - 10; x += 7) {
        // Destination column x sees mask column x + 10. At x = 0 the mask value is 70, so red is
        // 128 * 70 / 255 = 35, alpha is 70 + 185 = 255, and the expected pixel is 0xff231235.
        const int mv = static_cast<int>(((x + 10) * 7) & 0xff);
        const uint32_t want = blend(kOperators[3], 0xff8040c0u, 0xff000000u, 24, mv);
        if (!near(dst.map->pixel(x, 2), want) && ++wrong < 5)
            ADD_FAILURE() << "column " << x << ": " << std::hex << dst.map->pixel(x, 2) << " want " << want;
    }
    EXPECT_EQ(wrong, 0);
    // The mask came from newBuffer() and is not in frames_, so drop() does not release it.
    krt410d_buffer_release(screen_, &mask);
}

} // namespace
