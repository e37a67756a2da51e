// The table of operations of each X back-end kind.
#include "capture/x11/x_backends.h"

#include "capture/x11/window_tracker.h"
#include "capture/x11/xcb_damage.h"
#include "capture/x11/xlib_damage.h"

#include <iterator>

namespace {

constexpr XBackendOps xlibOps{
    "xlib",  X11UtilsSetup, X11UtilsWaitXDamage, X11UtilsWaitXDamage, X11UtilsEnumOutputs, X11UtilsGetRes,
    nullptr, nullptr,       X11UtilsWake,        X11UtilsRelease};
constexpr XBackendOps xcbOps{"xcb",
                             XcbUtilsSetup,
                             XcbUtilsWaitXDamage,
                             XcbUtilsWaitXDamageAsync,
                             XcbUtilsEnumOutputs,
                             XcbUtilsGetRes,
                             XcbUtilsGetCursor,
                             XcbUtilsTakeDamageRegion,
                             XcbUtilsWake,
                             XcbUtilsRelease};
constexpr XBackendOps trackerOps{"xpresent",
                                 XcbXpresentUtilsSetup,
                                 XcbXpresentUtilsWaitXDamage,
                                 XcbXpresentUtilsWaitXDamage,
                                 XcbXpresentUtilsEnumOutputs,
                                 XcbXpresentUtilsGetRes,
                                 XcbXpresentUtilsGetCursor,
                                 nullptr,
                                 XcbXpresentUtilsWake,
                                 XcbXpresentUtilsRelease};

} // namespace

const XBackendOps *xBackendOps(int32_t kind)
{
    // Indexed by XBackendKind.
    static const XBackendOps *const byKind[] = {&xlibOps, &xcbOps, &trackerOps};
    return kind >= 0 && kind < static_cast<int32_t>(std::size(byKind)) ? byKind[kind] : nullptr;
}
