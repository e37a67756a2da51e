// Change detection through Xlib's Damage: the grabbing thread (or the page-flip thread) polls the
// display's queue, unions the damage into one region and clips it to the captured output.
#include "capture/x11/xlib_damage.h"

#include "capture/x11/x_common.h"
#include "bounded_text.h"
#include "qzfbc_log.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace {

// State of the Xlib back end. The connection's exit handler holds a plain pointer to it, so it has
// to outlive the display. The two flags are atomic because wakes and waits may come from different
// threads.
struct XlibState : XBackendState {
    Display *display = nullptr;
    Window root = 0;
    Damage damage = 0;
    // The extension's event and error bases, filled in by XDamageQueryExtension; a damage event
    // arrives as damageEvent + XDamageNotify.
    int damageEvent = 0, damageError = 0;
    XserverRegion region = 0;
    XOutput output{};
    std::atomic<bool> woken{false};
    std::atomic<bool> broken{false}; // the connection failed: Xlib may not be asked any more
};

XlibState *stateOf(XBackend *xb)
{
    if (!xb->state)
        xb->state = new XlibState;
    return static_cast<XlibState *>(xb->state);
}

// Xlib's default I/O error handler ends the process; a library must return to its host. The
// handler is process-wide: ours returns for the back end's own displays (their exit handler then
// marks them broken) and hands every other display to the handler it replaced. It is in place only
// while we hold displays, and only taken out when nobody replaced it since.
struct IoErrors {
    std::mutex mutex;
    std::vector<Display *> ours;
    XIOErrorHandler previous = nullptr;
};

// A function-local static: built on first use, with initialization that is thread-safe by the
// language's rules.
IoErrors &ioErrors()
{
    static IoErrors e;
    return e;
}

// Returning 0 for a display of ours lets Xlib go on to that display's exit handler,
// connectionBroken.
int ioError(Display *d)
{
    IoErrors &e = ioErrors();
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(e.mutex);
        if (std::find(e.ours.begin(), e.ours.end(), d) != e.ours.end()) {
            qzfbc_log(LOG_ERR, "X connection to %s broken", DisplayString(d));
            return 0;
        }
        // The pointer is copied and the lock released before the call, since the replaced handler
        // may end the process or not return, and the mutex would stay locked.
        previous = e.previous;
    }
    return previous ? previous(d) : 0;
}

// Xlib takes the display's user lock for an exit that is not coming: give it back, or every other
// thread (and the close) waits for it for ever.
void connectionBroken(Display *d, void *state)
{
    static_cast<XlibState *>(state)->broken = true;
    XUnlockDisplay(d);
}

void watchDisplay(XlibState *s)
{
    IoErrors &e = ioErrors();
    std::lock_guard lock(e.mutex);
    // Exit handlers are set per display, whereas the I/O error handler below is global and
    // installed with the first display only. ioError takes the same mutex, so it cannot search the
    // list before the display is in it.
    XSetIOErrorExitHandler(s->display, connectionBroken, s);
    if (e.ours.empty())
        e.previous = XSetIOErrorHandler(ioError);
    e.ours.push_back(s->display);
}

// Compares the pointer without following it, so it may be called after the display has been
// closed.
void unwatchDisplay(Display *d)
{
    IoErrors &e = ioErrors();
    std::lock_guard lock(e.mutex);
    e.ours.erase(std::remove(e.ours.begin(), e.ours.end(), d), e.ours.end());
    if (!e.ours.empty())
        return;
    // Xlib has no call to read the current handler, so it is swapped out and looked at. If it is
    // not ours, somebody installed theirs later, and it is put back.
    const XIOErrorHandler current = XSetIOErrorHandler(e.previous);
    if (current != ioError)
        XSetIOErrorHandler(current);
}

// Xlib is used from the page-flip thread and the grabbing thread on one display.
Display *openDisplay(XlibState *s)
{
    // XInitThreads has to run before other Xlib calls for a display to be usable from several
    // threads; call_once keeps it to a single run even if two back ends open at the same time.
    static std::once_flag threads;
    std::call_once(threads, [] { XInitThreads(); });
    if (!s->display) {
        s->display = XOpenDisplay(nullptr);
        if (s->display) {
            watchDisplay(s);
            s->root = DefaultRootWindow(s->display);
        }
    }
    return s->display;
}

} // namespace

// Returns 1 when change detection can start and 0 when it cannot. Display, Damage object and
// region are reused if they already exist, so a repeated call just refreshes the chosen output.
int X11UtilsSetup(XBackend *xb)
{
    XlibState *s = stateOf(xb);
    Display *d = openDisplay(s);
    if (!d)
        return 0;
    s->output = qzx::chosenOutput(xb);
    if (!XDamageQueryExtension(d, &s->damageEvent, &s->damageError)) {
        qzfbc_log(LOG_ERR, "X Server does not have XDamage extension");
        return 0;
    }
    int fixesEvent = 0, fixesError = 0, major = 0, minor = 0;
    if (!XFixesQueryExtension(d, &fixesEvent, &fixesError) || !XFixesQueryVersion(d, &major, &minor)) {
        qzfbc_log(LOG_ERR, "X Server does not have XFixes extension");
        return 0;
    }
    // With this level the server sends one event when damage begins and no more until the damage
    // is subtracted, which the wait loop does for each event.
    if (!s->damage)
        s->damage = XDamageCreate(d, s->root, XDamageReportNonEmpty);
    if (!s->damage) {
        qzfbc_log(LOG_ERR, "Could not attach to XDamage");
        return 0;
    }
    if (!s->region)
        s->region = XFixesCreateRegion(d, nullptr, 0);
    // Clears the event mask that X11UtilsGetRes sets on the root window. Damage events do not
    // depend on this mask and keep coming.
    if (s->region)
        XSelectInput(d, s->root, 0);
    return 1;
}

// Returns 1 after storing damage inside the output, 0 if there was none, and -1 on a broken
// connection. Zero can come before the timeout: a wake ends the wait, and so does damage lying
// wholly outside the output.
int X11UtilsWaitXDamage(XBackend *xb, int timeoutMs)
{
    XlibState *s = stateOf(xb);
    Display *d = s->display;
    if (!d || !s->damage || !s->region)
        return 0;
    if (s->broken)
        return -1;
    const uint64_t start = qzx::nowMs();
    const XserverRegion scratch = XFixesCreateRegion(d, nullptr, 0);
    // The region starts empty on each call. Damage that happened between calls is not lost by
    // this: the server holds it in the Damage object until it is subtracted.
    XFixesSetRegion(d, s->region, nullptr, 0);
    int result = 0;
    for (;;) {
        bool damaged = false, events = false;
        // XPending also flushes the requests still buffered on our side, so the loop needs no
        // XFlush.
        if (!XPending(d)) {
            usleep(200);
        } else {
            // Every queued event goes: the status query's SubstructureNotify would pile up.
            while (XPending(d)) {
                XEvent ev;
                XNextEvent(d, &ev);
                events = true;
                if (ev.type != s->damageEvent + XDamageNotify)
                    continue;
                const auto *dn = reinterpret_cast<const XDamageNotifyEvent *>(&ev);
                if (dn->level != XDamageReportNonEmpty)
                    continue;
                // Moves the damage into scratch and empties the Damage object, so the server will
                // report again. The union gathers the results of several events into one region.
                XDamageSubtract(d, s->damage, None, scratch);
                XFixesUnionRegion(d, s->region, s->region, scratch);
                damaged = true;
            }
        }
        // Tested after the Xlib calls above, any of which may have met the failure. The return
        // skips destroying scratch, since that would need the connection.
        if (s->broken) {
            qzfbc_log(LOG_ERR, "the X connection is broken");
            return -1;
        }
        if (damaged) {
            int n = 0;
            XRectangle *rects = XFixesFetchRegion(d, s->region, &n);
            std::vector<XRect> clipped;
            for (int i = 0; i < n; ++i) {
                XRect c;
                if (xClipToOutput(XRect{rects[i].x, rects[i].y, rects[i].width, rects[i].height}, s->output, &c))
                    clipped.push_back(c);
            }
            if (rects)
                XFree(rects);
            if (clipped.empty()) {
                XFixesSetRegion(d, s->region, nullptr, 0);
                break;
            }
            uint32_t duplicates = 0;
            qzx::storeDamage(xb, clipped, "", &duplicates);
            if (duplicates)
                qzfbc_log(LOG_INFO, "xdamage rect duplication");
            result = 1;
            break;
        }
        if (events)
            usleep(100);
        // exchange uses up the wake request. A timeout of zero or less counts as 0 and ends the
        // loop after one pass.
        if (s->woken.exchange(false) || qzx::nowMs() - start >= static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0))
            break;
    }
    XFixesDestroyRegion(d, scratch);
    return result;
}

// Lists connected outputs that are driven by a CRTC, up to max. It opens the display if needed, so
// it may run before X11UtilsSetup. outputId holds the CRTC's id, not that of the RandR output.
int X11UtilsEnumOutputs(XBackend *xb, XOutput *table, uint32_t max, uint32_t *count)
{
    XlibState *s = stateOf(xb);
    Display *d = openDisplay(s);
    if (!d)
        return -1;
    int event = 0, error = 0;
    XRRScreenResources *res = XRRQueryExtension(d, &event, &error) ? XRRGetScreenResources(d, s->root) : nullptr;
    if (!res)
        return -1;
    std::vector<XOutput> found;
    for (int i = 0; i < res->noutput && found.size() < max; ++i) {
        XRROutputInfo *info = XRRGetOutputInfo(d, res, res->outputs[i]);
        if (!info)
            continue;
        qzfbc_log(LOG_INFO, "output_info->connection %d  crtc %lu", info->connection,
                  static_cast<unsigned long>(info->crtc));
        XRRCrtcInfo *crtc =
            info->connection == RR_Connected && info->crtc ? XRRGetCrtcInfo(d, res, info->crtc) : nullptr;
        if (crtc) {
            XOutput e{};
            e.outputId = static_cast<uint32_t>(info->crtc);
            // The CRTC's size already includes the rotation, while the mode's does not. The mode's
            // size is preferred because the rotation is passed along with it: a 1920x1080 mode
            // turned by 90 degrees shows as 1080x1920 on the CRTC. The CRTC's size serves if the
            // mode is not listed.
            uint32_t w = crtc->width, h = crtc->height;
            for (int m = 0; m < res->nmode; ++m)
                if (res->modes[m].id == crtc->mode) {
                    w = res->modes[m].width;
                    h = res->modes[m].height;
                }
            xOutputRect(crtc->x, crtc->y, w, h, crtc->rotation, &e);
            // The name belongs to info, so it is copied before XRRFreeOutputInfo releases it.
            qzml::copyText(e.name, 128, std::string_view(info->name, static_cast<size_t>(info->nameLen)));
            qzfbc_log(LOG_INFO, "Add output, index:%zu name:%s crtc:0x%x position on crtc:(%d, %d) (%d, %d)\n",
                      found.size(), e.name, static_cast<unsigned>(info->crtc), crtc->x, crtc->y, e.width, e.height);
            found.push_back(e);
            XRRFreeCrtcInfo(crtc);
        }
        XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(res);
    const uint32_t n = qzx::storeOutputs(xb, found, table, max);
    if (count)
        *count = n;
    qzfbc_log(LOG_INFO, "%u available outputs", n);
    return 0;
}

int X11UtilsGetRes(XBackend *xb, uint32_t *width, uint32_t *height)
{
    XlibState *s = stateOf(xb);
    Display *d = openDisplay(s);
    if (!d)
        return -1;
    // From here on, changes to the root's child windows are queued as events; X11UtilsWaitXDamage
    // discards them along with the damage events.
    XSelectInput(d, s->root, SubstructureNotifyMask);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, s->root, &a))
        return 0;
    qzfbc_log(LOG_INFO, "X screen size %dx%d", a.width, a.height);
    *width = static_cast<uint32_t>(a.width);
    *height = static_cast<uint32_t>(a.height);
    return 0;
}

void X11UtilsWake(XBackend *xb)
{
    // Does not create a state: without one there is no wait to end.
    if (xb->state)
        static_cast<XlibState *>(xb->state)->woken = true;
}

int X11UtilsRelease(XBackend *xb)
{
    if (xb->damage) {
        std::lock_guard lock(xb->damage->mutex);
        xb->damage->rects.clear();
        qzfbc_log(LOG_INFO, "free roi_rects");
    }
    // The pointer is taken over locally and keeps the state alive to the end of the function,
    // because closing the display may still call connectionBroken with it.
    std::unique_ptr<XlibState> s(static_cast<XlibState *>(xb->state));
    xb->state = nullptr;
    if (!s || !s->display)
        return 0;
    // On a broken connection, the close frees what Xlib holds locally; the region and the Damage
    // object went with the connection on the server's side.
    if (s->broken) {
        XCloseDisplay(s->display);
        unwatchDisplay(s->display);
        return 0;
    }
    if (s->region) {
        XFixesDestroyRegion(s->display, s->region);
        qzfbc_log(LOG_INFO, "destroy damage region");
    }
    if (s->damage) {
        XDamageDestroy(s->display, s->damage);
        qzfbc_log(LOG_INFO, "destroy damage");
    }
    XCloseDisplay(s->display);
    unwatchDisplay(s->display); // after the close, which may meet the broken connection too
    qzfbc_log(LOG_INFO, "close display");
    return 0;
}
