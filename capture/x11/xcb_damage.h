// Back-end kind 1: xcb's Damage on the root window; polled by the grabbing thread, or collected
// by the "xcb_event" thread for the page-flip thread when pacing is on.
#pragma once

#include "capture/x11/x_backends.h"

int XcbUtilsSetup(XBackend *xb);
int XcbUtilsWaitXDamage(XBackend *xb, int timeoutMs);
int XcbUtilsWaitXDamageAsync(XBackend *xb, int timeoutMs);
int XcbUtilsTakeDamageRegion(XBackend *xb, XRect *rects, uint32_t max, uint32_t *count);
int XcbUtilsEnumOutputs(XBackend *xb, XOutput *table, uint32_t max, uint32_t *count);
int XcbUtilsGetRes(XBackend *xb, uint32_t *width, uint32_t *height);
int XcbUtilsGetCursor(XBackend *xb, int32_t *x, int32_t *y);
void XcbUtilsWake(XBackend *xb);
int XcbUtilsRelease(XBackend *xb);
