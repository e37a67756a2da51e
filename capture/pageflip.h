// Vertical-blank pacing: a page-flip thread waits for every vertical blank of the session's CRTC,
// collects the back end's damage and hands at most 64 merged rectangles to the grabbing thread.
#pragma once

#include <stdint.h>

#include "qzfbc_api.h"

enum { PAGEFLIP_MAX_RECTS = 64 };

int XPageFlipInit(QZFBC_SESSION_HANDLE *session);
int XPageFlipStart(QZFBC_SESSION_HANDLE *session);
// 1 a list was delivered into the session's frame rectangles, 0 time-out, -1 error.
int XPageFlipWait(QZFBC_SESSION_HANDLE *session, int timeoutMs);
struct x_pageflip_t *XPageFlipStop(QZFBC_SESSION_HANDLE *session);
void XPageFlipDeInit(QZFBC_SESSION_HANDLE *session);

// Bounding boxes of overlapping rectangles (touching edges do not overlap) until none overlap;
// the merged list of `a` and `b` goes into `out`. More than `max` left: one rectangle `whole`.
uint32_t pageflipMergeRects(const QZ_FBC_RECT *a, uint32_t na, const QZ_FBC_RECT *b, uint32_t nb, QZ_FBC_RECT whole,
                            QZ_FBC_RECT *out, uint32_t max);
