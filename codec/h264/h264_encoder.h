// The H.264 encoder: the functions of qzH264encoder.
#pragma once

#include <stdint.h>

#include "codec/codec_context.h"

#ifdef __cplusplus
extern "C" {
#endif

int qzgpuSetupH264Va(qzgpuCodecContext *ctx);
int qzgpuSetupH264Encode(qzgpuCodecContext *ctx);
int qzgpuEncodeH264Frame(qzgpuCodecContext *ctx);
int qzgpuEncodeH264End(qzgpuCodecContext *ctx);
uint64_t qzgpuH264EncodeIndex(qzgpuCodecContext *ctx);
int qzgpuH264Encoding2display_order(qzgpuCodecContext *ctx);

// Anchor distance the encoder uses: 1 when B pictures are impossible (the driver takes no list
// 1, or the order count is type 2), at most QZGPU_SLOTS.
int qzgpuH264AnchorDistance(const qzgpuCodecContext *ctx);

#ifdef __cplusplus
}
#endif
