// Capture record dumps: every piece is appended into what is left of the caller's buffer; the
// first piece that does not fit is cut there and ends the line.
#include "common/dump/capture_dump.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

class Line {
public:
    Line(char *buf, int size) : buf_(buf), size_(static_cast<size_t>(size)) { buf_[0] = '\0'; }

    __attribute__((format(printf, 2, 3))) bool add(const char *format, ...)
    {
        if (stopped_)
            return false;
        va_list ap;
        va_start(ap, format);
        const int n = vsnprintf(buf_ + used_, size_ - used_, format, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= size_ - used_) {
            if (n < 0)
                buf_[used_] = '\0';
            else
                used_ = size_ - 1;
            stopped_ = true;
            return false;
        }
        used_ += static_cast<size_t>(n);
        return true;
    }
    int length() const { return static_cast<int>(used_); }

private:
    char *buf_;
    size_t size_;
    size_t used_ = 0;
    bool stopped_ = false;
};

void *asPointer(uint64_t v)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}

} // namespace

extern "C" {

int dump_QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS(const QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS *p, char *buf, int size)
{
    if (!p || !buf || size <= 0)
        return 0;
    Line l(buf, size);
    l.add("[%u,%d,%d,%u,[%u,%u,%u,%u],%d,%u]", p->version, p->captureType, p->outputSelection, p->outputId,
          static_cast<unsigned>(p->cropX), static_cast<unsigned>(p->cropY), static_cast<unsigned>(p->cropWidth),
          static_cast<unsigned>(p->cropHeight), static_cast<int>(p->flags), p->fps);
    return l.length();
}

int dump_QZ_FBC_SETUP_PARAMS(const QZ_FBC_SETUP_PARAMS *p, char *buf, int size)
{
    if (!p || !buf || size <= 0)
        return 0;
    Line l(buf, size);
    l.add("[%u,%d,%p,%p,%p,%u,%p,%u,%u,%u]", p->version, static_cast<int>(p->reserved),
          static_cast<void *>(p->pDmaBufFd), static_cast<void *>(p->pGlTexture), static_cast<void *>(p->ppSysBuffer),
          static_cast<unsigned>(p->withDiffMap), static_cast<void *>(p->diffMap), p->diffMapScalingFactor,
          p->diffMapColumns, p->diffMapRows);
    return l.length();
}

int dump_QZ_FBC_GRAB_FRAME_PARAMS(const QZ_FBC_GRAB_FRAME_PARAMS *p, char *buf, int size)
{
    if (!p || !buf || size <= 0)
        return 0;
    Line l(buf, size);
    const QZ_FBC_FRAME_INFO none = {};
    const QZ_FBC_FRAME_INFO &f = p->frameInfo ? *p->frameInfo : none;
    if (!l.add("%u,%u,[%u,%u,%u,%u,%u,%u,%u,%u,%lu,%d],%p,%p,%u,%u", p->version, p->grabFlags, f.x, f.y, f.width,
               f.height, f.bpp, f.pitch, f.size, f.frameIndex, static_cast<unsigned long>(f.timestamp), f.isValid,
               asPointer(p->dmaBufFd), asPointer(p->glTexture), p->waitTimeoutMs, p->wantDirtyRects) ||
        !l.add(",["))
        return l.length();
    const int count = p->dirtyRects ? std::clamp<int32_t>(p->dirtyRectCount, 0, QZFBC_DUMP_MAX_RECTS) : 0;
    for (int i = 0; i < count; ++i) {
        const QZ_FBC_RECT &r = p->dirtyRects[i];
        if (!l.add("%s[%d,%d,%d,%d]", i ? "," : "", r.x, r.y, r.width, r.height))
            return l.length();
    }
    l.add("],%d", p->dirtyRectCount);
    return l.length();
}

int dump_QZ_FBC_GET_STATUS_PARAMS(const QZ_FBC_GET_STATUS_PARAMS *p, char *buf, int size)
{
    if (!p || !buf || size <= 0)
        return 0;
    Line l(buf, size);
    if (!l.add("%u,%d,[%u,%u],%u,%u", p->version, p->captureReady, p->screenWidth, p->screenHeight, p->apiVersion,
               p->outputNum) ||
        !l.add(",["))
        return l.length();
    const uint32_t count = std::min<uint32_t>(p->outputNum, QZ_FBC_OUTPUT_MAX);
    for (uint32_t i = 0; i < count; ++i) {
        const QZ_FBC_OUTPUT &o = p->outputs[i];
        // The name may be unterminated: never read past its field.
        const int nameLength = static_cast<int>(strnlen(o.name, sizeof o.name));
        if (!l.add("%s[%u,[%u,%u,%u,%u],%.*s]", i ? "," : "", o.outputId, o.x, o.y, o.width, o.height, nameLength,
                   o.name))
            return l.length();
    }
    l.add("]");
    return l.length();
}

} // extern "C"
