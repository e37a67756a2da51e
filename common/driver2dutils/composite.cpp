// 2D composite: X Render operators over a source, an optional mask and a destination, cut
// into pieces like the copy, one composite block per piece.
#include "engine_words.h"
#include "qzfbc_log.h"

#include <algorithm>

using namespace krt410d;

namespace {

// The codes are the low bits of the config words and are combined there with the pixel size, which
// is why a8, r5g6b5 and a8r8g8b8 can all have code 0. Some formats can be read but not drawn to,
// hence the two columns.
struct FormatCodes {
    uint32_t format;
    int asSource;
    int asDestination;
};

constexpr FormatCodes kFormats[] = {
    {KRT410D_PICT_a8, 0, 0},       {KRT410D_PICT_r5g6b5, 0, 0},
    {KRT410D_PICT_a8r8g8b8, 0, 0}, {KRT410D_PICT_b5g6r5, 1, 1},
    {KRT410D_PICT_x8r8g8b8, 1, 1}, {KRT410D_PICT_a4r4g4b4, 2, kUnsupported},
    {KRT410D_PICT_a8b8g8r8, 2, 2}, {KRT410D_PICT_a1r5g5b5, 3, kUnsupported},
    {KRT410D_PICT_x8b8g8r8, 3, 3}, {KRT410D_PICT_b8g8r8a8, 4, 4},
    {KRT410D_PICT_b8g8r8x8, 5, 5},
};

int formatCode(uint32_t format, bool destination)
{
    for (const auto &f : kFormats)
        if (f.format == format)
            return destination ? f.asDestination : f.asSource;
    // compositeEmit rejects negative codes, so kUnsupported has to stay below zero.
    return kUnsupported;
}

struct BlendFields {
    uint32_t e, d, c;
};

// E, D and C of an operator; ca: the mask has component alpha; bpp16: the destination has 16 bpp.
BlendFields blendFields(int op, bool mask, bool ca, bool bpp16)
{
    switch (op) {
    case KRT410D_OP_SRC:
        return {0, 1, 0};
    case KRT410D_OP_DST:
        return {1, 0, 0};
    case KRT410D_OP_OVER:
        // With component alpha, Over takes another E and sets C to 0x40; without it the fields are
        // the same with and without a mask.
        return {ca ? 3u : 37u, 1, ca ? 0x40u : 0u};
    case KRT410D_OP_OVER_REVERSE:
        return {1, bpp16 ? 0u : 0x105u, 0};
    case KRT410D_OP_IN:
        return {0, bpp16 ? 1u : 0x104u, 0};
    case KRT410D_OP_IN_REVERSE:
        return {ca ? 2u : 36u, 0, ca ? 0x40u : 0u};
    case KRT410D_OP_OUT:
        return {0, bpp16 ? 0u : 0x105u, 0};
    case KRT410D_OP_OUT_REVERSE:
        return {ca ? 3u : 37u, 0, ca ? 0x40u : 0u};
    case KRT410D_OP_ATOP:
        // For Atop, AtopReverse and Xor the 16 bpp value of D applies only together with a mask.
        // OverReverse, In and Out use it whether or not there is a mask.
        return {!mask ? 37u : ca ? 3u : 5u, mask && bpp16 ? 1u : 0x104u, mask ? 0x40u : 0u};
    case KRT410D_OP_ATOP_REVERSE:
        return {!mask ? 36u : ca ? 2u : 4u, mask && bpp16 ? 0u : 0x105u, mask ? 0x40u : 0u};
    case KRT410D_OP_XOR:
        return {!mask ? 37u : ca ? 3u : 5u, mask && bpp16 ? 0u : 0x105u, mask ? 0x40u : 0u};
    case KRT410D_OP_ADD:
        return {1, 1, 0};
    // 17 and 33 get the fields of Src, 18 and 34 those of Dst.
    case 17:
    case 33:
        return {0, 1, 0};
    case 18:
    case 34:
        return {1, 0, 0};
    default:
        return {0, 0, 0}; // Clear, the disjoint and conjoint Clear, and every other operator
    }
}

// Packs the operator fields with the mask bits into the first word after the composite opcode.
// Over without a mask has E 37, D 1 and C 0: 0x4A00 | 0x6000 | 0x20 | 1 gives 0x6A21. Src with a
// plain mask has E 0 and D 1: 0x600000 | 0x20 | 1 gives 0x600021.
uint32_t blendWord(const krt410d_composite_param &r)
{
    const bool mask = r.mask != nullptr;
    // component_alpha is read only when a mask exists, so a request without one never follows a
    // null pointer.
    const bool ca = mask && r.mask->component_alpha;
    const BlendFields f = blendFields(r.op, mask, ca, r.dst->bpp == 16);
    const uint32_t a = !mask ? 0 : ca ? 0xC1 : 0xC0;
    const uint32_t g = mask ? 0 : 0x6000;
    return f.c << 17 | a << 15 | f.e << 9 | g | f.d << 5 | 1;
}

bool oneOf(int op, std::initializer_list<int> ops)
{
    return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// Destinations without alpha: either the operator leaves alpha alone and the destination is
// treated as its alpha form, or a fill restores alpha afterwards through this plane mask.
uint32_t alphaFixupMask(krt410d_composite_param &r)
{
    const int op = r.op;
    const uint32_t src = r.src ? r.src->format : 0;
    switch (r.dst->format) {
    case KRT410D_PICT_x8r8g8b8:
        if (oneOf(op, {1, 2, 3, 6, 8, 12, 17, 18, 33, 34})) {
            r.dst->format = KRT410D_PICT_a8r8g8b8;
            return 0;
        }
        return 0xFF000000u;
    case KRT410D_PICT_x8b8g8r8:
        // The second group of operators brings in source pixels, so it qualifies only if the
        // source has the same channel order as the destination.
        if (oneOf(op, {2, 6, 18, 34}) ||
            (oneOf(op, {1, 3, 12, 17, 33}) && (src == KRT410D_PICT_x8b8g8r8 || src == KRT410D_PICT_a8b8g8r8))) {
            r.dst->format = KRT410D_PICT_a8b8g8r8;
            return 0;
        }
        return 0xFF000000u;
    case KRT410D_PICT_b8g8r8x8:
        if (oneOf(op, {2, 6, 18, 34}) ||
            (oneOf(op, {1, 3, 12, 17, 33}) && (src == KRT410D_PICT_b8g8r8x8 || src == KRT410D_PICT_b8g8r8a8))) {
            r.dst->format = KRT410D_PICT_b8g8r8a8;
            return 0;
        }
        // In this format the unused byte is the lowest one, while the two formats above have it at
        // the top.
        return 0x000000FFu;
    default:
        return 0;
    }
}

int compositeEmit(krt410d_composite_param &r, int selector)
{
    const krt410d_picture *src = r.src, *mask = r.mask, *dst = r.dst;
    const krt410d_buffer *sb = src->buffer, *mb = mask ? mask->buffer : nullptr, *db = dst->buffer;
    const int dSize = pixelSizeCode(dst->bpp), dFormat = formatCode(dst->format, true);
    const int dTile = db ? tileCode(db) : kUnsupported;
    const int sSize = pixelSizeCode(src->bpp), sFormat = formatCode(src->format, false);
    // A source without a buffer, such as a constant colour, still needs a tile code for its config
    // word and gets 0xE0.
    const int sTile = sb ? tileCode(sb) : 0xE0;
    // Without a mask buffer these two values only have to pass the check below; the second source
    // registers are then written as zero.
    const int mSize = mb ? pixelSizeCode(mask->bpp) : 32;
    const int mTile = mb ? tileCode(mb) : 0;
    if (dSize < 0 || dFormat < 0 || dTile < 0 || sSize < 0 || sFormat < 0 || sTile < 0 || mSize < 0 || mTile < 0) {
        qzfbc_log(LOG_ERR, "EE(%s): rop or bpp or tile format is unsupport", __func__);
        return -1;
    }
    const uint32_t blend = blendWord(r);
    const uint32_t fixupMask = alphaFixupMask(r);
    drm_krt410d_cs *cs = r.pool->cs;
    // Room is reserved before any buffer object is registered, because this call may submit the
    // stream and clear its object list.
    void *space = drm_krt410d_cs_ptr(cs, r.pool->ctx, kBlockBytes);
    if (!space) {
        qzfbc_log(LOG_ERR, "EE(%s): Failed get new cs !", __func__);
        return -1;
    }
    const uint32_t sizeWord = static_cast<uint32_t>(r.height) << 16 | static_cast<uint32_t>(r.width);
    const uint32_t srcConfig = static_cast<uint32_t>(sSize << 3 | sFormat | sTile);
    Words w(space);
    w.reg(kRegSelector, static_cast<uint32_t>(selector));
    w.reg(kReg008, 0);
    w.reg(kRegDstConfig, static_cast<uint32_t>(dSize << 3 | dFormat | dTile));
    if (src->is_constant) {
        w.reg(kRegSrcConfig, srcConfig | 0x80000000u);
        w.reg(kRegSrcConstant, src->constant);
    } else {
        w.reg(kRegSrcConfig, srcConfig);
        w.reg(kRegSrcConstant, 0);
    }
    if (mb) {
        w.reg(kRegSrc2Address, addressWord(mb));
        w.reg(kRegSrc2Config, static_cast<uint32_t>(mSize | mTile));
        // The mask's x is cut to 15 bits, so a negative x cannot spill into the y half of the
        // word.
        w.reg(kRegSrc2Position, static_cast<uint32_t>(r.mask_y) << 16 | (static_cast<uint32_t>(r.mask_x) & 0x7fff));
    } else {
        w.reg(kRegSrc2Address, 0);
        w.reg(kRegSrc2Config, 0);
        w.reg(kRegSrc2Position, 0);
    }
    w.tileStatusRegs(db, sb, mb);
    if (sb)
        w.reg(kRegSrcAddressLow, addressLow(sb));
    if (mb)
        w.reg(kRegSrc2AddressLow, addressLow(mb));
    w.reg(kRegDstAddressLow, addressLow(db));
    w.reg(kRegPlaneMask, 0xffffffffu);
    w.op(kOpComposite);
    w.word(blend);
    w.word(addressWord(db));
    w.word(static_cast<uint32_t>(r.dst_y) << 16 | static_cast<uint32_t>(r.dst_x));
    w.word(sizeWord);
    w.word(sb ? addressWord(sb) : 0);
    w.word(static_cast<uint32_t>(r.src_y) << 16 | static_cast<uint32_t>(r.src_x));
    // The size is written for the destination and again for the source: both rectangles are equal,
    // and nothing is scaled.
    w.word(sizeWord);
    w.zeros(2);
    w.end();
    // The destination is registered as written, the others as read. drm_krt410d_cs_end comes last,
    // so the block counts as part of the stream only once its objects are listed.
    if ((sb && drm_krt410d_cs_acc(cs, krt410d_buffer_handle(sb), 0) != 0) ||
        (mb && drm_krt410d_cs_acc(cs, krt410d_buffer_handle(mb), 0) != 0) ||
        drm_krt410d_cs_acc(cs, krt410d_buffer_handle(db), 1) != 0 || drm_krt410d_cs_end(cs, w.at()) != 0) {
        qzfbc_log(LOG_ERR, "WW: Faied to fill composite-cmd");
        return -1;
    }
    // The fill covers the same rectangle and is queued after the composite block, so it acts on
    // the blended result. The plane mask confines it to the alpha byte, and with GXset the colour
    // has no influence.
    if (fixupMask) {
        krt410d_solid_param fill{};
        fill.pool = r.pool;
        fill.buffer = dst->buffer;
        fill.bpp = dst->bpp;
        fill.x = r.dst_x;
        fill.y = r.dst_y;
        fill.width = r.width;
        fill.height = r.height;
        fill.colour = 0;
        fill.plane_mask = fixupMask;
        fill.alu = KRT410D_GXset; // the alpha bits become opaque
        return krt410d_2d_fillrect(&fill);
    }
    return 0;
}

// Works on its own copy of the request: source, mask and destination origins move together, so the
// piece keeps its alignment between the three.
krt410d_composite_param advanced(krt410d_composite_param r, int dx, int dy, int width, int height)
{
    r.src_x += dx;
    r.mask_x += dx;
    r.dst_x += dx;
    r.src_y += dy;
    r.mask_y += dy;
    r.dst_y += dy;
    r.width = width;
    r.height = height;
    return r;
}

} // namespace

int krt410d_2d_composite(krt410d_composite_param *param)
{
    if (!param || !param->pool || !param->src || !param->dst || !param->dst->buffer)
        return -1;
    const krt410d_composite_param &r = *param;
    if (r.width <= 0 || r.height <= 0)
        return -1;
    const krt410d_cmdpool *pool = r.pool;
    const bool tiled = isTiled(r.src->buffer) || (r.mask && isTiled(r.mask->buffer)) || isTiled(r.dst->buffer);
    const PieceCut cut{r.dst_x, r.dst_y, r.width, r.height, pool->selector, pool->nr_clusters > 1 && tiled,
                       true,    false,   0,       0};
    const char *function = __func__;
    return cutPieces(
        cut,
        [&](const Piece &p) {
            krt410d_composite_param piece = advanced(r, p.dx, p.dy, p.width, p.height);
            return compositeEmit(piece, p.selector);
        },
        [&](int offset) { qzfbc_log(LOG_ERR, "EE(%s): Failed split composite offset = %d", function, offset); });
}
