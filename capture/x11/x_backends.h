// The X side of a capture session: the three change-detection back ends (Xlib damage, xcb damage,
// window tracker) behind one table of operations, the session's damage list they fill, and the
// xcb grab that copies the root window into a shared-memory segment.
//
// Threads and locks. The xcb damage back end runs a damage thread only with page-flip pacing; the
// window tracker always runs an event thread; the Xlib back end runs none. Each back end has its
// own mutex inside its state. Lock order, outermost first: the page-flip mutex, a back end's
// mutex, the damage list's mutex. No operation here takes the page-flip mutex, and no operation
// holds the damage list's mutex while it takes another.
#pragma once

#include <stdint.h>

#include <mutex>
#include <vector>

#include "qzfbc_api.h"

struct xcb_connection_t;

// The public records' forms that the back ends fill.
using XRect = QZ_FBC_RECT;     // dirty rectangle: i32 x, y, width, height
using XOutput = QZ_FBC_OUTPUT; // output table entry: outputId, x, y, width, height, name

enum XBackendKind : int32_t {
    X_BACKEND_XLIB = 0,
    X_BACKEND_XCB = 1,
    X_BACKEND_TRACKER = 2,
};

// The session's damage list: what the last back-end wait found, relative to the captured output.
// Written by the waits under `mutex`; the session reads it under the same mutex (or, on the
// grabbing thread, right after its own wait returned, when no other thread writes it).
struct XDamageList {
    std::mutex mutex;
    std::vector<XRect> rects;
};

struct XBackendState; // a back end's own state (connection, regions, thread, tracker)

// One per session (a member of the session object). The session fills the first group before it
// calls an operation; the back end owns `state`.
struct XBackend {
    int32_t kind = X_BACKEND_XLIB;   // XBackendKind
    int32_t logLevel = 0;            // above 3: per-frame lines
    bool statistics = false;         // QZFBC_STATISTIC: counter lines
    bool pageflip = false;           // QZFBC_PAGEFLIP: xcb damage runs its thread, BoundingBox level
    uint32_t outputIndex = 0;        // the chosen output: an index into `outputs`
    XOutput *outputs = nullptr;      // the session's output table, QZ_FBC_OUTPUT_MAX entries
    uint32_t *outputCount = nullptr; // its number of valid entries
    XDamageList *damage = nullptr;   // the session's damage list

    XBackendState *state = nullptr; // made by set-up (or by a query that needs the connection)
};

// The six operations of a back end, plus what the page-flip thread and cancellation need. Set-up
// reads the chosen output's rectangle once (set-up to release clips to it); a status query made
// during a session changes the table, not the running back end.
struct XBackendOps {
    const char *name; // "xlib", "xcb", "xpresent"

    // Xlib: 1 ready, 0 not; xcb and window tracker: 0 or -1. A failed set-up leaves a back end
    // whose waits report no damage (Xlib) or -1; release still cleans up.
    int (*setup)(XBackend *xb);
    // The grabbing thread's wait: 1 damage in the damage list, 0 none within the time-out, -1 error.
    int (*wait)(XBackend *xb, int timeoutMs);
    // The page-flip thread's wait (X11UtilsWaitXDamage, XcbUtilsWaitXDamageAsync,
    // XcbXpresentUtilsWaitXDamage): 1, 0 or -1, result in the damage list. The xcb form leaves the
    // rectangles in root coordinates; the page-flip wait takes them with `takeRegion`.
    int (*pageflipWait)(XBackend *xb, int timeoutMs);
    // Fills at most `max` entries of `table` and of the session's table; 0 or -1.
    int (*enumOutputs)(XBackend *xb, XOutput *table, uint32_t max, uint32_t *count);
    // The X root window's size; 0 or -1 (nothing written on failure).
    int (*getRes)(XBackend *xb, uint32_t *width, uint32_t *height);
    // The pointer in root coordinates; 0 or -1. Null for Xlib: the session reports no position.
    int (*getCursor)(XBackend *xb, int32_t *x, int32_t *y);
    // xcb only (null otherwise): under the back end's mutex, the damage region's rectangles cut to
    // the captured output and made relative to it (one rectangle of the whole output when more
    // than `max`), and the region emptied. 0, or -1 when the server refused (logged).
    int (*takeRegion)(XBackend *xb, XRect *rects, uint32_t max, uint32_t *count);
    // Makes a wait in progress on another thread return 0 soon (used by a cancelling grab).
    void (*wake)(XBackend *xb);
    // Stops and joins the back end's thread, frees its state, disconnects; 0. Safe on a back end
    // that was never set up and when called twice; the handle's destruction calls it too.
    int (*release)(XBackend *xb);
};

// The table of a back-end kind; null for an unknown kind (the session then reports no damage).
const XBackendOps *xBackendOps(int32_t kind);

// Output clipping shared by the back ends: `r` (root coordinates) cut to `out` and made relative
// to its origin; false when nothing of it lies on the output.
bool xClipToOutput(const XRect &r, const XOutput &out, XRect *clipped);
// An output entry's rectangle from a CRTC: position, mode size (or the CRTC's size when the mode
// is not listed), width and height exchanged for a rotation of 90 or 270 degrees (RandR bits).
void xOutputRect(int32_t crtcX, int32_t crtcY, uint32_t width, uint32_t height, uint16_t rotation, XOutput *entry);

// The xcb grab (frame source of the system-memory path with QZFBC_TO_SYS_BY_XCB). A value made
// with `XcbGrab{}` is "not set up"; the session resets it so at session creation and sets
// `readBack` in its system-memory set-up.
struct XcbGrab {
    xcb_connection_t *connection = nullptr;
    uint32_t root = 0;
    uint32_t pixmap = 0; // staging pixmap of the crop size
    uint32_t shmSeg = 0; // MIT-SHM segment id on the X side (0: none)
    int32_t shmId = -1;  // System V id (-1: none)
    uint32_t gc = 0;
    uint32_t rootWidth = 0, rootHeight = 0;
    bool readBack = false; // copy the pixmap into the segment on every frame
    int32_t crtcX = 0, crtcY = 0, crtcWidth = 0, crtcHeight = 0;
    uint32_t width = 0, height = 0, bpp = 32, pitch = 0;         // the CRTC's size, pitch = width x 4
    int32_t cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0; // staging rectangle, CRTC-relative
    uint8_t *shmAddr = nullptr;           // the frame: the attached segment (or the grab's own buffer
                                          // without MIT-SHM); never freed by the session
    uint32_t exportPitch = 0;             // bytes per row of the last exported buffer (0: none)
    int screen = 0;                       // the set-up's screen, which the check compares
    bool hasShm = false, hasDri3 = false; // looked up at set-up, never requested when absent
    std::vector<uint8_t> ownFrame;        // the frame without MIT-SHM
};

// Connects, makes the staging pixmap and the segment, finds the output (by index when >= 0, else
// by exact name). A crop that is not given (x or y < 0, width or height <= 0) is the whole output;
// a given one is clamped to it. 0, or -1 (no screen, no output, nothing to capture).
int xcbGrabSetup(XcbGrab *g, int outputIndex, const char *outputName, int cropX, int cropY, int cropWidth,
                 int cropHeight);
// Copies the crop into the frame (`*frame`, cropWidth x cropHeight x 4 bytes, rows of
// cropWidth x 4) and exports the staging pixmap: `*dmaBufFd` is a new descriptor the caller
// owns, or -1 without DRI3. 0, or -1 when the connection is lost.
int xcbGrabFrame(XcbGrab *g, uint8_t **frame, int *dmaBufFd);
// 0 when the root window keeps its size, 1 when it changed or cannot be read.
int xcbGrabCheck(XcbGrab *g);
// Detaches and removes the segment, frees the X objects, disconnects; leaves `XcbGrab{}`. 0.
int xcbGrabRelease(XcbGrab *g);
