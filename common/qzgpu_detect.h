// Device detection of the media library: the DRM card node that drives a display output, and
// the X change-detection back end suited to the device's CRTCs.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "qzfbc_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum detect_capture_kind {
    DETECT_KIND_NONE = 0,         // no active CRTC, no compositor
    DETECT_KIND_COMPOSITOR = 1,   // a compositor
    DETECT_KIND_SHARED_FB = 3,    // active CRTCs sharing one framebuffer, no compositor
    DETECT_KIND_SEPARATE_FBS = 4, // active CRTCs with different framebuffers
} detect_capture_kind;

// Opens the card node of the output (or QZFBC_ADAPTER's) into *fd; an open *fd is kept.
QZFBC_EXPORT int qzgpu_detect_open(int *fd, const char *output, char *node, size_t node_size);
// True when the xcb damage back end suits the device (its CRTCs show different framebuffers).
QZFBC_EXPORT bool detect_capture_backend(int fd);
QZFBC_EXPORT detect_capture_kind detect_kind(int fd);
// The card node for an output name, from /sys/class/drm and /dev/dri: 0 or -1.
QZFBC_EXPORT int detect_find_card(const char *output, char *node, size_t node_size);

#ifdef __cplusplus
}
#endif
