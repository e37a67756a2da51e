#include "capture/x11/window_tracker.h"

#include "capture/x11/x_common.h"
#include "qzfbc_env.h"
#include "qzfbc_log.h"

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&free)>;

int16_t clampPos(int64_t v)
{
    return static_cast<int16_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

uint16_t clampSize(int64_t v)
{
    return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 0xffff));
}

XRect rectOf(const window_tracker_slot &s)
{
    return XRect{s.x, s.y, s.width, s.height};
}
XRect windowRectOf(const window_tracker_slot &s)
{
    return XRect{s.origin_x, s.origin_y, s.win_width, s.win_height};
}

void setRect(window_tracker_slot *s, const XRect &r)
{
    s->x = clampPos(r.x);
    s->y = clampPos(r.y);
    s->width = clampSize(r.width);
    s->height = clampSize(r.height);
}

void addCount(window_tracker_slot *s, int n)
{
    s->change_count = clampSize(int64_t{s->change_count} + n);
}

void logSlot(const window_tracker_t *t, const window_tracker_slot *s, const char *what)
{
    qzfbc_log(LOG_INFO, "xcb display:%d window:%u [%d:%d:%d:%d] %s", t->display, s->window, s->x, s->y, s->width,
              s->height, what);
}

} // namespace

void window_tracker_init(window_tracker_t *t, const XOutput &output, uint32_t root, uint32_t rootDamage,
                         uint16_t trails)
{
    const int display = t->display;
    *t = window_tracker_t{};
    t->display = display;
    t->capacity = WINDOW_TRACKER_CAPACITY;
    t->output = output;
    t->trails = trails;
    t->root = root;
    window_tracker_slot &r = t->slots[0];
    r.window = root;
    r.damage = rootDamage;
    setRect(&r, XRect{static_cast<int32_t>(output.x), static_cast<int32_t>(output.y),
                      static_cast<int32_t>(output.width), static_cast<int32_t>(output.height)});
}

bool window_tracker_overlaps(const window_tracker_t *t, const XRect &r)
{
    XRect ignored;
    return xClipToOutput(r, t->output, &ignored);
}

window_tracker_slot *window_tracker_find(window_tracker_t *t, uint32_t window)
{
    if (window == 0)
        return nullptr;
    for (window_tracker_slot &s : t->slots)
        if (s.window == window)
            return &s;
    return nullptr;
}

bool window_tracker_insert(window_tracker_t *t, uint32_t window, int16_t x, int16_t y, uint16_t width, uint16_t height)
{
    if (window_tracker_find(t, window)) {
        window_tracker_set_visible(t, window, true);
        return false;
    }
    window_tracker_slot rec{};
    rec.window = window;
    rec.x = rec.origin_x = x;
    rec.y = rec.origin_y = y;
    rec.width = rec.win_width = width;
    rec.height = rec.win_height = height;
    rec.is_valid = window_tracker_overlaps(t, rectOf(rec));
    rec.change_count = rec.is_valid ? 1 : 0;
    for (window_tracker_slot &s : t->slots) {
        if (s.window != 0)
            continue;
        s = rec;
        ++t->count;
        qzfbc_log(LOG_INFO, "xcb display:%d add window:%u [%d:%d:%d:%d] is_valid:%s is_dirty:%s currentCount:%d",
                  t->display, window, x, y, width, height, s.is_valid ? "true" : "false", s.is_dirty ? "true" : "false",
                  t->count);
        return true;
    }
    qzfbc_log(LOG_ERR, "xcb display:%d can not add window", t->display);
    return false;
}

void window_tracker_set_visible(window_tracker_t *t, uint32_t window, bool visible)
{
    window_tracker_slot *s = window_tracker_find(t, window);
    if (!s || !window_tracker_overlaps(t, rectOf(*s)))
        return;
    // What shows or hides is the whole window, not only its last change.
    if (s->win_width && s->win_height)
        setRect(s, windowRectOf(*s));
    s->is_valid = visible;
    s->is_dirty = 1;
    addCount(s, visible ? 1 : 0);
    logSlot(t, s, visible ? "visible" : "invisible");
}

void window_tracker_refresh(window_tracker_t *t, uint32_t window)
{
    window_tracker_slot *s = window_tracker_find(t, window);
    if (s && window_tracker_overlaps(t, rectOf(*s)))
        s->change_count = t->trails;
}

void window_tracker_remove(window_tracker_t *t, uint32_t window)
{
    window_tracker_slot *s = window_tracker_find(t, window);
    if (!s || window == t->root)
        return;
    // The area it covered shows what lay beneath.
    if (window_tracker_overlaps(t, rectOf(*s)) || window_tracker_overlaps(t, windowRectOf(*s))) {
        window_tracker_refresh(t, t->root);
        logSlot(t, s, "remove");
    }
    *s = window_tracker_slot{};
    --t->count;
}

void window_tracker_damage(window_tracker_t *t, uint32_t window, const XRect &rect)
{
    window_tracker_slot *s = window_tracker_find(t, window);
    if (!s || !s->is_valid || !window_tracker_overlaps(t, rect))
        return;
    if (s->is_dirty) {
        const int64_t x0 = std::min<int64_t>(s->x, rect.x), y0 = std::min<int64_t>(s->y, rect.y);
        const int64_t x1 = std::max<int64_t>(int64_t{s->x} + s->width, int64_t{rect.x} + rect.width);
        const int64_t y1 = std::max<int64_t>(int64_t{s->y} + s->height, int64_t{rect.y} + rect.height);
        setRect(s, XRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
                         static_cast<int32_t>(y1 - y0)});
    } else {
        setRect(s, rect);
        s->is_dirty = 1;
    }
    addCount(s, 1);
}

void window_tracker_configure(window_tracker_t *t, uint32_t window, const XRect &rect)
{
    window_tracker_slot *s = window_tracker_find(t, window);
    if (!s)
        return;
    const XRect left = windowRectOf(*s);
    s->origin_x = clampPos(rect.x);
    s->origin_y = clampPos(rect.y);
    s->win_width = clampSize(rect.width);
    s->win_height = clampSize(rect.height);
    const XRect cur = rectOf(*s);
    if (cur.x == rect.x && cur.y == rect.y && cur.width == rect.width && cur.height == rect.height)
        return;
    if (window_tracker_overlaps(t, rect)) {
        s->is_valid = 1;
        s->is_dirty = 1;
        window_tracker_damage(t, window, rect);
    } else if (s->is_valid) {
        // It left the output: the area it covered is delivered for the trail ticks.
        s->change_count = t->trails;
        s->is_valid = 0;
        s->is_dirty = 1;
        setRect(s, window_tracker_overlaps(t, left) ? left : cur);
    } else if (s->change_count == 0 || !window_tracker_overlaps(t, cur)) {
        setRect(s, rect);
    }
}

bool window_tracker_collect(window_tracker_t *t, std::vector<XRect> *pending, uint32_t *overLimit)
{
    for (window_tracker_slot &s : t->slots) {
        if (s.window == 0 || s.width == 0 || s.height == 0 || s.change_count == 0)
            continue;
        --s.change_count;
        s.is_dirty = 0;
        XRect r;
        if (!xClipToOutput(rectOf(s), t->output, &r))
            continue;
        if (pending->size() >= WINDOW_TRACKER_PENDING_MAX) {
            pending->assign(1, qzx::wholeOutput(t->output));
            if (overLimit)
                ++*overLimit;
            qzfbc_log(LOG_WARNING, "xcb display:%d over the limit:%d,window:%u window_count:%d damage_num:%d",
                      t->display, WINDOW_TRACKER_PENDING_MAX, s.window, t->count, 1);
            break;
        }
        pending->push_back(r);
    }
    return !pending->empty();
}

namespace {

struct Counters {
    uint32_t vblank = 0, zero = 0, damage = 0, jank = 0, ignore = 0, wait = 0, single = 0, timeout = 0, error = 0;
};

struct TrackerState : XBackendState {
    xcb_connection_t *c = nullptr;
    xcb_window_t root = 0;
    xcb_damage_damage_t rootDamage = 0;
    xcb_window_t wakeWindow = 0;
    uint8_t damageBase = 0;
    int display = 0;
    int logLevel = 0;
    window_tracker_t tracker{}; // the event thread's alone once it runs

    std::mutex mutex; // the pending buffer and flag, the counters
    std::condition_variable cond;
    std::vector<XRect> pending;
    std::atomic<bool> pendingFlag{false}, running{false}, woken{false};
    bool ended = false; // the event thread stopped: no damage will come any more
    std::thread thread;

    Counters counters;
    int statInterval = 0; // seconds; 0: no counter lines
    uint64_t lastLog = 0;
    uint32_t rootWidth = 0, rootHeight = 0;
};

TrackerState *stateOf(XBackend *xb)
{
    if (!xb->state)
        xb->state = new TrackerState;
    return static_cast<TrackerState *>(xb->state);
}

void logCounters(TrackerState *s)
{
    if (s->statInterval <= 0)
        return;
    std::lock_guard lock(s->mutex);
    const uint64_t now = qzx::nowMs();
    if (s->lastLog && now - s->lastLog < static_cast<uint64_t>(s->statInterval) * 1000)
        return;
    const Counters &k = s->counters;
    qzfbc_log(LOG_INFO,
              "xcb display:%d vblank:%u zero:%d damage:%u jank:%u ignore:%u wait:%u single:%u timeout:%u error:%u "
              "duration:%lu",
              s->display, k.vblank, static_cast<int>(k.zero), k.damage, k.jank, k.ignore, k.wait, k.single, k.timeout,
              k.error, static_cast<unsigned long>(s->lastLog ? now - s->lastLog : 0));
    s->counters = Counters{};
    s->lastLog = now;
}

void addWindow(TrackerState *s, xcb_window_t w)
{
    window_tracker_t *t = &s->tracker;
    if (window_tracker_find(t, w)) {
        window_tracker_set_visible(t, w, true);
        return;
    }
    if (w < 256) {
        qzfbc_log(LOG_INFO, "xcb display:%d drop window:%u, id too small", s->display, w);
        return;
    }
    const xcb_get_window_attributes_cookie_t ac = xcb_get_window_attributes(s->c, w);
    const xcb_get_geometry_cookie_t gc = xcb_get_geometry(s->c, w);
    const xcb_translate_coordinates_cookie_t tc = xcb_translate_coordinates(s->c, w, s->root, 0, 0);
    Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(s->c, ac, nullptr), &free);
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(s->c, gc, nullptr), &free);
    Reply<xcb_translate_coordinates_reply_t> tr(xcb_translate_coordinates_reply(s->c, tc, nullptr), &free);
    if (!attrs || attrs->map_state == XCB_MAP_STATE_UNMAPPED || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY || !geo)
        return;
    const int16_t x = tr ? tr->dst_x : geo->x, y = tr ? tr->dst_y : geo->y;
    xcb_damage_create(s->c, xcb_generate_id(s->c), w, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    const uint32_t mask = 0xC98000;
    xcb_change_window_attributes(s->c, w, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(s->c);
    window_tracker_insert(t, w, x, y, geo->width, geo->height);
}

void scanWindows(TrackerState *s)
{
    qzfbc_log(LOG_INFO, "xcb display:%d window_tracker_scan_windows", s->display);
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(s->c, xcb_query_tree(s->c, s->root), nullptr), &free);
    if (!tree) {
        qzfbc_log(LOG_ERR, "xcb display:%d window_tracker_scan_windows erro", s->display);
        return;
    }
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
        addWindow(s, children[i]);
}

void tick(TrackerState *s)
{
    std::lock_guard lock(s->mutex);
    ++s->counters.vblank;
    if (s->pendingFlag)
        ++s->counters.jank;
    if (window_tracker_collect(&s->tracker, &s->pending, nullptr)) {
        ++s->counters.damage;
        s->pendingFlag = true;
        s->cond.notify_all();
    } else {
        ++s->counters.zero;
    }
}

// ConfigureNotify of a window below a tracked one is relative to that parent.
XRect inRoot(TrackerState *s, xcb_window_t parent, int16_t x, int16_t y, uint16_t w, uint16_t h)
{
    int32_t ox = 0, oy = 0;
    if (parent != s->root)
        if (const window_tracker_slot *p = window_tracker_find(&s->tracker, parent)) {
            ox = p->origin_x;
            oy = p->origin_y;
        }
    return XRect{ox + x, oy + y, w, h};
}

void handleEvent(TrackerState *s, xcb_generic_event_t *ev)
{
    window_tracker_t *t = &s->tracker;
    const uint8_t type = ev->response_type & 0x7f;
    if (type == s->damageBase + XCB_DAMAGE_NOTIFY) {
        const auto *d = reinterpret_cast<const xcb_damage_notify_event_t *>(ev);
        if (d->drawable == s->root)
            tick(s);
        else
            window_tracker_damage(t, d->drawable,
                                  XRect{d->geometry.x, d->geometry.y, d->geometry.width, d->geometry.height});
        return;
    }
    switch (type) {
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT:
    case XCB_COLORMAP_NOTIFY:
    case XCB_CLIENT_MESSAGE:
        break;
    case XCB_EXPOSE: {
        const auto *e = reinterpret_cast<const xcb_expose_event_t *>(ev);
        if (const window_tracker_slot *w = window_tracker_find(t, e->window))
            window_tracker_damage(t, e->window, XRect{w->origin_x + e->x, w->origin_y + e->y, e->width, e->height});
        break;
    }
    case XCB_NO_EXPOSURE:
        window_tracker_set_visible(t, reinterpret_cast<const xcb_no_exposure_event_t *>(ev)->drawable, false);
        break;
    case XCB_VISIBILITY_NOTIFY: {
        const auto *v = reinterpret_cast<const xcb_visibility_notify_event_t *>(ev);
        if (v->state == XCB_VISIBILITY_UNOBSCURED)
            window_tracker_set_visible(t, v->window, true);
        else if (v->state == XCB_VISIBILITY_FULLY_OBSCURED)
            window_tracker_set_visible(t, v->window, false);
        break;
    }
    case XCB_CREATE_NOTIFY:
        addWindow(s, reinterpret_cast<const xcb_create_notify_event_t *>(ev)->window);
        break;
    case XCB_DESTROY_NOTIFY:
        window_tracker_remove(t, reinterpret_cast<const xcb_destroy_notify_event_t *>(ev)->window);
        break;
    case XCB_UNMAP_NOTIFY: {
        const xcb_window_t w = reinterpret_cast<const xcb_unmap_notify_event_t *>(ev)->window;
        window_tracker_set_visible(t, w, false);
        window_tracker_refresh(t, w);
        break;
    }
    case XCB_MAP_NOTIFY: {
        const xcb_window_t w = reinterpret_cast<const xcb_map_notify_event_t *>(ev)->window;
        addWindow(s, w);
        window_tracker_refresh(t, w);
        break;
    }
    case XCB_REPARENT_NOTIFY: {
        const auto *r = reinterpret_cast<const xcb_reparent_notify_event_t *>(ev);
        window_tracker_set_visible(t, r->event, true);
        window_tracker_set_visible(t, r->window, true);
        window_tracker_set_visible(t, r->parent, true);
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto *c = reinterpret_cast<const xcb_configure_notify_event_t *>(ev);
        window_tracker_configure(t, c->window, inRoot(s, c->event, c->x, c->y, c->width, c->height));
        window_tracker_refresh(t, c->window);
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const xcb_window_t w = reinterpret_cast<const xcb_property_notify_event_t *>(ev)->window;
        if (w != s->root)
            window_tracker_refresh(t, w);
        break;
    }
    case XCB_GE_GENERIC: {
        const auto *g = reinterpret_cast<const xcb_ge_generic_event_t *>(ev);
        s->running = false;
        qzfbc_log(LOG_WARNING,
                  "xcb display:%d waited a generic event! [ev_type:%d extension:%d event_type:%d sequence:%u",
                  s->display, type, g->extension, g->event_type, g->sequence);
        break;
    }
    case 0: {
        const auto *e = reinterpret_cast<const xcb_generic_error_t *>(ev);
        qzfbc_log(LOG_INFO,
                  "xcb display:%d wait a error event! [ev_type:%d error_code:%d sequence:%u resource_id:%u "
                  "minor_code:%d major_code:%d]",
                  s->display, type, e->error_code, e->sequence, e->resource_id, e->minor_code, e->major_code);
        break;
    }
    default:
        qzfbc_log(LOG_INFO, "xcb display:%d unhandle xcb event! [ev_type:%d]", s->display, type);
    }
}

void eventThread(TrackerState *s)
{
    pthread_setname_np(pthread_self(), "xcb_event");
    while (s->running) {
        xcb_generic_event_t *ev = xcb_wait_for_event(s->c);
        if (!ev || xcb_connection_has_error(s->c)) {
            qzfbc_log(LOG_WARNING, "xcb display:%d xcb_damage_event_thread xcb_connection_has_error!", s->display);
            free(ev);
            break;
        }
        handleEvent(s, ev);
        free(ev);
        logCounters(s);
    }
    s->running = false;
    {
        std::lock_guard lock(s->mutex);
        s->ended = true;
    }
    s->cond.notify_all();
    qzfbc_log(LOG_WARNING, "xcb display:%d xcb_damage_event_thread exit!", s->display);
}

int setupFailed()
{
    qzfbc_log(LOG_ERR, "xcb Failed to initialize xcb present damage");
    return -1;
}

} // namespace

int XcbXpresentUtilsSetup(XBackend *xb)
{
    TrackerState *s = stateOf(xb);
    s->display = qzx::displayNumber();
    s->logLevel = xb->logLevel;
    s->tracker.display = s->display;
    qzfbc_log(LOG_INFO, "xcb display:%d XcbXpresentUtilsSetup enter", s->display);
    if (s->thread.joinable())
        return 0;
    if (!s->c) {
        int screen = 0;
        s->c = xcb_connect(nullptr, &screen);
        xcb_screen_t *scr = xcb_connection_has_error(s->c) ? nullptr : qzx::screenOf(s->c, screen);
        if (!scr) {
            qzfbc_log(LOG_ERR, "xcb display:%d xcb_connection_has_error error!", s->display);
            return -1;
        }
        s->root = scr->root;
    }
    if (!qzx::hasExtension(s->c, &xcb_damage_id)) {
        qzfbc_log(LOG_ERR, "xcb XcbDamage extension not available");
        return setupFailed();
    }
    if (!qzx::hasExtension(s->c, &xcb_xfixes_id)) {
        qzfbc_log(LOG_ERR, "xcb xcb_get_extension_data xcb_xfixes_id error");
        return setupFailed();
    }
    Reply<xcb_xfixes_query_version_reply_t> fixes(
        xcb_xfixes_query_version_reply(s->c, xcb_xfixes_query_version(s->c, 5, 0), nullptr), &free);
    Reply<xcb_damage_query_version_reply_t> dv(
        xcb_damage_query_version_reply(s->c, xcb_damage_query_version(s->c, 1, 1), nullptr), &free);
    if (!dv) {
        qzfbc_log(LOG_ERR, "xcb Failed to query XcbDamage version");
        return setupFailed();
    }
    qzfbc_log(LOG_INFO, "xcb XcbDamage version: %u.%u", dv->major_version, dv->minor_version);
    s->damageBase = xcb_get_extension_data(s->c, &xcb_damage_id)->first_event;
    s->pending.clear();
    s->pending.reserve(WINDOW_TRACKER_PENDING_MAX);
    if (xcb_connection_has_error(s->c)) {
        qzfbc_log(LOG_ERR, "xcb display:%d connection lost! Shutting down gracefully.", s->display);
        return -1;
    }
    s->rootDamage = xcb_generate_id(s->c);
    if (xcb_generic_error_t *e = xcb_request_check(
            s->c, xcb_damage_create_checked(s->c, s->rootDamage, s->root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES))) {
        qzfbc_log(LOG_ERR, "xcb display:%d xcb_damage_create error! err=%d", s->display, e->error_code);
        free(e);
        s->rootDamage = 0;
        return -1;
    }
    const uint32_t mask = 0xE98000;
    xcb_change_window_attributes(s->c, s->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(s->c);
    const int trails = qzfbc::envInt("QZFBC_XCB_TRAILS", WINDOW_TRACKER_DEFAULT_TRAILS);
    window_tracker_init(&s->tracker, qzx::chosenOutput(xb), s->root, s->rootDamage,
                        static_cast<uint16_t>(std::clamp(trails, 0, 0xffff)));
    scanWindows(s);
    s->counters = Counters{};
    s->statInterval = qzfbc::envInt("QZFBC_XCB_STAT", 0);
    s->wakeWindow = qzx::makeWakeWindow(s->c, s->root);
    xcb_flush(s->c);
    s->ended = false;
    s->running = true;
    try {
        s->thread = std::thread(eventThread, s);
    } catch (const std::exception &) {
        s->running = false;
        qzfbc_log(LOG_ERR, "xcb display:%d xcb_event thread not started", s->display);
        return -1;
    }
    qzfbc_log(LOG_INFO, "xcb display:%d XcbXpresentUtilsSetupXEvent leave trails:%d", s->display, s->tracker.trails);
    return 0;
}

int XcbXpresentUtilsWaitXDamage(XBackend *xb, int timeoutMs)
{
    TrackerState *s = stateOf(xb);
    const auto deadline = qzx::deadlineAfter(timeoutMs);
    std::unique_lock lock(s->mutex);
    ++s->counters.wait;
    while (!s->pendingFlag && !s->woken && !s->ended)
        if (s->cond.wait_until(lock, deadline) == std::cv_status::timeout)
            break;
    s->woken = false;
    if (!s->pendingFlag) {
        // A broken connection (or a stopped event thread) is an error, never an endless quiet.
        if (s->ended) {
            qzfbc_log(LOG_ERR, "xcb display:%d damage wait: the event thread has ended", s->display);
            return -1;
        }
        ++s->counters.timeout;
        return 0;
    }
    ++s->counters.single;
    if (xb->damage) {
        std::lock_guard dl(xb->damage->mutex);
        xb->damage->rects = s->pending;
    }
    s->pending.clear();
    s->pendingFlag = false;
    return 1;
}

int XcbXpresentUtilsEnumOutputs(XBackend *xb, XOutput *table, uint32_t max, uint32_t *count)
{
    qzfbc_log(LOG_INFO, "xcb XcbXpresentUtilsEnumOutputs enter");
    qzx::OwnConnection c;
    if (!c.ok()) {
        qzfbc_log(LOG_ERR, "xcb xcb_connection_has_error");
        return -1;
    }
    std::vector<qzx::RandrOutput> outputs;
    if (!qzx::randrOutputs(c.get(), c.screen()->root, &outputs)) {
        qzfbc_log(LOG_ERR, "xcb xcb_randr_get_screen_resources_reply error");
        return -1;
    }
    std::vector<XOutput> entries;
    for (const qzx::RandrOutput &o : outputs) {
        if (entries.size() >= max)
            break;
        qzfbc_log(LOG_INFO, "xcb Add output[%u], index:%zu name:%s crtc:0x%x position on crtc:(%d, %d) (%d, %d)\n",
                  o.entry.outputId, entries.size(), o.entry.name, o.crtc, o.entry.x, o.entry.y, o.entry.width,
                  o.entry.height);
        entries.push_back(o.entry);
    }
    Reply<xcb_randr_get_screen_info_reply_t> info(
        xcb_randr_get_screen_info_reply(c.get(), xcb_randr_get_screen_info(c.get(), c.screen()->root), nullptr), &free);
    const uint32_t n = qzx::storeOutputs(xb, entries, table, max);
    if (count)
        *count = n;
    qzfbc_log(LOG_INFO, "xcb %u available outputs, Xcbxrandr rate:%u", n, info ? info->rate : 0u);
    qzfbc_log(LOG_INFO, "xcb XcbXpresentUtilsEnumOutputs leave");
    return 0;
}

int XcbXpresentUtilsGetRes(XBackend *xb, uint32_t *width, uint32_t *height)
{
    qzfbc_log(LOG_INFO, "xcb XcbXpresentUtilsGetRes enter");
    qzx::OwnConnection c;
    if (!c.ok()) {
        qzfbc_log(LOG_ERR, "xcb display:%d xcb_connection_has_error", qzx::displayNumber());
        return -1;
    }
    TrackerState *s = stateOf(xb);
    *width = s->rootWidth = c.screen()->width_in_pixels;
    *height = s->rootHeight = c.screen()->height_in_pixels;
    qzfbc_log(LOG_INFO, "xcb Xpresent root_window[%u]:[%ux%u] success!", c.screen()->root, *width, *height);
    qzfbc_log(LOG_INFO, "xcb XcbXpresentUtilsGetRes leave");
    return 0;
}

int XcbXpresentUtilsGetCursor(XBackend *, int32_t *x, int32_t *y)
{
    if (!qzx::queryPointer(x, y)) {
        qzfbc_log(LOG_ERR, "xcb display:%d xcb_connection_has_error", qzx::displayNumber());
        return -1;
    }
    return 0;
}

void XcbXpresentUtilsWake(XBackend *xb)
{
    qzx::wakeWaiter<TrackerState>(xb);
}

int XcbXpresentUtilsRelease(XBackend *xb)
{
    std::unique_ptr<TrackerState> s = qzx::takeState<TrackerState>(xb);
    if (!s)
        return 0;
    qzfbc_log(LOG_INFO, "xcb display:%d XcbXpresentUtilsRelease enter", s->display);
    if (qzx::stopEventThread(*s))
        qzfbc_log(LOG_INFO, "xcb display:%d pthread_join xcb_damage_thread success!", s->display);
    if (s->c && !xcb_connection_has_error(s->c)) {
        if (s->rootDamage)
            xcb_damage_destroy(s->c, s->rootDamage);
        if (s->wakeWindow)
            xcb_destroy_window(s->c, s->wakeWindow);
        xcb_flush(s->c);
    }
    if (s->c)
        xcb_disconnect(s->c);
    qzfbc_log(LOG_INFO, "xcb display:%d XcbXpresentUtilsRelease leave", s->display);
    return 0;
}
