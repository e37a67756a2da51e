// Stream building of the 2D operations, without a device: buffers are plain records, the
// stream is read back with a decoder of the engine's word format, and nothing is submitted.
#include "krt410d_screen.h"
#include "stream_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using qztest::Block;

// The address reaches the stream in two parts. Bits 24 to 39 go in the address word, here 0x8012,
// and bits 8 to 23 in a register of their own, here 0x3456. The low 8 bits are zero and appear in
// neither.
constexpr uint64_t kSrcVa = 0x8012345600;
constexpr uint64_t kDstVa = 0x80ab000000;

krt410d_buffer makeBuffer(int width, int height, bool tiled, uint64_t va, uint32_t handle)
{
    krt410d_buffer b{};
    b.width = width;
    b.height = height;
    // Rounds the row up to 256 bytes, since the stream carries the pitch in units of 256. A width
    // of 4200 gives 16800 bytes and a pitch of 16896.
    b.pitch = static_cast<uint32_t>((width * 4 + 255) / 256 * 256);
    b.gpu_va = va;
    b.tile_mode = tiled ? 1 : 0;
    b.ts_valid = 1;
    // The tile status of a tiled buffer follows its pixels, whose height is rounded up to 64 rows.
    // For 512 x 128 that is 2048 * 128 = 262144; a height of 1080 would count as 1088.
    b.ts_offset = tiled ? uint64_t{b.pitch} * static_cast<uint64_t>((height + 63) / 64 * 64) : 0;
    b.metadata.handle = handle;
    b.refcount = 1;
    return b;
}

uint32_t addressWord(const krt410d_buffer &b)
{
    // The pitch in 256-byte units sits above address bits 24 to 39. For a 256-pixel row at kSrcVa
    // that is 4 << 16 | 0x8012.
    return (b.pitch >> 8) << 16 | static_cast<uint32_t>((b.gpu_va >> 24) & 0xffff);
}

// Holds a command stream on descriptor -1 and a pool that points to it. Emitted words stay in the
// stream until drm_krt410d_cs_reset, so a test that runs several operations resets between them
// unless it wants their blocks together.
class Stream : public ::testing::Test {
protected:
    void SetUp() override
    {
        cs_ = drm_krt410d_cs_create(-1);
        ASSERT_NE(cs_, nullptr);
        setClusters(1);
    }
    void TearDown() override { drm_krt410d_cs_destroy(cs_); }

    // The selector is not the cluster count: 1, 2, 4 and 8 clusters give 1, 2, 3 and 4, and
    // another count gives 1. The pool is rebuilt in place, so requests that already hold its
    // address see the new values.
    void setClusters(int n) { pool_ = {-1, 1, n, n == 2 ? 2 : n == 4 ? 3 : n == 8 ? 4 : 1, nullptr, cs_}; }
    // The stream counts in bytes and the decoder in 32-bit words. Decoding throws on a malformed
    // block, which gtest reports as a failure.
    std::vector<Block> blocks() const { return qztest::decodeBlocks(cs_->cmds, cs_->used / 4); }

    krt410d_copy_param copy(krt410d_buffer *src, krt410d_buffer *dst, int sx, int sy, int dx, int dy, int w, int h)
    {
        // 32 bits per pixel, every plane written, plain copy. The request points at the fixture's
        // pool and at the caller's buffers, which have to outlive it.
        return {&pool_, src, dst, 32, sx, sy, dx, dy, w, h, 0xffffffffu, KRT410D_GXcopy};
    }
    krt410d_solid_param fill(krt410d_buffer *b, int x, int y, int w, int h, int alu)
    {
        // The last member, linear_clear, is 0 here; the clear test sets it by hand.
        return {&pool_, b, 32, x, y, w, h, 0x11223344u, 0xffffffffu, alu, 0};
    }

    drm_krt410d_cs *cs_ = nullptr;
    krt410d_cmdpool pool_{};
};

// One emitted piece: selector, destination x and y, width and height.
struct Piece {
    // The selector tells on how many clusters the piece runs, so comparing pieces checks the
    // split, its order and the cluster choice together.
    int selector, x, y, width, height;
    bool operator==(const Piece &) const = default;
};

void PrintTo(const Piece &p, std::ostream *os)
{
    *os << "{sel " << p.selector << " at " << p.x << "," << p.y << " " << p.width << "x" << p.height << "}";
}

// Destination position and size operands: copy and raster blocks 2 and 3, quick fill 2 and 3,
// composite 2 and 3.
std::vector<Piece> pieces(const std::vector<Block> &blocks)
{
    std::vector<Piece> out;
    for (const Block &b : blocks) {
        // All three opcodes the decoder accepts keep position and size in operands 2 and 3, and
        // the shortest has four operands, so the reads stay within the block.
        const uint32_t pos = b.operands[2], size = b.operands[3];
        out.push_back({static_cast<int>(b.reg(0x004)), static_cast<int>(pos & 0x7fff), Block::hi(pos),
                       static_cast<int>(size & 0x7fff), Block::hi(size)});
    }
    return out;
}

TEST_F(Stream, CopyBlockWords)
{
    krt410d_buffer src = makeBuffer(256, 64, false, kSrcVa, 5);
    krt410d_buffer dst = makeBuffer(512, 128, true, kDstVa, 9);
    krt410d_copy_param p = copy(&src, &dst, 3, 4, 10, 20, 64, 32);
    ASSERT_EQ(krt410d_2d_copyarea(&p), 0);
    const std::vector<Block> b = blocks();
    ASSERT_EQ(b.size(), 1u);
    // 22 register writes of two words, the operation word, 12 operands and the end word: 44 + 1 +
    // 12 + 1 = 58.
    EXPECT_EQ(b[0].words, 58u);
    EXPECT_EQ(b[0].order(),
              (std::vector<uint32_t>{0x004, 0x008, 0x00c, 0x030, 0x034, 0x014, 0x010, 0x018, 0x400, 0x404, 0x408,
                                     0x41c, 0x420, 0x424, 0x480, 0x484, 0x428, 0x488, 0x070, 0x078, 0x074, 0x054}));
    EXPECT_EQ(b[0].opcode, 0x1cu);
    EXPECT_EQ(b[0].reg(0x00c), 0xA0u); // 32 bpp, tiled
    EXPECT_EQ(b[0].reg(0x030), 0xE0u); // 32 bpp, linear
    EXPECT_EQ(b[0].reg(0x010), addressWord(src));
    // The low parts of the two addresses: bits 8 to 23 of kSrcVa are 0x3456, those of kDstVa are
    // zero.
    EXPECT_EQ(b[0].reg(0x070), 0x3456u);
    EXPECT_EQ(b[0].reg(0x074), 0x0000u);
    // The tile status address is split at 32 bits. For this buffer it is 0x80ab040000, so 0x400
    // gets 0x80 and 0x404 gets 0xab040000.
    const uint64_t ts = kDstVa + dst.ts_offset;
    EXPECT_EQ(b[0].reg(0x400), static_cast<uint32_t>(ts >> 32));
    EXPECT_EQ(b[0].reg(0x404), static_cast<uint32_t>(ts));
    EXPECT_EQ(b[0].reg(0x420), 0u);
    // Positions and sizes hold y in the upper half and x in the lower. The destination comes
    // before the source, each as address, position and size.
    EXPECT_EQ(b[0].operands, (std::vector<uint32_t>{0x200F0, addressWord(dst), 20u << 16 | 10, 32u << 16 | 64,
                                                    addressWord(src), 4u << 16 | 3, 32u << 16 | 64, 0, 0, 0, 0, 0}));
    // Every buffer the block touches must be listed for the submit, the source for reading and the
    // destination for writing.
    ASSERT_EQ(cs_->nr_bos, 2u);
    EXPECT_EQ(cs_->bos[0].handle, 5u);
    EXPECT_EQ(cs_->bos[0].write, 0u);
    EXPECT_EQ(cs_->bos[1].handle, 9u);
    EXPECT_EQ(cs_->bos[1].write, 1u);
}

// A piece has at most 2048 columns, and a narrower width is cut at its last multiple of 256: 300
// becomes 256 + 44, while 256 and 512 stay whole. Wider copies are cut at 2048 first, so 4100
// becomes 2048, 2048 and 4.
TEST_F(Stream, CopySplitsAndTheirOrder)
{
    krt410d_buffer wide = makeBuffer(4200, 64, false, kSrcVa, 1);
    krt410d_buffer other = makeBuffer(4200, 64, false, kDstVa, 2);
    // It has the same address as the linear buffer other but another handle. Copies between the
    // two still expect the plain order, so overlap is judged by the buffer and not by the address.
    krt410d_buffer tiled = makeBuffer(1024, 128, true, kDstVa, 3);
    const struct Case {
        const char *name;
        // With more than one cluster, a tiled destination gets a head on a single cluster up to
        // the next boundary, and the rest runs on all. Column 100 leaves 128 - 100 = 28 columns,
        // row 5 leaves 16 - 5 = 11 rows.
        int clusters;
        krt410d_buffer *src, *dst;
        int sx, sy, dx, dy, w, h;
        // In emission order, which matters when a buffer is copied over itself. Moving 300 columns
        // right by 10, the main part writes columns 10 to 265, and the tail reads 256 to 299.
        // Emitted first, the main part would destroy 256 to 265 before the tail had read them.
        std::vector<Piece> expected;
    } cases[] = {
        {"4096 columns: two blocks of 2048",
         1,
         &wide,
         &other,
         0,
         0,
         0,
         0,
         4096,
         8,
         {{1, 0, 0, 2048, 8}, {1, 2048, 0, 2048, 8}}},
        {"300 columns right over itself: the tail first",
         1,
         &wide,
         &wide,
         0,
         0,
         10,
         0,
         300,
         8,
         {{1, 266, 0, 44, 8}, {1, 10, 0, 256, 8}}},
        {"300 columns into another buffer: main part first",
         1,
         &wide,
         &other,
         0,
         0,
         10,
         0,
         300,
         8,
         {{1, 10, 0, 256, 8}, {1, 266, 0, 44, 8}}},
        {"300 columns left over itself: main part first",
         1,
         &wide,
         &wide,
         10,
         0,
         0,
         0,
         300,
         8,
         {{1, 0, 0, 256, 8}, {1, 256, 0, 44, 8}}},
        {"256 columns: one block", 1, &wide, &other, 0, 0, 0, 0, 256, 8, {{1, 0, 0, 256, 8}}},
        {"512 columns: one block", 1, &wide, &other, 0, 0, 0, 0, 512, 8, {{1, 0, 0, 512, 8}}},
        {"wider than 2048 right over itself: pieces right to left",
         1,
         &wide,
         &wide,
         0,
         0,
         8,
         0,
         4100,
         4,
         {{1, 4104, 0, 4, 4}, {1, 2056, 0, 2048, 4}, {1, 8, 0, 2048, 4}}},
        {"tiled, 2 clusters, x 100: a 28-column head on one cluster",
         2,
         &other,
         &tiled,
         0,
         0,
         100,
         0,
         300,
         32,
         {{1, 100, 0, 28, 32}, {2, 128, 0, 256, 32}, {2, 384, 0, 16, 32}}},
        {"tiled, 4 clusters, y 5: an 11-row head on one cluster",
         4,
         &other,
         &tiled,
         0,
         0,
         0,
         5,
         64,
         40,
         {{1, 0, 5, 64, 11}, {3, 0, 16, 64, 29}}},
        {"tiled, 8 clusters, aligned: one block", 8, &other, &tiled, 0, 0, 128, 16, 64, 16, {{4, 128, 16, 64, 16}}},
        {"tiled downwards over itself: the rows below first",
         2,
         &tiled,
         &tiled,
         0,
         0,
         0,
         5,
         64,
         40,
         {{2, 0, 16, 64, 29}, {1, 0, 5, 64, 11}}},
        {"tiled right over itself: the aligned rest before the head",
         2,
         &tiled,
         &tiled,
         0,
         0,
         100,
         0,
         150,
         16,
         {{2, 128, 0, 122, 16}, {1, 100, 0, 28, 16}}},
        {"linear with 2 clusters: the pool's selector, no tile split",
         2,
         &wide,
         &other,
         0,
         0,
         100,
         5,
         64,
         8,
         {{2, 100, 5, 64, 8}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the last case's blocks, since pieces() decodes everything the stream holds.
        drm_krt410d_cs_reset(cs_);
        setClusters(c.clusters);
        krt410d_copy_param p = copy(c.src, c.dst, c.sx, c.sy, c.dx, c.dy, c.w, c.h);
        const krt410d_copy_param before = p;
        EXPECT_EQ(krt410d_2d_copyarea(&p), 0);
        EXPECT_EQ(pieces(blocks()), c.expected);
        // The splitting has to work on its own copy of the request, so that a caller can use the
        // same one again.
        EXPECT_EQ(memcmp(&before, &p, sizeof(p)), 0) << "the request is left as it was";
    }
}

TEST_F(Stream, AFailedPieceFailsTheWholeCopy)
{
    // Right to left over one buffer: the rightmost piece leaves the buffer, the left one is still
    // emitted, and the copy reports the failure.
    krt410d_buffer b = makeBuffer(4096, 16, false, kSrcVa, 1);
    // Source columns 0 to 3999 go to 100 to 4099, but the buffer ends at 4095. Cut at 2048, the
    // right part would land on 2148 to 4099 and is refused, while the left part fits in 100 to
    // 2147.
    krt410d_copy_param p = copy(&b, &b, 0, 0, 100, 0, 4000, 8);
    EXPECT_EQ(krt410d_2d_copyarea(&p), -1);
    EXPECT_EQ(pieces(blocks()), (std::vector<Piece>{{1, 100, 0, 2048, 8}}));
}

// Each case breaks one rule only. The rectangles miss by a little: 10 + 60 = 70 and 60 + 8 = 68
// against a size of 64.
TEST_F(Stream, CopyRefusalsEmitNothing)
{
    krt410d_buffer src = makeBuffer(64, 64, false, kSrcVa, 1);
    krt410d_buffer dst = makeBuffer(64, 64, false, kDstVa, 2);
    krt410d_buffer badTile = src;
    badTile.tile_mode = 2;
    krt410d_buffer badStatus = src;
    badStatus.ts_valid = 0;
    const struct Case {
        const char *name;
        krt410d_copy_param p;
    } cases[] = {
        {"source rectangle leaves its buffer", copy(&src, &dst, 10, 0, 0, 0, 60, 8)},
        {"destination rectangle leaves its buffer", copy(&src, &dst, 0, 0, 0, 60, 8, 8)},
        {"negative position", copy(&src, &dst, -1, 0, 0, 0, 8, 8)},
        {"empty rectangle", copy(&src, &dst, 0, 0, 0, 0, 0, 8)},
        {"unsupported tile mode", copy(&badTile, &dst, 0, 0, 0, 0, 8, 8)},
        {"tile status not valid", copy(&badStatus, &dst, 0, 0, 0, 0, 8, 8)},
        {"24 bpp", {&pool_, &src, &dst, 24, 0, 0, 0, 0, 8, 8, ~0u, KRT410D_GXcopy}},
        {"alu 16", {&pool_, &src, &dst, 32, 0, 0, 0, 0, 8, 8, ~0u, 16}},
    };
    // Taken by value because the copy function wants a pointer to a request that is not const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(krt410d_2d_copyarea(&c.p), -1);
        EXPECT_EQ(cs_->used, 0u);
        // The buffer list must stay empty too. An entry left by a refused copy would go along with
        // the next submit.
        EXPECT_EQ(cs_->nr_bos, 0u);
    }
}

// Three fills take three forms: a plain copy of the colour uses the quick opcode, any other raster
// operation the long block of 12 operands, and the linear clear the quick opcode with tiling
// ignored.
TEST_F(Stream, FillBlockWords)
{
    krt410d_buffer b = makeBuffer(256, 64, true, kDstVa, 4);
    const uint64_t ts = kDstVa + b.ts_offset;

    krt410d_solid_param quick = fill(&b, 3, 4, 5, 6, KRT410D_GXcopy);
    ASSERT_EQ(krt410d_2d_fillrect(&quick), 0);
    krt410d_solid_param mark = fill(&b, 8, 8, 4, 4, KRT410D_GXand); // the pointer mark
    ASSERT_EQ(krt410d_2d_fillrect(&mark), 0);
    krt410d_solid_param clear = fill(&b, 0, 0, 8192, 2, KRT410D_GXcopy);
    clear.linear_clear = 1;
    ASSERT_EQ(krt410d_2d_fillrect_linear_clear(&clear), 0);

    const std::vector<Block> blk = blocks();
    ASSERT_EQ(blk.size(), 3u);
    // 17 register writes, the operation word, 4 operands and the end word: 34 + 1 + 4 + 1 = 40.
    EXPECT_EQ(blk[0].words, 40u);
    EXPECT_EQ(blk[0].order(), (std::vector<uint32_t>{0x004, 0x008, 0x00c, 0x014, 0x020, 0x400, 0x404, 0x408, 0x41c,
                                                     0x420, 0x424, 0x480, 0x484, 0x428, 0x488, 0x074, 0x054}));
    EXPECT_EQ(blk[0].opcode, 0x54u);
    EXPECT_EQ(blk[0].reg(0x020), 0x11223344u);
    EXPECT_EQ(blk[0].reg(0x404), static_cast<uint32_t>(ts));
    EXPECT_EQ(blk[0].operands, (std::vector<uint32_t>{0, addressWord(b), 4u << 16 | 3, 6u << 16 | 5}));

    // Here it is 19 registers and 12 operands: 38 + 1 + 12 + 1 = 52. The two more registers are
    // 0x030 and 0x034.
    EXPECT_EQ(blk[1].words, 52u);
    EXPECT_EQ(blk[1].order(),
              (std::vector<uint32_t>{0x004, 0x008, 0x00c, 0x030, 0x034, 0x014, 0x020, 0x400, 0x404, 0x408, 0x41c, 0x420,
                                     0x424, 0x480, 0x484, 0x428, 0x488, 0x074, 0x054}));
    EXPECT_EQ(blk[1].opcode, 0x1cu);
    // A fill has no source buffer, so the source address and position are zero and only the size
    // is repeated. The colour goes through register 0x034.
    EXPECT_EQ(blk[1].operands, (std::vector<uint32_t>{0xA0, addressWord(b), 8u << 16 | 8, 4u << 16 | 4, 0, 0,
                                                      4u << 16 | 4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(blk[1].reg(0x034), 0x11223344u);

    EXPECT_EQ(blk[2].words, 40u);
    // The register order differs from the quick fill: 0x408 and 0x41c come after the 0x480 pair
    // instead of before 0x420.
    EXPECT_EQ(blk[2].order(), (std::vector<uint32_t>{0x004, 0x008, 0x00c, 0x014, 0x020, 0x400, 0x404, 0x420, 0x424,
                                                     0x480, 0x484, 0x408, 0x428, 0x488, 0x41c, 0x074, 0x054}));
    EXPECT_EQ(blk[2].reg(0x00c), 0xE0u); // treated as linear
    // The buffer has a tile status, but the clear writes no address for it, in keeping with the
    // linear layout set in 0x00c.
    EXPECT_EQ(blk[2].reg(0x404), 0u);
    // 8192 columns go out as one piece although the buffer is 256 wide. The linear clear takes its
    // range as bytes, so neither the buffer's width nor the 2048 limit of a copy applies.
    EXPECT_EQ(blk[2].operands[3], 2u << 16 | 8192);
    // The three fills name the same handle, which is listed once.
    ASSERT_EQ(cs_->nr_bos, 1u);
    EXPECT_EQ(cs_->bos[0].write, 1u);
}

// Columns are cut before rows. With both unaligned, the 28-column head keeps all 20 rows; the
// other 12 columns are then cut at row 16 into 11 rows on one cluster and 9 on two. A rectangle
// that ends before the boundary is all head.
TEST_F(Stream, FillSplits)
{
    krt410d_buffer tiled = makeBuffer(512, 128, true, kDstVa, 4);
    const struct Case {
        const char *name;
        int clusters;
        int x, y, w, h;
        std::vector<Piece> expected;
    } cases[] = {
        {"x 100, 2 clusters: 28-column head", 2, 100, 0, 200, 16, {{1, 100, 0, 28, 16}, {2, 128, 0, 172, 16}}},
        {"y 5, 2 clusters: 11-row head", 2, 0, 5, 64, 40, {{1, 0, 5, 64, 11}, {2, 0, 16, 64, 29}}},
        {"both unaligned", 2, 100, 5, 40, 20, {{1, 100, 5, 28, 20}, {1, 128, 5, 12, 11}, {2, 128, 16, 12, 9}}},
        {"head takes everything", 2, 100, 0, 10, 4, {{1, 100, 0, 10, 4}}},
        {"one cluster: one piece", 1, 100, 5, 40, 20, {{1, 100, 5, 40, 20}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        drm_krt410d_cs_reset(cs_);
        setClusters(c.clusters);
        krt410d_solid_param p = fill(&tiled, c.x, c.y, c.w, c.h, KRT410D_GXcopy);
        const krt410d_solid_param before = p;
        EXPECT_EQ(krt410d_2d_fillrect(&p), 0);
        EXPECT_EQ(pieces(blocks()), c.expected);
        EXPECT_EQ(memcmp(&before, &p, sizeof(p)), 0);
    }
    drm_krt410d_cs_reset(cs_);
    setClusters(2);
    // Two clusters and a tiled buffer lead this request into the split, so a negative column has
    // to be refused before a head is computed from it.
    krt410d_solid_param negative = fill(&tiled, -4, 0, 8, 8, KRT410D_GXcopy);
    EXPECT_EQ(krt410d_2d_fillrect(&negative), -1);
    krt410d_solid_param rop24 = fill(&tiled, 0, 0, 8, 8, KRT410D_GXand);
    rop24.bpp = 24;
    EXPECT_EQ(krt410d_2d_fillrect(&rop24), -1);
    EXPECT_EQ(cs_->used, 0u);
}

krt410d_picture picture(uint32_t format, krt410d_buffer *b, int bpp = 32)
{
    krt410d_picture p{};
    p.format = format;
    // A constant picture has no buffer and so no pitch.
    p.pitch = b ? static_cast<int32_t>(b->pitch) : 0;
    p.bpp = bpp;
    p.buffer = b;
    return p;
}

TEST_F(Stream, CompositeBlockWords)
{
    krt410d_buffer src = makeBuffer(128, 64, false, kSrcVa, 1);
    krt410d_buffer dst = makeBuffer(256, 64, false, kDstVa, 2);
    krt410d_picture s = picture(KRT410D_PICT_a8r8g8b8, &src), d = picture(KRT410D_PICT_a8r8g8b8, &dst);
    // After the size come the source at 1, 2, no mask with its position at 0, 0, and the
    // destination at 30, 40.
    krt410d_composite_param p{&pool_, KRT410D_OP_OVER, 32, 16, &s, 1, 2, nullptr, 0, 0, &d, 30, 40};
    ASSERT_EQ(krt410d_2d_composite(&p), 0);
    std::vector<Block> b = blocks();
    ASSERT_EQ(b.size(), 1u);
    // 21 register writes, the operation word, 9 operands and the end word: 42 + 1 + 9 + 1 = 53.
    EXPECT_EQ(b[0].words, 53u);
    EXPECT_EQ(b[0].opcode, 0x39u);
    EXPECT_EQ(b[0].operands, (std::vector<uint32_t>{0x6A21, addressWord(dst), 40u << 16 | 30, 16u << 16 | 32,
                                                    addressWord(src), 2u << 16 | 1, 16u << 16 | 32, 0, 0}));
    EXPECT_FALSE(b[0].has(0x078));
    EXPECT_EQ(b[0].reg(0x054), 0xffffffffu);

    // a constant source has no buffer: its value goes in 0x034, flagged in 0x030
    drm_krt410d_cs_reset(cs_);
    krt410d_picture constant = picture(KRT410D_PICT_a8r8g8b8, nullptr);
    // The flag has to be set along with the value, since the null buffer is only valid for a
    // constant.
    constant.is_constant = 1;
    constant.constant = 0x80ff0000u;
    p.src = &constant;
    ASSERT_EQ(krt410d_2d_composite(&p), 0);
    b = blocks();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].words, 51u);
    // The top bit marks the constant; the rest is the 0xE0 of a linear 32-bit surface.
    EXPECT_EQ(b[0].reg(0x030), 0x800000E0u);
    EXPECT_EQ(b[0].reg(0x034), 0x80ff0000u);
    EXPECT_EQ(b[0].operands[4], 0u);
}

// Pins the first operand, which holds the blend setup, for a choice of operators, masks and
// destination depths. Operators 13, 17 and 34 must give the same words as 0, 1 and 2.
TEST_F(Stream, CompositeBlendWords)
{
    krt410d_buffer src = makeBuffer(64, 8, false, kSrcVa, 1);
    krt410d_buffer mask = makeBuffer(64, 8, false, kSrcVa + 0x100000, 3);
    krt410d_buffer dst = makeBuffer(64, 8, false, kDstVa, 2);
    enum Mask { None, Plain, ComponentAlpha };
    // hand-computed words
    const struct Case {
        int op;
        Mask mask;
        // The 16-bit destination is r5g6b5 and has no alpha, so factors that use it count as full.
        // Operator 4 then gives 0x6201, the word of operator 2, and operator 5 gives 0x6021, the
        // word of operator 1.
        int dstBpp;
        uint32_t word;
    } cases[] = {
        {0, None, 32, 0x6001},
        {1, None, 32, 0x6021},
        {2, None, 32, 0x6201},
        {3, None, 32, 0x6A21},
        {3, Plain, 32, 0x604A21},
        {3, ComponentAlpha, 32, 0xE08621},
        {4, None, 32, 0x62A1},
        {4, None, 16, 0x6201},
        {5, None, 32, 0x6081},
        {5, None, 16, 0x6021},
        {6, ComponentAlpha, 32, 0xE08401},
        {9, Plain, 32, 0xE02A81},
        {9, Plain, 16, 0xE00A21},
        {11, None, 32, 0x6AA1},
        {12, None, 32, 0x6221},
        {13, None, 32, 0x6001},
        {17, None, 32, 0x6021},
        {34, None, 32, 0x6201},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("operator " + std::to_string(c.op) + " mask " + std::to_string(c.mask) + " bpp " +
                     std::to_string(c.dstBpp));
        drm_krt410d_cs_reset(cs_);
        krt410d_picture s = picture(KRT410D_PICT_a8r8g8b8, &src);
        krt410d_picture m = picture(KRT410D_PICT_a8, &mask, 8);
        // The mask picture is always built but only handed over when the case asks for one. This
        // flag alone separates the two masked forms, 0x604A21 and 0xE08621 for operator 3.
        m.component_alpha = c.mask == ComponentAlpha;
        krt410d_picture d = picture(c.dstBpp == 16 ? KRT410D_PICT_r5g6b5 : KRT410D_PICT_a8r8g8b8, &dst, c.dstBpp);
        krt410d_composite_param p{&pool_, c.op, 16, 4, &s, 0, 0, c.mask == None ? nullptr : &m, 0, 0, &d, 0, 0};
        ASSERT_EQ(krt410d_2d_composite(&p), 0);
        const std::vector<Block> b = blocks();
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].operands[0], c.word) << std::hex << b[0].operands[0];
    }
}

TEST_F(Stream, CompositeAlphaFixup)
{
    krt410d_buffer src = makeBuffer(64, 8, false, kSrcVa, 1);
    krt410d_buffer dst = makeBuffer(64, 8, false, kDstVa, 2);
    const struct Case {
        int op;
        // If source and destination share a channel order, over and src treat the unused byte of
        // the destination as alpha and need no second block. Otherwise the format stays and a fill
        // sets that byte: mask 0xFF000000 if it is on top, 0x000000FF if at the bottom. Xor takes
        // the fill even with equal orders, dst neither blends anew nor needs it.
        uint32_t srcFormat, dstFormat, rewritten, fixupMask;
    } cases[] = {
        {KRT410D_OP_OVER, KRT410D_PICT_a8r8g8b8, KRT410D_PICT_x8r8g8b8, KRT410D_PICT_a8r8g8b8, 0},
        {KRT410D_OP_XOR, KRT410D_PICT_a8r8g8b8, KRT410D_PICT_x8r8g8b8, KRT410D_PICT_x8r8g8b8, 0xFF000000},
        {KRT410D_OP_OVER, KRT410D_PICT_a8b8g8r8, KRT410D_PICT_x8b8g8r8, KRT410D_PICT_a8b8g8r8, 0},
        {KRT410D_OP_OVER, KRT410D_PICT_a8r8g8b8, KRT410D_PICT_x8b8g8r8, KRT410D_PICT_x8b8g8r8, 0xFF000000},
        {KRT410D_OP_SRC, KRT410D_PICT_b8g8r8a8, KRT410D_PICT_b8g8r8x8, KRT410D_PICT_b8g8r8a8, 0},
        {KRT410D_OP_OVER, KRT410D_PICT_a8r8g8b8, KRT410D_PICT_b8g8r8x8, KRT410D_PICT_b8g8r8x8, 0x000000FF},
        {KRT410D_OP_DST, KRT410D_PICT_a8r8g8b8, KRT410D_PICT_b8g8r8x8, KRT410D_PICT_b8g8r8a8, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("operator " + std::to_string(c.op) + " onto " + std::to_string(c.dstFormat));
        drm_krt410d_cs_reset(cs_);
        krt410d_picture s = picture(c.srcFormat, &src), d = picture(c.dstFormat, &dst);
        krt410d_composite_param p{&pool_, c.op, 16, 4, &s, 0, 0, nullptr, 0, 0, &d, 2, 3};
        ASSERT_EQ(krt410d_2d_composite(&p), 0);
        // Unlike a copy or fill request, the destination picture is changed by the call. A caller
        // that uses it again hands in the rewritten format.
        EXPECT_EQ(d.format, c.rewritten);
        const std::vector<Block> b = blocks();
        ASSERT_EQ(b.size(), c.fixupMask ? 2u : 1u);
        if (c.fixupMask) {
            EXPECT_EQ(b[1].opcode, 0x1cu);
            // Register 0x054 limits the fill to the alpha byte, so the colours just blended stay
            // as they are. It covers the same rectangle as the composite.
            EXPECT_EQ(b[1].reg(0x054), c.fixupMask);
            EXPECT_EQ(b[1].operands[2], 3u << 16 | 2);
            EXPECT_EQ(b[1].operands[3], 4u << 16 | 16);
        }
    }
}

TEST_F(Stream, CompositeSplitsAdvanceSourceMaskAndDestination)
{
    krt410d_buffer src = makeBuffer(3100, 8, false, kSrcVa, 1);
    krt410d_buffer mask = makeBuffer(3100, 8, false, kSrcVa + 0x10000000, 3);
    krt410d_buffer dst = makeBuffer(3100, 8, false, kDstVa, 2);
    krt410d_picture s = picture(KRT410D_PICT_a8r8g8b8, &src), m = picture(KRT410D_PICT_a8, &mask, 8),
                    d = picture(KRT410D_PICT_a8r8g8b8, &dst);
    // 3000 columns become 2048, then 3 * 256 = 768 of the 952 left, then 184. Source, mask and
    // destination start at 5, 7 and 9, and each has to move on by the same 0, 2048 and 2816.
    krt410d_composite_param p{&pool_, KRT410D_OP_OVER, 3000, 4, &s, 5, 0, &m, 7, 1, &d, 9, 2};
    ASSERT_EQ(krt410d_2d_composite(&p), 0);
    const std::vector<Block> b = blocks();
    EXPECT_EQ(pieces(b), (std::vector<Piece>{{1, 9, 2, 2048, 4}, {1, 2057, 2, 768, 4}, {1, 2825, 2, 184, 4}}));
    const int offsets[] = {0, 2048, 2816};
    for (size_t i = 0; i < b.size(); ++i) {
        // Two words more than without a mask, the size of one register write.
        EXPECT_EQ(b[i].words, 55u);
        EXPECT_EQ(b[i].operands[5] & 0xffff, 5u + static_cast<uint32_t>(offsets[i])) << "source x";
        EXPECT_EQ(b[i].reg(0x018), 1u << 16 | (7u + static_cast<uint32_t>(offsets[i]))) << "mask x";
    }

    // a tiled destination at x 200 with two clusters: a 56-column head on one cluster
    drm_krt410d_cs_reset(cs_);
    setClusters(2);
    krt410d_buffer tiled = makeBuffer(1024, 64, true, kDstVa, 4);
    krt410d_picture t = picture(KRT410D_PICT_a8r8g8b8, &tiled);
    krt410d_composite_param q{&pool_, KRT410D_OP_OVER, 100, 16, &s, 0, 0, nullptr, 0, 0, &t, 200, 0};
    ASSERT_EQ(krt410d_2d_composite(&q), 0);
    // Column 200 is 56 short of 256, and the 44 columns left of the 100 run on both clusters.
    EXPECT_EQ(pieces(blocks()), (std::vector<Piece>{{1, 200, 0, 56, 16}, {2, 256, 0, 44, 16}}));

    // a negative destination row there is refused before any piece (its head would hold a wrapped y)
    drm_krt410d_cs_reset(cs_);
    krt410d_composite_param above{&pool_, KRT410D_OP_OVER, 40, 16, &s, 0, 0, nullptr, 0, 0, &t, 200, -1};
    EXPECT_EQ(krt410d_2d_composite(&above), -1);
    EXPECT_EQ(cs_->used, 0u);
}

TEST_F(Stream, CompositeFormats)
{
    krt410d_buffer src = makeBuffer(64, 8, false, kSrcVa, 1);
    krt410d_buffer dst = makeBuffer(64, 8, false, kDstVa, 2);
    krt410d_picture s = picture(KRT410D_PICT_a4r4g4b4, &src, 16), d = picture(KRT410D_PICT_a8r8g8b8, &dst);
    krt410d_composite_param p{&pool_, KRT410D_OP_OVER, 16, 4, &s, 0, 0, nullptr, 0, 0, &d, 0, 0};
    ASSERT_EQ(krt410d_2d_composite(&p), 0);
    // The sum is 0xEA. The format code takes the low bits, so the depth and the layout are simply
    // or-ed above it.
    EXPECT_EQ(blocks()[0].reg(0x030), 1u << 3 | 2 | 0xE0); // 16 bpp, code 2, linear
    drm_krt410d_cs_reset(cs_);
    // The format that was just accepted as a source is refused as a destination, so the two sides
    // do not take the same set. The second picture has a format value that is not known at all.
    krt410d_picture bad = picture(KRT410D_PICT_a4r4g4b4, &dst, 16);
    krt410d_picture other = picture(0x12345678, &dst);
    for (krt410d_picture *refused : {&bad, &other}) {
        krt410d_composite_param q{&pool_, KRT410D_OP_OVER, 16, 4, &s, 0, 0, nullptr, 0, 0, refused, 0, 0};
        EXPECT_EQ(krt410d_2d_composite(&q), -1);
        EXPECT_EQ(cs_->used, 0u);
    }
}

TEST_F(Stream, ClearSeesTheRangeAsRowsOf32768Bytes)
{
    krt410d_screen screen{};
    // On descriptor -1 the submit inside the clear must fail, which is what leaves its blocks
    // readable.
    screen.fd = -1;
    screen.pool = &pool_;
    krt410d_buffer b = makeBuffer(1920, 1080, true, kDstVa, 6);
    const uint32_t pitch = b.pitch;
    // 40000 bytes: one row of 8192 pixels, then the 7232 bytes left as 1808 pixels; the submit
    // fails here (no device), so the words stay in the stream
    EXPECT_NE(krt410d_clear_buffer(&screen, &b, 0x10000, 40000), 0);
    const std::vector<Block> blk = blocks();
    ASSERT_EQ(blk.size(), 2u);
    const uint64_t first = kDstVa + 0x10000, second = first + 32768;
    // The pitch is set to the row of the clear, 32768 / 256 = 128, and not to the buffer's own
    // 7680 bytes.
    EXPECT_EQ(blk[0].operands[1], 128u << 16 | static_cast<uint32_t>((first >> 24) & 0xffff));
    EXPECT_EQ(blk[0].reg(0x074), static_cast<uint32_t>((first >> 8) & 0xffff));
    EXPECT_EQ(blk[0].operands[3], 1u << 16 | 8192);
    // The second row starts 32768 bytes on. Bits 8 to 23 go from 0x0100 to 0x0180 while the upper
    // address word stays the same.
    EXPECT_EQ(blk[1].reg(0x074), static_cast<uint32_t>((second >> 8) & 0xffff));
    EXPECT_EQ(blk[1].operands[3], 1u << 16 | 1808);
    EXPECT_EQ(blk[1].reg(0x020), 0u);
    // The clear works with an address and a pitch of its own, and the caller's buffer must show
    // its old values even after the failed submit.
    EXPECT_EQ(b.gpu_va, kDstVa);
    EXPECT_EQ(b.pitch, pitch);

    // The words of the failed clear are still there and would hide whether the two refusals below
    // add any.
    drm_krt410d_cs_reset(cs_);
    EXPECT_EQ(krt410d_clear_buffer(&screen, &b, 0, 0), -22);
    // This makes 0x8000 rows, one more than a 15-bit size can hold. Both refusals return -22, the
    // negative EINVAL.
    EXPECT_EQ(krt410d_clear_buffer(&screen, &b, 0, 0x7fffull * 32768 + 32768), -22); // too many rows
    EXPECT_EQ(cs_->used, 0u);
}

TEST_F(Stream, StreamBookkeeping)
{
    // the BO list doubles past 128 entries and keeps the write flag of a repeated handle
    for (uint32_t h = 1; h <= 300; ++h)
        ASSERT_EQ(drm_krt410d_cs_acc(cs_, h, 0), 0);
    // A handle already in the list gets no second entry. The write request raises its flag and the
    // read after it must not lower it, or the submit would announce a written buffer as read only.
    ASSERT_EQ(drm_krt410d_cs_acc(cs_, 7, 1), 0);
    ASSERT_EQ(drm_krt410d_cs_acc(cs_, 7, 0), 0);
    EXPECT_EQ(cs_->nr_bos, 300u);
    // 300 entries need two doublings, from 128 to 256 to 512.
    EXPECT_EQ(cs_->max_bos, 512u);
    // Handles were added from 1 upwards, so handle 7 is at index 6.
    EXPECT_EQ(cs_->bos[6].write, 1u);

    // an empty stream submits nothing (the descriptor here is not even valid)
    drm_krt410d_cs_reset(cs_);
    EXPECT_EQ(drm_krt410d_cs_submit(cs_, 1), 0);

    // a block closed out of bounds poisons the stream; the refused submit starts it over
    auto *p = static_cast<uint8_t *>(drm_krt410d_cs_ptr(cs_, 1, 64));
    ASSERT_NE(p, nullptr);
    // The stream holds 4096 bytes, so an end one byte past that is refused and the error is kept
    // for the next submit.
    EXPECT_EQ(drm_krt410d_cs_end(cs_, p + 4097), -1);
    // -14 is the negative EFAULT. The error is reported once and then cleared, so the submit after
    // it finds an empty stream and returns 0.
    EXPECT_EQ(drm_krt410d_cs_submit(cs_, 1), -14);
    EXPECT_EQ(cs_->error, 0);
    EXPECT_EQ(drm_krt410d_cs_submit(cs_, 1), 0);

    // a block larger than the buffer is refused; a full stream that cannot be submitted gives no space
    EXPECT_EQ(drm_krt410d_cs_ptr(cs_, 1, 4097), nullptr);
    // A request for the whole 4096 bytes is still granted.
    p = static_cast<uint8_t *>(drm_krt410d_cs_ptr(cs_, 1, 4096));
    // Space counts as used up to the end pointer, not by the size asked for. That leaves 96 bytes,
    // so the next request for 1024 needs a submit first, which fails on descriptor -1.
    ASSERT_EQ(drm_krt410d_cs_end(cs_, p + 4000), 0);
    EXPECT_EQ(drm_krt410d_cs_ptr(cs_, 1, 1024), nullptr);
}

} // namespace
