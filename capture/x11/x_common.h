// What the X back ends share inside the library: their state's base, clocks and deadlines, the
// display number of the log lines, the damage list's writer, the RandR output walk and the wake
// window of the event threads.
#pragma once

#include "capture/x11/x_backends.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <cstdint>
#include <string>
#include <vector>

struct XBackendState {
    virtual ~XBackendState() = default;
};

namespace qzx {

uint64_t nowMs(); // monotonic

// The deadline of a condition wait: now plus the time-out; a non-positive time-out is now.
std::chrono::system_clock::time_point deadlineAfter(int timeoutMs);

// N of DISPLAY ":N[.S]" (0 when unset or unreadable), for the "display:%d" of the log lines.
int displayNumber();

// The captured output's rectangle as the session's table holds it (zero when the index has no
// entry).
XOutput chosenOutput(const XBackend *xb);
// (0, 0, width, height) of the output: the whole captured frame.
XRect wholeOutput(const XOutput &out);

// Replaces the damage list by `rects` (exact duplicates dropped, counted in *duplicates when
// given), under the list's mutex; with log level above 3 each rectangle is logged behind
// `prefix`. Returns the count stored.
size_t storeDamage(XBackend *xb, const std::vector<XRect> &rects, const char *prefix, uint32_t *duplicates);

// A server's extension, looked up without requesting anything of a missing one.
bool hasExtension(xcb_connection_t *c, xcb_extension_t *ext);

// The screen of number `screen` of a connection (null when there is none).
xcb_screen_t *screenOf(xcb_connection_t *c, int screen);

// One connected RandR output with a CRTC, in the order of the screen resources.
struct RandrOutput {
    uint32_t output = 0;
    uint32_t crtc = 0;
    int crtcIndex = 0; // position of the CRTC in the resources' list
    std::string name;
    XOutput entry{}; // outputId = the RandR output id; rectangle from the CRTC
};
// The connected outputs with a CRTC of `root`'s screen; false when RandR is absent or the
// resources cannot be read.
bool randrOutputs(xcb_connection_t *c, xcb_window_t root, std::vector<RandrOutput> *out);

// Copies the found entries into the caller's table and the session's (at most `max` and the
// table size); returns the count.
uint32_t storeOutputs(XBackend *xb, const std::vector<XOutput> &entries, XOutput *table, uint32_t max);

// A private unmapped InputOnly window whose ClientMessage wakes a thread blocked on the
// connection's events (an event sent with an empty mask goes to the window's creator).
xcb_window_t makeWakeWindow(xcb_connection_t *c, xcb_window_t root);
void sendWake(xcb_connection_t *c, xcb_window_t window);

// The parts of the two threaded xcb back ends' states (members mutex, cond, woken, running,
// thread, c, wakeWindow) that work alike.
template <class State>
void wakeWaiter(XBackend *xb)
{
    if (!xb->state)
        return;
    State *s = static_cast<State *>(xb->state);
    std::lock_guard lock(s->mutex);
    s->woken = true;
    s->cond.notify_all();
}

// Takes the state out of the back end and forgets the session's pending damage.
template <class State>
std::unique_ptr<State> takeState(XBackend *xb)
{
    std::unique_ptr<State> s(static_cast<State *>(xb->state));
    xb->state = nullptr;
    if (xb->damage) {
        std::lock_guard lock(xb->damage->mutex);
        xb->damage->rects.clear();
    }
    return s;
}

// Stops and joins the event thread through the wake window; false when none ran.
template <class State>
bool stopEventThread(State &s)
{
    if (!s.thread.joinable())
        return false;
    s.running = false;
    sendWake(s.c, s.wakeWindow);
    s.thread.join();
    return true;
}

// A connection of a query's own to the default display, closed when the query ends.
class OwnConnection {
public:
    OwnConnection();
    ~OwnConnection();
    OwnConnection(const OwnConnection &) = delete;
    OwnConnection &operator=(const OwnConnection &) = delete;
    // False when the connection failed (then screen() is null).
    bool ok() const { return screen_ != nullptr; }
    xcb_connection_t *get() const { return c_; }
    xcb_screen_t *screen() const { return screen_; }

private:
    xcb_connection_t *c_ = nullptr;
    xcb_screen_t *screen_ = nullptr;
};

// The pointer's root coordinates on the default screen; false without a reply.
bool queryPointer(int32_t *x, int32_t *y);

} // namespace qzx
