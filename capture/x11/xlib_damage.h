// Back-end kind 0: Xlib's Damage on the root window, polled by the waiting thread.
#pragma once

#include "capture/x11/x_backends.h"

int X11UtilsSetup(XBackend *xb);
int X11UtilsWaitXDamage(XBackend *xb, int timeoutMs);
int X11UtilsEnumOutputs(XBackend *xb, XOutput *table, uint32_t max, uint32_t *count);
int X11UtilsGetRes(XBackend *xb, uint32_t *width, uint32_t *height);
void X11UtilsWake(XBackend *xb);
int X11UtilsRelease(XBackend *xb);
