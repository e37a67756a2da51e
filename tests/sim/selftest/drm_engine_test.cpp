// The simulated 2D engine on hand-built command streams: copies between layouts, the raster
// operations through the plane mask, fills, overlapping blocks, composites against small
// oracles, and the checks that turn bad accesses into faults and bad streams into refusals.
// Runs under `qzsim run drm.board`.
#include "drm_util.h"
#include "drmctl.h"
#include "tiling.h"

#include <cmath>
#include <functional>
#include <string>

using namespace drmtest;
namespace ctl = qzsim::drm::ctl;
namespace tiling = qzsim::tiling;

namespace {

// These layout bits are ORed above the size code and format in a configuration word. They differ
// in bit 0x40 alone, so a linear four-byte surface of format 0 gives 0xe0 and a tiled one 0xa0.
constexpr uint32_t kLinear = 0xe0, kTiled = 0xa0;

// A plain description of a buffer that owns nothing: copies share the same handle and CPU mapping,
// and only the fixture unmaps. Tests use this to change va, ts or fmt on a copy, which alters the
// words a block carries while the buffer stays as it is.
struct Surface {
    uint32_t handle = 0;
    uint64_t va = 0;
    uint8_t *mem = nullptr;
    uint32_t pitch = 0;
    unsigned cpp = 4, fmt = 0;
    bool tiled = false;
    size_t size = 0;
    uint64_t ts = 0; // tile-status address the blocks name

    // Four bytes give 0, two give 1 and any other size gives 2, which here means one byte.
    uint32_t sizeCode() const { return cpp == 4 ? 0 : cpp == 2 ? 1 : 2; }
    uint32_t config() const { return sizeCode() << 3 | fmt | (tiled ? kTiled : kLinear); }
    // The upper half holds the pitch in 256-byte units, the lower half address bits 24 to 39.
    // Pitch 512 at 0x8000000000 gives 2 << 16 | 0x8000 = 0x28000. A pitch that is no multiple of
    // 256 would lose its remainder, and address bits from 40 up are cut off.
    uint32_t addrWord() const { return (pitch >> 8) << 16 | (uint32_t(va >> 24) & 0xffff); }
    // Address bits 8 to 23, which complete addrWord(). The low eight bits travel nowhere, so a
    // surface must start on a 256-byte boundary.
    uint32_t addrReg() const { return uint32_t(va >> 8) & 0xffff; }
    uint32_t get(unsigned x, unsigned y) const
    {
        // Starting from zero matters for narrow pixels: only cpp bytes are copied, and the upper
        // ones must compare as 0. Nothing checks x and y, so they must lie inside the mapping.
        uint32_t v = 0;
        std::memcpy(&v, mem + tiling::offset(x, y, pitch, cpp, tiled), cpp);
        return v;
    }
    void set(unsigned x, unsigned y, uint32_t v)
    {
        std::memcpy(mem + tiling::offset(x, y, pitch, cpp, tiled), &v, cpp);
    }
    // Writes through the CPU mapping from (0, 0) and not through the engine, so it leaves no line
    // in the trace.
    void fill(const std::function<uint32_t(unsigned, unsigned)> &f, unsigned w, unsigned h)
    {
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                set(x, y, f(x, y));
    }
};

// Packs positions and sizes alike, with y or height in the upper half: a 40x10 size becomes
// 0x000a0028. x must stay below 65536 or it would spill into y.
uint32_t pos(unsigned x, unsigned y)
{
    return y << 16 | x;
}

// Each test gets its own descriptor, context and address counter. A test makes surfaces, fills
// them through the CPU mapping, builds a Stream with the static helpers, submits it with run() and
// reads the pixels back through the same mapping.
class Engine : public ::testing::Test {
protected:
    Fd fd{"/dev/dri/card0"};
    uint32_t ctx = 0;
    // The next free GPU address. It moves in steps of 16 MiB, so surfaces placed by it have zero
    // in the low 24 bits and their addrReg() is 0.
    uint64_t nextVa = 0x8000000000;
    std::vector<Surface> made;

    void SetUp() override
    {
        ASSERT_GE(fd.get(), 0);
        ctx = newContext(fd);
        // Several tests compare the exact number of trace lines, so lines from earlier work must
        // be gone.
        ctl::clearTrace();
    }
    void TearDown() override
    {
        for (auto &s : made)
            ::munmap(s.mem, s.size);
    }

    // Creates a buffer, maps it for the GPU and the CPU, and records it for TearDown. With va left
    // at 0 the address comes from nextVa; an explicit va is used as given and does not advance the
    // counter.
    Surface surface(unsigned pitch, unsigned rows, bool tiled, unsigned cpp = 4, unsigned fmt = 0, uint64_t va = 0)
    {
        Surface s;
        s.pitch = pitch;
        s.tiled = tiled;
        s.cpp = cpp;
        s.fmt = fmt;
        // Rounds up to whole 4096-byte pages. A 256-byte pitch with 16 rows fills one page
        // exactly, so row 16 is already outside the mapping, whereas a single row still gets a
        // full page.
        s.size = (size_t(pitch) * rows + 4095) / 4096 * 4096;
        s.handle = createBo(fd, s.size, tiled ? 2 : 1);
        s.va = va ? va : nextVa;
        // A 4096-byte surface still consumes a full 16 MiB: the address after 0x8000000000 is
        // 0x8001000000.
        if (!va)
            nextVa += (s.size + 0xffffff) / 0x1000000 * 0x1000000;
        // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be
        // used in a function that returns a Surface.
        EXPECT_EQ(vaMap(fd, s.handle, s.va, s.size), 0);
        s.mem = static_cast<uint8_t *>(cpuMap(fd, s.handle, s.size));
        EXPECT_NE(s.mem, nullptr);
        // The fixture keeps its own copy, so later edits to the returned Surface do not affect the
        // mem and size that TearDown unmaps.
        made.push_back(s);
        return s;
    }

    // The copy block's words, in the order the library writes them.
    static Stream &copy(Stream &st, const Surface &src, unsigned sx, unsigned sy, const Surface &dst, unsigned dx,
                        unsigned dy, unsigned w, unsigned h, uint8_t rop = 0xf0, uint32_t planeMask = 0xffffffff)
    {
        // Source and destination share one size, so nothing is scaled. The tile-status addresses
        // are split into high and low words, and stay zero unless a test sets ts. The operation
        // carries the source address and 0x20000 beside the raster code; the constant-source form
        // in FillsAndRasterFills leaves both out.
        st.reg(0x004, 1)
            .reg(0x008, 0)
            .reg(0x00c, dst.config())
            .reg(0x030, src.config())
            .reg(0x034, 0)
            .reg(0x014, src.sizeCode() | (src.tiled ? kTiled : kLinear))
            .reg(0x010, src.addrWord())
            .reg(0x018, pos(sx, sy))
            .reg(0x400, uint32_t(dst.ts >> 32))
            .reg(0x404, uint32_t(dst.ts))
            .reg(0x408, 4)
            .reg(0x41c, 1)
            .reg(0x420, uint32_t(src.ts >> 32))
            .reg(0x424, uint32_t(src.ts))
            .reg(0x480, uint32_t(src.ts >> 32))
            .reg(0x484, uint32_t(src.ts))
            .reg(0x428, 0)
            .reg(0x488, 0)
            .reg(0x070, src.addrReg())
            .reg(0x078, src.addrReg())
            .reg(0x074, dst.addrReg())
            .reg(0x054, planeMask)
            .op(0x1c, {rop | 0x20000u, dst.addrWord(), pos(dx, dy), pos(w, h), src.addrWord(), pos(sx, sy), pos(w, h),
                       0, 0, 0, 0, 0})
            .end();
        // Blocks are appended, so calling a helper again on the same stream puts several blocks
        // into one submission.
        return st;
    }

    static Stream &quickFill(Stream &st, const Surface &dst, unsigned x, unsigned y, unsigned w, unsigned h,
                             uint32_t colour, uint32_t planeMask = 0xffffffff)
    {
        // MalformedStreamsAreRefused edits these words by index. Seven register pairs take words 0
        // to 13, the operation is word 14, its operands are 15 to 18 and the block end is 19.
        // Adding or moving a register here shifts those indices.
        st.reg(0x004, 2)
            .reg(0x008, 0)
            .reg(0x00c, dst.config())
            .reg(0x014, dst.sizeCode() | kLinear)
            .reg(0x020, colour)
            .reg(0x074, dst.addrReg())
            .reg(0x054, planeMask)
            .op(0x54, {0, dst.addrWord(), pos(x, y), pos(w, h)})
            .end();
        return st;
    }

    // A composite block of a buffer source without a mask onto (dx, dy) of the destination.
    static Stream &composite(Stream &st, uint32_t blendWord, const Surface &src, const Surface &dst, unsigned dx,
                             unsigned dy, unsigned w, unsigned h)
    {
        // The mask registers are written as zeros to state that there is no mask. The source is
        // always read from its (0, 0), at the size of the destination rectangle.
        st.reg(0x004, 1)
            .reg(0x008, 0)
            .reg(0x00c, dst.config())
            .reg(0x030, src.config())
            .reg(0x034, 0)
            .reg(0x010, 0)
            .reg(0x014, 0)
            .reg(0x018, 0)
            .reg(0x070, src.addrReg())
            .reg(0x074, dst.addrReg())
            .reg(0x054, 0xffffffff)
            .op(0x39, {blendWord, dst.addrWord(), pos(dx, dy), pos(w, h), src.addrWord(), pos(0, 0), pos(w, h), 0, 0})
            .end();
        return st;
    }

    // Each list entry pairs a handle with 1 if the blocks write the buffer, or 0 if they only read
    // it. Returns 0 or a negative errno. Tests read pixels as soon as it returns, so they rely on
    // the work being finished by then.
    int run(const Stream &st, std::vector<SubmitBo> bos) { return submit(fd, ctx, st, bos); }
};

TEST_F(Engine, CopiesBetweenLayoutsPixelForPixel)
{
    Surface src = surface(256, 16, false), dst = surface(512, 64, true);
    // Every pixel encodes its own coordinates, so a misplaced pixel shows where it came from. The
    // 256-byte pitch holds exactly 64 four-byte pixels.
    src.fill([](unsigned x, unsigned y) { return 0xff000000u | y << 8 | x; }, 64, 16);
    Stream st;
    copy(st, src, 2, 1, dst, 5, 3, 40, 10);
    ASSERT_EQ(run(st, {{src.handle, 0}, {dst.handle, 1}}), 0);
    for (unsigned y = 0; y < 16; ++y)
        for (unsigned x = 0; x < 64; ++x) {
            // The 40x10 rectangle at (5, 3) covers columns 5 to 44 and rows 3 to 12.
            bool inside = x >= 5 && x < 45 && y >= 3 && y < 13;
            // Destination (x, y) comes from source (x - 5 + 2, y - 3 + 1), that is (x - 3, y - 2):
            // pixel (5, 3) must be 0xff000102. Pixels outside must still hold the zeros of a new
            // buffer.
            ASSERT_EQ(dst.get(x, y), inside ? 0xff000000u | (y - 2) << 8 | (x - 3) : 0u) << x << "," << y;
        }
    auto trace = ctl::trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0], "blit sel=1 rop=f0 pmask=ffffffff cpp=4 src=h" + std::to_string(src.handle) +
                            "/256/linear@2,1 dst=h" + std::to_string(dst.handle) + "/512/tiled@5,3 size=40x10");
    EXPECT_EQ(ctl::counts().faults, 0u);
}

TEST_F(Engine, RasterOperationsThroughThePlaneMask)
{
    // Each byte of this pair holds all four combinations of a source and a destination bit, in the
    // order of the raster code's bits. With a full plane mask every result byte therefore equals
    // the code itself: 0xf0 ^ 0xaa is 0x5a, the code for xor.
    constexpr uint32_t S = 0xf0f0f0f0, D = 0xaaaaaaaa;
    struct Case {
        const char *alu;
        uint8_t rop;
        uint32_t planeMask;
        uint32_t expected;
    } cases[] = {
        {"clear", 0x00, ~0u, 0},
        {"and", 0xa0, ~0u, S & D},
        {"andReverse", 0x50, ~0u, S & ~D},
        {"copy", 0xf0, ~0u, S},
        {"andInverted", 0x0a, ~0u, ~S & D},
        {"noop", 0xaa, ~0u, D},
        {"xor", 0x5a, ~0u, S ^ D},
        {"or", 0xfa, ~0u, S | D},
        {"nor", 0x05, ~0u, ~(S | D)},
        {"equiv", 0xa5, ~0u, ~(S ^ D)},
        {"invert", 0x55, ~0u, ~D},
        {"orReverse", 0xf5, ~0u, S | ~D},
        {"copyInverted", 0x0f, ~0u, ~S},
        {"orInverted", 0xaf, ~0u, ~S | D},
        {"nand", 0x5f, ~0u, ~(S & D)},
        {"set", 0xff, ~0u, ~0u},
        {"copy, masked", 0xf0, 0x00ff00ff, (S & 0x00ff00ff) | (D & 0xff00ff00)},
        {"xor, masked", 0x5a, 0xffff0000, ((S ^ D) & 0xffff0000) | (D & 0xffff)},
    };
    Surface src = surface(256, 1, false), dst = surface(256, 1, false);
    src.set(0, 0, S);
    for (const auto &c : cases) {
        // The previous case has overwritten the pixel, so the destination is restored each time.
        dst.set(0, 0, D);
        Stream st;
        copy(st, src, 0, 0, dst, 0, 0, 1, 1, c.rop, c.planeMask);
        ASSERT_EQ(run(st, {{src.handle, 0}, {dst.handle, 1}}), 0) << c.alu;
        EXPECT_EQ(dst.get(0, 0), c.expected) << c.alu;
    }
    // 16-bit pixels take the low half of the plane mask.
    Surface s16 = surface(256, 1, false, 2), d16 = surface(256, 1, false, 2);
    s16.set(0, 0, 0xf0f0);
    d16.set(0, 0, 0xaaaa);
    // Pixel 1 shares a 32-bit word with pixel 0, so a write that is four bytes wide would show up
    // here.
    d16.set(1, 0, 0x1234);
    Stream st;
    copy(st, s16, 0, 0, d16, 0, 0, 1, 1, 0x5a, 0xffff00ff);
    ASSERT_EQ(run(st, {{s16.handle, 0}, {d16.handle, 1}}), 0);
    // The xor gives 0x5a5a and the mask's low half 0x00ff lets only the low byte through, so the
    // result is 0xaa5a. Using the upper half 0xffff would give 0x5a5a.
    EXPECT_EQ(d16.get(0, 0), ((0xf0f0u ^ 0xaaaau) & 0x00ff) | (0xaaaau & 0xff00));
    EXPECT_EQ(d16.get(1, 0), 0x1234u) << "the neighbour stays";
}

TEST_F(Engine, FillsAndRasterFills)
{
    Surface dst = surface(512, 64, true);
    dst.fill([](unsigned x, unsigned y) { return 0x80000000u | y << 8 | x; }, 128, 64);
    Stream st;
    // The plane mask leaves out the top byte, so the old 0x80 survives and the pixels become
    // 0x80abcdef. The rectangle covers columns 3 to 12 and rows 2 to 6.
    quickFill(st, dst, 3, 2, 10, 5, 0x00abcdef, 0x00ffffff);
    // The pointer mark's form: GXand with colour 0 from the constant source.
    st.reg(0x004, 1)
        .reg(0x00c, dst.config())
        .reg(0x030, dst.config())
        .reg(0x034, 0)
        .reg(0x020, 0)
        .reg(0x074, dst.addrReg())
        .reg(0x054, 0xffffffff)
        .op(0x1c, {0xa0, dst.addrWord(), pos(30, 30), pos(4, 4), 0, 0, pos(4, 4), 0, 0, 0, 0, 0})
        .end();
    // Both blocks go in one submission, yet each gets its own trace line.
    ASSERT_EQ(run(st, {{dst.handle, 1}}), 0);
    EXPECT_EQ(dst.get(3, 2), 0x80abcdefu);
    EXPECT_EQ(dst.get(12, 6), 0x80abcdefu);
    // The first column to the right of the fill, which must keep its original value.
    EXPECT_EQ(dst.get(13, 6), 0x80000000u | 6 << 8 | 13);
    EXPECT_EQ(dst.get(30, 30), 0u);
    EXPECT_EQ(dst.get(33, 33), 0u);
    EXPECT_EQ(dst.get(34, 33), 0x80000000u | 33 << 8 | 34);
    auto trace = ctl::trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].substr(0, 45), "fill sel=2 colour=00abcdef pmask=00ffffff cpp");
    EXPECT_EQ(trace[1].substr(0, 24), "ropfill sel=1 rop=a0 col");
}

TEST_F(Engine, BlocksRunInOrderEachAsThroughACopy)
{
    // A self-copy 10 columns to the right in one block reads the columns it overwrites.
    Surface s = surface(2048, 1, false);
    s.fill([](unsigned x, unsigned) { return x; }, 320, 1);
    Stream st;
    // The engine must take the whole source before it writes. Column 20 must become 10; a naive
    // copy from left to right would give 0, because column 10 would already have been replaced.
    copy(st, s, 0, 0, s, 10, 0, 300, 1);
    ASSERT_EQ(run(st, {{s.handle, 1}}), 0);
    for (unsigned x = 10; x < 310; ++x)
        ASSERT_EQ(s.get(x, 0), x - 10) << x;
    // Split into a main part and a tail, the order decides: main first overwrites what the tail needs.
    s.fill([](unsigned x, unsigned) { return x; }, 320, 1);
    Stream wrong;
    // The first block writes columns 10 to 265, and the second then reads from column 256. By then
    // column 256 holds 246, which is what lands in column 266 instead of 256.
    copy(wrong, s, 0, 0, s, 10, 0, 256, 1);
    copy(wrong, s, 256, 0, s, 266, 0, 44, 1);
    ASSERT_EQ(run(wrong, {{s.handle, 1}}), 0);
    EXPECT_NE(s.get(266, 0), 256u);
    EXPECT_EQ(s.get(266, 0), 246u);
}

TEST_F(Engine, AccessesOutsideMappedListedBuffersFault)
{
    Surface a = surface(256, 16, false), b = surface(256, 16, false);
    // Same handle and memory as a, only the address differs. Listing a's handle is therefore
    // correct, and the missing mapping is the sole cause of the fault.
    Surface unmapped = a;
    unmapped.va = 0x9000000000;
    // Mapped above what the address words carry: the engine sees the address cut to 40 bits.
    Surface beyond40 = surface(256, 16, false, 4, 0, (uint64_t(1) << 40) + 0x100000000);
    struct Case {
        const char *what;
        Surface dst;
        unsigned x, y, w, h;
        std::vector<SubmitBo> list;
    } cases[] = {
        {"rows past the mapping", a, 0, 10, 4, 8, {{a.handle, 1}, {b.handle, 0}}},
        {"wider than the pitch", a, 60, 0, 8, 1, {{a.handle, 1}, {b.handle, 0}}},
        {"no mapping there", unmapped, 0, 0, 4, 4, {{a.handle, 1}, {b.handle, 0}}},
        {"address beyond 40 bits", beyond40, 0, 0, 4, 4, {{beyond40.handle, 1}, {b.handle, 0}}},
        {"destination not listed", a, 0, 0, 4, 4, {{b.handle, 0}}},
        {"destination listed read-only", a, 0, 0, 4, 4, {{a.handle, 0}, {b.handle, 0}}},
        {"source not listed", a, 0, 0, 4, 4, {{a.handle, 1}}},
    };
    a.set(0, 0, 0x1234);
    // Taken as a base, so that each case can be required to add exactly one fault.
    uint64_t faults = ctl::counts().faults;
    for (const auto &c : cases) {
        Stream st;
        // The first case reaches row 17 of a 16-row surface, the second column 67 of a 64-pixel
        // pitch.
        copy(st, b, 0, 0, c.dst, c.x, c.y, c.w, c.h);
        EXPECT_EQ(run(st, c.list), -EFAULT) << c.what;
        EXPECT_EQ(ctl::counts().faults, ++faults) << c.what;
    }
    // b is still all zeros, so a copy that ran at a's origin would have replaced this value with
    // 0.
    EXPECT_EQ(a.get(0, 0), 0x1234u) << "nothing ran";
    for (const auto &line : ctl::trace())
        EXPECT_EQ(line.substr(0, 6), "fault ");
}

TEST_F(Engine, TiledSurfacesNameTheirTileStatusArea)
{
    Surface src = surface(256, 64, false), dst = surface(512, 128, true);
    TilingRec meta{};
    meta.handle = dst.handle;
    meta.op = 1;
    // The low half counts in units of 256 bytes: 512 * 64 / 256 = 128, so the area starts 32768
    // bytes into the buffer. The surface has 128 rows, which leaves room for it behind the 64 rows
    // of pixels.
    meta.word = uint64_t(1) << 32 | (512 * 64 / 256); // tiled, tile status after 64 rows
    ASSERT_EQ(command(fd, 7, &meta, sizeof meta), 0);
    Stream bad;
    copy(bad, src, 0, 0, dst, 0, 0, 8, 8);
    EXPECT_EQ(run(bad, {{src.handle, 0}, {dst.handle, 1}}), -EFAULT) << "no tile-status address";
    // Must agree with the offset recorded above: 128 * 256 bytes after the start of the surface.
    dst.ts = dst.va + 512 * 64;
    Stream good;
    copy(good, src, 0, 0, dst, 0, 0, 8, 8);
    EXPECT_EQ(run(good, {{src.handle, 0}, {dst.handle, 1}}), 0);
    // This address lies inside the source's own 16384-byte mapping, so the fault is due to a
    // linear surface naming a tile-status area at all, not to a missing mapping.
    src.ts = src.va + 4096;
    Stream linear;
    copy(linear, src, 0, 0, dst, 0, 0, 8, 8);
    EXPECT_EQ(run(linear, {{src.handle, 0}, {dst.handle, 1}}), -EFAULT) << "a linear surface has none";
}

TEST_F(Engine, MalformedStreamsAreRefused)
{
    Surface a = surface(256, 16, false);
    Stream good;
    quickFill(good, a, 0, 0, 4, 4, 1);
    // Edits a copy of the good stream, so each case differs from a valid one by its own change
    // only.
    auto variant = [&](const std::function<void(std::vector<uint32_t> &)> &edit) {
        Stream s = good;
        edit(s.words);
        return run(s, {{a.handle, 1}});
    };
    // The unedited stream must pass, otherwise the refusals below would prove nothing.
    EXPECT_EQ(variant([](auto &) {}), 0);
    EXPECT_EQ(variant([](auto &w) { w.pop_back(); }), -EINVAL) << "no block end";
    // Drops the block end, the size and the position, so the operation is left with two of its
    // four operands.
    EXPECT_EQ(variant([](auto &w) { w.resize(w.size() - 3); }), -EINVAL) << "operands cut short";
    EXPECT_EQ(variant([](auto &w) { w.insert(w.begin(), 0x12345678); }), -EINVAL) << "unknown word";
    EXPECT_EQ(variant([](auto &w) { w[w.size() - 6] = 0x82000077; }), -EINVAL) << "unknown operation";
    EXPECT_EQ(variant([](auto &w) { w.insert(w.begin(), {0x40000400, 0x80000000}); }), -EINVAL) << "compressed";
    // The word before the block end is the packed size, so 0 means zero width and height.
    EXPECT_EQ(variant([](auto &w) { w[w.size() - 2] = 0; }), -EINVAL) << "empty rectangle";
    // The new pair at the front moves the original 0x00c pair from words 4 and 5 to 6 and 7, where
    // it is erased; left in place, it would set the valid value again. 0xf8 carries size code 3,
    // which sizeCode() never yields.
    EXPECT_EQ(variant([](auto &w) {
                  w.insert(w.begin(), {0x4000000c, 0xf8});
                  w.erase(w.begin() + 6, w.begin() + 8);
              }),
              -EINVAL)
        << "unknown configuration";
    // Refusal has to come before any memory access, so no fault may be counted.
    EXPECT_EQ(ctl::counts().faults, 0u);
}

// Premultiplied channels 0..255 of an a8r8g8b8 word.
struct Px {
    // Signed ints leave room for sums above 255 and for differences in the comparisons.
    int a, r, g, b;
};
Px unpack(uint32_t v)
{
    return {int(v >> 24), int(v >> 16 & 0xff), int(v >> 8 & 0xff), int(v & 0xff)};
}

int mul(int x, int y)
{
    // Treats y as a fraction of 255 and rounds to nearest: mul(128, 128) is 16384 / 255 = 64.25,
    // so 64.
    return int(std::lround(x * y / 255.0));
}

// X Render operators on one channel, the way the protocol defines them (Fa, Fb per operator).
int blend(int op, int s, int sa, int d, int da)
{
    // Serves the alpha channel too, when called with s = sa and d = da. Over with s = 0, sa = 128
    // and d = 255 gives 0 + mul(255, 127) = 127.
    switch (op) {
    case 1:
        return s;
    case 3:
        return s + mul(d, 255 - sa);
    case 4:
        return d + mul(s, 255 - da);
    case 5:
        return mul(s, da);
    case 7:
        return mul(s, 255 - da);
    case 9:
        return mul(s, da) + mul(d, 255 - sa);
    case 11:
        return mul(s, 255 - da) + mul(d, 255 - sa);
    case 12:
        // Add needs the clamp: 0x80 + 0x80 is 256 and must saturate to 255 instead of wrapping to
        // 0.
        return std::min(255, s + d);
    }
    return -1;
}

TEST_F(Engine, CompositeOperatorsAndFormats)
{
    struct Case {
        const char *what;
        int op;
        uint32_t blendWord;
        uint32_t src, dst;
        unsigned dstFmt; // 0 a8r8g8b8, 1 x8r8g8b8
    } cases[] = {
        {"Over", 3, 0x006A21, 0x80800000, 0xff0000ff, 0},
        {"Over, translucent destination", 3, 0x006A21, 0x40102030, 0x80404040, 0},
        {"Src", 1, 0x006021, 0x40102030, 0xff0000ff, 0},
        {"OverReverse", 4, 0x0062A1, 0x80800000, 0x40200000, 0},
        {"In", 5, 0x006081, 0xc0604020, 0x80000000, 0},
        {"Out", 7, 0x0060A1, 0xc0604020, 0x40000000, 0},
        {"Atop", 9, 0x006A81, 0x80400000, 0xc0003000, 0},
        {"Xor", 11, 0x006AA1, 0x80400000, 0xc0003000, 0},
        {"Add", 12, 0x006221, 0x80a00000, 0x80a01000, 0},
        {"Over onto x8r8g8b8", 3, 0x006A21, 0x80800000, 0x000000ff, 1},
    };
    Surface src = surface(256, 64, false), dst = surface(512, 64, true);
    for (const auto &c : cases) {
        // Changes only the configuration word; the same buffer serves both formats.
        dst.fmt = c.dstFmt;
        src.fill([&](unsigned, unsigned) { return c.src; }, 8, 4);
        dst.fill([&](unsigned, unsigned) { return c.dst; }, 16, 8);
        Stream st;
        composite(st, c.blendWord, src, dst, 4, 2, 8, 4);
        ASSERT_EQ(run(st, {{src.handle, 0}, {dst.handle, 1}}), 0) << c.what;
        // Pixel (7, 3) lies inside the 8x4 rectangle at (4, 2), and source and destination are
        // uniform, so one sample is enough.
        Px s = unpack(c.src), d = unpack(c.dst), got = unpack(dst.get(7, 3));
        // x8r8g8b8 has no alpha, so the operators must treat the destination as opaque whatever
        // its top byte holds. The last case stores 0 there to show it.
        int da = c.dstFmt == 1 ? 255 : d.a;
        Px want{blend(c.op, s.a, s.a, da, da), blend(c.op, s.r, s.a, d.r, da), blend(c.op, s.g, s.a, d.g, da),
                blend(c.op, s.b, s.a, d.b, da)};
        if (c.dstFmt == 0) {
            // The tolerance of 1 allows the engine to round differently from mul().
            EXPECT_NEAR(got.a, want.a, 1) << c.what;
        }
        EXPECT_NEAR(got.r, want.r, 1) << c.what;
        EXPECT_NEAR(got.g, want.g, 1) << c.what;
        EXPECT_NEAR(got.b, want.b, 1) << c.what;
        EXPECT_EQ(dst.get(3, 2), c.dst) << c.what << ": outside the rectangle";
    }
    // Looks at the last line only, which belongs to the final Over case.
    EXPECT_NE(ctl::trace().back().find("op=Over blend=006a21"), std::string::npos) << ctl::trace().back();
}

TEST_F(Engine, CompositeWithMasksAndConstants)
{
    Surface dst = surface(256, 16, false), mask8 = surface(256, 16, false, 1), mask32 = surface(256, 16, false);
    dst.fill([](unsigned, unsigned) { return 0xff0000ffu; }, 16, 4);
    mask8.fill([](unsigned x, unsigned) { return x * 16; }, 16, 4);
    mask32.fill([](unsigned, unsigned) { return 0xff00ff80u; }, 16, 4);
    auto block = [&](Stream &st, uint32_t word, const Surface *mask, uint32_t constant) {
        // The source is a constant: bit 31 is set in its configuration, its colour goes to 0x034,
        // and the operation below gets zeros for the source address.
        st.reg(0x004, 1).reg(0x00c, dst.config()).reg(0x030, 0x80000000u | dst.config()).reg(0x034, constant);
        // The mask's address is split like a surface's, with the upper part and pitch in 0x010 and
        // the lower part in 0x078.
        if (mask)
            st.reg(0x010, mask->addrWord())
                .reg(0x014, mask->sizeCode() | kLinear)
                .reg(0x018, pos(0, 0))
                .reg(0x078, mask->addrReg());
        else
            st.reg(0x010, 0).reg(0x014, 0).reg(0x018, 0);
        st.reg(0x074, dst.addrReg())
            .reg(0x054, 0xffffffff)
            .op(0x39, {word, dst.addrWord(), pos(0, 0), pos(16, 1), 0, 0, pos(16, 1), 0, 0})
            .end();
    };
    // A constant opaque red through an a8 gradient mask: red weighs x * 16 / 255.
    Stream st;
    block(st, 0x604A21, &mask8, 0xffff0000);
    ASSERT_EQ(run(st, {{mask8.handle, 0}, {dst.handle, 1}}), 0);
    for (unsigned x : {0u, 5u, 15u}) {
        Px got = unpack(dst.get(x, 0));
        // At x = 5 the coverage is 80, so red becomes 80 and the blue below it 255 - 80 = 175.
        int m = int(x * 16);
        EXPECT_NEAR(got.r, m, 1) << x;
        EXPECT_NEAR(got.b, mul(255, 255 - m), 1) << x;
    }
    // Component alpha: each channel has its own coverage (0 for red, 0xff green, 0x80 blue).
    dst.fill([](unsigned, unsigned) { return 0xff0000ffu; }, 16, 4);
    Stream ca;
    block(ca, 0xE08621, &mask32, 0xffffffff);
    ASSERT_EQ(run(ca, {{mask32.handle, 0}, {dst.handle, 1}}), 0);
    Px got = unpack(dst.get(3, 0));
    EXPECT_NEAR(got.r, 0, 1);
    EXPECT_NEAR(got.g, 255, 1);
    // Coverage 0x80 adds 128 from the white source and keeps 127 of the blue background, which
    // makes 255.
    EXPECT_NEAR(got.b, 0x80 + mul(255, 255 - 0x80), 1);
    // A mask kind that the word does not announce, and a word of no operator, are refused.
    Stream mismatch, unknown;
    // This is the word the unmasked Over cases use, here combined with an a8 mask.
    block(mismatch, 0x006A21, &mask8, 0xffff0000);
    EXPECT_EQ(run(mismatch, {{mask8.handle, 0}, {dst.handle, 1}}), -EINVAL);
    block(unknown, 0x006A23, nullptr, 0xffff0000);
    EXPECT_EQ(run(unknown, {{dst.handle, 1}}), -EINVAL);
}

TEST_F(Engine, Composite16BitDestinationAndSwappedSource)
{
    // r5g6b5 has no alpha: Over with an opaque a8b8g8r8 source replaces it (bytes R, G, B, A).
    Surface src = surface(256, 4, false, 4, 2), dst = surface(256, 4, false, 2, 0);
    src.fill([](unsigned, unsigned) { return 0xff0000ffu; }, 4, 1); // red in a8b8g8r8
    dst.fill([](unsigned, unsigned) { return 0x001fu; }, 4, 1);     // blue in r5g6b5
    Stream st;
    composite(st, 0x006A21, src, dst, 0, 0, 4, 1);
    ASSERT_EQ(run(st, {{src.handle, 0}, {dst.handle, 1}}), 0);
    // Red in r5g6b5 is 31 << 11. If the engine ignored the swapped channel order, it would read
    // the source as blue and leave 0x001f.
    EXPECT_EQ(dst.get(0, 0), 0xf800u);
    // a4r4g4b4 is no destination format.
    Surface bad = surface(256, 4, false, 2, 2);
    Stream refused;
    composite(refused, 0x006A21, src, bad, 0, 0, 4, 1);
    // Refused as a bad stream and not as a fault, although both buffers are mapped and listed.
    EXPECT_EQ(run(refused, {{src.handle, 0}, {bad.handle, 1}}), -EINVAL);
}

} // namespace
