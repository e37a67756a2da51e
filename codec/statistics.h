// Encode statistics: the encode-time line, the sliding-window frame and bit rates of frames read
// back, the elementary-stream dump and the DRM resource dump of verbose logging.
#pragma once

#include "codec/encoder.h"

namespace qzenc {

// Allocates the window's arrays for its capacity (nothing when it is 0); false when out of memory.
bool openWindow(SlidingWindow &w);
void closeWindow(SlidingWindow &w);
void slidingWindowPush(SlidingWindow &w, uint32_t size, uint64_t nowMs);

struct WindowFigures {
    uint64_t pushed;
    uint64_t diffMs;
    double fps;
    double bps;
};
// One frame read back at nowMs: pushes it and, when the interval says so, gives the figures.
bool windowStep(SlidingWindow &w, uint32_t size, uint64_t nowMs, uint32_t frameRate, int32_t interval,
                WindowFigures *figures);
// windowStep on the monotonic clock, with its log line.
void windowLine(QZ_ENC_ENCODER &enc, uint32_t size);

// The "enc time" line and average, at the session's interval.
void encodeTimeLine(QZ_ENC_ENCODER &enc, uint64_t startUs);

// The dump file of the coded frames, opened at initialisation.
void openStreamDump(QZ_ENC_ENCODER &enc);
void appendStreamDump(QZ_ENC_ENCODER &enc, const void *data, uint32_t size);
void closeStreamDump(QZ_ENC_ENCODER &enc);

// The CRTCs and planes of the DRM device, at LOG_INFO.
void drmResourceDump(int fd);

} // namespace qzenc
