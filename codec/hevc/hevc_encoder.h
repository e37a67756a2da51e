// The HEVC encoder: the functions of qzH265encoder and the small helpers of its unit.
#pragma once

#include <stdint.h>

#include "codec/codec_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// Frame types of the HEVC encoder (IDR shares the H.264 value).
enum { QZGPU_HEVC_I = 1, QZGPU_HEVC_P = 2, QZGPU_HEVC_B = 3, QZGPU_HEVC_IDR = 7 };

int qzgpuSetupH265Va(qzgpuCodecContext *ctx);
int qzgpuSetupH265Encode(qzgpuCodecContext *ctx);
int qzgpuEncodeH265Frame(qzgpuCodecContext *ctx);
int qzgpuEncodeH265End(qzgpuCodecContext *ctx);
uint64_t qzgpuH265EncodeIndex(qzgpuCodecContext *ctx);
int qzgpuH265Encoding2display_order(qzgpuCodecContext *ctx);
// The RGB-source set-up: configuration, spare surfaces, context, conversion, coded buffers.
int qzgpuSetupEncodeRgb(qzgpuCodecContext *ctx);

// Names of YUV fourccs and of VA rate-control bits, both ways ("Unknown"; -1 for an unknown name).
const char *qzgpuHevcFourccName(uint32_t fourcc);
int64_t qzgpuHevcFourccOf(const char *name);
const char *qzgpuHevcRcName(uint32_t rc);
int64_t qzgpuHevcRcOf(const char *name);

#ifdef __cplusplus
}
#endif
