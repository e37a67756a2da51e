// Parameter buffers, misc buffers and packed headers both codecs send; GOP and order count.
#include "codec/va/va_render.h"

#include <string.h>

#include <va/va_enc_h264.h>

#include "codec/va/va_check.h"

namespace {

// A misc buffer: the type word, then the record where the header's data begins.
template <typename T>
VABufferID makeMisc(qzgpuCodecContext *ctx, VAEncMiscParameterType type, const T &data)
{
    // The record is placed at the offset of data, where the header's payload begins, and not after
    // a separately rounded header size. Copying bytes means T needs no particular alignment at
    // that offset.
    constexpr size_t at = offsetof(VAEncMiscParameterBuffer, data);
    unsigned char raw[at + sizeof(T)]{};
    const uint32_t t = type;
    memcpy(raw, &t, sizeof(t));
    memcpy(raw + at, &data, sizeof(T));
    return qzgpuMakeBuffer(ctx, VAEncMiscParameterBufferType, sizeof(raw), raw);
}

int renderOne(qzgpuCodecContext *ctx, VABufferID id)
{
    if (id == VA_INVALID_ID)
        return -1;
    return qzgpuRenderBuffers(ctx, &id, 1);
}

// x mod y where a zero divisor leaves the dividend.
uint64_t modOr(uint64_t x, uint64_t y)
{
    return y ? x % y : x;
}

} // namespace

VABufferID qzgpuMakeBuffer(qzgpuCodecContext *ctx, VABufferType type, size_t size, const void *data)
{
    VABufferID id = VA_INVALID_ID;
    VAStatus st = vaCreateBuffer(ctx->vaDpy, ctx->context, type, unsigned(size), 1, const_cast<void *>(data), &id);
    if (QZGPU_VA_FAIL(st, "vaCreateBuffer"))
        return VA_INVALID_ID;
    return id;
}

// Ids may be passed in unchecked: one VA_INVALID_ID among them keeps the whole set from being
// rendered, yet the valid ones are still destroyed. The caller must not use the ids afterwards.
int qzgpuRenderBuffers(qzgpuCodecContext *ctx, VABufferID *ids, int count)
{
    int rc = 0;
    for (int i = 0; i < count; ++i)
        if (ids[i] == VA_INVALID_ID)
            rc = -1;
    if (rc == 0 && QZGPU_VA_FAIL(vaRenderPicture(ctx->vaDpy, ctx->context, ids, count), "vaRenderPicture"))
        rc = -1;
    for (int i = 0; i < count; ++i)
        if (ids[i] != VA_INVALID_ID)
            vaDestroyBuffer(ctx->vaDpy, ids[i]);
    return rc;
}

VABufferID qzgpuMakeRateControl(qzgpuCodecContext *ctx)
{
    VAEncMiscParameterRateControl rc{};
    // A peak of 0 means the target is the peak (100 percent); a target above the peak too.
    rc.bits_per_second = ctx->peakBitrate ? ctx->peakBitrate : ctx->bitrate;
    // A bitrate of 4000000 with a peak of 5000000 gives 80 percent of 5000000. With a bitrate of
    // 6000000 and the same peak the quotient is 120, which the next line cuts to 100.
    double pct = ctx->peakBitrate ? double(ctx->bitrate) / double(ctx->peakBitrate) * 100.0 : 100.0;
    rc.target_percentage = pct > 100.0 ? 100u : uint32_t(pct);
    rc.window_size = 1000;
    rc.initial_qp = uint32_t(ctx->initQp);
    rc.min_qp = uint32_t(ctx->minQp);
    rc.max_qp = uint32_t(ctx->maxQp);
    rc.basic_unit_size = 0;
    return makeMisc(ctx, VAEncMiscParameterTypeRateControl, rc);
}

int qzgpuRenderBitrate(qzgpuCodecContext *ctx)
{
    return renderOne(ctx, qzgpuMakeRateControl(ctx));
}

int qzgpuRenderFrameRate(qzgpuCodecContext *ctx)
{
    VAEncMiscParameterFrameRate fr{};
    // VA packs the rate as a fraction, numerator in the low 16 bits and denominator in the high
    // 16. A rate of 30 becomes 0x1001e, that is 30/1.
    fr.framerate = (ctx->frameRate & 0xffff) | 0x10000;
    return renderOne(ctx, makeMisc(ctx, VAEncMiscParameterTypeFrameRate, fr));
}

int qzgpuRenderRoi(qzgpuCodecContext *ctx)
{
    const uint32_t num = ctx->roi.num > QZGPU_ROI_MAX ? QZGPU_ROI_MAX : ctx->roi.num;
    if (num < 1)
        return 0;
    VAEncROI regions[QZGPU_ROI_MAX]{};
    for (uint32_t i = 0; i < num; ++i) {
        const qzgpuRoiRegion &r = ctx->roi.regions[i];
        regions[i].roi_rectangle = {int16_t(r.x), int16_t(r.y), uint16_t(r.width), uint16_t(r.height)};
        regions[i].roi_value = int8_t(r.qp);
    }
    VAEncMiscParameterBufferROI roi{};
    roi.num_roi = num;
    roi.max_delta_qp = 51;
    roi.min_delta_qp = 0;
    roi.roi = regions; // read by the driver at vaRenderPicture, while regions lives
    roi.roi_flags.bits.roi_value_is_qp_delta = 1;
    return renderOne(ctx, makeMisc(ctx, VAEncMiscParameterTypeROI, roi));
}

int qzgpuRenderHrd(qzgpuCodecContext *ctx)
{
    VAEncMiscParameterHRD hrd{};
    // A bitrate of 0 still sends the buffer, with fullness and size left at 0.
    if (ctx->bitrate >= 1) {
        hrd.initial_buffer_fullness = ctx->bitrate * 4096u;
        hrd.buffer_size = ctx->bitrate * 8192u;
    }
    return renderOne(ctx, makeMisc(ctx, VAEncMiscParameterTypeHRD, hrd));
}

int qzgpuRenderPacked(qzgpuCodecContext *ctx, uint32_t type, const bitstream *bs)
{
    VAEncPackedHeaderParameterBuffer param{};
    param.type = type;
    // The length is in bits because a header need not end on a byte boundary. The parameter buffer
    // comes first in ids since it describes the data buffer that follows.
    param.bit_length = uint32_t(bs->bit_offset);
    param.has_emulation_bytes = 0;
    VABufferID ids[2] = {
        qzgpuMakeBuffer(ctx, VAEncPackedHeaderParameterBufferType, sizeof(param), &param),
        qzgpuMakeBuffer(ctx, VAEncPackedHeaderDataBufferType, bitstream_bytes(bs), bs->buffer),
    };
    return qzgpuRenderBuffers(ctx, ids, 2);
}

int qzgpuGopType(uint64_t d, uint32_t intraPeriod, uint32_t iPeriodForI, uint32_t *idrInterval, int ipPeriod)
{
    const uint64_t I = intraPeriod;
    const uint64_t P = ipPeriod < 1 ? 1 : uint64_t(ipPeriod);
    if (I == 1) {
        const uint64_t D = *idrInterval;
        return (D == 0 && d == 0) || (D != 0 && d % D == 0) ? QZGPU_H264_IDR : QZGPU_H264_I;
    }
    // This changes the caller's variable too. modOr then returns d itself, so the test below holds
    // for d 0 alone.
    if (I == 0)
        *idrInterval = 0;
    const uint64_t q = modOr(d, *idrInterval);
    if (q == 0)
        return QZGPU_H264_IDR;
    if (q % P != 0)
        return QZGPU_H264_B;
    const uint64_t J = iPeriodForI;
    if (I != 0 && ((P == 1 && modOr(q, J) == 0) || (P > 1 && modOr(q / P, J / P) == 0)))
        return QZGPU_H264_I;
    return QZGPU_H264_P;
}

int32_t qzgpuPictureOrderCount(qzgpuCodecContext *ctx, uint64_t d, int isB)
{
    if (ctx->pocType == 2)
        return int32_t(2 * ctx->frameNum);
    const int32_t max = int32_t(ctx->maxPocLsb);
    const int32_t lsb = int32_t((d - ctx->lastIdrDisplay) % uint64_t(max));
    int32_t msb = ctx->prevPocMsb;
    // A jump of about half the range means the LSB wrapped. With max 16, a previous MSB of 0 and
    // LSB of 15, and a display distance of 17, lsb is 1; the drop of 14 is at least 8, so msb
    // becomes 16 and the result 17.
    if (lsb < ctx->prevPocLsb && ctx->prevPocLsb - lsb >= max / 2)
        msb = ctx->prevPocMsb + max;
    else if (lsb > ctx->prevPocLsb && lsb - ctx->prevPocLsb > max / 2)
        msb = ctx->prevPocMsb - max;
    // A B picture is counted against the last non-B picture but must not become the base for the
    // next one.
    if (!isB) {
        ctx->prevPocMsb = msb;
        ctx->prevPocLsb = lsb;
    }
    return msb + lsb;
}
