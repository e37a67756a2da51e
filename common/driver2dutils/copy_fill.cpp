// 2D rectangle copy and solid fill: the split into pieces the engine accepts (2048 and 256
// columns, unaligned heads of tiled destinations on one cluster) and the words of each block.
#include "engine_words.h"
#include "krt410d_screen.h"
#include "qzfbc_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace krt410d;

namespace {

// GX function -> raster operation (source 0xF0, destination 0xAA).
constexpr uint8_t kRopOfAlu[16] = {0x00, 0xA0, 0x50, 0xF0, 0x0A, 0xAA, 0x5A, 0xFA,
                                   0x05, 0xA5, 0x55, 0xF5, 0x0F, 0xAF, 0x5F, 0xFF};

// Dereferences both buffers, so copyEmit calls it only after its null checks.
void logCopyFailure(const krt410d_copy_param &r)
{
    const krt410d_buffer *s = r.src, *d = r.dst;
    qzfbc_log(LOG_ERR,
              "hw-copy: src(%d x %d, handle(%d), src_ts_info(0x%lx, %u, %d, %d), dst(%d x %d, handle(%d), "
              "dst_ts_info(0x%lx, %u, %d, %d), cpWH(%d x %d)",
              s->width, s->height, static_cast<int>(krt410d_buffer_handle(s)),
              static_cast<unsigned long>(tileStatusAddress(s)), s->tile_mode, static_cast<int>(s->ts_valid),
              static_cast<int>(s->compressed), d->width, d->height, static_cast<int>(krt410d_buffer_handle(d)),
              static_cast<unsigned long>(tileStatusAddress(d)), d->tile_mode, static_cast<int>(d->ts_valid),
              static_cast<int>(d->compressed), r.width, r.height);
}

int copyEmit(const krt410d_copy_param &r, int selector)
{
    const krt410d_buffer *s = r.src, *d = r.dst;
    // Both rectangles must lie wholly inside their buffers. Nothing is clipped here: a piece that
    // sticks out is refused without a log entry.
    if (!s || !d || !r.pool || r.width <= 0 || r.height <= 0 || r.src_x < 0 || r.src_y < 0 || r.dst_x < 0 ||
        r.dst_y < 0 || r.src_x + r.width > s->width || r.src_y + r.height > s->height || r.dst_x + r.width > d->width ||
        r.dst_y + r.height > d->height)
        return -1;
    const int rop = krt410d_alu_to_rop(r.alu);
    const int size = pixelSizeCode(r.bpp), srcTile = tileCode(s), dstTile = tileCode(d);
    if (rop < 0 || size < 0 || srcTile < 0 || dstTile < 0) {
        qzfbc_log(LOG_ERR, "EE(%s): rop/bpp/tile format is unsupport", __func__);
        logCopyFailure(r);
        return -1;
    }
    drm_krt410d_cs *cs = r.pool->cs;
    // This may submit and reset the stream, so it has to come before the buffer objects are
    // registered below.
    void *space = drm_krt410d_cs_ptr(cs, r.pool->ctx, kBlockBytes);
    if (!space) {
        qzfbc_log(LOG_ERR, "EE(%s): Failed get new cs !", __func__);
        logCopyFailure(r);
        return -1;
    }
    const uint32_t sizeWord = positionWord(r.width, r.height);
    Words w(space);
    w.reg(kRegSelector, static_cast<uint32_t>(selector));
    w.reg(kReg008, 0);
    w.reg(kRegDstConfig, static_cast<uint32_t>(size << 3 | dstTile));
    w.reg(kRegSrcConfig, static_cast<uint32_t>(size << 3 | srcTile));
    w.reg(kRegSrcConstant, 0);
    // The second source is pointed at the same buffer and position as the first.
    w.reg(kRegSrc2Config, static_cast<uint32_t>(size | srcTile));
    w.reg(kRegSrc2Address, addressWord(s));
    w.reg(kRegSrc2Position, positionWord(r.src_x, r.src_y));
    w.tileStatusRegs(d, s, s);
    w.reg(kRegSrcAddressLow, addressLow(s));
    w.reg(kRegSrc2AddressLow, addressLow(s));
    w.reg(kRegDstAddressLow, addressLow(d));
    w.reg(kRegPlaneMask, r.plane_mask);
    w.op(kOpRopBlit);
    // The raster operation sits in the low byte: GXcopy gives 0x200F0.
    w.word(static_cast<uint32_t>(rop) | 0x20000);
    w.word(addressWord(d));
    w.word(positionWord(r.dst_x, r.dst_y));
    w.word(sizeWord);
    w.word(addressWord(s));
    w.word(positionWord(r.src_x, r.src_y));
    w.word(sizeWord);
    w.zeros(5);
    w.end();
    // The block is committed last. If registering an object fails, used does not advance, and the
    // stream is marked as failed so that it is dropped at the next submit.
    if (drm_krt410d_cs_acc(cs, krt410d_buffer_handle(s), 0) != 0 ||
        drm_krt410d_cs_acc(cs, krt410d_buffer_handle(d), 1) != 0 || drm_krt410d_cs_end(cs, w.at()) != 0) {
        qzfbc_log(LOG_ERR, "WW: Faied to fill copy-cmd");
        logCopyFailure(r);
        return -1;
    }
    return 0;
}

// Moves source and destination by the same amount, so the distance between them, on which the
// overlap tests depend, stays the same in each piece.
krt410d_copy_param advanced(krt410d_copy_param r, int dx, int dy, int width, int height)
{
    r.src_x += dx;
    r.dst_x += dx;
    r.src_y += dy;
    r.dst_y += dy;
    r.width = width;
    r.height = height;
    return r;
}

// Fill blocks.

int solidEmit(const krt410d_solid_param &r, int selector, bool linearClear)
{
    const krt410d_buffer *b = r.buffer;
    const int size = pixelSizeCode(r.bpp);
    const int tile = linearClear ? 0xE0 : tileCode(b);
    const bool quick = !linearClear && r.alu == KRT410D_GXcopy;
    // The short command carries no raster operation; 0 just lets these two cases pass the check
    // below.
    const int rop = linearClear || quick ? 0 : krt410d_alu_to_rop(r.alu);
    if (size < 0 || tile < 0) {
        qzfbc_log(LOG_ERR, "EE(%s): bpp/tileformat is unsupport !", __func__);
        return -1;
    }
    if (rop < 0) {
        qzfbc_log(LOG_ERR, "EE(%s): rop/bpp/tileformat is unsupport", __func__);
        return -1;
    }
    drm_krt410d_cs *cs = r.pool->cs;
    void *space = drm_krt410d_cs_ptr(cs, r.pool->ctx, kBlockBytes);
    if (!space) {
        qzfbc_log(LOG_ERR, "EE(%s): Failed get new cs !", __func__);
        return -1;
    }
    const uint32_t config = static_cast<uint32_t>(size << 3 | tile);
    const uint32_t sizeWord = static_cast<uint32_t>(r.height) << 16 | static_cast<uint32_t>(r.width);
    Words w(space);
    w.reg(kRegSelector, static_cast<uint32_t>(selector));
    w.reg(kReg008, 0);
    w.reg(kRegDstConfig, config);
    // Only the raster operation block sets up the source registers; the quick fill takes its
    // colour from the fill colour register alone.
    if (!linearClear && !quick) {
        w.reg(kRegSrcConfig, config);
        w.reg(kRegSrcConstant, r.colour);
    }
    w.reg(kRegSrc2Config, static_cast<uint32_t>(size | tile));
    w.reg(kRegFillColour, r.colour);
    // A linear clear passes no buffer for the tile status of destination and sources, while the
    // other fills pass the destination's.
    if (linearClear) {
        w.tileStatus(kRegDstTsHigh, kRegDstTsLow, nullptr);
        w.tileStatus(kRegSrcTsHigh, kRegSrcTsLow, nullptr);
        w.tileStatus(kRegSrc2TsHigh, kRegSrc2TsLow, nullptr);
        w.reg(kReg408, 4);
        w.reg(kReg428, 0);
        w.reg(kReg488, 0);
        w.reg(kReg41c, 1);
    } else {
        w.tileStatusRegs(b, nullptr, nullptr);
    }
    w.reg(kRegDstAddressLow, addressLow(b));
    w.reg(kRegPlaneMask, r.plane_mask);
    if (linearClear || quick) {
        w.op(kOpQuickFill);
        w.word(0);
        w.word(addressWord(b));
        w.word(static_cast<uint32_t>(r.y) << 16 | static_cast<uint32_t>(r.x));
        w.word(sizeWord);
    } else {
        w.op(kOpRopBlit);
        w.word(static_cast<uint32_t>(rop));
        w.word(addressWord(b));
        w.word(positionWord(r.x, r.y));
        w.word(positionWord(r.width, r.height));
        // The two zeros stand where a copy has its source address and position; a fill reads no
        // source buffer. With them the block has the same twelve words after its opcode as a copy.
        w.word(0);
        w.word(0);
        w.word(positionWord(r.width, r.height));
        w.zeros(5);
    }
    w.end();
    if (drm_krt410d_cs_acc(cs, krt410d_buffer_handle(b), 1) != 0 || drm_krt410d_cs_end(cs, w.at()) != 0) {
        qzfbc_log(LOG_ERR, "WW: Faied to fill solid-cmd");
        return -1;
    }
    return 0;
}

} // namespace

// Lets the request's own linear_clear flag choose the kind of fill, so the flag also holds for
// each piece of a split fill.
int krt410d::fillPiece(const krt410d_solid_param &r, int selector)
{
    return solidEmit(r, selector, r.linear_clear != 0);
}

int krt410d_alu_to_rop(int alu)
{
    // Values outside 0 to 15 give -1, which both emitters treat as unsupported, so the table is
    // never read out of bounds.
    return alu >= 0 && alu < 16 ? kRopOfAlu[alu] : -1;
}

int krt410d_2d_copyarea(krt410d_copy_param *param)
{
    if (!param || !param->pool || !param->src || !param->dst)
        return -1;
    const krt410d_copy_param &r = *param;
    const PieceCut cut{r.dst_x,
                       r.dst_y,
                       r.width,
                       r.height,
                       r.pool->selector,
                       r.pool->nr_clusters > 1 && (isTiled(r.src) || isTiled(r.dst)),
                       true,
                       r.src == r.dst,
                       r.dst_x - r.src_x,
                       r.dst_y - r.src_y};
    const char *function = __func__;
    return cutPieces(
        cut, [&](const Piece &p) { return copyEmit(advanced(r, p.dx, p.dy, p.width, p.height), p.selector); },
        [&](int offset) {
            if (r.width > kSplitColumns)
                qzfbc_log(LOG_ERR, "EE(%s): Failed split copy offset = %d \n", function, offset);
        });
}

int krt410d_2d_fillrect(krt410d_solid_param *param)
{
    if (!param || !param->pool || !param->buffer)
        return -1;
    const krt410d_solid_param &r = *param;
    const krt410d_cmdpool *pool = r.pool;
    const PieceCut cut{r.x,   r.y,   r.width, r.height, pool->selector, pool->nr_clusters > 1 && isTiled(r.buffer),
                       false, false, 0,       0};
    return cutPieces(cut, [&](const Piece &p) {
        krt410d_solid_param piece = r;
        piece.x += p.dx;
        piece.y += p.dy;
        piece.width = p.width;
        piece.height = p.height;
        return fillPiece(piece, p.selector);
    });
}

int krt410d_2d_fillrect_linear_clear(krt410d_solid_param *param)
{
    if (!param || !param->pool || !param->buffer)
        return -1;
    // Forces the linear form whatever the flag in the request says, and writes a single block
    // without any split.
    return solidEmit(*param, param->pool->selector, true);
}

int krt410d_exa_flush_cmd(krt410d_screen *screen)
{
    if (!screen || !screen->pool)
        return -EINVAL;
    krt410d_cmdpool *pool = screen->pool;
    const int ret = drm_krt410d_cs_submit(pool->cs, pool->ctx);
    // Submitting does not empty the stream; without the reset the next flush would send the same
    // blocks again. After a failed submit the blocks normally stay queued for another try.
    if (ret == 0)
        drm_krt410d_cs_reset(pool->cs);
    return ret;
}

int krt410d_exa_wait_bo(krt410d_screen *screen, uint32_t handle, int64_t timeout_ms)
{
    // Flushes first, because the kernel cannot wait for commands that still sit in the user-space
    // stream. If the flush fails, no wait takes place.
    int ret = krt410d_exa_flush_cmd(screen);
    if (ret == 0)
        ret = drm_krt410d_bo_wait(screen->fd, handle, timeout_ms);
    if (ret != 0)
        qzfbc_log(LOG_WARNING, "wait bo idle failed: %d(%s)", ret, strerror(ret < 0 ? -ret : 1));
    return ret;
}
