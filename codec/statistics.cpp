/*
 * Turns coded-frame sizes and clock readings into rate and timing log lines, appends coded bytes
 * to a dump file, and lists a device's CRTCs and planes. windowLine passes a frame size and a
 * millisecond reading to windowStep, which stores them in a ring through slidingWindowPush and
 * works out the figures when a line is due. The ring needs openWindow first; without its arrays
 * nothing is counted. Window, average and dump stream are state of the encoder handed in, and no
 * lock is taken here, so calls for one encoder have to be serialised by the caller.
 */
#include "codec/statistics.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <string_view>

#include "qzfbc_log.h"

namespace qzenc {

namespace {

uint64_t nowMs()
{
    return qzgpuNowUs() / 1000;
}

const char *planeTypeName(uint64_t type)
{
    switch (type) {
    case DRM_PLANE_TYPE_PRIMARY:
        return "Primary";
    case DRM_PLANE_TYPE_OVERLAY:
        return "Overlay";
    case DRM_PLANE_TYPE_CURSOR:
        return "Cursor";
    default:
        return "Unknown";
    }
}

uint64_t planeType(int fd, uint32_t planeId)
{
    // Matches no DRM plane type, so planeTypeName prints "Unknown" when the properties cannot be
    // read or none is called "type".
    uint64_t type = UINT64_MAX;
    drmModeObjectProperties *props = drmModeObjectGetProperties(fd, planeId, DRM_MODE_OBJECT_PLANE);
    if (!props)
        return type;
    for (uint32_t i = 0; i < props->count_props; ++i) {
        drmModePropertyRes *prop = drmModeGetProperty(fd, props->props[i]);
        if (!prop)
            continue;
        // Property ids are not fixed across objects and drivers, so the name has to be compared;
        // prop_values runs parallel to props.
        if (std::string_view(prop->name) == "type")
            type = props->prop_values[i];
        drmModeFreeProperty(prop);
    }
    drmModeFreeObjectProperties(props);
    return type;
}

} // namespace

bool openWindow(SlidingWindow &w)
{
    // Drops old arrays and zeroes head, count and total, so a reopened ring starts empty; capacity
    // survives and is read next.
    closeWindow(w);
    if (w.capacity <= 0)
        return true;
    const size_t n = static_cast<size_t>(w.capacity);
    w.sizes.reset(static_cast<uint32_t *>(calloc(n, sizeof(uint32_t))));
    w.stampsMs.reset(static_cast<uint64_t *>(calloc(n, sizeof(uint64_t))));
    // Both arrays exist or neither does: if only one allocation succeeded, closeWindow frees it.
    if (!w.sizes || !w.stampsMs) {
        closeWindow(w);
        return false;
    }
    return true;
}

void closeWindow(SlidingWindow &w)
{
    w.sizes.reset();
    w.stampsMs.reset();
    w.head = w.count = 0;
    w.total = 0;
}

void slidingWindowPush(SlidingWindow &w, uint32_t size, uint64_t now)
{
    if (w.capacity <= 0 || !w.sizes || !w.stampsMs)
        return;
    const size_t h = static_cast<size_t>(w.head);
    // head is the next slot to write and, once the ring is full, also the oldest entry, whose size
    // must leave the total before it is overwritten. With capacity 3 and sizes 10, 20, 30 the
    // total is 60 and head is 0; pushing 40 gives 60 - 10 + 40 = 90 and head 1.
    if (w.count < w.capacity)
        ++w.count;
    else
        w.total -= w.sizes[h];
    w.sizes[h] = size;
    w.stampsMs[h] = now;
    w.total += size;
    w.head = (w.head + 1) % w.capacity;
}

bool windowStep(SlidingWindow &w, uint32_t size, uint64_t now, uint32_t frameRate, int32_t interval,
                WindowFigures *figures)
{
    if (w.capacity <= 0 || !w.stampsMs)
        return false;
    // Read before the push, which overwrites this slot. In a full ring it is the stamp from
    // capacity pushes ago, so now minus it spans exactly capacity frame intervals.
    const uint64_t oldest = w.stampsMs[static_cast<size_t>(w.head)];
    // Backdates the start by one frame period so that the first frame already has a duration: at
    // 30 fps that is 33 ms, and the first line shows 1 * 1000 / 33 = 30.30 fps.
    if (w.pushed == 0)
        w.startMs = now - (frameRate ? 1000 / frameRate : 0);
    slidingWindowPush(w, size, now);
    bool due = false;
    // The interval is the number of frames skipped between lines: 0 reports each frame, 4 gives a
    // period of 5 and reports frames 4, 9 and 14. Negative values act as 0.
    const uint64_t period = static_cast<uint64_t>(interval < 0 ? 0 : interval) + 1;
    if (w.pushed % period == static_cast<uint64_t>(interval < 0 ? 0 : interval)) {
        // pushed is still the zero-based number of this frame, hence the + 1 for the frame count
        // until the ring has filled.
        const bool filling = w.pushed < static_cast<uint64_t>(w.capacity);
        const uint64_t diff = now - (filling ? w.startMs : oldest);
        const double frames = filling ? static_cast<double>(w.pushed + 1) : static_cast<double>(w.capacity);
        // An interval of 0 ms has no rate.
        figures->pushed = w.pushed;
        figures->diffMs = diff;
        figures->fps = diff ? frames * 1000.0 / static_cast<double>(diff) : 0.0;
        figures->bps = diff ? static_cast<double>(w.total) * 8.0 * 1000.0 / static_cast<double>(diff) : 0.0;
        due = true;
    }
    ++w.pushed;
    return due;
}

void windowLine(QZ_ENC_ENCODER &enc, uint32_t size)
{
    WindowFigures f{};
    if (windowStep(enc.window, size, nowMs(), static_cast<uint32_t>(enc.frameRate), enc.codec.statisticInterval, &f))
        qzfbc_log(LOG_INFO,
                  "frame #%" PRIu64 " pushed, window: %d, diff: %" PRIu64 " ms, fps: %.2f, total %" PRIu64
                  " bytes, bps: %.2f bps ",
                  f.pushed, enc.window.capacity, f.diffMs, f.fps, enc.window.total, f.bps);
}

void encodeTimeLine(QZ_ENC_ENCODER &enc, uint64_t startUs)
{
    const uint64_t counter = enc.codec.encodeCounter;
    // 0 logs each call and a negative interval silences the line; the sign is tested before the
    // cast, which would turn it into a huge divisor.
    if (enc.statisticInterval != 0 &&
        (enc.statisticInterval < 0 || counter % static_cast<uint64_t>(enc.statisticInterval) != 0))
        return;
    const uint64_t elapsed = qzgpuNowUs() - startUs;
    const double n = static_cast<double>(counter);
    // Weights the old average by the encode counter: with counter 3, average 200 and 240 us
    // elapsed, (600 + 240) / 4 = 210.
    enc.avgEncodeTime = (enc.avgEncodeTime * n + static_cast<double>(elapsed)) / (n + 1);
    qzfbc_log(LOG_CRIT, "enc time %" PRIu64 " us (avg %.1lf us)", elapsed, enc.avgEncodeTime);
}

void openStreamDump(QZ_ENC_ENCODER &enc)
{
    closeStreamDump(enc);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char name[64];
    snprintf(name, sizeof name, "/tmp/qzfbc_dump_%02d_%02d_%02d_%02d_%06ld.es", local.tm_mday, local.tm_hour,
             local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec));
    // A fixed name in a shared directory: never through a planted link, never over a file.
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // On success the stream takes over the descriptor; when fdopen fails the descriptor still
    // belongs to this function and is closed below.
    FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        if (fd >= 0)
            close(fd);
        qzfbc_log(LOG_ERR, "qzenc open dump es file failed.\n");
        return;
    }
    enc.dumpStream.reset(f);
    qzfbc_log(LOG_ERR, "qzenc open dump es file name = %s.", name);
}

void appendStreamDump(QZ_ENC_ENCODER &enc, const void *data, uint32_t size)
{
    // Does nothing without an open dump. A short write is only logged, so encoding carries on and
    // later frames are still appended.
    if (enc.dumpStream && fwrite(data, 1, size, enc.dumpStream.get()) != size)
        qzfbc_log(LOG_ERR, "qzenc dump es write failed: %s", strerror(errno));
}

void closeStreamDump(QZ_ENC_ENCODER &enc)
{
    enc.dumpStream.reset();
}

void drmResourceDump(int fd)
{
    if (fd < 0)
        return;
    qzfbc_log(LOG_INFO, "drm resources:");
    // A failed query skips only the CRTC list; the planes are still tried.
    if (drmModeRes *res = drmModeGetResources(fd)) {
        qzfbc_log(LOG_INFO, "%u crtc:", static_cast<unsigned>(res->count_crtcs));
        for (int i = 0; i < res->count_crtcs; ++i) {
            drmModeCrtc *crtc = drmModeGetCrtc(fd, res->crtcs[i]);
            if (!crtc)
                continue;
            qzfbc_log(LOG_INFO, "index:%d, crtc:%u, coordinates(%u,%u,%ux%u) in fb", i, crtc->crtc_id, crtc->x, crtc->y,
                      crtc->width, crtc->height);
            drmModeFreeCrtc(crtc);
        }
        drmModeFreeResources(res);
    }
    // The kernel lists primary and cursor planes only to clients that enabled universal planes,
    // which is not done here, so the list depends on how the caller set up the descriptor.
    drmModePlaneRes *planes = drmModeGetPlaneResources(fd);
    if (!planes)
        return;
    qzfbc_log(LOG_INFO, "%u plane:", planes->count_planes);
    for (uint32_t i = 0; i < planes->count_planes; ++i) {
        drmModePlane *plane = drmModeGetPlane(fd, planes->planes[i]);
        if (!plane)
            continue;
        // These stay 0 when the plane has no framebuffer attached or the framebuffer cannot be
        // queried, and the line is printed all the same.
        uint32_t fbWidth = 0, fbHeight = 0, fbBpp = 0, fbPitch = 0;
        if (drmModeFB *fb = plane->fb_id ? drmModeGetFB(fd, plane->fb_id) : nullptr) {
            fbWidth = fb->width;
            fbHeight = fb->height;
            fbBpp = fb->bpp;
            fbPitch = fb->pitch;
            drmModeFreeFB(fb);
        }
        const uint64_t type = planeType(fd, plane->plane_id);
        qzfbc_log(LOG_INFO,
                  "index:%d, plane id:%u, offset in crtc-fb:(%u,%u), offset in crtc:(%u,%u), fb:%u (%u,%u,%u,%u), "
                  "crtc: %u, type:%s(0x%lu)",
                  static_cast<int>(i), plane->plane_id, plane->x, plane->y, plane->crtc_x, plane->crtc_y, plane->fb_id,
                  fbWidth, fbHeight, fbBpp, fbPitch, plane->crtc_id, planeTypeName(type),
                  static_cast<unsigned long>(type));
        drmModeFreePlane(plane);
    }
    drmModeFreePlaneResources(planes);
}

} // namespace qzenc
