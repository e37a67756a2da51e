// The capture API: the instance table, the handle (which is the session), status, session
// creation and end, set-ups and both grab paths with their frame pacing and change map.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "bounded_text.h"
#include "capture/capture_session.h"
#include "capture/gl_import.h"
#include "capture/pageflip.h"
#include "common/dump/capture_dump.h"
#include "gpuvis_trace.h"
#include "krt410d_screen.h"
#include "qzfbc_export.h"
#include "qzfbc_env.h"
#include "qzfbc_log.h"
#include "qzgpu_detect.h"

namespace {

// Size of dumpRecord's stack buffer, which is also the limit passed to the dump function.
constexpr int kDumpTextSize = 1024;
// Slot 0 holds the last frame's DMA-BUF descriptor and slot 1 its GL texture name. setUp gives the
// caller the address of each slot and the grabs overwrite them, so the two indexes are part of the
// contract with the caller.
constexpr uint32_t kFrameSlots = 2;

// _waitCapture's results.
enum WaitResult { kDeliver = 0, kTrail = 1, kTimeout = 2, kCancelled = 3, kWaitError = 4 };

// Microseconds on the monotonic clock, so a change of the wall clock cannot disturb timeouts or
// the frame rate. Frame timestamps come from here too and must not be read as time of day. For
// example, 2 s and 5,000 ns give 2,000,005.
uint64_t nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Takes the dump function as a parameter so that one body serves all the parameter records. The
// entry points call it before they take the session lock, and it costs a single test when
// dumpParams is zero.
template <typename Record, typename Dump>
void dumpRecord(const QZFBC_SESSION_HANDLE *s, const char *name, const Record *p, Dump dump)
{
    if (!s->dumpParams)
        return;
    char text[kDumpTextSize];
    dump(p, text, kDumpTextSize);
    qzfbc_log(LOG_INFO, "%s set: %s", name, text);
}

// Session-side dispatch of the X back end: display-server type 1 does nothing and succeeds.
const XBackendOps *xOps(QZFBC_SESSION_HANDLE *s)
{
    return xBackendOps(s->xb.kind);
}

bool xTypeValid(QZFBC_SESSION_HANDLE *s)
{
    if (s->displayServer == QZFBC_DISPLAY_X || s->displayServer == QZFBC_DISPLAY_NONE)
        return true;
    qzfbc_log(LOG_ERR, "invalid display_server_type %d", s->displayServer);
    return false;
}

// Returns 0 when there is nothing to set up, which covers both the display type without X and a
// back-end kind that has no operations table. Only an invalid display type or the back end itself
// gives another result.
int xSetup(QZFBC_SESSION_HANDLE *s)
{
    if (!xTypeValid(s))
        return -1;
    const XBackendOps *ops = xOps(s);
    return s->displayServer == QZFBC_DISPLAY_X && ops ? ops->setup(&s->xb) : 0;
}

int xRelease(QZFBC_SESSION_HANDLE *s)
{
    if (!xTypeValid(s))
        return -1;
    const XBackendOps *ops = xOps(s);
    return s->displayServer == QZFBC_DISPLAY_X && ops ? ops->release(&s->xb) : 0;
}

int xOutputs(QZFBC_SESSION_HANDLE *s, QZ_FBC_OUTPUT *table, uint32_t max, uint32_t *count)
{
    *count = 0;
    if (!xTypeValid(s))
        return -1;
    const XBackendOps *ops = xOps(s);
    return s->displayServer == QZFBC_DISPLAY_X && ops ? ops->enumOutputs(&s->xb, table, max, count) : 0;
}

// On success without a back end the width and height are left untouched, so the caller must
// initialise them, as qzFBCGetStatus does with zeros.
int xRes(QZFBC_SESSION_HANDLE *s, uint32_t *width, uint32_t *height)
{
    if (!xTypeValid(s))
        return -1;
    const XBackendOps *ops = xOps(s);
    return s->displayServer == QZFBC_DISPLAY_X && ops ? ops->getRes(&s->xb, width, height) : 0;
}

// _getCursor: the pointer in root coordinates; the pointer query runs for either type.
int xCursor(QZFBC_SESSION_HANDLE *s, int32_t *x, int32_t *y)
{
    if (s->displayServer != QZFBC_DISPLAY_X && s->displayServer != QZFBC_DISPLAY_NONE) {
        qzfbc_log(LOG_ERR, "invalid get cursor");
        return -1;
    }
    // Unlike the other wrappers, a missing table or a missing getCursor entry is a failure here,
    // because no position could be returned. drawCursor then falls back to 0,0.
    const XBackendOps *ops = xOps(s);
    if (!ops || !ops->getCursor)
        return -1;
    return ops->getCursor(&s->xb, x, y);
}

// _waitDamage: 1 damage, 0 none, another value an error.
int waitDamage(QZFBC_SESSION_HANDLE *s, int timeoutMs)
{
    // With page flips on, the result comes straight from XPageFlipWait and the copy of the damage
    // list below is skipped, so this function leaves frameRects as it is.
    if (s->pageflip)
        return XPageFlipWait(s, timeoutMs);
    int r = 0;
    if (s->displayServer == QZFBC_DISPLAY_X) {
        const XBackendOps *ops = xOps(s);
        r = ops ? ops->wait(&s->xb, timeoutMs) : 0;
    } else if (s->displayServer != QZFBC_DISPLAY_NONE) {
        qzfbc_log(LOG_ERR, "invalid display_server_type %d", s->displayServer);
        return -1;
    }
    {
        // The session's own copy: the list is the back end's and changes with its next wait.
        std::lock_guard g(s->damage.mutex);
        s->frameRectStore.assign(s->damage.rects.begin(), s->damage.rects.end());
    }
    // These point into frameRectStore, so they hold until the next wait reassigns the vector. A
    // caller that received them through deliverRects must use them before its next grab.
    s->frameRects = s->frameRectStore.data();
    s->frameRectCount = static_cast<int32_t>(s->frameRectStore.size());
    return r;
}

void cancelWait(QZFBC_SESSION_HANDLE *s)
{
    qzfbc_log(LOG_INFO, "cancel wait capture");
    // The flag is set before the wake: a waiter that wakes up tests it right after waitDamage
    // returns, and in the other order it could find it still false and go on waiting.
    s->cancel = true;
    if (s->displayServer == QZFBC_DISPLAY_X)
        if (const XBackendOps *ops = xOps(s); ops && ops->wake)
            ops->wake(&s->xb);
}

// Decides whether a grab may go on. Its steps run in a fixed order: the flags, the pacing sleep,
// the opening frames that need no damage, and then a loop that ends with damage, an error, a
// cancel, a trailing frame or a timeout. NOWAIT is tested before CANCEL, so a call with both flags
// delivers.
int waitCapture(QZFBC_SESSION_HANDLE *s, uint32_t flags, uint32_t timeoutMs)
{
    if (flags & QZ_FBC_GRAB_FLAGS_NOWAIT) {
        s->cancel = false;
        return kDeliver;
    }
    if (flags & QZ_FBC_GRAB_FLAGS_CANCEL) {
        cancelWait(s);
        return kCancelled;
    }
    s->cancel = false;
    // Pacing starts once about a second's worth of frames is out and the measured rate is above
    // the requested one. It then sleeps one whole interval: at 60 fps that is 1000000 / 60 = 16666
    // microseconds. An fps of 0 turns pacing off.
    if (s->fps > 0 && s->frameCount >= s->fps && s->measuredFps > s->fps)
        usleep(static_cast<useconds_t>(s->frameIntervalUs));
    // The first frames of a session go out without waiting for damage. With trails at 60, frame
    // counts 0 to 600 pass here, and the grab at count 601 is the first to wait. With trails at 0
    // or below, just the very first frame passes.
    if (s->frameCount <= static_cast<uint64_t>(std::max(s->trails, 0)) * 10u)
        return kDeliver;
    const uint64_t start = nowUs();
    for (;;) {
        const int r = waitDamage(s, static_cast<int>(timeoutMs));
        if (r == 1) {
            // New damage restores the full allowance of trailing frames.
            s->trailCount = 0;
            return kDeliver;
        }
        if (r != 0)
            return kWaitError;
        if (s->cancel) {
            qzfbc_log(LOG_INFO, "got cancel wait capture");
            return kCancelled;
        }
        // A zero timeout means one look at the damage state. It is tested before the trail step,
        // so such a call gets no trailing frames.
        if (timeoutMs == 0)
            return kTimeout;
        // After the last damage up to trails further frames are still delivered, one for each grab
        // whose wait found nothing. Once they are used up, a quiet screen makes the grab run into
        // its timeout. The separate result lets updateDiffMap clear the map for these frames.
        if (s->trailCount < s->trails) {
            ++s->trailCount;
            return kTrail;
        }
        const uint64_t waited = nowUs() - start;
        if (waited >= static_cast<uint64_t>(timeoutMs) * 1000u)
            return kTimeout;
        // Without a back end the wait comes back at once: poll, do not spin.
        if (!s->pageflip && (s->displayServer != QZFBC_DISPLAY_X || !xOps(s)))
            usleep(static_cast<useconds_t>(std::min<uint64_t>(1000, timeoutMs * 1000u - waited)));
    }
}

// One free-and-null place for what a session or a handle holds.
void freeDiffMap(QZFBC_SESSION_HANDLE *s)
{
    free(s->diffMap);
    s->diffMap = nullptr;
    s->diffMapSize = 0;
}

// The buffer has two kinds of owner. A buffer from malloc belongs to the session and is freed
// here, while one marked sysBufferIsShm belongs to the xcb grab and is merely forgotten. The flag
// must therefore be changed together with the pointer.
void freeSysBuffer(QZFBC_SESSION_HANDLE *s)
{
    if (!s->sysBufferIsShm)
        free(s->sysBuffer);
    s->sysBuffer = nullptr;
    s->sysBufferIsShm = 0;
    s->sysBufferSize = 0;
}

// False when the map's size does not fit its i32 count or cannot be allocated.
bool buildDiffMap(QZFBC_SESSION_HANDLE *s, uint32_t width, uint32_t height)
{
    const uint32_t fx = s->diffMapFactorX, fy = s->diffMapFactorY;
    // Works out one axis: the number of boxes, the box size and the size of the last box. The
    // factor must be at least 1, which setUp tests before calling, since it is used as a divisor.
    auto axis = [&](uint32_t size, uint32_t f, uint32_t &count, uint32_t &box, uint32_t &tail) {
        if (s->withDiffMap == QZ_FBC_DIFFMAP_BOX_SIZE) {
            // Here the factor is the box size in pixels. A height of 1080 with factor 64 gives 16
            // full boxes and a remainder of 56, so 17 rows with a tail of 56. A width of 1920
            // divides evenly into 30 columns, and the tail is a full 64.
            box = f;
            count = size / f + (size % f != 0 ? 1 : 0);
            tail = size % f != 0 ? size - f * (size / f) : f;
        } else {
            // Here the factor is the number of boxes, and the box size is rounded up. A height of
            // 1080 in 32 boxes gives (1080 + 31) / 32 = 34 pixels for each box and a tail of 1080
            // - 31 * 34 = 26.
            count = f;
            if (size % f != 0) {
                box = (size + f - 1) / f;
                tail = size - (f - 1) * box; // may wrap when the rounded box overshoots: kept as computed
            } else {
                box = tail = size / f;
            }
        }
    };
    axis(width, fx, s->diffMapColumns, s->diffMapBoxWidth, s->diffMapTailWidth);
    axis(height, fy, s->diffMapRows, s->diffMapBoxHeight, s->diffMapTailHeight);
    // The old map goes before the new size is tested, so after a failure there is no map at all
    // and updateDiffMap does nothing. A caller must not keep the old array's address across a
    // set-up.
    freeDiffMap(s);
    const size_t size = static_cast<size_t>(s->diffMapColumns) * s->diffMapRows;
    if (size > INT32_MAX)
        return false;
    // At least one byte is requested because calloc may return null for a size of zero, which
    // would look like a failed allocation.
    s->diffMap = static_cast<uint8_t *>(calloc(std::max<size_t>(size, 1), 1));
    if (!s->diffMap)
        return false;
    s->diffMapSize = static_cast<int32_t>(size);
    qzfbc_log(LOG_INFO,
              "diffmap type (%d), cap size (%dx%d), diffmap factor (%dx%d), box size (%dx%d), tail size (%dx%d), "
              "diffmap size (%dx%d)",
              s->withDiffMap, static_cast<int>(width), static_cast<int>(height), static_cast<int>(fx),
              static_cast<int>(fy), static_cast<int>(s->diffMapBoxWidth), static_cast<int>(s->diffMapBoxHeight),
              static_cast<int>(s->diffMapTailWidth), static_cast<int>(s->diffMapTailHeight),
              static_cast<int>(s->diffMapColumns), static_cast<int>(s->diffMapRows));
    return true;
}

// Fills one byte for each box, row by row, with 1 for changed and 0 for unchanged. It must run
// before frameCount is raised, because a count of zero is how it recognises the session's first
// frame.
void updateDiffMap(QZFBC_SESSION_HANDLE *s, int wait)
{
    if (!s->diffMap)
        return;
    const size_t size = static_cast<size_t>(s->diffMapSize);
    // The first frame has no predecessor to compare with, so the whole picture counts as changed.
    if (s->frameCount == 0) {
        memset(s->diffMap, 1, size);
        return;
    }
    // A trailing frame is delivered because no damage came, so no box is marked.
    if (wait == kTrail) {
        memset(s->diffMap, 0, size);
        return;
    }
    const bool verbose = s->logLevel > 3;
    if (verbose)
        qzfbc_log(LOG_INFO, "-------------------------------------");
    for (uint32_t j = 0; j < s->diffMapRows; ++j) {
        for (uint32_t k = 0; k < s->diffMapColumns; ++k) {
            const uint32_t left = k * s->diffMapBoxWidth, top = j * s->diffMapBoxHeight;
            // The last column and the last row use the tail sizes, so that the grid ends at the
            // picture's edge when the size does not divide evenly.
            const uint32_t w = k + 1 == s->diffMapColumns ? s->diffMapTailWidth : s->diffMapBoxWidth;
            const uint32_t h = j + 1 == s->diffMapRows ? s->diffMapTailHeight : s->diffMapBoxHeight;
            uint8_t mark = 0;
            for (int32_t i = 0; i < s->frameRectCount && !mark; ++i) {
                const QZ_FBC_RECT &r = s->frameRects[i];
                const auto rx = static_cast<uint32_t>(r.x), ry = static_cast<uint32_t>(r.y);
                const auto rw = static_cast<uint32_t>(r.width), rh = static_cast<uint32_t>(r.height);
                // Overlap test on both axes; the loop stops at the first rectangle that hits. With
                // boxes 64 wide, column 2 covers 128 up to 192. A rectangle at x 100 with width 50
                // ends at 150, and since 100 < 192 and 150 >= 128 it matches on this axis.
                mark = rx < left + w && rx + rw >= left && ry < top + h && ry + rh >= top;
            }
            s->diffMap[static_cast<size_t>(j) * s->diffMapColumns + k] = mark;
            if (mark && verbose)
                qzfbc_log(LOG_INFO, "sub-region (%d, %d) changed", static_cast<int>(k), static_cast<int>(j));
        }
    }
    if (verbose)
        qzfbc_log(LOG_INFO, "-------------------------------------");
}

// Keyed on pageflipState and not on the pageflip option, so it can be called when page flipping
// was never started. Stop comes before DeInit.
void stopPageflip(QZFBC_SESSION_HANDLE *s)
{
    if (s->pageflipState) {
        XPageFlipStop(s);
        XPageFlipDeInit(s);
    }
}

// Session end; also what a handle destruction runs first. Safe to repeat.
void endSession(QZFBC_SESSION_HANDLE *s)
{
    // The page-flip side and the X back end go first. The back end was given pointers to this
    // handle's damage and output table, and the steps below take away state that a running wait
    // could still use.
    stopPageflip(s);
    xRelease(s);
    if (s->diffMap)
        qzfbc_log(LOG_INFO, "free diffmap");
    freeDiffMap(s);
    s->frameRects = nullptr;
    s->frameRectCount = 0;
    // The screen was opened on kmsGrab's descriptor, so it is closed before kmsGrabRelease.
    if (s->screen) {
        krt410d_screen_close(s->screen);
        s->screen = nullptr;
    }
    kmsGrabRelease(&s->kmsGrab);
    xcbGrabRelease(&s->xcbGrab);
    // When the buffer is the xcb grab's own frame, that grab has already been released above. This
    // is still in order, because freeSysBuffer then just drops the pointer without touching the
    // memory.
    freeSysBuffer(s);
    glReleaseTexture(&s->glTexture);
    s->sessionLive = 0;
}

// Hands the caller addresses inside the session instead of values: each later grab updates what
// they point to. The caller holds the lock. A map is sized from the grab's current dimensions, so
// session creation has to come before this call.
int setUp(QZFBC_SESSION_HANDLE *s, QZ_FBC_SETUP_PARAMS *p, bool xcb)
{
    s->slotCount = kFrameSlots;
    // The slots are allocated once for each handle and freed in qzFBCDestroyHandle, so the
    // addresses given out here stay the same when set-up is repeated or a new session is created.
    if (!s->frameSlots) {
        s->frameSlots = static_cast<uint32_t *>(calloc(kFrameSlots, sizeof(uint32_t)));
        if (!s->frameSlots)
            return QZ_FBC_ERR_INVALID_PARAM;
    }
    p->pDmaBufFd = &s->frameSlots[0];
    p->pGlTexture = &s->frameSlots[1];
    p->ppSysBuffer = &s->sysBuffer;
    if (xcb)
        s->xcbGrab.readBack = true;
    // Any other value means that no map is wanted. The old map is freed, and the caller's map
    // fields are left as they were.
    if (p->withDiffMap != QZ_FBC_DIFFMAP_BOX_SIZE && p->withDiffMap != QZ_FBC_DIFFMAP_BOX_COUNT) {
        s->withDiffMap = p->withDiffMap;
        freeDiffMap(s);
        return QZ_FBC_SUCCESS;
    }
    s->withDiffMap = p->withDiffMap;
    // One 32-bit word carries both factors, the horizontal one in the high half and the vertical
    // one in the low half. For example, 0x00400020 means 64 across and 32 down.
    s->diffMapFactorX = p->diffMapScalingFactor >> 16;
    s->diffMapFactorY = p->diffMapScalingFactor & 0xffffu;
    const bool onXcb = (s->captureType & QZ_FBC_CAPTURE_TO_SYS) && s->toSysByXcb;
    const uint32_t w = onXcb ? static_cast<uint32_t>(s->xcbGrab.cropWidth) : s->kmsGrab.width;
    const uint32_t h = onXcb ? static_cast<uint32_t>(s->xcbGrab.cropHeight) : s->kmsGrab.height;
    // A box count whose map is larger than its count can hold is refused like a zero factor.
    if (s->diffMapFactorX < 1 || s->diffMapFactorY < 1 || !buildDiffMap(s, w, h)) {
        qzfbc_log(LOG_ERR, "invalid diffmap factor, withDiffMap=%d, diffMapScalingFactor=0x%x", p->withDiffMap,
                  p->diffMapScalingFactor);
        return QZ_FBC_ERR_INVALID_PARAM;
    }
    // This is the address of the session's pointer and not of the map itself, so the caller sees
    // null after the map has been freed.
    p->diffMap = &s->diffMap;
    p->diffMapColumns = s->diffMapColumns;
    p->diffMapRows = s->diffMapRows;
    return QZ_FBC_SUCCESS;
}

void deliverRects(QZFBC_SESSION_HANDLE *s, QZ_FBC_GRAB_FRAME_PARAMS *p)
{
    if (p->wantDirtyRects) {
        p->dirtyRects = s->frameRects;
        p->dirtyRectCount = s->frameRectCount;
    }
}

void importTexture(QZFBC_SESSION_HANDLE *s, QZ_FBC_GRAB_FRAME_PARAMS *p, int fd, uint32_t width, uint32_t height,
                   uint32_t pitch, uint32_t offset)
{
    const uint32_t tex = glCreateGLTextureFromDmaBuf(fd, static_cast<int>(width), static_cast<int>(height),
                                                     static_cast<int>(pitch), offset, &s->glTexture);
    // The name is stored twice, in the slot whose address setUp gave out and in the call's own
    // record. The slots do not exist if set-up was never called, hence the test.
    if (s->frameSlots)
        s->frameSlots[1] = tex;
    p->glTexture = tex;
    const char *path = getenv("QZFBC_DUMP_GL_TEXTURE");
    if (path && *path && tex) {
        qzfbc_log(LOG_INFO, "dump a gl texture(%dx%d) to %s", static_cast<int>(width), static_cast<int>(height), path);
        glDumpTexture(tex, path);
    }
}

void drawCursor(QZFBC_SESSION_HANDLE *s, int fd)
{
    int32_t px = 0, py = 0;
    if (xCursor(s, &px, &py) != 0)
        px = py = 0;
    // Root coordinates to this output's place in its framebuffer; a pointer elsewhere is not ours.
    const QZ_FBC_RECT out = qzfbcSessionOutputRect(s);
    // With an output width of zero there is no rectangle to test against, so the pointer is
    // accepted and just the framebuffer bounds below apply.
    if (out.width > 0 && (px < out.x || py < out.y || px >= out.x + out.width || py >= out.y + out.height))
        return;
    // For an output at x 1920 in the root window whose picture starts at 0 in its framebuffer, a
    // pointer at 2000 lands at 2000 - 1920 + 0 = 80. If crtcX is 1920, the same pointer lands at
    // 2000. The sum is 64 bits wide so that it cannot overflow before the bounds test.
    const int64_t fx = static_cast<int64_t>(px) - out.x + s->kmsGrab.crtcX;
    const int64_t fy = static_cast<int64_t>(py) - out.y + s->kmsGrab.crtcY;
    if (fx < 0 || fy < 0 || fx >= s->kmsGrab.fbWidth || fy >= s->kmsGrab.fbHeight)
        return;
    krt410d_draw_cursor_to_screen(s->screen, fd, static_cast<int>(fx), static_cast<int>(fy),
                                  static_cast<int>(s->kmsGrab.fbWidth), static_cast<int>(s->kmsGrab.fbHeight),
                                  static_cast<int>(s->kmsGrab.bpp));
}

int waitStatus(int w)
{
    switch (w) {
    case kTimeout:
        return QZ_FBC_ERR_TIMEOUT;
    case kCancelled:
        return QZ_FBC_ERR_CANCELLED;
    case kWaitError:
        return QZ_FBC_ERR_WAIT;
    default:
        return QZ_FBC_SUCCESS;
    }
}

// Grabs through KMS with the session lock held from the display check to the last counter update,
// including the wait. Other entry points that need the lock block meanwhile, which is why a cancel
// is handled before this function is reached.
int drmGrab(QZFBC_SESSION_HANDLE *s, QZ_FBC_GRAB_FRAME_PARAMS *p)
{
    if (s->logLevel > 3)
        qzfbc_log(LOG_INFO, "%s enter", "qzFBCToDrmGrabFrame");
    std::unique_lock lock(s->lock);
    const uint64_t t0 = nowUs();
    KmsGrab &k = s->kmsGrab;
    if (kmsGrabCheck(&k, s->outputIndex, s->cropX, s->cropY, s->cropWidth, s->cropHeight) != 0)
        return QZ_FBC_ERR_DISPLAY_CHANGED;
    const uint64_t t1 = nowUs();
    // Start of the period over which measuredFps is taken. A first grab that times out leaves
    // frameCount at 0, so the next attempt sets the start again.
    if (s->frameCount == 0)
        s->firstGrabUs = t1;
    const int w = waitCapture(s, p->grabFlags, p->waitTimeoutMs);
    // Relies on the order of WaitResult: kDeliver and kTrail lie below kTimeout and lead to a
    // frame, the rest end the call. A new result has to be placed on the right side of kTimeout.
    if (w >= kTimeout)
        return waitStatus(w);
    int64_t fd = -1;
    if (const int r = kmsGrabFrame(&k, &fd); r != 0) {
        qzfbc_log(LOG_ERR, "kmsGrabFrame internal error: %d", r);
        return QZ_FBC_ERR_EXPORT;
    }
    QZ_FBC_FRAME_INFO &f = *p->frameInfo;
    f.x = k.x;
    f.y = k.y;
    f.width = k.width;
    f.height = k.height;
    f.bpp = k.bpp;
    f.pitch = k.pitch;
    f.size = k.pitch * k.height;
    f.isValid = 1;
    f.timestamp = nowUs();
    f.frameIndex = static_cast<uint32_t>(s->frameCount);
    if (s->frameSlots)
        s->frameSlots[0] = static_cast<uint32_t>(fd);
    p->dmaBufFd = static_cast<uint64_t>(fd);
    // The cursor is drawn into the frame's buffer before the download below, so the copy in system
    // memory contains it as well.
    if (s->drawCursor && s->screen)
        drawCursor(s, static_cast<int>(fd));
    if (s->captureType & QZ_FBC_CAPTURE_TO_SYS) {
        // The system copy has tightly packed rows: 1920 pixels at 32 bits take 7680 bytes,
        // whatever pitch the framebuffer has.
        const size_t rowBytes = static_cast<size_t>(k.width) * k.bpp / 8;
        const size_t size = rowBytes * k.height;
        // Allocated by the first frame that needs it and reused by later ones until endSession
        // frees it. The size is recorded so that a frame larger than the buffer is never written
        // into it.
        if (!s->sysBuffer) {
            s->sysBuffer = static_cast<uint8_t *>(malloc(std::max<size_t>(size, 1)));
            s->sysBufferIsShm = 0;
            s->sysBufferSize = s->sysBuffer ? size : 0;
        }
        if (s->sysBuffer && s->sysBufferSize >= size) {
            memset(s->sysBuffer, 0, size);
            const int r = krt410d_download_from_screen(
                s->screen, static_cast<int>(fd), static_cast<int>(k.x), static_cast<int>(k.y),
                static_cast<int>(k.width), static_cast<int>(k.height), static_cast<int>(k.fbWidth),
                static_cast<int>(k.fbHeight), static_cast<int>(k.bpp), s->sysBuffer, static_cast<int>(rowBytes));
            if (r == 0 && s->dumpFrameFile) {
                fwrite(s->sysBuffer, 1, size, s->dumpFrameFile);
                fflush(s->dumpFrameFile);
            }
        }
    }
    // The offset leads to the first pixel of the captured area inside the whole framebuffer. With
    // x 100, y 10, a pitch of 7680 and 32 bits per pixel it is 10 * 7680 + 100 * 4 = 77200 bytes.
    if (s->captureType & QZ_FBC_CAPTURE_TO_GL)
        importTexture(s, p, static_cast<int>(fd), k.width, k.height, k.pitch, (k.y * k.pitch) + (k.x * (k.bpp / 8)));
    updateDiffMap(s, w);
    deliverRects(s, p);
    // An interval of 0 reports every frame, and testing it first also keeps the remainder from
    // dividing by zero. With the default of 300 the frames 0, 300, 600 and so on are reported.
    if (s->statistic &&
        (s->statisticInterval == 0 || s->frameCount % static_cast<uint64_t>(s->statisticInterval) == 0)) {
        const uint64_t now = nowUs();
        const double cap = static_cast<double>(now - t0);
        s->avgCaptureUs =
            (s->avgCaptureUs * static_cast<double>(s->frameCount) + cap) / static_cast<double>(s->frameCount + 1);
        qzfbc_log(LOG_CRIT, "cap time %ld us (avg %.1lf us), kms time %ld us", static_cast<long>(now - t0),
                  s->avgCaptureUs, static_cast<long>(now - t1));
    }
    ++s->frameCount;
    const uint64_t elapsed = nowUs() - s->firstGrabUs;
    // Average rate since the first grab and not a momentary one: 120 frames in 2,000,000
    // microseconds give 60. The next waitCapture compares it with fps to decide whether to sleep.
    s->measuredFps = elapsed ? static_cast<uint32_t>(s->frameCount * 1000000u / elapsed) : 0;
    lock.unlock();
    if (s->logLevel > 3)
        qzfbc_log(LOG_INFO, "%s exit", "qzFBCToDrmGrabFrame");
    return QZ_FBC_SUCCESS;
}

// Grabs through X into a frame owned by xcbGrab and lends that frame to the session as its system
// buffer. Timeout and cancel return before the grab's state is touched.
int xcbGrab(QZFBC_SESSION_HANDLE *s, QZ_FBC_GRAB_FRAME_PARAMS *p)
{
    const uint64_t t0 = nowUs();
    // The wait runs before the session mutex is taken; a wait error does not stop the grab.
    const int w = waitCapture(s, p->grabFlags, p->waitTimeoutMs);
    if (w == kTimeout || w == kCancelled)
        return waitStatus(w);
    if (xcbGrabCheck(&s->xcbGrab) != 0) {
        qzfbc_log(LOG_ERR, "xcbGrabCheck fail");
        return QZ_FBC_ERR_WAIT;
    }
    std::lock_guard lock(s->lock);
    uint8_t *frame = nullptr;
    int fd = -1;
    if (xcbGrabFrame(&s->xcbGrab, &frame, &fd) != 0 || !frame) {
        qzfbc_log(LOG_ERR, "xcbGrabFrame fail");
        return QZ_FBC_ERR_WAIT;
    }
    const auto width = static_cast<uint32_t>(s->xcbGrab.cropWidth);
    const auto height = static_cast<uint32_t>(s->xcbGrab.cropHeight);
    QZ_FBC_FRAME_INFO &f = *p->frameInfo;
    f.width = width;
    f.height = height;
    f.bpp = 32;
    f.pitch = width * 4;
    f.size = f.pitch * height;
    f.isValid = 1;
    f.timestamp = nowUs();
    f.frameIndex = static_cast<uint32_t>(s->frameCount);
    // The grab's own frame: the session never frees it.
    if (!s->sysBufferIsShm)
        freeSysBuffer(s);
    s->sysBuffer = frame;
    s->sysBufferIsShm = 1;
    s->sysBufferSize = f.size;
    // A descriptor of -1 becomes 0xffffffff in the slot and all one bits in the 64-bit dmaBufFd,
    // so a reader has to convert it back to a signed type to recognise it.
    if (s->frameSlots)
        s->frameSlots[0] = static_cast<uint32_t>(fd);
    p->dmaBufFd = static_cast<uint64_t>(static_cast<int64_t>(fd));
    if ((s->captureType & QZ_FBC_CAPTURE_TO_GL) && fd >= 0) {
        // The exported buffer has rows of its own pitch, unlike the shared-memory copy.
        const uint32_t exportPitch = s->xcbGrab.exportPitch ? s->xcbGrab.exportPitch : f.pitch;
        importTexture(s, p, fd, width, height, exportPitch, 0);
    } else if (s->captureType & QZ_FBC_CAPTURE_TO_GL) {
        // Without DRI3 there is no buffer to import: no texture, not the last one's name.
        if (s->frameSlots)
            s->frameSlots[1] = 0;
        p->glTexture = 0;
    }
    updateDiffMap(s, w);
    deliverRects(s, p);
    if (s->dumpFrameFile) {
        fwrite(frame, 1, f.size, s->dumpFrameFile);
        fflush(s->dumpFrameFile);
    }
    if (s->statistic) {
        const uint64_t now = nowUs();
        const double cap = static_cast<double>(now - t0);
        // Running mean that needs no history: with an average of 2000 over 3 frames and a new time
        // of 4000, it becomes (2000 * 3 + 4000) / 4 = 2500. It must be computed before frameCount
        // is raised.
        s->avgCaptureUs =
            (s->avgCaptureUs * static_cast<double>(s->frameCount) + cap) / static_cast<double>(s->frameCount + 1);
        qzfbc_log(LOG_CRIT, "cap time %lu us (avg %.1lf us)", static_cast<unsigned long>(now - t0), s->avgCaptureUs);
    }
    ++s->frameCount;
    return QZ_FBC_SUCCESS;
}

FILE *openFrameDump(const char *path)
{
    // Frames hold screen contents: readable by the owner only.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor and fclose closes both. If fdopen fails, the
    // descriptor still belongs to this function and is closed here.
    FILE *f = fdopen(fd, "wb");
    if (!f)
        close(fd);
    return f;
}

} // namespace

// The selected output's rectangle in the output table's coordinates. When the index lies outside
// the table, for instance while no outputs are known, it falls back to the grab's size at 0,0.
QZ_FBC_RECT qzfbcSessionOutputRect(const QZFBC_SESSION_HANDLE *s)
{
    if (s->outputIndex >= s->outputCount || s->outputIndex >= QZ_FBC_OUTPUT_MAX)
        return {0, 0, static_cast<int32_t>(s->kmsGrab.width), static_cast<int32_t>(s->kmsGrab.height)};
    const QZ_FBC_OUTPUT &o = s->outputs[s->outputIndex];
    return {static_cast<int32_t>(o.x), static_cast<int32_t>(o.y), static_cast<int32_t>(o.width),
            static_cast<int32_t>(o.height)};
}

extern "C" {

static int32_t qzFBCCreateHandle(QZFBC_SESSION_HANDLE **ph, QZ_FBC_CREATE_HANDLE_PARAMS *params)
{
    if (!ph || !params) {
        qzfbc_log(LOG_ERR, "invalid param");
        return QZ_FBC_ERR_INVALID_PARAM;
    }
    // The parentheses make members without an initialiser of their own start at zero, and nothrow
    // turns a failed allocation into a null that can be reported as an error code. No exception
    // for it may cross the C interface.
    auto *s = new (std::nothrow) QZFBC_SESSION_HANDLE();
    if (!s) {
        qzfbc_log(LOG_ERR, "malloc QZFBC_SESSION_HANDLE fail");
        return QZ_FBC_ERR_NO_MEMORY;
    }
    util_gpuvis_init_once();
    s->logLevel = qzfbc::envInt("QZFBC_LOG_LEVEL", 0);
    qzfbc_log(LOG_INFO, "QZFBC_LOG_LEVEL=%d", s->logLevel);
    s->displayServer = qzfbc::envInt("QZFBC_DISPLAY_SERVER", 0);
    qzfbc_log(LOG_INFO, "QZFBC_DISPLAY_SERVER=%d", s->displayServer);
    int kind = 0;
    const bool kindSet = qzfbc::envIntIfSet("QZFBC_XORG_UTILS", kind);
    if (kindSet)
        qzfbc_log(LOG_INFO, "QZFBC_XORG_UTILS=%d", kind);
    s->statistic = qzfbc::envInt("QZFBC_STATISTIC", 0);
    qzfbc_log(LOG_INFO, "QZFBC_STATISTIC=%d", s->statistic);
    s->dumpParams = qzfbc::envInt("QZFBC_DUMP_PARAMS", 0);
    s->statisticInterval = qzfbc::envInt("QZFBC_FPSI", 300);
    qzfbc_log(LOG_INFO, "QZFBC_FPSI=%d", s->statisticInterval);
    if (const char *path = getenv("QZFBC_DUMP_RGB_FRAME"))
        s->dumpFrameFile = openFrameDump(path);
    s->toSysByXcb = qzfbc::envInt("QZFBC_TO_SYS_BY_XCB", 0);
    s->drawCursor = qzfbc::envInt("QZFBC_DRAW_CURSOR", 0) != 0;
    const int pageflip = qzfbc::envInt("QZFBC_PAGEFLIP", 0);
    s->pageflip = pageflip != 0;
    qzfbc_log(LOG_INFO, "QZFBC_PAGEFLIP=%d", pageflip);

    // The device is probed when QZFBC_XORG_UTILS did not name a back end. The descriptor serves
    // this question alone and is closed on both ways out.
    if (!kindSet) {
        qzfbc_log(LOG_INFO, "enter capture detector");
        int fd = -1;
        char node[128] = {};
        if (qzgpu_detect_open(&fd, "", node, sizeof node) != 0 || fd < 0) {
            qzfbc_log(LOG_ERR, "capture detector failed node: %s, name: %s, fd: %d.", node, "", fd);
            if (fd >= 0)
                close(fd);
            // The handle has not been given to the caller yet, so whatever it holds so far must be
            // released here. The dump file is the one resource opened up to this point.
            if (s->dumpFrameFile)
                fclose(s->dumpFrameFile);
            delete s;
            return QZ_FBC_ERR_NO_DEVICE;
        }
        const bool xcb = detect_capture_backend(fd);
        kind = xcb ? X_BACKEND_XCB : X_BACKEND_TRACKER;
        qzfbc_log(LOG_INFO, "capture detector open node: %s, name: %s, fd: %d, use backend: %s.", node, "", fd,
                  xcb ? "xcb" : "xpresent");
        close(fd);
    }
    int debugKind = 0;
    // Read last, so it overrides both QZFBC_XORG_UTILS and the detector's choice.
    if (qzfbc::envIntIfSet("QZFBC_XORG_UTILS_DEBUG", debugKind)) {
        kind = debugKind;
        qzfbc_log(LOG_INFO, "QZFBC_XORG_UTILS_DEBUG=%d", kind);
    }
    s->xb.kind = kind;
    s->xb.logLevel = s->logLevel;
    s->xb.statistics = s->statistic != 0;
    s->xb.pageflip = s->pageflip != 0;
    // The back end keeps pointers into this handle for the output table, its count and the damage
    // list. The handle must therefore stay at its address and outlive the back end's use of them.
    s->xb.outputs = s->outputs;
    s->xb.outputCount = &s->outputCount;
    s->xb.damage = &s->damage;
    // Zero is a valid descriptor number, so the absence of one has to be set explicitly.
    s->kmsGrab.fd = -1;
    s->kmsGrab.crtcId = -1;
    s->kmsGrab.logLevel = s->logLevel;
    *ph = s;
    return QZ_FBC_SUCCESS;
}

// The params argument is required to be non-null but is not read. No other call may be using the
// handle or be waiting for its lock, since the object is gone on return.
static int32_t qzFBCDestroyHandle(QZFBC_SESSION_HANDLE *s, QZ_FBC_CREATE_HANDLE_PARAMS *params)
{
    if (!s || !params)
        return QZ_FBC_ERR_INVALID_PARAM;
    {
        std::lock_guard lock(s->lock);
        // A live session ends first (its threads must not outlive the object), and so does what
        // a call out of order opened without one.
        endSession(s);
        free(s->frameSlots);
        s->frameSlots = nullptr;
        if (s->dumpFrameFile) {
            fclose(s->dumpFrameFile);
            s->dumpFrameFile = nullptr;
        }
    }
    // Outside the block above on purpose: the lock guard must have released the mutex before the
    // object that contains it is destroyed.
    delete s;
    return QZ_FBC_SUCCESS;
}

static int32_t qzFBCGetStatus(QZFBC_SESSION_HANDLE *s, QZ_FBC_GET_STATUS_PARAMS *p)
{
    if (!s || !p)
        return QZ_FBC_ERR_INVALID_PARAM;
    dumpRecord(s, "QZFBC_GET_STATUS_PARAMS", p, dump_QZ_FBC_GET_STATUS_PARAMS);
    std::lock_guard lock(s->lock);
    uint32_t w = 0, h = 0;
    // A failed size query is reported as 0 by 0, and the call still succeeds.
    if (xRes(s, &w, &h) != 0)
        w = h = 0;
    p->screenWidth = w;
    p->screenHeight = h;
    p->captureReady = 1;
    p->apiVersion = QZ_FBC_API_VERSION;
    memset(p->outputs, 0, sizeof p->outputs);
    uint32_t count = 0;
    xOutputs(s, p->outputs, QZ_FBC_OUTPUT_MAX, &count);
    // The count comes from the back end and is limited to the table's length, because callers and
    // session creation use it as a loop bound.
    count = std::min<uint32_t>(count, QZ_FBC_OUTPUT_MAX);
    p->outputNum = count;
    // Session creation searches up to this count for an output id. While it is zero no id can
    // match.
    s->outputCount = count;
    return QZ_FBC_SUCCESS;
}

static int32_t qzFBCCreateCaptureSession(QZFBC_SESSION_HANDLE *s, QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS *p)
{
    if (!s || !p)
        return QZ_FBC_ERR_INVALID_PARAM;
    dumpRecord(s, "QZFBC_CREATE_CAPTURE_SESSION_PARAMS", p, dump_QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS);
    std::lock_guard lock(s->lock);
    if (s->sessionLive) {
        qzfbc_log(LOG_ERR, "a capture session is live on this handle");
        return QZ_FBC_ERR_SESSION;
    }
    // Output 0 is used unless an id was requested and found. An unknown id is not an error, and
    // kmsGrab's outputName then keeps its previous text.
    uint32_t index = 0;
    if (p->outputSelection == QZ_FBC_OUTPUT_SELECT_BY_ID) {
        for (uint32_t i = 0; i < std::min<uint32_t>(s->outputCount, QZ_FBC_OUTPUT_MAX); ++i) {
            if (s->outputs[i].outputId != p->outputId)
                continue;
            index = i;
            // The table's field is wider than the grab's: bounded by the smaller.
            const QZ_FBC_OUTPUT &o = s->outputs[i];
            qzml::copyText(s->kmsGrab.outputName, std::string_view(o.name, strnlen(o.name, sizeof o.name)));
            qzfbc_log(LOG_INFO, "choose output, index:%d, output id:%u, name:%s", static_cast<int>(i), o.outputId,
                      s->kmsGrab.outputName);
            break;
        }
    }
    s->outputIndex = static_cast<uint8_t>(index);
    s->cropX = p->cropX;
    s->cropY = p->cropY;
    s->cropWidth = p->cropWidth;
    s->cropHeight = p->cropHeight;
    s->captureType = p->captureType;
    s->fps = p->fps;
    s->frameIntervalUs = p->fps ? 1000000u / p->fps : 0;
    // These resets make the session start like a new one: a zero frameCount lets the first grab
    // pass without damage and marks its whole change map. The previous session's resources must
    // already be gone, because screen and xcbGrab are overwritten here without being released.
    s->frameCount = 0;
    s->trailCount = 0;
    s->cancel = false;
    s->frameRects = nullptr;
    s->frameRectCount = 0;
    s->firstGrabUs = 0;
    s->measuredFps = 0;
    s->avgCaptureUs = 0;
    s->screen = nullptr;
    s->kmsGrab.planeId = 0;
    s->kmsGrab.fd = -1;
    s->kmsGrab.crtcId = -1;
    s->kmsGrab.logLevel = s->logLevel;
    s->xcbGrab = XcbGrab{};
    // The requested rate is the default, so a quiet screen still gets about one second of trailing
    // frames. The environment variable replaces it if set. waitCapture also derives the number of
    // opening frames from this value.
    s->trails = static_cast<int32_t>(p->fps);
    qzfbc::envIntIfSet("QZFBC_TRAILS", s->trails);
    qzfbc_log(LOG_INFO, "captureType 0x%x", static_cast<unsigned>(p->captureType));
    qzfbc_log(LOG_INFO, "trails %d", s->trails);
    // Set before anything is opened, so it stays set when creation fails. The caller then has to
    // end the session before it can create another, and endSession releases whatever had been
    // opened by then.
    s->sessionLive = 1;

    const char *failure = nullptr;
    // Exactly one grab is set up, xcb or KMS. The screen object comes last because it is opened on
    // the descriptor that kmsGrabSetup provides, and it is needed just for the download to system
    // memory and for drawing the cursor.
    if ((p->captureType & QZ_FBC_CAPTURE_TO_SYS) && s->toSysByXcb) {
        if (xcbGrabSetup(&s->xcbGrab, static_cast<int>(index), nullptr, p->cropX, p->cropY, p->cropWidth,
                         p->cropHeight) != 0)
            failure = "xcbGrabSetup fail";
    } else if (kmsGrabSetup(&s->kmsGrab, static_cast<int>(index), p->cropX, p->cropY, p->cropWidth, p->cropHeight) !=
               0) {
        failure = "kmsGrabSetup fail";
    } else if (((p->captureType & QZ_FBC_CAPTURE_TO_SYS) || s->drawCursor) &&
               krt410d_screen_init(&s->screen, s->kmsGrab.fd) != 0) {
        s->screen = nullptr;
        failure = "krt410d_screen_init fail";
    }
    if (!failure) {
        // The back end gets the chosen output before its set-up runs.
        s->xb.outputIndex = index;
        xSetup(s);
        if (s->pageflip) {
            if (XPageFlipInit(s) != 0)
                failure = "XPageFlipInit fail";
            else if (XPageFlipStart(s) != 0)
                failure = "XPageFlipStart fail";
        }
    }
    if (failure) {
        qzfbc_log(LOG_ERR, "%s", failure);
        stopPageflip(s);
        return QZ_FBC_ERR_SESSION;
    }
    return QZ_FBC_SUCCESS;
}

static int32_t qzFBCDestroyCaptureSession(QZFBC_SESSION_HANDLE *s, void *)
{
    if (!s)
        return QZ_FBC_ERR_INVALID_PARAM;
    std::lock_guard lock(s->lock);
    endSession(s);
    return QZ_FBC_SUCCESS;
}

static int32_t qzFBCToDrmSetUp(QZFBC_SESSION_HANDLE *s, QZ_FBC_SETUP_PARAMS *p)
{
    if (!s || !p)
        return QZ_FBC_ERR_INVALID_PARAM;
    std::lock_guard lock(s->lock);
    return setUp(s, p, false);
}

static int32_t qzFBCToSysSetUp(QZFBC_SESSION_HANDLE *s, QZ_FBC_SETUP_PARAMS *p)
{
    if (!s || !p)
        return QZ_FBC_ERR_INVALID_PARAM;
    if (!(s->captureType & QZ_FBC_CAPTURE_TO_SYS))
        return QZ_FBC_ERR_NOT_TO_SYS;
    std::lock_guard lock(s->lock);
    return setUp(s, p, s->toSysByXcb != 0);
}

static int32_t qzFBCSetUp(QZFBC_SESSION_HANDLE *s, QZ_FBC_SETUP_PARAMS *p)
{
    if (!s || !p)
        return QZ_FBC_ERR_INVALID_PARAM;
    dumpRecord(s, "QZFBC_SETUP_PARAMS", p, dump_QZ_FBC_SETUP_PARAMS);
    // The same test as in qzFBCGrabFrame, so set-up and grab take the same path. Capture to system
    // memory without xcb goes the DRM way, where drmGrab downloads the frame. The lock is left to
    // the function called.
    if ((s->captureType & QZ_FBC_CAPTURE_TO_SYS) && s->toSysByXcb)
        return qzFBCToSysSetUp(s, p);
    return qzFBCToDrmSetUp(s, p);
}

// A cancel needs no mutex: the waiting grab holds it on the DRM path.
static bool cancelRequested(QZFBC_SESSION_HANDLE *s, QZ_FBC_GRAB_FRAME_PARAMS *p)
{
    // NOWAIT takes precedence over CANCEL, as in waitCapture. Such a call goes on and grabs a
    // frame.
    if (!(p->grabFlags & QZ_FBC_GRAB_FLAGS_CANCEL) || (p->grabFlags & QZ_FBC_GRAB_FLAGS_NOWAIT))
        return false;
    cancelWait(s);
    return true;
}

static int32_t qzFBCToDrmGrabFrame(QZFBC_SESSION_HANDLE *s, QZ_FBC_GRAB_FRAME_PARAMS *p)
{
    if (!s || !p || !p->frameInfo)
        return QZ_FBC_ERR_INVALID_PARAM;
    if (cancelRequested(s, p))
        return QZ_FBC_ERR_CANCELLED;
    return drmGrab(s, p);
}

static int32_t qzFBCToSysGrabFrame(QZFBC_SESSION_HANDLE *s, QZ_FBC_GRAB_FRAME_PARAMS *p)
{
    if (!s || !p || !p->frameInfo)
        return QZ_FBC_ERR_INVALID_PARAM;
    if (!(s->captureType & QZ_FBC_CAPTURE_TO_SYS))
        return QZ_FBC_ERR_NOT_TO_SYS;
    if (cancelRequested(s, p))
        return QZ_FBC_ERR_CANCELLED;
    {
        // Clears the rectangles of the previous grab, so that a frame delivered without a damage
        // wait does not report them again. The block ends before the grab starts because both grab
        // functions take the same lock themselves.
        std::lock_guard lock(s->lock);
        s->frameRects = nullptr;
        s->frameRectCount = 0;
    }
    return s->toSysByXcb ? xcbGrab(s, p) : drmGrab(s, p);
}

static int32_t qzFBCGrabFrame(QZFBC_SESSION_HANDLE *s, QZ_FBC_GRAB_FRAME_PARAMS *p)
{
    if (!s || !p)
        return QZ_FBC_ERR_INVALID_PARAM;
    // Runs before frameInfo is checked; that check is left to the two functions called below.
    dumpRecord(s, "QZFBC_GRAB_FRAME_PARAMS", p, dump_QZ_FBC_GRAB_FRAME_PARAMS);
    if ((s->captureType & QZ_FBC_CAPTURE_TO_SYS) && s->toSysByXcb)
        return qzFBCToSysGrabFrame(s, p);
    return qzFBCToDrmGrabFrame(s, p);
}

QZFBC_EXPORT int32_t qzFBCCreateInstance(QZ_FBC_API_FUNCTION_LIST *list)
{
    int redirect = 0;
    if (qzfbc::envIntIfSet("QZFBC_LOG_REDIRECT", redirect) && redirect != 0)
        openlog("qzfbc", LOG_PID | LOG_NDELAY, LOG_LOCAL0);
    if (!list)
        return QZ_FBC_ERR_INVALID_PARAM;
    // Lower versions are accepted. The table is filled after this test, so on an error the
    // caller's list is unchanged.
    if (list->version > QZ_FBC_API_VERSION_MAX) {
        qzfbc_log(LOG_ERR, "api verison(%u.%u) must be less than (%u.%u) ! please update libqzfbc", list->version >> 16,
                  0u, 1u, 0u);
        return QZ_FBC_ERR_API_VERSION;
    }
    list->qzFBCCreateHandle = qzFBCCreateHandle;
    list->qzFBCDestroyHandle = qzFBCDestroyHandle;
    list->qzFBCGetStatus = qzFBCGetStatus;
    list->qzFBCCreateCaptureSession = qzFBCCreateCaptureSession;
    list->qzFBCDestroyCaptureSession = qzFBCDestroyCaptureSession;
    list->qzFBCToDrmSetUp = qzFBCToDrmSetUp;
    list->qzFBCToDrmGrabFrame = qzFBCToDrmGrabFrame;
    list->qzFBCToSysSetUp = qzFBCToSysSetUp;
    list->qzFBCToSysGrabFrame = qzFBCToSysGrabFrame;
    list->qzFBCSetUp = qzFBCSetUp;
    list->qzFBCGrabFrame = qzFBCGrabFrame;
    return QZ_FBC_SUCCESS;
}

} // extern "C"
