// What both codecs send alike: parameter buffers, the misc buffers (rate control, frame rate,
// ROI, HRD), packed headers; the GOP decision in display order and the picture order count.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <va/va.h>

#include "codec/bitstream/bitstream.h"
#include "codec/codec_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// A parameter buffer on the encode context; VA_INVALID_ID (logged) on failure.
VABufferID qzgpuMakeBuffer(qzgpuCodecContext *ctx, VABufferType type, size_t size, const void *data);
// Renders the buffers in one call and destroys them (also on failure). 0 or -1.
int qzgpuRenderBuffers(qzgpuCodecContext *ctx, VABufferID *ids, int count);
VABufferID qzgpuMakeRateControl(qzgpuCodecContext *ctx);
int qzgpuRenderBitrate(qzgpuCodecContext *ctx);
int qzgpuRenderFrameRate(qzgpuCodecContext *ctx);
// Nothing when the frame has no region of interest.
int qzgpuRenderRoi(qzgpuCodecContext *ctx);
int qzgpuRenderHrd(qzgpuCodecContext *ctx);
// A packed header of VAEncPackedHeader type (sequence 1, picture 2, slice 3, raw 4 | 0x80000000).
int qzgpuRenderPacked(qzgpuCodecContext *ctx, uint32_t type, const bitstream *bs);

// Frame type (QZGPU_H264_*) of the frame at display index d. An intra period of 0 sets the IDR
// period to 0 (only the first frame is an IDR). iPeriodForI is the period the anchors' I test
// uses (H.264: the intra period; HEVC: the intra period - 1).
int qzgpuGopType(uint64_t d, uint32_t intraPeriod, uint32_t iPeriodForI, uint32_t *idrInterval, int ipPeriod);

// Picture order count of the frame at display index d (clause 8.2.1.1 for lsb counting; type 2:
// 2 x frame_num); the MSB and LSB move on for every picture that is not a B picture.
int32_t qzgpuPictureOrderCount(qzgpuCodecContext *ctx, uint64_t d, int isB);

#ifdef __cplusplus
}
#endif
