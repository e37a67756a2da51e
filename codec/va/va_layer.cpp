// VA layer: dispatch to the codec tables, DMA-BUF import, video processing, raw uploads, the
// watermark subpicture and the coded-frame readout.
#include "codec/va/va_layer.h"

#include <algorithm>
#include <drm_fourcc.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <va/va_drmcommon.h>

#include "codec/va/va_check.h"
#include "qzfbc_env.h"
#include "qzfbc_log.h"

namespace {

// The order matters: qzgpuEncoderIterate picks entry 1 for HEVC and entry 0 for anything else.
const qzgpuEncoder *const encoders[2] = {&qzH264encoder, &qzH265encoder};

// One accepted layout of an imported buffer. DRM names the channels from the high bits of a
// little-endian word, VA in memory byte order, which is why ARGB8888 is paired with BGRA.
struct DrmToVa {
    uint32_t vaFourcc;
    // Has to equal the descriptor's nb_layers; only this many entries of drm are compared.
    int layers;
    uint32_t drm[2];
};

// Searched in order: the first row whose layers match gives the VA format.
const DrmToVa drmToVa[] = {
    {VA_FOURCC_NV12, 2, {DRM_FORMAT_R8, DRM_FORMAT_RG88}},
    {VA_FOURCC_NV12, 1, {DRM_FORMAT_NV12}},
    {VA_FOURCC_P010, 2, {DRM_FORMAT_R16, DRM_FORMAT_RG1616}},
    {VA_FOURCC_BGRA, 1, {DRM_FORMAT_ARGB8888}},
    {VA_FOURCC_BGRX, 1, {DRM_FORMAT_XRGB8888}},
    {VA_FOURCC_RGBA, 1, {DRM_FORMAT_ABGR8888}},
    {VA_FOURCC_RGBX, 1, {DRM_FORMAT_XBGR8888}},
    {VA_FOURCC_ABGR, 1, {DRM_FORMAT_RGBA8888}},
    {VA_FOURCC_XBGR, 1, {DRM_FORMAT_RGBX8888}},
    {VA_FOURCC_ARGB, 1, {DRM_FORMAT_BGRA8888}},
    {VA_FOURCC_XRGB, 1, {DRM_FORMAT_BGRX8888}},
};

void closeFd(int &fd)
{
    // Works on the caller's variable and leaves -1 in it, so a second call on the same variable
    // closes nothing.
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

uint64_t qzgpuNowUs(void)
{
    // The monotonic clock does not jump when the wall clock is set, so differences of two readings
    // are valid durations; the value itself is no time of day.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

int qzgpuStatDue(const qzgpuCodecContext *ctx)
{
    // Interval 0 means each frame and is tested first, which also keeps the modulo from dividing
    // by zero. With interval 30 the counters 0, 30 and 60 are due.
    return ctx->statistic &&
           (ctx->statisticInterval == 0 || ctx->encodeCounter % uint64_t(ctx->statisticInterval) == 0);
}

void qzgpuInitCodecContext(qzgpuCodecContext *ctx)
{
    // Forgets whatever the context held, so it may only run on one that owns no surfaces, buffers
    // or descriptors. The ids and descriptors below need explicit invalid values because 0 can be
    // a real one.
    memset(ctx, 0, sizeof(*ctx));
    ctx->drmFd = -1;
    ctx->config = VA_INVALID_ID;
    ctx->context = VA_INVALID_ID;
    ctx->ppConfig = VA_INVALID_ID;
    ctx->ppContext = VA_INVALID_ID;
    ctx->ppSurface = VA_INVALID_SURFACE;
    // Release code tells used slots from empty ones by these values; qzgpuReleaseSlot would
    // otherwise destroy surface 0 and close descriptor 0.
    for (int i = 0; i < QZGPU_SLOTS; ++i) {
        ctx->srcSurface[i] = VA_INVALID_SURFACE;
        ctx->slotFd[i] = -1;
        ctx->codedBuf[i] = VA_INVALID_ID;
        ctx->spareSurface[i] = VA_INVALID_SURFACE;
    }
    for (auto &r : ctx->refH264)
        r.picture_id = VA_INVALID_SURFACE;
    ctx->packedAttribIndex = -1;
    // The static initialisers may be brace lists, which cannot be assigned directly, so they go
    // through constants. This has to follow the memset, and no thread may be using the mutex or
    // conditions yet.
    const pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    const pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    ctx->queueMutex = m;
    ctx->queueCond = c;
    ctx->outputCond = c;
}

uint32_t _cvt_qz_rc_to_va(int rcMode)
{
    // Never fails: modes 3 and 4 share QVBR, while 5 and unknown values become VBR. The driver is
    // not asked here whether it supports the result.
    switch (rcMode) {
    case 0:
        qzfbc_log(LOG_WARNING, "rc VA_RC_CQP");
        return VA_RC_CQP;
    case 1:
        qzfbc_log(LOG_WARNING, "rc VA_RC_CBR");
        return VA_RC_CBR;
    case 2:
        qzfbc_log(LOG_WARNING, "rc VA_RC_VBR");
        return VA_RC_VBR;
    case 3:
    case 4:
        qzfbc_log(LOG_WARNING, "rc QZ_ENC_PARAMS_RC_QVBR");
        return VA_RC_QVBR;
    case 5:
        qzfbc_log(LOG_WARNING, "request RC_QPMAP");
        return VA_RC_VBR;
    default:
        qzfbc_log(LOG_WARNING, "but we use default rc VA_RC_VBR");
        return VA_RC_VBR;
    }
}

const qzgpuEncoder *qzgpuEncoderIterate(int codec)
{
    // Does not return null; an unknown codec number gets the first table.
    return codec == QZGPU_CODEC_HEVC ? encoders[1] : encoders[0];
}

int qzgpuSetupVa(qzgpuCodecContext *ctx, int codec, const qzgpuEncoder **table)
{
    const qzgpuEncoder *enc = qzgpuEncoderIterate(codec);
    qzfbc_log(LOG_INFO, "setup va for %s %p, drm fd %d\n", enc->name, (const void *)enc, ctx->drmFd);
    ctx->vpp = qzfbc::envInt("QZFBC_PP", 0);
    ctx->avgVppTime = 0;
    ctx->statistic = qzfbc::envInt("QZFBC_STATISTIC", 0);
    // The variable replaces the interval already in the context only when it is set. These
    // settings are read before setupVa runs, so the codec's hook sees their final values.
    if (getenv("QZFBC_FPSI"))
        ctx->statisticInterval = qzfbc::envInt("QZFBC_FPSI", 0);
    // The interval is later cast to unsigned for a modulo, where -1 would become the largest
    // 64-bit value and leave only counter 0 due.
    if (ctx->statisticInterval < 0)
        ctx->statisticInterval = 0;
    // On failure *table is not written, so the caller must check the result before using it.
    if (enc->setupVa(ctx) != 0)
        return -1;
    qzfbc_log(LOG_INFO, "return %p\n", (const void *)enc);
    *table = enc;
    return 0;
}

int qzgpuSetupEncode(qzgpuCodecContext *ctx, const qzgpuEncoder *table)
{
    qzfbc_log(LOG_INFO, "setup encode for %s\n", table->name);
    return table->setupEncode(ctx);
}

int qzgpuEncodeFrame(qzgpuCodecContext *ctx, const qzgpuEncoder *table)
{
    return table->encodeFrame(ctx);
}

int qzgpuEncodeEnd(qzgpuCodecContext *ctx, const qzgpuEncoder *table)
{
    qzfbc_log(LOG_INFO, "stop %s\n", table->name);
    // Nothing the hook does reaches the caller, which gets 0 in any case.
    table->encodeEnd(ctx);
    return 0;
}

uint64_t qzgpuEncodeIndex(qzgpuCodecContext *ctx, const qzgpuEncoder *table)
{
    return table->encodeIndex(ctx);
}

int qzgpuEncodeReorder(qzgpuCodecContext *ctx, const qzgpuEncoder *table)
{
    return table->reorder(ctx);
}

int genFrameDescriptor(const qzgpuDmaBufFrame *frame, drmFrameDescriptor *desc)
{
    // Only layout 2 has a format. Others get 0, which matches no row of drmToVa, so the descriptor
    // is built without complaint and qzgpuMapFromDrm refuses it.
    const uint32_t fourcc = frame->pixelLayout == 2 ? DRM_FORMAT_XRGB8888 : 0;
    const uint32_t B = frame->bpp / 8;
    if (frame->logLevel > 3)
        qzfbc_log(LOG_INFO, "genFrameDescriptor %d, %dx%d, %d %d, vafmt %x, cropx %d, cropy %d\n", frame->fd,
                  frame->width, frame->height, frame->bpp, frame->pitch, fourcc, frame->x, frame->y);
    memset(desc, 0, sizeof(*desc));
    desc->nb_objects = 1;
    desc->objects[0].fd = frame->fd;
    desc->objects[0].size = uint64_t(frame->height) * frame->pitch;
    desc->objects[0].format_modifier = 0;
    desc->nb_layers = 1;
    desc->layers[0].format = fourcc;
    desc->layers[0].nb_planes = 1;
    desc->layers[0].planes[0].object_index = 0;
    // The crop origin becomes a byte offset into the buffer. With pitch 7680, 4 bytes per pixel
    // and a crop at (100, 10), a row holds 1920 pixels and the offset is (10 * 1920 + 100) * 4 =
    // 77200. A bpp below 8 would divide by zero, so it yields row 0.
    const uint64_t row = B ? uint64_t(frame->y) * (frame->pitch / B) : 0;
    desc->layers[0].planes[0].offset = int64_t((row + frame->x) * B);
    desc->layers[0].planes[0].pitch = frame->pitch;
    return 0;
}

// The declared surface never reaches past the object: rows that do not fit are left to the
// driver, which repeats the last row up to the coded size.
static void importGeometry(const drmFrameDescriptor *desc, const qzgpuCodecContext *ctx, uint32_t *w, uint32_t *h)
{
    *w = ctx->width;
    *h = ctx->height;
    // The limits below are worked out for one packed plane; other layouts keep the coded size of
    // the context.
    if (desc->nb_layers != 1 || desc->layers[0].nb_planes != 1)
        return;
    const uint64_t size = desc->objects[0].size;
    const int64_t offset = desc->layers[0].planes[0].offset;
    const int64_t pitch = desc->layers[0].planes[0].pitch;
    const uint64_t cpp = 4;
    if (pitch <= 0 || offset < 0 || uint64_t(offset) >= size)
        return;
    // A row may use neither more than the pitch nor more than what is left of the object.
    const uint64_t rowBytes = std::min<uint64_t>(uint64_t(pitch), size - uint64_t(offset));
    *w = uint32_t(std::min<uint64_t>(*w, rowBytes / cpp));
    const uint64_t room = size - uint64_t(offset);
    // The last row needs only its pixels, not a whole pitch, hence the subtraction and the + 1.
    // For a 1920x1080 buffer of 8294400 bytes with offset 77200, room is 8217200 and (8217200 -
    // 7680) / 7680 + 1 = 1069 rows. The comparison comes first because the subtraction is
    // unsigned.
    const uint64_t rows = room < uint64_t(*w) * cpp ? 0 : (room - uint64_t(*w) * cpp) / uint64_t(pitch) + 1;
    *h = uint32_t(std::min<uint64_t>(*h, rows));
}

int qzgpuMapFromDrm(void *, const drmFrameDescriptor *desc, qzgpuCodecContext *ctx, int slot)
{
    // Returns -1 for a descriptor or slot it cannot use and -2 when the driver refuses the import.
    // In both cases the slot is unchanged and the file descriptor stays with the caller; on
    // success the slot owns it.
    if (desc->nb_objects != 1) {
        qzfbc_log(LOG_ERR, "VAAPI can only map frames made from a single DRM object.\n");
        return -1;
    }
    const DrmToVa *match = nullptr;
    for (const auto &row : drmToVa) {
        // The layer count separates the two NV12 forms: R8 plus RG88 as two layers, or one NV12
        // layer.
        if (row.layers != desc->nb_layers)
            continue;
        bool same = true;
        for (int l = 0; l < row.layers; ++l)
            same = same && row.drm[l] == desc->layers[l].format;
        if (same) {
            match = &row;
            break;
        }
    }
    if (!match || slot < 0 || slot >= QZGPU_SLOTS) {
        qzfbc_log(LOG_ERR, "DRM format not supported by VAAPI.\n");
        return -1;
    }

    uint32_t w = 0, h = 0;
    importGeometry(desc, ctx, &w, &h);
    // Happens when the object has less than one pixel left after the offset, for example.
    if (w == 0 || h == 0) {
        qzfbc_log(LOG_ERR, "DRM object of %lu bytes holds no %ux%u frame\n", (unsigned long)desc->objects[0].size,
                  ctx->width, ctx->height);
        return -1;
    }
    // With the DRM PRIME memory type the buffer handle is the file descriptor itself. This
    // variable and ext are passed by address, so they must live until vaCreateSurfaces returns.
    uintptr_t buffer = uintptr_t(desc->objects[0].fd);
    VASurfaceAttribExternalBuffers ext{};
    ext.pixel_format = match->vaFourcc;
    ext.width = w;
    ext.height = h;
    ext.data_size = uint32_t(desc->objects[0].size);
    uint32_t planes = 0;
    for (int l = 0; l < desc->nb_layers; ++l) {
        // Planes are numbered on across layers, so R8 plus RG88 fills entries 0 and 1. The limit
        // of 4 is the size of the pitch and offset arrays.
        for (int p = 0; p < desc->layers[l].nb_planes && planes < 4; ++p, ++planes) {
            ext.pitches[planes] = uint32_t(desc->layers[l].planes[p].pitch);
            ext.offsets[planes] = uint32_t(desc->layers[l].planes[p].offset);
        }
    }
    ext.num_planes = planes;
    ext.buffers = &buffer;
    ext.num_buffers = 1;
    ext.flags = 0;

    VASurfaceAttrib attribs[2]{};
    attribs[0].type = VASurfaceAttribMemoryType;
    attribs[0].flags = VA_SURFACE_ATTRIB_SETTABLE;
    attribs[0].value.type = VAGenericValueTypeInteger;
    attribs[0].value.value.i = VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME;
    attribs[1].type = VASurfaceAttribExternalBufferDescriptor;
    attribs[1].flags = VA_SURFACE_ATTRIB_SETTABLE;
    attribs[1].value.type = VAGenericValueTypePointer;
    attribs[1].value.value.p = &ext;

    VASurfaceID surface = VA_INVALID_SURFACE;
    // The render-target format of the pixel format: YUV rows declared as RGB32 would be refused,
    // or read as the wrong pixels.
    const unsigned rt = match->vaFourcc == VA_FOURCC_NV12   ? VA_RT_FORMAT_YUV420
                        : match->vaFourcc == VA_FOURCC_P010 ? VA_RT_FORMAT_YUV420_10
                                                            : VA_RT_FORMAT_RGB32;
    VAStatus st = vaCreateSurfaces(ctx->vaDpy, rt, w, h, &surface, 1, attribs, 2);
    if (st != VA_STATUS_SUCCESS) {
        qzfbc_log(LOG_ERR, "Failed to create surface from DRM object: %d (%s).\n", st, vaErrorStr(st));
        return -2;
    }
    // Only reported: the old surface is destroyed by the release below and the import goes on.
    if (ctx->srcSurface[slot] != VA_INVALID_SURFACE)
        qzfbc_log(LOG_ERR, "fatal error!!!!!!!!! src_surface not NULL surface_idx %d\n", slot);
    if (ctx->slotFd[slot] == desc->objects[0].fd)
        ctx->slotFd[slot] = -1; // the same descriptor again: it stays open
    // Comes after the new surface exists, so a failed import does not cost the slot its former
    // content, and before the assignments, which would otherwise lose the old surface and
    // descriptor.
    qzgpuReleaseSlot(ctx, slot);
    ctx->srcSurface[slot] = surface;
    ctx->slotFd[slot] = desc->objects[0].fd;
    return 0;
}

void qzgpuReleaseSlot(qzgpuCodecContext *ctx, int slot)
{
    if (slot < 0 || slot >= QZGPU_SLOTS)
        return;
    if (ctx->srcSurface[slot] != VA_INVALID_SURFACE) {
        // A failed destroy is logged, but the id is cleared anyway, so a later call does not try
        // the same surface again.
        QZGPU_VA_FAIL(vaDestroySurfaces(ctx->vaDpy, &ctx->srcSurface[slot], 1), "vaDestroySurfaces");
        ctx->srcSurface[slot] = VA_INVALID_SURFACE;
    }
    closeFd(ctx->slotFd[slot]);
}

int get_pp_context(qzgpuCodecContext *ctx)
{
    // The driver fills in the mask of render formats it offers for video processing; 4:2:0 output
    // is required because qzgpuConvertFrame renders into NV12.
    VAConfigAttrib attr{};
    attr.type = VAConfigAttribRTFormat;
    VAStatus st = vaGetConfigAttributes(ctx->vaDpy, VAProfileNone, VAEntrypointVideoProc, &attr, 1);
    if (st != VA_STATUS_SUCCESS || attr.value == VA_ATTRIB_NOT_SUPPORTED || !(attr.value & VA_RT_FORMAT_YUV420)) {
        qzfbc_log(LOG_ERR, "RT format 0x%x is not supported by VPP !\n", 1);
        return -1;
    }
    st = vaCreateConfig(ctx->vaDpy, VAProfileNone, VAEntrypointVideoProc, &attr, 1, &ctx->ppConfig);
    if (QZGPU_VA_FAIL(st, "vaCreateConfig")) {
        ctx->ppConfig = VA_INVALID_ID;
        return -1;
    }
    // Uses the aligned size, the same as that of the surfaces qzgpuConvertFrame creates as
    // targets.
    st = vaCreateContext(ctx->vaDpy, ctx->ppConfig, int(ctx->alignedWidth), int(ctx->alignedHeight), VA_PROGRESSIVE,
                         nullptr, 0, &ctx->ppContext);
    if (QZGPU_VA_FAIL(st, "vaCreateContext")) {
        ctx->ppContext = VA_INVALID_ID;
        return -1;
    }
    return 0;
}

VAStatus video_frame_process(qzgpuCodecContext *ctx, VASurfaceID src, VASurfaceID dst)
{
    // Source and target share one rectangle, so nothing is scaled, and what alignment adds lies
    // outside it: a 1080-row picture in a 1088-row surface leaves 8 rows. The parameter buffer
    // holds only pointers to this rectangle, so it must outlive the rendering calls.
    VARectangle region{0, 0, uint16_t(ctx->width), uint16_t(ctx->height)};
    VAProcPipelineParameterBuffer pipe{};
    pipe.surface = src;
    pipe.surface_region = &region;
    pipe.output_region = &region;
    pipe.output_background_color = 0xff000000;
    VABufferID buf = VA_INVALID_ID;
    VAStatus st =
        vaCreateBuffer(ctx->vaDpy, ctx->ppContext, VAProcPipelineParameterBufferType, sizeof(pipe), 1, &pipe, &buf);
    if (QZGPU_VA_FAIL(st, "vaCreateBuffer"))
        return st;
    st = vaBeginPicture(ctx->vaDpy, ctx->ppContext, dst);
    if (!QZGPU_VA_FAIL(st, "vaBeginPicture")) {
        st = vaRenderPicture(ctx->vaDpy, ctx->ppContext, &buf, 1);
        if (!QZGPU_VA_FAIL(st, "vaRenderPicture")) {
            st = vaEndPicture(ctx->vaDpy, ctx->ppContext);
            if (!QZGPU_VA_FAIL(st, "vaEndPicture")) {
                // Waits until the target is complete; the caller destroys the source surface as
                // soon as this function returns.
                st = vaSyncSurface(ctx->vaDpy, dst);
                QZGPU_VA_FAIL(st, "vaSyncSurface");
            }
        } else {
            // Closes the picture that was begun. Its result is dropped so that st still carries
            // the rendering error.
            vaEndPicture(ctx->vaDpy, ctx->ppContext);
        }
    }
    vaDestroyBuffer(ctx->vaDpy, buf);
    return st;
}

int qzgpuConvertFrame(qzgpuCodecContext *ctx, qzgpuPendingFrame *f)
{
    const uint64_t t0 = qzgpuNowUs();
    VASurfaceAttrib attr{};
    attr.type = VASurfaceAttribPixelFormat;
    attr.flags = VA_SURFACE_ATTRIB_SETTABLE;
    attr.value.type = VAGenericValueTypeInteger;
    attr.value.value.i = int(VA_FOURCC_NV12);
    VASurfaceID nv12 = VA_INVALID_SURFACE;
    // Until the conversion has succeeded the frame is not touched, so after -1 it still owns its
    // original surface and descriptor.
    if (QZGPU_VA_FAIL(vaCreateSurfaces(ctx->vaDpy, VA_RT_FORMAT_YUV420, ctx->alignedWidth, ctx->alignedHeight, &nv12, 1,
                                       &attr, 1),
                      "vaCreateSurfaces"))
        return -1;
    if (video_frame_process(ctx, f->surface, nv12) != VA_STATUS_SUCCESS) {
        vaDestroySurfaces(ctx->vaDpy, &nv12, 1);
        return -1;
    }
    QZGPU_VA_FAIL(vaDestroySurfaces(ctx->vaDpy, &f->surface, 1), "vaDestroySurfaces");
    // Leaves -1 in the frame, so qzgpuEncodeOutput has no descriptor to close for a converted
    // frame.
    closeFd(f->fd);
    f->surface = nv12;
    f->converted = 1;
    if (qzgpuStatDue(ctx)) {
        const double n = double(ctx->encodeCounter);
        const uint64_t took = qzgpuNowUs() - t0;
        // Running mean weighted by the encode counter: with counter 4, average 500 and 600 us
        // taken, (2000 + 600) / 5 = 520.
        ctx->avgVppTime = (ctx->avgVppTime * n + double(took)) / (n + 1);
        qzfbc_log(LOG_CRIT, "vpp time %lu us (avg %.1lf us)", (unsigned long)took, ctx->avgVppTime);
    }
    return 0;
}

int qzgpuEncodeOutput(qzgpuCodecContext *ctx, const qzgpuPendingFrame *frame, VABufferID coded, int32_t picType)
{
    // Goes by the frame's own index instead of the context's counter used in qzgpuStatDue, so the
    // choice belongs to this frame even if the counter has moved on.
    const bool due =
        ctx->statistic && (ctx->statisticInterval == 0 || frame->encodeIndex % uint64_t(ctx->statisticInterval) == 0);
    uint64_t t0 = ctx->statistic ? qzgpuNowUs() : 0;
    // A copy, because the frame is const. The descriptor is closed on success and on failure of
    // the sync, yet frame->fd keeps the old number, which must not be closed again.
    int fd = frame->fd;
    // Waits for the work on the input surface to finish; only then is the coded data complete and
    // the imported memory no longer needed.
    VAStatus st = vaSyncSurface(ctx->vaDpy, frame->surface);
    if (QZGPU_VA_FAIL(st, "vaSyncSurface")) {
        closeFd(fd);
        return -1;
    }
    if (due)
        qzfbc_log(LOG_CRIT, "SyncSurface time %lu us", (unsigned long)(qzgpuNowUs() - t0));
    closeFd(fd);

    // Restarted so that the second figure covers mapping, waiting for the queue lock, copying and
    // unmapping, without the sync.
    t0 = ctx->statistic ? qzgpuNowUs() : 0;
    void *mapped = nullptr;
    st = vaMapBuffer(ctx->vaDpy, coded, &mapped);
    if (QZGPU_VA_FAIL(st, "vaMapBuffer"))
        return -1;
    int rc = 0;
    // Without a valid slot, or with a slot that has no buffer, the coded data is dropped and the
    // result is still 0.
    if (frame->outSlot >= 0 && frame->outSlot < QZGPU_SLOTS) {
        pthread_mutex_lock(&ctx->queueMutex);
        QZ_ENC_OUTPUT_SLOT &out = ctx->out[frame->outSlot];
        if (out.buffer) {
            uint64_t total = 0;
            // A first pass over the segment list adds up the sizes, so that a frame is copied
            // whole or not at all.
            for (auto *seg = static_cast<VACodedBufferSegment *>(mapped); seg;
                 seg = static_cast<VACodedBufferSegment *>(seg->next))
                total += seg->size;
            // Summed in 64 bits so it cannot wrap. With 700 of 1000 bytes used, a frame of 400
            // gives 1100: the slot is marked as overflowed and its 700 bytes stay as they were.
            if (uint64_t(out.size) + total > out.capacity) {
                qzfbc_log(LOG_ERR,
                          "coded frame %lu of %lu bytes does not fit the bitstream buffer (%u of %u bytes used)",
                          (unsigned long)frame->encodeIndex, (unsigned long)total, out.size, out.capacity);
                out.overflow = 1;
                rc = -1;
            } else {
                // Frames are appended, so one slot can gather several; index and picture type are
                // those of the first one stored.
                if (out.size == 0) {
                    out.frameIndex = frame->encodeIndex;
                    out.picType = picType;
                }
                for (auto *seg = static_cast<VACodedBufferSegment *>(mapped); seg;
                     seg = static_cast<VACodedBufferSegment *>(seg->next)) {
                    memcpy(out.buffer + out.size, seg->buf, seg->size);
                    out.size += seg->size;
                }
            }
        }
        pthread_mutex_unlock(&ctx->queueMutex);
    }
    // Reached after an overflow as well, so the buffer does not stay mapped. A failed unmap is
    // logged without changing the result.
    st = vaUnmapBuffer(ctx->vaDpy, coded);
    QZGPU_VA_FAIL(st, "vaUnmapBuffer");
    if (due)
        qzfbc_log(LOG_CRIT, "MapRead time %lu us", (unsigned long)(qzgpuNowUs() - t0));
    return rc;
}

void qzgpuClaimOutput(qzgpuCodecContext *ctx, int slot, uint8_t *buffer, uint32_t capacity)
{
    if (slot < 0 || slot >= QZGPU_SLOTS)
        return;
    pthread_mutex_lock(&ctx->queueMutex);
    // Frames still pending may write to the old buffer, so it is not swapped before they are done.
    // The wait sits in a loop because the condition is shared by all slots and may wake without
    // cause. The caller must not hold queueMutex.
    while (ctx->out[slot].pending > 0)
        pthread_cond_wait(&ctx->outputCond, &ctx->queueMutex);
    QZ_ENC_OUTPUT_SLOT &out = ctx->out[slot];
    out.buffer = buffer;
    // A null buffer gets capacity 0, and qzgpuEncodeOutput then discards the data for this slot.
    out.capacity = buffer ? capacity : 0;
    out.size = 0;
    out.overflow = 0;
    // Values for a slot that never receives data; the first stored frame replaces both.
    out.frameIndex = ctx->encodeCounter;
    out.picType = QZGPU_PIC_OTHER;
    ctx->outSlot = slot;
    pthread_mutex_unlock(&ctx->queueMutex);
}

void qzgpuWaitOutput(qzgpuCodecContext *ctx, int slot)
{
    if (slot < 0 || slot >= QZGPU_SLOTS)
        return;
    pthread_mutex_lock(&ctx->queueMutex);
    // Only waits: whether data arrived or overflowed is for the caller to read from the slot.
    while (ctx->out[slot].pending > 0)
        pthread_cond_wait(&ctx->outputCond, &ctx->queueMutex);
    pthread_mutex_unlock(&ctx->queueMutex);
}

int uploadRawFrame(VADisplay dpy, const uint8_t *bytes, uint32_t width, uint32_t height, int format,
                   VASurfaceID *surface)
{
    // Format 2 is tightly packed RGBA, width * height * 4 bytes; any other value is read as NV12
    // without row padding.
    const bool rgba = format == 2;
    VASurfaceAttrib attr{};
    attr.type = VASurfaceAttribPixelFormat;
    attr.flags = VA_SURFACE_ATTRIB_SETTABLE;
    attr.value.type = VAGenericValueTypeInteger;
    attr.value.value.i = int(rgba ? VA_FOURCC_RGBA : VA_FOURCC_NV12);
    VASurfaceID s = VA_INVALID_SURFACE;
    VAStatus st =
        vaCreateSurfaces(dpy, rgba ? VA_RT_FORMAT_RGB32 : VA_RT_FORMAT_YUV420, width, height, &s, 1, &attr, 1);
    if (st != VA_STATUS_SUCCESS) {
        qzfbc_log(LOG_ERR, "vaCreateSurfaces failed %s", vaErrorStr(st));
        return -1;
    }
    VAImage image{};
    image.image_id = VA_INVALID_ID;
    // A derived image exposes the surface's own memory, so the copies below land in the surface
    // and no upload call follows. Failures from here on undo the earlier steps in reverse order.
    st = vaDeriveImage(dpy, s, &image);
    if (st != VA_STATUS_SUCCESS) {
        qzfbc_log(LOG_ERR, "vaDeriveImage failed %s", vaErrorStr(st));
        vaDestroySurfaces(dpy, &s, 1);
        return -1;
    }
    void *p = nullptr;
    st = vaMapBuffer(dpy, image.buf, &p);
    if (st != VA_STATUS_SUCCESS) {
        qzfbc_log(LOG_ERR, "vaMapBuffer failed %s", vaErrorStr(st));
        vaDestroyImage(dpy, image.image_id);
        vaDestroySurfaces(dpy, &s, 1);
        return -1;
    }
    auto *dst = static_cast<uint8_t *>(p);
    if (rgba) {
        // Rows at the image's own pitch: a driver may pad them.
        for (uint32_t y = 0; y < height; ++y)
            memcpy(dst + image.offsets[0] + size_t(y) * image.pitches[0], bytes + size_t(y) * width * 4,
                   size_t(width) * 4);
    } else {
        for (uint32_t y = 0; y < height; ++y)
            memcpy(dst + image.offsets[0] + size_t(y) * image.pitches[0], bytes + size_t(y) * width, width);
        // Interleaved chroma follows the luma directly and has half as many rows of the same byte
        // width: for 1920x1080 it starts at byte 2073600 and has 540 rows.
        const uint8_t *uv = bytes + size_t(width) * height;
        for (uint32_t y = 0; y < height / 2; ++y)
            memcpy(dst + image.offsets[1] + size_t(y) * image.pitches[1], uv + size_t(y) * width, width);
    }
    // Unmapping comes first because the buffer belongs to the image destroyed next. The surface
    // stays and passes to the caller, who is given its id only on success.
    vaUnmapBuffer(dpy, image.buf);
    vaDestroyImage(dpy, image.image_id);
    *surface = s;
    return 0;
}

qzgpuWatermarkSubpicture *createWatermarkSubpicture(VADisplay dpy, const uint8_t *rgba, uint32_t width, uint32_t height)
{
    auto *wm = static_cast<qzgpuWatermarkSubpicture *>(calloc(1, sizeof(qzgpuWatermarkSubpicture)));
    if (!wm)
        return nullptr;
    // calloc left zeros, which could be real ids; destroyWatermarkSubpicture skips only these
    // invalid ones.
    wm->surface = VA_INVALID_SURFACE;
    wm->subpicture = VA_INVALID_ID;
    wm->image.image_id = VA_INVALID_ID;
    wm->width = width;
    wm->height = height;
    // No image: a transparent subpicture of the size.
    uint8_t *clear = nullptr;
    if (!rgba) {
        // Zero bytes mean alpha 0 throughout. Widening to size_t keeps width * height from
        // wrapping in 32 bits.
        clear = static_cast<uint8_t *>(calloc(size_t(width) * height, 4));
        if (!clear) {
            free(wm);
            return nullptr;
        }
    }
    const int up = uploadRawFrame(dpy, rgba ? rgba : clear, width, height, 2, &wm->surface);
    // The upload has copied the pixels by now; when the caller supplied an image, clear is null
    // and free does nothing.
    free(clear);
    if (up != 0) {
        qzfbc_log(LOG_ERR, "Failed to input image to surface");
        free(wm);
        return nullptr;
    }
    // uploadRawFrame destroyed its own image, so a new one is derived here. The subpicture is
    // built on it, so it is kept in wm for as long as the subpicture exists.
    if (vaDeriveImage(dpy, wm->surface, &wm->image) != VA_STATUS_SUCCESS) {
        qzfbc_log(LOG_ERR, "vaDeriveImage failed");
        vaDestroySurfaces(dpy, &wm->surface, 1);
        free(wm);
        return nullptr;
    }
    VAStatus st = vaCreateSubpicture(dpy, wm->image.image_id, &wm->subpicture);
    if (st != VA_STATUS_SUCCESS) {
        qzfbc_log(LOG_ERR, "vaCreateSubpicture failed: %d", st);
        vaDestroyImage(dpy, wm->image.image_id);
        vaDestroySurfaces(dpy, &wm->surface, 1);
        free(wm);
        return nullptr;
    }
    return wm;
}

void destroyWatermarkSubpicture(VADisplay dpy, qzgpuWatermarkSubpicture *wm)
{
    // Accepts null. Teardown reverses the creation order, subpicture, image, surface, as each
    // rests on the next; a failure is logged and the remaining steps still run. The display must
    // be the one used at creation.
    if (!wm)
        return;
    // These three failures have texts of their own, not the general VA failure line.
    if (wm->subpicture != VA_INVALID_ID && vaDestroySubpicture(dpy, wm->subpicture) != VA_STATUS_SUCCESS)
        qzfbc_log(LOG_ERR, "vaDestroySubpicture failed");
    if (wm->image.image_id != VA_INVALID_ID && vaDestroyImage(dpy, wm->image.image_id) != VA_STATUS_SUCCESS)
        qzfbc_log(LOG_ERR, "vaDestroyImage failed");
    if (wm->surface != VA_INVALID_SURFACE && vaDestroySurfaces(dpy, &wm->surface, 1) != VA_STATUS_SUCCESS)
        qzfbc_log(LOG_ERR, "vaDestroySurfaces failed");
    free(wm);
}
