// Back-end kind 2, the window tracker: a table of the top-level windows, kept by X window events
// on the "xcb_event" thread, turned into dirty rectangles on every damage of the root window (a
// tick). The table operations need no X connection.
#pragma once

#include "capture/x11/x_backends.h"

#include <stdint.h>

#include <vector>

constexpr int WINDOW_TRACKER_CAPACITY = 128;
constexpr int WINDOW_TRACKER_PENDING_MAX = 64;
constexpr int WINDOW_TRACKER_DEFAULT_TRAILS = 35;

struct window_tracker_slot {
    uint8_t is_valid;       // visible and overlapping the captured output
    uint8_t is_dirty;       // a change rectangle is being accumulated since the last tick
    int16_t x, y;           // window position in root coordinates, or the accumulated change
    uint16_t width, height; // a slot whose width or height is 0 is free
    uint16_t change_count;  // ticks in which the slot still delivers its rectangle
    uint32_t window;
    uint32_t damage; // recorded for the root window's slot only
    // The window's own rectangle in root coordinates (Expose translation, the area it leaves).
    int16_t origin_x, origin_y;
    uint16_t win_width, win_height;
};

struct window_tracker_t {
    int32_t count;    // tracked windows, the root's slot not counted
    int32_t capacity; // WINDOW_TRACKER_CAPACITY
    window_tracker_slot slots[WINDOW_TRACKER_CAPACITY];

    // What the operations need of the session.
    XOutput output;  // the captured output (root coordinates)
    uint16_t trails; // QZFBC_XCB_TRAILS, 35 by default
    uint32_t root;   // the root window
    int display;     // for the log lines
};

// An empty table over `output` with the root window's slot.
void window_tracker_init(window_tracker_t *t, const XOutput &output, uint32_t root, uint32_t rootDamage,
                         uint16_t trails);
window_tracker_slot *window_tracker_find(window_tracker_t *t, uint32_t window);
// The table part of adding a mapped window at (x, y, width, height) in root coordinates; false
// when it was already tracked (then only marked visible) or the table is full.
bool window_tracker_insert(window_tracker_t *t, uint32_t window, int16_t x, int16_t y, uint16_t width, uint16_t height);
void window_tracker_set_visible(window_tracker_t *t, uint32_t window, bool visible);
void window_tracker_refresh(window_tracker_t *t, uint32_t window);
void window_tracker_remove(window_tracker_t *t, uint32_t window);
void window_tracker_damage(window_tracker_t *t, uint32_t window, const XRect &rect);
void window_tracker_configure(window_tracker_t *t, uint32_t window, const XRect &rect);
// A tick: appends every delivering slot's rectangle (cut to the output, relative to it) to
// `pending` (at most WINDOW_TRACKER_PENDING_MAX; beyond, one rectangle of the whole output).
// Returns true when `pending` holds rectangles.
bool window_tracker_collect(window_tracker_t *t, std::vector<XRect> *pending, uint32_t *overLimit);
// True when `r` and the output share at least one pixel.
bool window_tracker_overlaps(const window_tracker_t *t, const XRect &r);

int XcbXpresentUtilsSetup(XBackend *xb);
int XcbXpresentUtilsWaitXDamage(XBackend *xb, int timeoutMs);
int XcbXpresentUtilsEnumOutputs(XBackend *xb, XOutput *table, uint32_t max, uint32_t *count);
int XcbXpresentUtilsGetRes(XBackend *xb, uint32_t *width, uint32_t *height);
int XcbXpresentUtilsGetCursor(XBackend *xb, int32_t *x, int32_t *y);
void XcbXpresentUtilsWake(XBackend *xb);
int XcbXpresentUtilsRelease(XBackend *xb);
