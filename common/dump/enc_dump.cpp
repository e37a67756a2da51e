// Text forms of the encode records: one line of comma-separated values for the record dumps.
// Each piece is formatted into the space left; the first piece that does not fit is cut off and
// ends the line, so nothing past a full buffer is read from the record either.
#include "qzenc_api.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace {

class Line {
public:
    Line(char *buf, int size) : buf_(buf), size_(buf && size > 0 ? static_cast<size_t>(size) : 0)
    {
        if (size_)
            buf_[0] = '\0';
    }
    bool open() const { return size_ != 0 && !full_; }
    int length() const { return static_cast<int>(used_); }

    __attribute__((format(printf, 2, 3))) void add(const char *format, ...)
    {
        if (!open())
            return;
        va_list ap;
        va_start(ap, format);
        const int n = vsnprintf(buf_ + used_, size_ - used_, format, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= size_ - used_) {
            full_ = true;
            used_ = n < 0 ? used_ : size_ - 1;
            buf_[used_] = '\0';
            return;
        }
        used_ += static_cast<size_t>(n);
    }

    void guid(const QZ_ENC_GUID &g)
    {
        add("%08x-%04x-%04x-%02x%02x-", g.data1, g.data2, g.data3, g.data4[0], g.data4[1]);
        for (int i = 2; i < 8; ++i)
            add("%02x", g.data4[i]);
    }

private:
    char *buf_;
    size_t size_;
    size_t used_ = 0;
    bool full_ = false;
};

bool sameGuid(const QZ_ENC_GUID &a, const QZ_ENC_GUID &b)
{
    return __builtin_memcmp(&a, &b, sizeof a) == 0;
}

template <typename T>
constexpr size_t fieldBound(const T &)
{
    return sizeof(T);
}

} // namespace

extern "C" {

int dump_QZ_ENC_OPEN_ENCODE_SESSION_PARAMS(const QZ_ENC_OPEN_ENCODE_SESSION_PARAMS *p, char *buf, int size)
{
    if (!p || !buf || size <= 0)
        return 0;
    Line l(buf, size);
    l.add("%u,%d,%p,%u", p->version, p->deviceType, p->device, p->apiVersion);
    return l.length();
}

int dump_QZ_ENC_INITIALIZE_PARAMS(const QZ_ENC_INITIALIZE_PARAMS *p, char *buf, int size)
{
    if (!p || !buf || size <= 0)
        return 0;
    Line l(buf, size);
    l.add("%u,%u,%u,%u,%u,%u,", p->version, p->width, p->height, p->fpsNumerator, p->fpsDenominator, p->asyncOutput);
    const QZ_ENC_CONFIG *c = p->config;
    if (!c)
        return l.length();
    l.add("%u,", c->version);
    if (sameGuid(p->codecId, qzEncGuidTable[QZ_ENC_GUID_CODEC_HEVC])) {
        const QZ_ENC_CONFIG_HEVC &h = c->codecConfig.hevc;
        l.add("%u,%u,%u,%u,", h.intraPeriod, h.level, h.refCount, h.reserved4);
    } else {
        const QZ_ENC_CONFIG_H264 &h = c->codecConfig.h264;
        l.add("%u,%u,%d,%u,%u,", h.intraPeriod, h.level, h.entropyCoding, h.refCount, h.reserved5);
    }
    const QZ_ENC_RC_PARAMS &rc = c->rc;
    // The order of the arrays differs between fields; this is the order readers of the log know.
    l.add("%u,%d,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%hu,", rc.version, rc.rcMode, rc.fixedQp[QZ_ENC_QP_B],
          rc.fixedQp[QZ_ENC_QP_P], rc.fixedQp[QZ_ENC_QP_I], rc.targetBitrate, rc.peakBitrate, rc.qpLow[QZ_ENC_QP_B],
          rc.qpLow[QZ_ENC_QP_P], rc.qpLow[QZ_ENC_QP_I], rc.qpHigh[QZ_ENC_QP_P], rc.qpHigh[QZ_ENC_QP_B],
          rc.qpHigh[QZ_ENC_QP_I], rc.qpStart[QZ_ENC_QP_B], rc.qpStart[QZ_ENC_QP_P], rc.qpStart[QZ_ENC_QP_I],
          rc.quality);
    l.guid(c->profileId);
    l.add(",%u,%d,", c->idrInterval, c->ipPeriod);
    l.guid(p->codecId);
    return l.length();
}

int dump_QZ_ENC_CREATE_BITSTREAM_BUFFER(const QZ_ENC_CREATE_BITSTREAM_BUFFER *p, char *buf, int size)
{
    if (!p || !buf || size <= 0)
        return 0;
    Line l(buf, size);
    l.add("%u,%u,%p", p->version, p->size, p->buffer);
    return l.length();
}

int dump_QZ_ENC_PIC_PARAMS(const QZ_ENC_PIC_PARAMS *p, char *buf, int size)
{
    if (!p || !buf || size <= 0)
        return 0;
    Line l(buf, size);
    l.add("%u,%u,%u,%u,%u,%d,%p,%d,%p", p->version, p->width, p->height, p->reserved0, p->picFlags, p->frameKind,
          p->streamBuffer, p->pixelLayout, p->inputHandle);
    const uint32_t regions = p->num < QZ_ENC_ROI_REGION_NUM_MAX ? p->num : QZ_ENC_ROI_REGION_NUM_MAX;
    l.add(",[");
    for (uint32_t i = 0; i < regions && l.open(); ++i) {
        const QZ_ENC_ROI_REGION &r = p->regions[i];
        l.add("%s[%hhu,%d,%u,%u,%u,%u]", i ? "," : "", r.enable, r.qp, r.x, r.y, r.width, r.height);
    }
    l.add("]");
    l.add(",[");
    if (p->qpMap)
        for (uint32_t i = 0; i < p->qpMapSize && l.open(); ++i)
            l.add(",%hhu", p->qpMap[i]);
    l.add("]");
    l.add(",%u", p->qpMapSize);
    return l.length();
}

int dump_QZ_ENC_LOCK_BITSTREAM(const QZ_ENC_LOCK_BITSTREAM *p, char *buf, int size)
{
    if (!p || !buf || size <= 0)
        return 0;
    Line l(buf, size);
    l.add("%u,%u,%" PRIu64 ",%u,%d,%p,%p", p->version, p->frameIndex, p->reserved0, p->size, p->frameKind,
          p->streamBuffer, p->data);
    return l.length();
}

int dump_QZ_ENC_REGISTER_RESOURCE(const QZ_ENC_REGISTER_RESOURCE *p, char *buf, int size)
{
    if (!p || !buf || size <= 0)
        return 0;
    Line l(buf, size);
    l.add("%u,%d,%u,%u,%u,%u,%p,%p,%d,%u,%u,%u,%u", p->version, p->resourceKind, p->width, p->height, p->pitch, p->bpp,
          reinterpret_cast<void *>(static_cast<uintptr_t>(p->resourceToRegister)), p->resourceHandle, p->pixelLayout,
          p->x, p->y, p->regionWidth, p->regionHeight);
    return l.length();
}

int dump_QZ_ENC_WATERMARK_PARAMS(const QZ_ENC_WATERMARK_PARAMS *p, char *buf, int size)
{
    if (!p || !buf || size <= 0)
        return 0;
    Line l(buf, size);
    const uint8_t *b = p->reserved2;
    l.add("%u,%u,%u,%u,%u,%d,%p,%u,%u,%p,%.*s,%hhu,%hhu,%hhd,%hhu,%hhu,%hhu,%hhu", p->version, p->x, p->y, p->width,
          p->height, p->reserved0, static_cast<void *>(p->rgba), p->zorder, p->id, p->reserved1,
          static_cast<int>(fieldBound(p->name)), p->name, b[0], b[1], static_cast<signed char>(b[2]), b[3], b[4], b[5],
          b[6]);
    return l.length();
}

int dump_QZ_ENC_GET_STATUS_PARAMS(const QZ_ENC_GET_STATUS_PARAMS *p, char *buf, int size)
{
    if (!p || !buf || size <= 0)
        return 0;
    Line l(buf, size);
    l.add("%u,%u,", p->version, p->codecNum);
    if (p->codecNum == 0)
        return l.length();
    const uint32_t n = p->codecNum < QZ_ENC_CODECS_MAX ? p->codecNum : QZ_ENC_CODECS_MAX;
    l.add("[");
    for (uint32_t i = 0; i < n && l.open(); ++i)
        l.add("%s[%" PRIu64 ",%.*s]", i ? "," : "", p->codecs[i].id, static_cast<int>(fieldBound(p->codecs[i].name)),
              p->codecs[i].name);
    l.add("]");
    return l.length();
}

} // extern "C"
