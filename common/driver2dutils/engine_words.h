// Command words and codes of the 2D engine shared by the copy, fill and composite emitters.
#pragma once

#include "krt410d_2d.h"

#include <cstdint>
#include <functional>

namespace krt410d {

constexpr uint32_t kRegWrite = 0x40000000;
constexpr uint32_t kOperation = 0x82000000;
constexpr uint32_t kEnd = 0x81000000;
constexpr uint32_t kBlockBytes = 1024;

constexpr uint32_t kOpRopBlit = 0x1c;
constexpr uint32_t kOpQuickFill = 0x54;
constexpr uint32_t kOpComposite = 0x39;

enum Reg : uint32_t {
    kRegSelector = 0x004,
    kReg008 = 0x008,
    kRegDstConfig = 0x00c,
    kRegSrc2Address = 0x010,
    kRegSrc2Config = 0x014,
    kRegSrc2Position = 0x018,
    kRegFillColour = 0x020,
    kRegSrcConfig = 0x030,
    kRegSrcConstant = 0x034,
    kRegPlaneMask = 0x054,
    kRegSrcAddressLow = 0x070,
    kRegDstAddressLow = 0x074,
    kRegSrc2AddressLow = 0x078,
    kRegDstTsHigh = 0x400,
    kRegDstTsLow = 0x404,
    kReg408 = 0x408,
    kReg41c = 0x41c,
    kRegSrcTsHigh = 0x420,
    kRegSrcTsLow = 0x424,
    kReg428 = 0x428,
    kRegSrc2TsHigh = 0x480,
    kRegSrc2TsLow = 0x484,
    kReg488 = 0x488,
};

constexpr int kUnsupported = -1;

// 8 bpp 2, 16 bpp 1, 32 bpp 0.
inline int pixelSizeCode(int bpp)
{
    switch (bpp) {
    case 8:
        return 2;
    case 16:
        return 1;
    case 32:
        return 0;
    default:
        return kUnsupported;
    }
}

// 0xE0 linear, 0xA0 tiled; only buffers with a valid tile status.
inline int tileCode(const krt410d_buffer *b)
{
    if (b->ts_valid != 1)
        return kUnsupported;
    switch (b->tile_mode) {
    case KRT410D_TILE_LINEAR:
        return 0xE0;
    case KRT410D_TILE_TILED:
        return 0xA0;
    default:
        return kUnsupported;
    }
}

inline uint32_t addressWord(const krt410d_buffer *b)
{
    return (b->pitch >> 8) << 16 | static_cast<uint32_t>((b->gpu_va >> 24) & 0xffff);
}

inline uint32_t addressLow(const krt410d_buffer *b)
{
    return static_cast<uint32_t>((b->gpu_va >> 8) & 0xffff);
}

inline uint32_t positionWord(int x, int y)
{
    return (static_cast<uint32_t>(x) & 0x7fff) | static_cast<uint32_t>(y) << 16;
}

inline uint64_t tileStatusAddress(const krt410d_buffer *b)
{
    return b->ts_offset ? b->gpu_va + b->ts_offset : 0;
}

inline bool isTiled(const krt410d_buffer *b)
{
    return b && b->tile_mode == KRT410D_TILE_TILED;
}

// Writes one block's words into the stream space a block was given.
class Words {
public:
    explicit Words(void *at) : p_(static_cast<uint32_t *>(at)) {}
    void reg(uint32_t r, uint32_t v)
    {
        *p_++ = kRegWrite | r;
        *p_++ = v;
    }
    // The two words of a tile-status address: compression and bits 32..39, then bits 0..31.
    void tileStatus(uint32_t high, uint32_t low, const krt410d_buffer *b)
    {
        const uint64_t a = b ? tileStatusAddress(b) : 0;
        reg(high, (b && b->compressed ? 0x80000000u : 0u) | static_cast<uint32_t>((a >> 32) & 0xff));
        reg(low, static_cast<uint32_t>(a & 0xffffffffu));
    }
    // The tile-status registers of the copy, fill and composite blocks, in their order.
    void tileStatusRegs(const krt410d_buffer *dst, const krt410d_buffer *src, const krt410d_buffer *src2)
    {
        tileStatus(kRegDstTsHigh, kRegDstTsLow, dst);
        reg(kReg408, 4);
        reg(kReg41c, 1);
        tileStatus(kRegSrcTsHigh, kRegSrcTsLow, src);
        tileStatus(kRegSrc2TsHigh, kRegSrc2TsLow, src2);
        reg(kReg428, 0);
        reg(kReg488, 0);
    }
    void op(uint32_t opcode) { *p_++ = kOperation | opcode; }
    void word(uint32_t v) { *p_++ = v; }
    void zeros(int n)
    {
        while (n-- > 0)
            *p_++ = 0;
    }
    void end() { *p_++ = kEnd; }
    void *at() const { return p_; }

private:
    uint32_t *p_;
};

// Cluster selector of a pool's cluster count.
inline int clusterSelector(int nrClusters)
{
    switch (nrClusters) {
    case 2:
        return 2;
    case 4:
        return 3;
    case 8:
        return 4;
    default:
        return 1;
    }
}

int fillPiece(const krt410d_solid_param &req, int selector);

// Cutting a 2D operation into the pieces the engine takes: blocks of at most 2048 columns, a width
// above 256 as a multiple of 256 and a tail, and on a multi-cluster engine the borders of a tiled
// destination that are not 128-column and 16-row aligned on cluster 1 only.
constexpr int kSplitColumns = 2048;
constexpr int kMainColumns = 256;
constexpr int kTileColumns = 128;
constexpr int kTileRows = 16;

// A piece: its offset from the request's origin, its size and the selector it runs with.
struct Piece {
    int dx, dy, width, height, selector;
};

struct PieceCut {
    int x, y, width, height; // destination rectangle
    int selector;            // the pool's
    bool tiled;              // unaligned tiled borders go to cluster 1
    bool columns;            // the 2048- and 256-column cuts (copy, composite; a fill has none)
    bool sameBuffer;         // a copy within one buffer: pieces ordered so none reads what another wrote
    int shiftX, shiftY;      // destination minus source position, for sameBuffer
};

// Emits the pieces in order, stopping a 2048-column chunk at its first failing piece; every chunk
// is tried and `chunkFailed` hears the column offset of each that failed. 0 or -1.
int cutPieces(const PieceCut &cut, const std::function<int(const Piece &)> &emit,
              const std::function<void(int offset)> &chunkFailed = {});

} // namespace krt410d
