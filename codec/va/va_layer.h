// The VA layer of the encoder: display hooks, dispatch to the codec tables, DMA-BUF import,
// video processing, raw uploads, the watermark subpicture and the coded-frame readout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <va/va.h>

#include "codec/codec_context.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct va_display_hooks {
    const char *name;
    VADisplay (*open)(intptr_t native);
    void (*close)(VADisplay dpy, intptr_t native);
} va_display_hooks;

QZFBC_EXPORT extern const va_display_hooks va_display_hooks_drm;
QZFBC_EXPORT extern const va_display_hooks va_display_hooks_x11;

// QZFBC_VA_BACKEND picks a hook by the prefix of its value; the first display opened wins.
VADisplay va_open_display(intptr_t native);
void va_close_display(VADisplay dpy, intptr_t native);

const qzgpuEncoder *qzgpuEncoderIterate(int codec);
// Picks the codec's table, reads QZFBC_PP, QZFBC_STATISTIC and QZFBC_FPSI, runs its setupVa.
int qzgpuSetupVa(qzgpuCodecContext *ctx, int codec, const qzgpuEncoder **table);
// The results of the codec functions are passed on: a failed set-up or frame must not pass for
// a good one.
int qzgpuSetupEncode(qzgpuCodecContext *ctx, const qzgpuEncoder *table);
int qzgpuEncodeFrame(qzgpuCodecContext *ctx, const qzgpuEncoder *table);
int qzgpuEncodeEnd(qzgpuCodecContext *ctx, const qzgpuEncoder *table);
uint64_t qzgpuEncodeIndex(qzgpuCodecContext *ctx, const qzgpuEncoder *table);
int qzgpuEncodeReorder(qzgpuCodecContext *ctx, const qzgpuEncoder *table);

// Rate-control mode of the encode API (0 CQP .. 5 QPMAP) to its VA bit.
QZFBC_EXPORT uint32_t _cvt_qz_rc_to_va(int rcMode);

#define QZGPU_DRM_MAX 4
typedef struct drmFrameDescriptor {
    int32_t nb_objects;
    struct {
        int32_t fd;
        uint64_t size;
        uint64_t format_modifier;
    } objects[QZGPU_DRM_MAX];
    int32_t nb_layers;
    struct {
        uint32_t format;
        int32_t nb_planes;
        struct {
            int32_t object_index;
            int64_t offset;
            int64_t pitch;
        } planes[QZGPU_DRM_MAX];
    } layers[QZGPU_DRM_MAX];
} drmFrameDescriptor;

// What the descriptor of a registered DMA-BUF is built from.
typedef struct qzgpuDmaBufFrame {
    int fd;
    uint32_t width, height, pitch, bpp;
    uint32_t x, y;       // region to encode inside the buffer
    int32_t pixelLayout; // 2: XR24
    int32_t logLevel;    // above 3: the descriptor is logged
} qzgpuDmaBufFrame;

int genFrameDescriptor(const qzgpuDmaBufFrame *frame, drmFrameDescriptor *desc);
// 0, -1 (not importable) or -2 (VA refused). The slot then owns the descriptor; an occupant the
// slot still held is released first.
int qzgpuMapFromDrm(void *unused, const drmFrameDescriptor *desc, qzgpuCodecContext *ctx, int slot);

// Releases what a slot still holds (a frame whose encode did not take it): surface and descriptor.
void qzgpuReleaseSlot(qzgpuCodecContext *ctx, int slot);

int get_pp_context(qzgpuCodecContext *ctx);
VAStatus video_frame_process(qzgpuCodecContext *ctx, VASurfaceID src, VASurfaceID dst);

// Converts the frame into an NV12 surface of the codec's aligned size (the video processing reads
// the source with the subpictures associated with it); the source surface and descriptor go.
// -1 when the conversion failed (the frame is then left as it was).
int qzgpuConvertFrame(qzgpuCodecContext *ctx, qzgpuPendingFrame *frame);

// Waits for the frame's surface and appends its coded bytes to the output slot that receives
// it; the frame's descriptor (if any) is closed. Returns 0, or -1 when the frame could not be
// read out (the slot then keeps what it had).
int qzgpuEncodeOutput(qzgpuCodecContext *ctx, const qzgpuPendingFrame *frame, VABufferID coded, int32_t picType);

// Output slots as the encode API drives them. Claim waits until the slot's earlier frames are
// read out (asynchronous mode) and empties it; wait blocks until nothing is pending in it.
void qzgpuClaimOutput(qzgpuCodecContext *ctx, int slot, uint8_t *buffer, uint32_t capacity);
void qzgpuWaitOutput(qzgpuCodecContext *ctx, int slot);

// Raw frames: format 2 is RGBA (4 bytes a pixel), anything else NV12.
int uploadRawFrame(VADisplay dpy, const uint8_t *bytes, uint32_t width, uint32_t height, int format,
                   VASurfaceID *surface);

typedef struct qzgpuWatermarkSubpicture {
    VASurfaceID surface;
    VASubpictureID subpicture;
    VAImage image;
    uint32_t width, height;
} qzgpuWatermarkSubpicture;

// Null on failure; destroy with destroyWatermarkSubpicture (which frees the record).
qzgpuWatermarkSubpicture *createWatermarkSubpicture(VADisplay dpy, const uint8_t *rgba, uint32_t width,
                                                    uint32_t height);
void destroyWatermarkSubpicture(VADisplay dpy, qzgpuWatermarkSubpicture *wm);

// Monotonic time in microseconds, for the timing lines.
uint64_t qzgpuNowUs(void);
// A timing line is due for this frame: statistics on and the interval reached.
int qzgpuStatDue(const qzgpuCodecContext *ctx);

#ifdef __cplusplus
}
#endif
