// Rate control and GOP of the encoder: the environment's overrides, the QP limits and the
// settings handed to the codec context.
#pragma once

#include "codec/encoder.h"

namespace qzenc {

// QZFBC_RC: "rc:%d.maxrate:%u.rate:%u.initqp:%u.qp:%u.qpp:%u.qpb:%u.minqp:%u.maxqp:%u.quality:%hu",
// parsed up to the first mismatch; what is not given keeps its default.
QZ_ENC_RC_PARAMS parseRcOverride(const char *text);
// QZFBC_GOP: "goplen:%d.iperiod:%d.pperiod:%d.refs:%d"; not given: 0.
GopOverride parseGopOverride(const char *text);

// Frame rate of numerator / denominator; 60 when it comes out below 1.
uint32_t frameRateOf(uint32_t numerator, uint32_t denominator);

struct QpLimits {
    int32_t min, max;
};
// The I-frame limits, kept inside 0..51; crossed limits give 0 and 51.
QpLimits qpLimits(const QZ_ENC_RC_PARAMS &rc);
int32_t clampQp(uint32_t qp, QpLimits limits);

// Rate control into the codec context: VA mode, rates, the clamped QPs, quality.
void applyRateControl(qzgpuCodecContext &codec, const QZ_ENC_RC_PARAMS &rc);

} // namespace qzenc
