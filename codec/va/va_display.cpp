// VA display hooks: the DRM node of the encoder, or an X connection of the process's display.
#include <atomic>
#include <mutex>
#include <string.h>
#include <stdlib.h>

#include <X11/Xlib.h>
#include <va/va_drm.h>
#include <va/va_x11.h>

#include "codec/va/va_layer.h"
#include "qzfbc_log.h"

namespace {

VADisplay drmOpen(intptr_t native)
{
    VADisplay dpy = vaGetDisplayDRM(int(native));
    if (!dpy)
        qzfbc_log(LOG_ERR, "vaGetDisplayDRM failed");
    return dpy;
}

void noClose(VADisplay, intptr_t) {}

// The x11 hook is handed the DRM descriptor like every hook; it opens its own connection from
// DISPLAY and keeps it beside the VA display until that is closed.
struct X11Display {
    VADisplay va;
    Display *x;
};
std::mutex x11Lock;
X11Display x11Displays[64];

VADisplay x11Open(intptr_t)
{
    Display *x = XOpenDisplay(nullptr);
    if (!x) {
        qzfbc_log(LOG_ERR, "vaGetDisplay failed\n");
        return nullptr;
    }
    std::lock_guard<std::mutex> g(x11Lock);
    for (auto &e : x11Displays) {
        if (e.x)
            continue;
        VADisplay dpy = vaGetDisplay(x);
        if (!dpy) {
            qzfbc_log(LOG_ERR, "vaGetDisplay failed\n");
            XCloseDisplay(x);
            return nullptr;
        }
        e = {dpy, x};
        return dpy;
    }
    qzfbc_log(LOG_ERR, "vaGetDisplay failed\n");
    XCloseDisplay(x);
    return nullptr;
}

void x11Close(VADisplay dpy, intptr_t)
{
    std::lock_guard<std::mutex> g(x11Lock);
    for (auto &e : x11Displays) {
        if (e.x && e.va == dpy) {
            XCloseDisplay(e.x);
            e = {};
            return;
        }
    }
}

const va_display_hooks *const hookList[] = {&va_display_hooks_drm, &va_display_hooks_x11, nullptr};
std::atomic<const va_display_hooks *> lastHook{nullptr};

} // namespace

const va_display_hooks va_display_hooks_drm = {"drm", drmOpen, noClose};
const va_display_hooks va_display_hooks_x11 = {"x11", x11Open, x11Close};

VADisplay va_open_display(intptr_t native)
{
    const char *backend = getenv("QZFBC_VA_BACKEND");
    if (backend)
        qzfbc_log(LOG_INFO, "QZFBC_VA_BACKEND=%s", backend);
    for (const va_display_hooks *const *h = hookList; *h; ++h) {
        const va_display_hooks *hook = *h;
        if (!hook->open)
            continue;
        if (backend && strncmp(backend, hook->name, strlen(hook->name)) != 0)
            continue;
        lastHook = hook;
        if (VADisplay dpy = hook->open(native)) {
            qzfbc_log(LOG_INFO, "use va backend %s", hook->name);
            return dpy;
        }
    }
    return nullptr;
}

// Every hook's close looks only at its own displays, so a display opened by a hook other than
// the one tried last (another encoder's) is still closed by its own.
void va_close_display(VADisplay dpy, intptr_t native)
{
    if (!dpy || !lastHook.load())
        return;
    for (const va_display_hooks *const *h = hookList; *h; ++h)
        if ((*h)->close)
            (*h)->close(dpy, native);
}
