#include "codec/rate_control.h"

#include <cstdio>

#include "qzfbc_log.h"

namespace qzenc {

namespace {

constexpr int32_t kQpMax = 51;

} // namespace

QZ_ENC_RC_PARAMS parseRcOverride(const char *text)
{
    int rc = QZ_ENC_RC_CBR;
    unsigned maxrate = 0, rate = 0, initqp = 26, qp = 0, qpp = 0, qpb = 0, minqp = 22, maxqp = 42;
    unsigned short quality = 0;
    sscanf(text, "rc:%d.maxrate:%u.rate:%u.initqp:%u.qp:%u.qpp:%u.qpb:%u.minqp:%u.maxqp:%u.quality:%hu", &rc, &maxrate,
           &rate, &initqp, &qp, &qpp, &qpb, &minqp, &maxqp, &quality);
    QZ_ENC_RC_PARAMS p = {};
    p.rcMode = rc;
    p.peakBitrate = maxrate;
    p.targetBitrate = rate;
    p.fixedQp[QZ_ENC_QP_I] = qp;
    p.fixedQp[QZ_ENC_QP_P] = qpp;
    p.fixedQp[QZ_ENC_QP_B] = qpb;
    for (int i = 0; i < 3; ++i) {
        p.qpStart[i] = initqp;
        p.qpLow[i] = minqp;
        p.qpHigh[i] = maxqp;
    }
    p.quality = quality;
    return p;
}

GopOverride parseGopOverride(const char *text)
{
    GopOverride g;
    sscanf(text, "goplen:%d.iperiod:%d.pperiod:%d.refs:%d", &g.gopLength, &g.intraPeriod, &g.ipPeriod, &g.refs);
    return g;
}

uint32_t frameRateOf(uint32_t numerator, uint32_t denominator)
{
    const uint32_t rate = denominator ? numerator / denominator : 0;
    return rate < 1 ? 60 : rate;
}

QpLimits qpLimits(const QZ_ENC_RC_PARAMS &rc)
{
    const uint32_t low = rc.qpLow[QZ_ENC_QP_I], high = rc.qpHigh[QZ_ENC_QP_I];
    if (high < low) {
        qzfbc_log(LOG_WARNING, "invalid minqp or maxqp, minqp:%d, maxqp:%d", static_cast<int>(low),
                  static_cast<int>(high));
        qzfbc_log(LOG_WARNING, "set minqp to 0, set maxqp to 51");
        return {0, kQpMax};
    }
    // A QP outside 0..51 makes an invalid parameter set: the limits stay inside.
    return {low > static_cast<uint32_t>(kQpMax) ? kQpMax : static_cast<int32_t>(low),
            high > static_cast<uint32_t>(kQpMax) ? kQpMax : static_cast<int32_t>(high)};
}

int32_t clampQp(uint32_t qp, QpLimits limits)
{
    const int32_t v = static_cast<int32_t>(qp);
    if (v <= limits.min)
        return limits.min;
    if (v > limits.max)
        return limits.max;
    return v;
}

void applyRateControl(qzgpuCodecContext &codec, const QZ_ENC_RC_PARAMS &rc)
{
    const QpLimits limits = qpLimits(rc);
    codec.rcMode = _cvt_qz_rc_to_va(rc.rcMode);
    codec.bitrate = rc.targetBitrate;
    codec.peakBitrate = rc.peakBitrate;
    codec.minQp = limits.min;
    codec.maxQp = limits.max;
    codec.qpI = clampQp(rc.fixedQp[QZ_ENC_QP_I], limits);
    codec.qpP = clampQp(rc.fixedQp[QZ_ENC_QP_P], limits);
    codec.qpB = clampQp(rc.fixedQp[QZ_ENC_QP_B], limits);
    codec.initQp = clampQp(rc.qpStart[QZ_ENC_QP_I], limits);
    codec.quality = rc.quality;
}

} // namespace qzenc
