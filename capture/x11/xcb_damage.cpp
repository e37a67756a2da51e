// Change detection through xcb's Damage on the root window. Without pacing the grabbing thread
// polls the connection; with pacing the "xcb_event" thread gathers the damage inside the output
// into the damage region and signals the page-flip thread, which takes the region.
#include "capture/x11/xcb_damage.h"

#include "capture/x11/x_common.h"
#include "qzfbc_log.h"

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Owner for xcb replies, which the library allocates with malloc and leaves to the caller to free.
// The deleter is a plain function pointer, so &free has to be passed with the pointer at
// construction. A null reply is fine to hold: unique_ptr runs no deleter on null.
template <class T>
using Reply = std::unique_ptr<T, decltype(&free)>;

// Tallies for one logging window, written through count() and zeroed by logCounters(). With pacing
// on, the damage thread and the waiting thread both add to them, so they have a mutex of their
// own.
struct Counters {
    uint32_t rectsCount = 0, event = 0, vblank = 0, zero = 0, damage = 0, jank = 0, ignore = 0, wait = 0, single = 0,
             timeout = 0, null = 0;
};

// State shared by the functions below. With polling, the grabbing thread reads the event queue
// itself. With pacing, damageThread owns the queue and hands over through damageRegion, pending
// and cond: XcbUtilsWaitXDamageAsync consumes the flag, XcbUtilsTakeDamageRegion empties the
// region.
struct XcbState : XBackendState {
    xcb_connection_t *c = nullptr;
    xcb_window_t root = 0;
    xcb_damage_damage_t damage = 0;
    // Regions live in the X server and these are just their ids; 0 means not created, which
    // XcbUtilsRelease relies on when it decides what to destroy.
    xcb_xfixes_region_t damageRegion = 0, outputRegion = 0;
    xcb_window_t wakeWindow = 0;
    // Number of the extension's first event, assigned by the server at run time. Incoming event
    // types are compared with this base plus XCB_DAMAGE_NOTIFY.
    uint8_t damageEventBase = 0;
    bool hasDamage = false;
    XOutput output{};
    int display = 0;
    bool statistics = false;
    int logLevel = 0;

    std::mutex mutex; // the back end's mutex: the damage region, the pending flag
    std::condition_variable cond;
    // running keeps the damage thread's loop going, pending says damageRegion has gained damage no
    // waiter has consumed yet, and woken ends a wait early without damage.
    std::atomic<bool> pending{false}, running{false}, woken{false};
    bool ended = false; // the damage thread stopped: no damage will come any more
    std::thread thread;

    std::mutex countersMutex;
    Counters counters;
    uint64_t lastLog = 0;
};

XcbState *stateOf(XBackend *xb)
{
    // The state is created on first use, so any entry point may come first; XcbUtilsRelease takes
    // it out of the back end and deletes it.
    if (!xb->state)
        xb->state = new XcbState;
    return static_cast<XcbState *>(xb->state);
}

// Writes the tallies at most once per second and starts a new window. The lock is held from
// reading to zeroing, so an increment from the other thread falls in one window or the next and is
// not lost.
void logCounters(XcbState *s)
{
    if (!s->statistics)
        return;
    std::lock_guard lock(s->countersMutex);
    const uint64_t now = qzx::nowMs();
    // lastLog is 0 before the first report, so the first call logs at once, with a duration of 0.
    // After a report at 5000 ms, a call at 5900 returns here and one at 6000 logs.
    if (s->lastLog && now - s->lastLog < 1000)
        return;
    const Counters &k = s->counters;
    qzfbc_log(LOG_INFO,
              "xcb | display:%d wait:%u zero:%d null:%u event:%u vblank:%u damage:%u ignore:%u single:%u "
              "rects_count:%u jank:%u timeout:%u duration:%lu",
              s->display, k.wait, static_cast<int>(k.zero), k.null, k.event, k.vblank, k.damage, k.ignore, k.single,
              k.rectsCount, k.jank, k.timeout, static_cast<unsigned long>(s->lastLog ? now - s->lastLog : 0));
    s->counters = Counters{};
    s->lastLog = now;
}

// Runs f on the counters under countersMutex. The mutex is not recursive, so f must not call
// count() or logCounters(). Callers may already hold s->mutex; to keep that lock order, f must not
// take s->mutex either.
template <class F>
void count(XcbState *s, F f)
{
    std::lock_guard lock(s->countersMutex);
    f(s->counters);
}

// Waits for the server's verdict on one request and logs an error if there is one. The cookie must
// come from a _checked call: errors of unchecked requests arrive in the event queue instead. Each
// use costs a round trip.
bool refused(XcbState *s, xcb_void_cookie_t cookie, const char *what)
{
    xcb_generic_error_t *e = xcb_request_check(s->c, cookie);
    if (!e)
        return false;
    qzfbc_log(LOG_ERR, "xcb | display:%d %s failed! code:%d major:%d minor:%d", s->display, what, e->error_code,
              e->major_code, e->minor_code);
    free(e);
    return true;
}

// Reads a server-side region back as rectangles, at the price of a round trip. A failed request
// and an empty region both give an empty vector, so callers treat a failure as no damage.
std::vector<XRect> fetchRegion(xcb_connection_t *c, xcb_xfixes_region_t region)
{
    std::vector<XRect> out;
    Reply<xcb_xfixes_fetch_region_reply_t> r(
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region), nullptr), &free);
    if (!r)
        return out;
    const xcb_rectangle_t *rects = xcb_xfixes_fetch_region_rectangles(r.get());
    const int n = xcb_xfixes_fetch_region_rectangles_length(r.get());
    for (int i = 0; i < n; ++i)
        out.push_back(XRect{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    return out;
}

// Prints up to 64 rectangles, while num shows the full count. Callers that would fetch a region
// just for this test the log level themselves first, which spares the round trip.
void logRegion(XcbState *s, const char *name, const std::vector<XRect> &rects)
{
    if (s->logLevel <= 3)
        return;
    if (rects.empty())
        qzfbc_log(LOG_INFO, "xcb | %s num:0", name);
    for (size_t i = 0; i < rects.size() && i < 64; ++i)
        qzfbc_log(LOG_INFO, "xcb | %s num:%zu [%d:%d:%d:%d]", name, rects.size(), rects[i].x, rects[i].y,
                  rects[i].width, rects[i].height);
}

// Body of the paced mode's event thread. For each damage event it moves the accumulated damage
// into scratch, cuts it to the output, adds what is left to damageRegion and signals the waiter.
// When the loop ends for whatever reason, ended is set so that waiters do not sleep on.
void damageThread(XcbState *s)
{
    pthread_setname_np(pthread_self(), "xcb_event");
    const xcb_xfixes_region_t scratch = xcb_generate_id(s->c);
    xcb_xfixes_create_region(s->c, scratch, 0, nullptr);
    // running is looked at between events, while xcb_wait_for_event blocks without a time limit.
    // Clearing the flag is therefore not enough to stop the thread; an event must arrive as well.
    while (s->running) {
        xcb_generic_event_t *ev = xcb_wait_for_event(s->c);
        if (!ev || xcb_connection_has_error(s->c)) {
            qzfbc_log(LOG_WARNING, "xcb | display:%d _xcb2D_damage_thread xcb_connection_has_error!", s->display);
            free(ev);
            break;
        }
        logCounters(s);
        count(s, [](Counters &k) { ++k.event; });
        // The top bit marks events sent by another client with SendEvent and is masked off: a
        // client message sent that way arrives as 161 and becomes 33, XCB_CLIENT_MESSAGE.
        const uint8_t type = ev->response_type & 0x7f;
        if (type == s->damageEventBase + XCB_DAMAGE_NOTIFY) {
            count(s, [](Counters &k) { ++k.damage; });
            if (s->logLevel > 3)
                logRegion(s, "xcb_damage_region", fetchRegion(s->c, s->damageRegion));
            // Subtracting with no repair region moves all accumulated damage into scratch and
            // empties the Damage object, which also lets the server report new damage again. The
            // intersection then drops whatever lies outside the captured output.
            if (!refused(s, xcb_damage_subtract_checked(s->c, s->damage, XCB_NONE, scratch), "xcb_damage_subtract") &&
                !refused(s, xcb_xfixes_intersect_region_checked(s->c, scratch, s->outputRegion, scratch),
                         "xcb_xfixes_intersect_region")) {
                const std::vector<XRect> inside = fetchRegion(s->c, scratch);
                logRegion(s, "xcb_root_region intersect new_damage", inside);
                if (!inside.empty()) {
                    // The union and the pending flag change under one lock, so a thread holding
                    // the mutex sees the flag and the region agree. XcbUtilsTakeDamageRegion reads
                    // and empties the region under the same lock.
                    std::lock_guard lock(s->mutex);
                    if (!refused(s, xcb_xfixes_union_region_checked(s->c, s->damageRegion, scratch, s->damageRegion),
                                 "xcb_xfixes_union_region")) {
                        count(s, [&](Counters &k) {
                            ++k.vblank;
                            // The flag is still set from earlier damage, so no waiter has picked
                            // that up yet; the new rectangles join it in the same region.
                            if (s->pending)
                                ++k.jank;
                        });
                        if (s->logLevel > 3)
                            logRegion(s, "xcb_damage_region union new_damage", fetchRegion(s->c, s->damageRegion));
                        s->pending = true;
                        s->cond.notify_all();
                    }
                } else {
                    count(s, [](Counters &k) { ++k.ignore; });
                }
                xcb_xfixes_set_region(s->c, scratch, 0, nullptr);
            }
        } else if (type == XCB_GE_GENERIC) {
            const auto *g = reinterpret_cast<const xcb_ge_generic_event_t *>(ev);
            // A generic event ends the thread: the loop stops after this round, and waiters get an
            // error once any pending damage has been consumed.
            s->running = false;
            qzfbc_log(LOG_WARNING,
                      "xcb | display:%d waited a generic event! [ev_type:%d extension:%d event_type:%d sequence:%u",
                      s->display, type, g->extension, g->event_type, g->sequence);
        } else if (type == 0) {
            // Type 0 is an error report, not an event. Requests sent without _checked, such as the
            // creation of scratch, report their failures here; the loop carries on.
            const auto *e = reinterpret_cast<const xcb_generic_error_t *>(ev);
            qzfbc_log(LOG_ERR,
                      "xcb | display:%d wait a error event! [ev_type:%d error_code:%d sequence:%u resource_id:%u "
                      "minor_code:%d major_code:%d]",
                      s->display, type, e->error_code, e->sequence, e->resource_id, e->minor_code, e->major_code);
        } else if (type != XCB_CLIENT_MESSAGE) {
            qzfbc_log(LOG_INFO, "xcb | display:%d unhandle xcb event! [ev_type:%d]", s->display, type);
        }
        free(ev);
    }
    xcb_xfixes_destroy_region(s->c, scratch);
    xcb_flush(s->c);
    s->running = false;
    {
        // ended is set under the waiter's mutex. Otherwise a waiter could test its condition, miss
        // the change, and go to sleep just after the notification had gone out.
        std::lock_guard lock(s->mutex);
        s->ended = true;
    }
    s->cond.notify_all();
    qzfbc_log(LOG_WARNING, "xcb | display:%d xcb2D_damage_thread exit!", s->display);
}

int setupFailed(XcbState *s, const char *what)
{
    qzfbc_log(LOG_ERR, "xcb | display:%d %s failed!", s->display, what);
    qzfbc_log(LOG_ERR, "xcb | Failed to initialize XcbDamage");
    return -1;
}

} // namespace

// Connects, checks the extensions, creates the two regions and the Damage object, and with pacing
// starts the thread. Returns 0 or -1. An existing connection and a running thread are kept when it
// is called again. After a failure, XcbUtilsRelease frees what was created so far.
int XcbUtilsSetup(XBackend *xb)
{
    XcbState *s = stateOf(xb);
    s->display = qzx::displayNumber();
    s->statistics = xb->statistics;
    s->logLevel = xb->logLevel;
    s->output = qzx::chosenOutput(xb);
    if (!s->c) {
        int screen = 0;
        s->c = xcb_connect(nullptr, &screen);
        xcb_screen_t *scr = xcb_connection_has_error(s->c) ? nullptr : qzx::screenOf(s->c, screen);
        if (!scr) {
            qzfbc_log(LOG_ERR, "xcb | X connection error");
            return -1;
        }
        s->root = scr->root;
    }
    // Presence is tested before the first extension request, because xcb shuts down the connection
    // when a request is made to an extension the server lacks.
    if (!qzx::hasExtension(s->c, &xcb_damage_id))
        return setupFailed(s, "xcb_get_extension_data xcb_damage_id");
    if (!qzx::hasExtension(s->c, &xcb_xfixes_id))
        return setupFailed(s, "xcb_get_extension_data xcb_xfixes_id");
    // Both extensions expect the client to announce its version before other requests, so these
    // queries are needed even where the answer is merely logged.
    Reply<xcb_xfixes_query_version_reply_t> fixes(
        xcb_xfixes_query_version_reply(s->c, xcb_xfixes_query_version(s->c, 5, 0), nullptr), &free);
    if (!fixes)
        return setupFailed(s, "xcb_xfixes_query_version");
    Reply<xcb_damage_query_version_reply_t> dv(
        xcb_damage_query_version_reply(s->c, xcb_damage_query_version(s->c, 1, 1), nullptr), &free);
    if (!dv)
        return setupFailed(s, "xcb_damage_query_version");
    qzfbc_log(LOG_INFO, "xcb | XcbDamage version: %d.%d", static_cast<int>(dv->major_version),
              static_cast<int>(dv->minor_version));
    s->damageEventBase = xcb_get_extension_data(s->c, &xcb_damage_id)->first_event;
    s->hasDamage = true;

    s->damageRegion = xcb_generate_id(s->c);
    if (refused(s, xcb_xfixes_create_region_checked(s->c, s->damageRegion, 0, nullptr),
                "xcb_xfixes_create_region xcb_damage_region")) {
        s->damageRegion = 0;
        return setupFailed(s, "xcb_xfixes_create_region");
    }
    // Damage on the root window is reported in root coordinates, so the region uses the output's
    // position on the whole desktop. A second 1920x1080 monitor to the right of an equal one gives
    // x 1920, y 0, 1920x1080.
    const xcb_rectangle_t out{static_cast<int16_t>(s->output.x), static_cast<int16_t>(s->output.y),
                              static_cast<uint16_t>(s->output.width), static_cast<uint16_t>(s->output.height)};
    s->outputRegion = xcb_generate_id(s->c);
    if (refused(s, xcb_xfixes_create_region_checked(s->c, s->outputRegion, 1, &out),
                "xcb_xfixes_create_region xcb_root_region")) {
        s->outputRegion = 0;
        return setupFailed(s, "xcb_xfixes_create_region");
    }
    s->damage = xcb_generate_id(s->c);
    // NON_EMPTY reports once when damage begins and then stays quiet until it is subtracted, which
    // suits a poller that empties its queue. BOUNDING_BOX reports again whenever the bounding box
    // of the damage grows, which gives the event thread further signals.
    const uint8_t level = xb->pageflip ? XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX : XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY;
    if (refused(s, xcb_damage_create_checked(s->c, s->damage, s->root, level), "xcb_damage_create")) {
        s->damage = 0;
        s->hasDamage = false;
        return setupFailed(s, "xcb_damage_create");
    }
    xcb_flush(s->c);
    qzfbc_log(LOG_INFO, "xcb | XcbDamage initialized successfully");
    // A joinable thread from an earlier setup is still in charge of the event queue, so a second
    // one is not started.
    if (xb->pageflip && !s->thread.joinable()) {
        s->wakeWindow = qzx::makeWakeWindow(s->c, s->root);
        xcb_flush(s->c);
        // The flags are reset before the thread exists: it tests running first and would exit at
        // once if that were still false.
        s->pending = false;
        s->ended = false;
        s->running = true;
        // std::thread throws when the system cannot create a thread; the exception is turned into
        // an error return here.
        try {
            s->thread = std::thread(damageThread, s);
        } catch (const std::exception &) {
            s->running = false;
            qzfbc_log(LOG_ERR, "xcb | display:%d xcb_event thread not started", s->display);
            return -1;
        }
    }
    return 0;
}

// The polling wait. Returns 1 when damage inside the output was stored, 0 on timeout or wake, and
// -1 without Damage or on a broken connection. It reads the event queue itself, so it belongs to
// the mode without the event thread.
int XcbUtilsWaitXDamage(XBackend *xb, int timeoutMs)
{
    XcbState *s = stateOf(xb);
    count(s, [](Counters &k) { ++k.wait; });
    if (!s->hasDamage) {
        qzfbc_log(LOG_ERR, "xcb | display:%d XcbDamage extension not available", s->display);
        return -1;
    }
    const uint64_t start = qzx::nowMs();
    // Zero and negative timeouts become 0: the queue is checked once, without sleeping, and the
    // call returns.
    const uint64_t limit = timeoutMs > 0 ? static_cast<uint64_t>(timeoutMs) : 0;
    bool damaged = false;
    int result = 0;
    for (;;) {
        // The queue is emptied before anything is processed, so several damage events cost a
        // single subtraction.
        while (xcb_generic_event_t *ev = xcb_poll_for_event(s->c)) {
            count(s, [](Counters &k) { ++k.event; });
            if ((ev->response_type & 0x7f) == s->damageEventBase + XCB_DAMAGE_NOTIFY) {
                count(s, [](Counters &k) { ++k.damage; });
                xcb_flush(s->c);
                damaged = true;
            }
            free(ev);
        }
        if (xcb_connection_has_error(s->c))
            return -1;
        count(s, [](Counters &k) { ++k.null; });
        if (damaged) {
            // The subtraction replaces the contents of damageRegion with the damage gathered so
            // far. It is needed even when nothing falls inside the output, as the NON_EMPTY level
            // sends no further event until the damage is cleared.
            xcb_damage_subtract(s->c, s->damage, XCB_NONE, s->damageRegion);
            std::vector<XRect> clipped;
            for (const XRect &r : fetchRegion(s->c, s->damageRegion)) {
                XRect c;
                if (xClipToOutput(r, s->output, &c))
                    clipped.push_back(c);
            }
            if (!clipped.empty()) {
                uint32_t duplicates = 0;
                const std::string prefix = "xcb | display:" + std::to_string(s->display) + " ";
                const size_t n = qzx::storeDamage(xb, clipped, prefix.c_str(), &duplicates);
                count(s, [&](Counters &k) {
                    ++k.vblank;
                    ++k.single;
                    k.jank += duplicates;
                    k.rectsCount += static_cast<uint32_t>(n);
                });
                result = 1;
                break;
            }
            count(s, [](Counters &k) { ++k.ignore; });
            // Damage outside the output does not end the wait; the flag is reset and polling goes
            // on until the time is up.
            damaged = false;
        } else if (limit > 0) {
            count(s, [](Counters &k) { ++k.zero; });
            usleep(100);
        }
        // exchange consumes the wake request, so one wake ends one wait. With a limit of 0 the
        // time test is true on the first pass.
        if (s->woken.exchange(false) || qzx::nowMs() - start >= limit)
            break;
    }
    if (!result)
        count(s, [](Counters &k) { ++k.timeout; });
    logCounters(s);
    return result;
}

// The paced wait: sleeps until the event thread signals damage, a wake arrives, the thread ends or
// the time runs out. It returns 1, 0 or -1 like the polling wait and leaves the event queue alone.
int XcbUtilsWaitXDamageAsync(XBackend *xb, int timeoutMs)
{
    XcbState *s = stateOf(xb);
    // A fixed point in time, so wakeups that do not satisfy the condition cannot stretch the total
    // wait.
    const auto deadline = qzx::deadlineAfter(timeoutMs);
    std::unique_lock lock(s->mutex);
    count(s, [](Counters &k) { ++k.wait; });
    while (!s->pending && !s->woken && !s->ended) {
        if (s->cond.wait_until(lock, deadline) == std::cv_status::timeout)
            break;
    }
    s->woken = false;
    // pending is tested before ended, so damage gathered before the thread stopped is still
    // delivered and the error follows on a later call.
    if (!s->pending) {
        // A broken connection is an error, never an endless quiet.
        if (s->ended) {
            qzfbc_log(LOG_ERR, "xcb | display:%d damage wait: the damage thread has ended", s->display);
            return -1;
        }
        count(s, [](Counters &k) { ++k.timeout; });
        return 0;
    }
    std::vector<XRect> rects = fetchRegion(s->c, s->damageRegion);
    if (rects.size() > 64)
        rects.resize(64);
    if (xb->damage) {
        // Lock order: the state's mutex first, then the shared damage list's.
        std::lock_guard dl(xb->damage->mutex);
        xb->damage->rects = rects;
    }
    // Just the flag is cleared. The server-side region keeps its contents until
    // XcbUtilsTakeDamageRegion empties it.
    s->pending = false;
    count(s, [&](Counters &k) {
        ++k.single;
        k.rectsCount += static_cast<uint32_t>(rects.size());
    });
    return rects.empty() ? 0 : 1;
}

// Hands the gathered damage to the caller, clipped to the output, and empties the region. rects
// must have room for max entries. Returns -1 if setup has not created the region or the server
// refuses to empty it.
int XcbUtilsTakeDamageRegion(XBackend *xb, XRect *rects, uint32_t max, uint32_t *count)
{
    XcbState *s = stateOf(xb);
    *count = 0;
    if (!s->c || !s->damageRegion)
        return -1;
    // Held from the fetch to the subtraction; damage added by the event thread in between would
    // otherwise be erased unseen.
    std::lock_guard lock(s->mutex);
    std::vector<XRect> inside;
    for (const XRect &r : fetchRegion(s->c, s->damageRegion)) {
        XRect c;
        if (xClipToOutput(r, s->output, &c))
            inside.push_back(c);
    }
    // A region minus itself is empty, so this clears it.
    xcb_generic_error_t *e = xcb_request_check(
        s->c, xcb_xfixes_subtract_region_checked(s->c, s->damageRegion, s->damageRegion, s->damageRegion));
    if (e) {
        qzfbc_log(LOG_ERR, "pageflip | display:%d %s failed! code:%d major:%d minor:%d", s->display,
                  "xcb_xfixes_subtract_region_checked", e->error_code, e->major_code, e->minor_code);
        free(e);
        return -1;
    }
    // Too many rectangles are replaced by one covering the whole output, so no change is dropped:
    // with 10 rectangles and max 4, the caller gets 1. With max 0 there is no room even for that,
    // and the count is 0.
    if (inside.size() > max) {
        inside.assign(1, qzx::wholeOutput(s->output));
        if (max == 0)
            inside.clear();
    }
    for (size_t i = 0; i < inside.size(); ++i) {
        rects[i] = inside[i];
        if (s->logLevel > 3)
            qzfbc_log(LOG_INFO, "pageflip | display:%d num:%zu:[%d:%d:%d:%d]", s->display, i, rects[i].x, rects[i].y,
                      rects[i].width, rects[i].height);
    }
    *count = static_cast<uint32_t>(inside.size());
    return 0;
}

// Uses a connection of its own, so it works before XcbUtilsSetup and does not touch the event
// queue. The list stops at max entries; count may be null.
int XcbUtilsEnumOutputs(XBackend *xb, XOutput *table, uint32_t max, uint32_t *count)
{
    qzx::OwnConnection c;
    if (!c.ok()) {
        qzfbc_log(LOG_ERR, "xcb | X connection error");
        return -1;
    }
    std::vector<qzx::RandrOutput> outputs;
    if (!qzx::randrOutputs(c.get(), c.screen()->root, &outputs))
        return -1;
    qzfbc_log(LOG_INFO, "xcb | available outputs:");
    std::vector<XOutput> entries;
    for (const qzx::RandrOutput &o : outputs) {
        if (entries.size() >= max)
            break;
        qzfbc_log(LOG_ERR,
                  "xcb | add X output, index[%zu], output id:%u, name:%s, crtc:0x%x(%d), coordinates:(%d, %d) (%d, %d)",
                  entries.size(), o.entry.outputId, o.entry.name, o.crtc, o.crtcIndex, o.entry.x, o.entry.y,
                  o.entry.width, o.entry.height);
        entries.push_back(o.entry);
    }
    const uint32_t n = qzx::storeOutputs(xb, entries, table, max);
    if (count)
        *count = n;
    qzfbc_log(LOG_INFO, "xcb | %u available outputs", n);
    return 0;
}

// The size comes from the data the server sends when a client connects. Opening a new connection
// for the query is what makes it current.
int XcbUtilsGetRes(XBackend *, uint32_t *width, uint32_t *height)
{
    qzx::OwnConnection c;
    if (!c.ok()) {
        qzfbc_log(LOG_ERR, "xcb | X connection error");
        return -1;
    }
    *width = c.screen()->width_in_pixels;
    *height = c.screen()->height_in_pixels;
    qzfbc_log(LOG_INFO, "xcb | root_window[%u]:[%ux%u] success!", c.screen()->root, *width, *height);
    return 0;
}

int XcbUtilsGetCursor(XBackend *, int32_t *x, int32_t *y)
{
    if (!qzx::queryPointer(x, y)) {
        qzfbc_log(LOG_ERR, "X connection error");
        return -1;
    }
    return 0;
}

void XcbUtilsWake(XBackend *xb)
{
    qzx::wakeWaiter<XcbState>(xb);
}

int XcbUtilsRelease(XBackend *xb)
{
    std::unique_ptr<XcbState> s = qzx::takeState<XcbState>(xb);
    if (!s)
        return 0;
    // The event thread must be gone before anything below is freed, since it uses the connection,
    // the regions and the state itself.
    if (qzx::stopEventThread(*s))
        qzfbc_log(LOG_INFO, "xcb | xcb display:%d pthread_join xcb_damage_thread success!", s->display);
    // Requests make sense on a working connection only; on a broken one the server drops the
    // client's resources by itself. xcb_disconnect is due in both cases, as it frees the
    // connection object.
    if (s->c && !xcb_connection_has_error(s->c)) {
        if (s->damage)
            xcb_damage_destroy(s->c, s->damage);
        if (s->damageRegion)
            xcb_xfixes_destroy_region(s->c, s->damageRegion);
        if (s->outputRegion)
            xcb_xfixes_destroy_region(s->c, s->outputRegion);
        if (s->wakeWindow)
            xcb_destroy_window(s->c, s->wakeWindow);
        xcb_flush(s->c);
    }
    if (s->c)
        xcb_disconnect(s->c);
    return 0;
}
