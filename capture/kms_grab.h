// KMS plane grab: the frame source of the DRM path. Finds the primary plane that scans out the
// chosen output and exports its framebuffer as a DMA-BUF; never copies pixels.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { KMS_GRAB_NAME_SIZE = 128 };

typedef struct KmsGrab {
    int32_t fd;       // -1: not open
    uint32_t planeId; // 0: not chosen yet
    uint32_t format;
    int32_t crtcId; // -1: not resolved; 0: the name matched no CRTC
    char outputName[KMS_GRAB_NAME_SIZE];
    uint32_t x, y, width, height; // captured rectangle in framebuffer coordinates
    uint32_t bpp, pitch;
    uint32_t fbWidth, fbHeight;
    int32_t logLevel;
    uint32_t crtcX, crtcY; // the CRTC's origin in the framebuffer
    int32_t crtcIndex;     // position of the chosen CRTC in the device's list (for vertical blanks)
} KmsGrab;

int kmsGrabSetup(KmsGrab *grab, int outputIndex, int cropX, int cropY, int cropWidth, int cropHeight);
int kmsGrabCheck(KmsGrab *grab, int outputIndex, int cropX, int cropY, int cropWidth, int cropHeight);
int kmsGrabFrame(KmsGrab *grab, int64_t *fd);
int kmsGrabRelease(KmsGrab *grab);

// a * b / c rounded to nearest; b and c are rationals, numerator in the low and denominator in
// the high 32 bits.
int64_t rescale_q(int64_t a, uint64_t b, uint64_t c);

// "%s-%u" of the connector type's name and its index.
void kmsConnectorName(uint32_t type, uint32_t typeId, char *out, unsigned size);

#ifdef __cplusplus
}
#endif
