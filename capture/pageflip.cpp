// Vertical-blank pacing. Lock order: the thread's session-use lock, the page-flip mutex, the
// back end's mutex, the damage list's mutex. The session-use lock is held by the thread whenever
// it touches the session, so that a stop (under the session mutex) knows the thread is done with
// the session even while it still sits in a vertical-blank wait that may never end.
#include "capture/pageflip.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <xf86drm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/capture_session.h"
#include "qzfbc_log.h"

namespace {

constexpr int kAcquireTimeoutMs = 5;
// How long a stop waits for the thread to leave its vertical-blank wait before leaving it behind.
constexpr auto kStopBound = std::chrono::milliseconds(200);

uint64_t nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool overlap(const QZ_FBC_RECT &a, const QZ_FBC_RECT &b)
{
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

QZ_FBC_RECT boundingBox(const QZ_FBC_RECT &a, const QZ_FBC_RECT &b)
{
    const int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int32_t x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

} // namespace

struct x_pageflip_t {
    std::atomic<int> ready{0};
    uint32_t count = 0;
    QZ_FBC_RECT rects[PAGEFLIP_MAX_RECTS] = {};
    bool seeded = false; // the list is still the whole-output seed of the start
    std::mutex mutex;
    std::condition_variable cond;

    std::atomic<int> running{0};
    std::thread thread;
    std::mutex sessionUse;
    std::mutex exitLock;
    std::condition_variable exitCond;
    bool exited = false;
    std::atomic<int> refs{1}; // the session's and, while it runs, the thread's

    int (*wait)(XBackend *, int) = nullptr;
    int display = 0;
    int vblankFd = -1; // the thread's own descriptor
    uint32_t vblankType = 0;
    QZ_FBC_RECT whole = {};

    // Thread counters.
    uint32_t pageflips = 0, damages = 0, notifies = 0, janks = 0, rectsSignalled = 0, tMisses = 0, tTimeouts = 0;
    uint64_t threadLogMs = 0;
    // Grabber counters.
    uint32_t waits = 0, singles = 0, rectsDelivered = 0, gMisses = 0, gTimeouts = 0;
    uint64_t grabLogMs = 0;
    bool waitedSinceLog = false;
};

namespace {

void unref(x_pageflip_t *pf)
{
    if (pf->refs.fetch_sub(1) == 1) {
        if (pf->vblankFd >= 0)
            close(pf->vblankFd);
        delete pf;
    }
}

void acquireDamage(QZFBC_SESSION_HANDLE *s, x_pageflip_t *pf)
{
    const int r = pf->wait ? pf->wait(&s->xb, kAcquireTimeoutMs) : 0;
    if (r == 1) {
        bool empty;
        {
            std::lock_guard g(pf->mutex);
            std::lock_guard d(s->damage.mutex);
            QZ_FBC_RECT merged[PAGEFLIP_MAX_RECTS];
            const auto n = static_cast<uint32_t>(std::min<size_t>(s->damage.rects.size(), PAGEFLIP_MAX_RECTS));
            pf->count = pageflipMergeRects(pf->rects, pf->count, s->damage.rects.data(), n, pf->whole, merged,
                                           PAGEFLIP_MAX_RECTS);
            std::copy(merged, merged + pf->count, pf->rects);
            s->damage.rects.clear();
            empty = pf->count == 0;
        }
        ++pf->damages;
        if (empty) {
            ++pf->tMisses;
            qzfbc_log(LOG_INFO, "pageflip | display:%d damage rects miss! count:%d", pf->display,
                      static_cast<int>(pf->tMisses));
        }
    } else if (r == 0) {
        ++pf->tTimeouts;
    } else {
        qzfbc_log(LOG_ERR, "pageflip | display:%d _acquire_damage failed!", pf->display);
    }
}

void logCounters(QZFBC_SESSION_HANDLE *s, x_pageflip_t *pf)
{
    if (!s->statistic)
        return;
    const uint64_t now = nowMs();
    if (now - pf->threadLogMs >= 1000) {
        qzfbc_log(LOG_CRIT,
                  "pageflip | display:%d pageflip:%d damage:%u notify:%u jank:%u rect:%d miss:%u timeout:%u "
                  "interval:%lu",
                  pf->display, static_cast<int>(pf->pageflips), pf->damages, pf->notifies, pf->janks,
                  static_cast<int>(pf->rectsSignalled), pf->tMisses, pf->tTimeouts,
                  static_cast<unsigned long>(now - pf->threadLogMs));
        pf->pageflips = pf->damages = pf->notifies = pf->janks = pf->rectsSignalled = pf->tMisses = pf->tTimeouts = 0;
        pf->threadLogMs = now;
    }
    std::lock_guard g(pf->mutex);
    if (now - pf->grabLogMs >= 1000) {
        qzfbc_log(LOG_CRIT, "pageflip | display:%d wait:%d single:%u rect:%d miss:%u timeout:%u interval:%lu",
                  pf->display, static_cast<int>(pf->waits), pf->singles, static_cast<int>(pf->rectsDelivered),
                  pf->gMisses, pf->gTimeouts, static_cast<unsigned long>(now - pf->grabLogMs));
        pf->waits = pf->singles = pf->rectsDelivered = pf->gMisses = pf->gTimeouts = 0;
        pf->grabLogMs = now;
        pf->waitedSinceLog = false;
    }
}

void pageflipThread(QZFBC_SESSION_HANDLE *s, x_pageflip_t *pf)
{
    pthread_setname_np(pthread_self(), "x_pageflip");
    while (pf->running.load()) {
        drmVBlank vbl{};
        vbl.request.type = static_cast<drmVBlankSeqType>(pf->vblankType);
        vbl.request.sequence = 1;
        const int vr = drmWaitVBlank(pf->vblankFd, &vbl);
        std::unique_lock use(pf->sessionUse);
        if (!pf->running.load())
            break;
        if (vr != 0) {
            pf->running = 0;
            qzfbc_log(LOG_ERR, "pageflip | display:%d _wait_page_flip failed! [%s]", pf->display, strerror(errno));
            break;
        }
        ++pf->pageflips;
        {
            std::lock_guard g(pf->mutex);
            if (pf->ready.load()) {
                ++pf->janks;
                if (pf->waitedSinceLog)
                    qzfbc_log(LOG_INFO, "pageflip | display:%d capture frame miss! count:%d", pf->display,
                              static_cast<int>(pf->janks));
            } else {
                pf->count = 0;
                pf->seeded = false;
            }
        }
        acquireDamage(s, pf);
        {
            std::lock_guard g(pf->mutex);
            if (pf->count > 0) {
                ++pf->notifies;
                pf->rectsSignalled += pf->count;
                pf->ready = 1;
                pf->cond.notify_all();
            }
        }
        logCounters(s, pf);
    }
    qzfbc_log(LOG_WARNING, "pageflip | display:%d _x_pageflip_thread exit", pf->display);
    {
        std::lock_guard g(pf->exitLock);
        pf->exited = true;
        pf->exitCond.notify_all();
    }
    unref(pf);
}

// The thread's own descriptor for vertical blanks: a duplicate of the KMS grab's, or on the xcb
// path (which has no KMS grab) a node of its own found like the KMS grab's.
int vblankSource(QZFBC_SESSION_HANDLE *s, int &fd, int &crtcIndex)
{
    if (s->kmsGrab.fd >= 0 && s->kmsGrab.planeId != 0) {
        fd = fcntl(s->kmsGrab.fd, F_DUPFD_CLOEXEC, 0);
        crtcIndex = s->kmsGrab.crtcIndex;
        return fd >= 0 ? 0 : -1;
    }
    KmsGrab own = s->kmsGrab;
    own.fd = -1;
    own.planeId = 0;
    own.crtcId = -1;
    own.logLevel = s->logLevel;
    if (kmsGrabSetup(&own, s->xb.outputIndex, -1, -1, 0, 0) != 0) {
        kmsGrabRelease(&own);
        return -1;
    }
    fd = own.fd;
    crtcIndex = own.crtcIndex;
    return 0;
}

uint32_t vblankCrtcBits(int index)
{
    if (index == 1)
        return DRM_VBLANK_SECONDARY;
    if (index > 1)
        return (static_cast<uint32_t>(index) << DRM_VBLANK_HIGH_CRTC_SHIFT) & DRM_VBLANK_HIGH_CRTC_MASK;
    return 0;
}

} // namespace

uint32_t pageflipMergeRects(const QZ_FBC_RECT *a, uint32_t na, const QZ_FBC_RECT *b, uint32_t nb, QZ_FBC_RECT whole,
                            QZ_FBC_RECT *out, uint32_t max)
{
    QZ_FBC_RECT all[2 * PAGEFLIP_MAX_RECTS];
    uint32_t n = 0;
    for (uint32_t i = 0; i < std::min<uint32_t>(na, PAGEFLIP_MAX_RECTS); ++i)
        all[n++] = a[i];
    for (uint32_t i = 0; i < std::min<uint32_t>(nb, PAGEFLIP_MAX_RECTS); ++i)
        all[n++] = b[i];
    bool changed = true;
    while (changed) {
        changed = false;
        for (uint32_t i = 0; i < n; ++i) {
            for (uint32_t j = i + 1; j < n;) {
                if (overlap(all[i], all[j])) {
                    all[i] = boundingBox(all[i], all[j]);
                    all[j] = all[--n];
                    changed = true;
                } else {
                    ++j;
                }
            }
        }
    }
    if (n > max) {
        out[0] = whole;
        return 1;
    }
    std::copy(all, all + n, out);
    return n;
}

int XPageFlipInit(QZFBC_SESSION_HANDLE *s)
{
    const int display = static_cast<int>(s->xb.outputIndex);
    qzfbc_log(LOG_INFO, "pageflip | display:%d XPageFlipInit enter", display);
    if (s->displayServer != QZFBC_DISPLAY_X && s->displayServer != QZFBC_DISPLAY_NONE) {
        qzfbc_log(LOG_ERR, "pageflip | invalid display_server_type %d", s->displayServer);
        return -1;
    }
    auto *pf = new (std::nothrow) x_pageflip_t;
    if (!pf) {
        qzfbc_log(LOG_ERR, "pageflip | malloc x_pageflip_t failed! [%s]", strerror(ENOMEM));
        return -1;
    }
    pf->display = display;
    if (s->displayServer == QZFBC_DISPLAY_X) {
        if (const XBackendOps *ops = xBackendOps(s->xb.kind))
            pf->wait = ops->pageflipWait;
    }
    int crtcIndex = 0;
    if (vblankSource(s, pf->vblankFd, crtcIndex) != 0) {
        qzfbc_log(LOG_ERR, "pageflip | display:%d no DRM node for vertical blanks", display);
        delete pf;
        return -1;
    }
    pf->vblankType = DRM_VBLANK_RELATIVE | vblankCrtcBits(crtcIndex);
    s->pageflipState = pf;
    qzfbc_log(LOG_INFO, "pageflip | display:%d XPageFlipInit leave", display);
    return 0;
}

int XPageFlipStart(QZFBC_SESSION_HANDLE *s)
{
    x_pageflip_t *pf = s->pageflipState;
    if (!pf)
        return -1;
    qzfbc_log(LOG_INFO, "pageflip | display:%d XPageFlipStart enter", pf->display);
    // The whole output, relative to itself: the first grab gets everything at once.
    const QZ_FBC_RECT out = qzfbcSessionOutputRect(s);
    pf->whole = {0, 0, out.width, out.height};
    {
        std::lock_guard g(pf->mutex);
        pf->rects[0] = pf->whole;
        pf->count = 1;
        pf->seeded = true;
        pf->ready = 1;
    }
    pf->threadLogMs = pf->grabLogMs = nowMs();
    pf->running = 1;
    pf->refs.fetch_add(1);
    try {
        pf->thread = std::thread(pageflipThread, s, pf);
    } catch (...) {
        pf->running = 0;
        pf->refs.fetch_sub(1);
        return -1;
    }
    qzfbc_log(LOG_INFO, "pageflip | display:%d XPageFlipStart leave", pf->display);
    return 0;
}

int XPageFlipWait(QZFBC_SESSION_HANDLE *s, int timeoutMs)
{
    x_pageflip_t *pf = s->pageflipState;
    if (!pf)
        return -1;
    auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock g(pf->mutex);
    ++pf->waits;
    pf->waitedSinceLog = true;
    while (!pf->ready.load()) {
        if (pf->cond.wait_until(g, deadline) == std::cv_status::timeout && !pf->ready.load())
            break;
    }
    if (!pf->ready.load()) {
        ++pf->gTimeouts;
        return 0;
    }
    ++pf->singles;
    if (s->xb.kind == X_BACKEND_XCB && s->displayServer == QZFBC_DISPLAY_X) {
        const XBackendOps *ops = xBackendOps(s->xb.kind);
        if (ops && ops->takeRegion) {
            QZ_FBC_RECT taken[PAGEFLIP_MAX_RECTS];
            uint32_t n = 0;
            if (ops->takeRegion(&s->xb, taken, PAGEFLIP_MAX_RECTS, &n) != 0)
                return -1;
            // The start's seed stays the whole output; later lists are the region's.
            if (!pf->seeded) {
                pf->count = std::min<uint32_t>(n, PAGEFLIP_MAX_RECTS);
                std::copy(taken, taken + pf->count, pf->rects);
            }
        }
    }
    pf->seeded = false;
    if (s->logLevel > 3)
        for (uint32_t i = 0; i < pf->count; ++i)
            qzfbc_log(LOG_INFO, "pageflip | display:%d num:%d:[%d:%d:%d:%d]", pf->display, static_cast<int>(i),
                      pf->rects[i].x, pf->rects[i].y, pf->rects[i].width, pf->rects[i].height);
    // The session's own copy: the thread empties its list at the next vertical blank.
    std::copy(pf->rects, pf->rects + pf->count, s->frameRectCopy);
    s->frameRects = s->frameRectCopy;
    s->frameRectCount = static_cast<int32_t>(pf->count);
    pf->ready = 0;
    if (pf->count == 0)
        ++pf->gMisses;
    pf->rectsDelivered += pf->count;
    return 1;
}

x_pageflip_t *XPageFlipStop(QZFBC_SESSION_HANDLE *s)
{
    x_pageflip_t *pf = s->pageflipState;
    if (!pf)
        return nullptr;
    qzfbc_log(LOG_INFO, "pageflip | display:%d XPageFlipStop enter", pf->display);
    if (pf->thread.joinable()) {
        pf->running = 0;
        // Once this lock was ours the thread touches the session no more.
        {
            std::lock_guard use(pf->sessionUse);
        }
        bool exited;
        {
            std::unique_lock g(pf->exitLock);
            exited = pf->exitCond.wait_for(g, kStopBound, [pf] { return pf->exited; });
        }
        if (exited) {
            pf->thread.join();
            qzfbc_log(LOG_INFO, "pageflip | display:%d pthread_join _x_pageflip_thread success!", pf->display);
        } else {
            // No vertical blank came: the thread ends with its wait and frees what it holds.
            qzfbc_log(LOG_WARNING, "pageflip | display:%d _x_pageflip_thread left waiting for a vertical blank",
                      pf->display);
            std::thread t = std::move(pf->thread);
            t.detach();
        }
    }
    qzfbc_log(LOG_INFO, "pageflip | display:%d XPageFlipStop leave", pf->display);
    return pf;
}

void XPageFlipDeInit(QZFBC_SESSION_HANDLE *s)
{
    x_pageflip_t *pf = s->pageflipState;
    if (!pf)
        return;
    const int display = pf->display;
    qzfbc_log(LOG_INFO, "pageflip | display:%d XPageFlipDeInit enter", display);
    s->pageflipState = nullptr;
    unref(pf);
    qzfbc_log(LOG_INFO, "pageflip | display:%d XPageFlipDeInit leave", display);
}
