// Preloaded into clients of the Xorg-dummy server: its screen has no DRI2 set up, yet the server
// offers the extension and aborts on DRI2Authenticate (which libva sends for a card node). Here
// the extension reads as absent to Xlib clients, as on Xvfb, so libva authenticates the node
// itself with the DRM device instead.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>

#include <dlfcn.h>

#include <cstring>

extern "C" {

__attribute__((visibility("default"))) XExtCodes *XInitExtension(Display *dpy, _Xconst char *name)
{
    static const auto real =
        reinterpret_cast<XExtCodes *(*)(Display *, _Xconst char *)>(dlsym(RTLD_NEXT, "XInitExtension"));
    if (name && std::strcmp(name, "DRI2") == 0)
        return nullptr;
    return real ? real(dpy, name) : nullptr;
}

__attribute__((visibility("default"))) Bool XQueryExtension(Display *dpy, _Xconst char *name, int *major, int *event,
                                                            int *error)
{
    static const auto real =
        reinterpret_cast<Bool (*)(Display *, _Xconst char *, int *, int *, int *)>(dlsym(RTLD_NEXT, "XQueryExtension"));
    if (name && std::strcmp(name, "DRI2") == 0)
        return False;
    return real ? real(dpy, name, major, event, error) : False;
}
}
