// What the H.264 and HEVC encoders do alike; each codec's syntax stays in its own file.
#include "codec/encoder_common.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "codec/va/va_check.h"
#include "codec/va/va_layer.h"
#include "qzfbc_log.h"

// Orders pictures for coding and manages the life of the VA objects that both codecs use. At setup
// qzgpuFindEncodeEntrypoint has to run first, because the attribute query reads ctx->entrypoint;
// the answers then go through qzgpuTakeEncodeAttribs into the attribute list. Per frame,
// qzgpuCodeOrHold moves a source out of its slot and either codes it through the codec's callbacks
// or queues it in ctx->held. At the end, held frames and the other objects are released before the
// display closes. Released surfaces and descriptors are reset to their invalid value, which later
// passes skip.
void qzgpuAddAttrib(qzgpuCodecContext *ctx, VAConfigAttribType type, uint32_t value)
{
    // A full list drops the attribute without a message, so numAttribs stays within
    // QZGPU_MAX_ATTRIBS.
    if (ctx->numAttribs >= QZGPU_MAX_ATTRIBS)
        return;
    ctx->attribs[ctx->numAttribs].type = type;
    ctx->attribs[ctx->numAttribs].value = value;
    ++ctx->numAttribs;
}

void qzgpuDestroySurface(qzgpuCodecContext *ctx, VASurfaceID &s)
{
    if (s == VA_INVALID_SURFACE)
        return;
    QZGPU_VA_FAIL(vaDestroySurfaces(ctx->vaDpy, &s, 1), "vaDestroySurfaces");
    s = VA_INVALID_SURFACE;
}

void qzgpuCloseFd(int &fd)
{
    // Descriptor 0 is valid, hence >= 0. The -1 stored afterwards prevents a second close, which
    // could hit an unrelated file that got the same number.
    if (fd >= 0)
        close(fd);
    fd = -1;
}

uint32_t qzgpuRefLimit(const qzgpuCodecContext *ctx)
{
    return std::clamp<uint32_t>(ctx->refCount, 1, QZGPU_MAX_REFS);
}

std::string qzgpuIdList(const uint32_t *ids, int n)
{
    std::string s;
    // The longest item is "4294967295,": 11 characters and the terminator, 12 of the 16 bytes.
    char item[16];
    for (int i = 0; i < n; ++i) {
        snprintf(item, sizeof(item), "%u,", ids[i]);
        s += item;
    }
    return s;
}

void qzgpuReleases::finish(qzgpuCodecContext *ctx)
{
    for (int i = 0; i < count; ++i)
        qzgpuDestroySurface(ctx, ids[i]);
    // With the count back at 0 the same record can collect the surfaces of another frame.
    count = 0;
}

void qzgpuDropHeld(qzgpuCodecContext *ctx)
{
    if (ctx->numHeld <= 0)
        return;
    // A held frame owns both its surface and its descriptor, since qzgpuCodeOrHold emptied the
    // slot they came from.
    for (int i = 0; i < ctx->numHeld; ++i) {
        qzgpuDestroySurface(ctx, ctx->held[i].surface);
        qzgpuCloseFd(ctx->held[i].fd);
    }
    qzfbc_log(LOG_WARNING, "%d held frames dropped", ctx->numHeld);
    ctx->numHeld = 0;
}

// With frames I0 B1 B2 P3, 1 and 2 are held and the coding order is I0, P3, B1, B2. If frame 3 is
// an IDR instead, the order is I0, P1, P2, IDR3.
int qzgpuCodeOrHold(qzgpuCodecContext *ctx, const qzgpuFrameCoder &coder)
{
    const int slot = int(ctx->displayIndex % QZGPU_SLOTS);
    qzgpuPendingFrame f{};
    f.surface = ctx->srcSurface[slot];
    f.fd = ctx->slotFd[slot];
    f.display = ctx->displayIndex;
    f.encodeIndex = ctx->encodeCounter;
    f.frameType = ctx->frameType;
    f.outSlot = ctx->outSlot;
    // Ownership moves from the slot to f, so reusing or releasing the slot cannot destroy a frame
    // that is still held.
    ctx->srcSurface[slot] = VA_INVALID_SURFACE;
    ctx->slotFd[slot] = -1;
    if (f.surface == VA_INVALID_SURFACE) {
        qzfbc_log(LOG_ERR, "no source surface in slot %d", slot);
        qzgpuCloseFd(f.fd);
        return -1;
    }
    int type = ctx->frameType;
    ctx->picType = coder.picTypeOf(type);
    // Once QZGPU_SLOTS - 1 frames are held, a further B frame is not queued: it falls through, is
    // coded as P and becomes the anchor of the held ones.
    if (type == coder.typeB && ctx->numHeld < QZGPU_SLOTS - 1) {
        // Held: copied now, while its buffer still shows this frame and its watermark is on it.
        if (ctx->ppContext != VA_INVALID_ID && coder.holdCopy(ctx, f) != 0) {
            // The frame is in neither the slot nor the held list at this point, so a failed copy
            // has to release it here.
            qzgpuDestroySurface(ctx, f.surface);
            qzgpuCloseFd(f.fd);
            return -1;
        }
        // The 0 means accepted, not coded: output for this frame comes only after a later anchor.
        ctx->held[ctx->numHeld++] = f;
        return 0;
    }
    if (type == coder.typeB)
        type = coder.typeP;

    // Failures are collected with OR, so one bad held picture does not stop the others from being
    // coded, yet the call still returns -1.
    int rc = 0;
    // Held frames cannot follow an IDR: they are coded before it, as P pictures.
    if (type == coder.typeIdr) {
        for (int i = 0; i < ctx->numHeld; ++i)
            rc |= coder.code(ctx, ctx->held[i], coder.typeP);
        // Emptied before the IDR is coded, so the B-picture loop below finds nothing to code a
        // second time.
        ctx->numHeld = 0;
    }
    // The callback gets the frame by value and nothing here releases its surface or descriptor
    // afterwards, even on failure, so that duty lies with the callback. Without the anchor the
    // held B pictures have nothing to follow and are dropped.
    if (coder.code(ctx, f, type) != 0) {
        qzgpuDropHeld(ctx);
        return -1;
    }
    for (int i = 0; i < ctx->numHeld; ++i)
        rc |= coder.code(ctx, ctx->held[i], coder.typeB);
    ctx->numHeld = 0;
    // Leaves the anchor's type in the context rather than that of the B pictures coded after it; a
    // B frame promoted to P is reported as P.
    ctx->picType = coder.picTypeOf(type);
    return rc ? -1 : 0;
}

// refIds must have at least QZGPU_SLOTS entries. In the log, refSurf lists the spare surfaces, and
// cfgBuf lists a surface, contexts and configurations, not buffers.
void qzgpuLogEncodeObjects(qzgpuCodecContext *ctx, const uint32_t *refIds)
{
    qzfbc_log(LOG_INFO, "refpic: %s", qzgpuIdList(refIds, QZGPU_SLOTS).c_str());
    qzfbc_log(LOG_INFO, "srcSurf: %s", qzgpuIdList(ctx->srcSurface, QZGPU_SLOTS).c_str());
    qzfbc_log(LOG_INFO, "refSurf: %s", qzgpuIdList(ctx->spareSurface, QZGPU_SLOTS).c_str());
    qzfbc_log(LOG_INFO, "codedBuf: %s", qzgpuIdList(ctx->codedBuf, QZGPU_SLOTS).c_str());
    qzfbc_log(LOG_INFO, "cfgBuf: %u,%u,%u,%u,%u", ctx->ppSurface, ctx->ppContext, ctx->ppConfig, ctx->context,
              ctx->config);
}

void qzgpuReleaseEncodeObjects(qzgpuCodecContext *ctx)
{
    qzgpuDropHeld(ctx);
    for (int i = 0; i < QZGPU_SLOTS; ++i) {
        qzgpuDestroySurface(ctx, ctx->srcSurface[i]);
        qzgpuCloseFd(ctx->slotFd[i]);
        qzgpuDestroySurface(ctx, ctx->spareSurface[i]);
        if (ctx->codedBuf[i] != VA_INVALID_ID) {
            QZGPU_VA_FAIL(vaDestroyBuffer(ctx->vaDpy, ctx->codedBuf[i]), "vaDestroyBuffer");
            ctx->codedBuf[i] = VA_INVALID_ID;
        }
    }
    qzgpuDestroySurface(ctx, ctx->ppSurface);
    // Each context goes before the configuration it was created from.
    if (ctx->ppContext != VA_INVALID_ID)
        QZGPU_VA_FAIL(vaDestroyContext(ctx->vaDpy, ctx->ppContext), "vaDestroyContext");
    if (ctx->ppConfig != VA_INVALID_ID)
        QZGPU_VA_FAIL(vaDestroyConfig(ctx->vaDpy, ctx->ppConfig), "vaDestroyConfig");
    if (ctx->context != VA_INVALID_ID)
        QZGPU_VA_FAIL(vaDestroyContext(ctx->vaDpy, ctx->context), "vaDestroyContext");
    if (ctx->config != VA_INVALID_ID)
        QZGPU_VA_FAIL(vaDestroyConfig(ctx->vaDpy, ctx->config), "vaDestroyConfig");
    ctx->ppContext = ctx->ppConfig = ctx->context = ctx->config = VA_INVALID_ID;
    // This must come after all the destroy calls above, because their ids belong to this display.
    // The null vaDpy then tells callers such as readRawInput that no display is open.
    vaTerminate(ctx->vaDpy);
    va_close_display(ctx->vaDpy, ctx->drmFd);
    ctx->vaDpy = nullptr;
}

int qzgpuFindEncodeEntrypoint(qzgpuCodecContext *ctx)
{
    const int maxEntry = vaMaxNumEntrypoints(ctx->vaDpy);
    VAEntrypoint *entries =
        maxEntry > 0 ? static_cast<VAEntrypoint *>(calloc(size_t(maxEntry), sizeof(VAEntrypoint))) : nullptr;
    // A maximum of zero or less also ends here, so -2 covers that case as well as a failed
    // allocation.
    if (!entries)
        return -2;
    int numEntries = 0;
    bool found = false;
    if (vaQueryConfigEntrypoints(ctx->vaDpy, ctx->profile, entries, &numEntries) == VA_STATUS_SUCCESS) {
        for (int i = 0; i < numEntries && !found; ++i) {
            // The driver's list order decides, not the order of these tests: if it lists
            // EncSliceLP before EncSlice, the LP entry point is taken.
            if (entries[i] == VAEntrypointEncSlice || entries[i] == VAEntrypointEncPicture ||
                entries[i] == VAEntrypointEncSliceLP) {
                ctx->entrypoint = entries[i];
                found = true;
            }
        }
    }
    free(entries);
    return found ? 0 : -1;
}

void qzgpuQueryEncodeAttribs(qzgpuCodecContext *ctx, VAConfigAttrib attr[QZGPU_QUERIED_ATTRIBS])
{
    // qzgpuTakeEncodeAttribs reads the answers by position (3 is interlaced, 7 is macroblock
    // info), so a change of order must be made in both functions.
    const VAConfigAttribType types[QZGPU_QUERIED_ATTRIBS] = {
        VAConfigAttribRTFormat,          VAConfigAttribRateControl,      VAConfigAttribEncPackedHeaders,
        VAConfigAttribEncInterlaced,     VAConfigAttribEncMaxRefFrames,  VAConfigAttribEncMaxSlices,
        VAConfigAttribEncSliceStructure, VAConfigAttribEncMacroblockInfo};
    for (int i = 0; i < QZGPU_QUERIED_ATTRIBS; ++i) {
        attr[i].type = types[i];
        attr[i].value = VA_ATTRIB_NOT_SUPPORTED;
    }
    // A failed call may have written some of the values, so they are all set back to unsupported.
    if (vaGetConfigAttributes(ctx->vaDpy, ctx->profile, ctx->entrypoint, attr, QZGPU_QUERIED_ATTRIBS) !=
        VA_STATUS_SUCCESS)
        for (int i = 0; i < QZGPU_QUERIED_ATTRIBS; ++i)
            attr[i].value = VA_ATTRIB_NOT_SUPPORTED;
}

void qzgpuTakeEncodeAttribs(qzgpuCodecContext *ctx, const VAConfigAttrib attr[QZGPU_QUERIED_ATTRIBS], const char *end)
{
    auto reported = [&](int i) { return attr[i].value != VA_ATTRIB_NOT_SUPPORTED; };
    if (reported(3)) {
        qzfbc_log(LOG_INFO, "Support VAConfigAttribEncInterlaced%s", end);
        const struct {
            uint32_t bit;
            const char *name;
        } modes[] = {{VA_ENC_INTERLACED_FRAME, "support VA_ENC_INTERLACED_FRAME"},
                     {VA_ENC_INTERLACED_FIELD, "Support VA_ENC_INTERLACED_FIELD"},
                     {VA_ENC_INTERLACED_MBAFF, "Support VA_ENC_INTERLACED_MBAFF"},
                     {VA_ENC_INTERLACED_PAFF, "Support VA_ENC_INTERLACED_PAFF"}};
        for (const auto &m : modes)
            if (attr[3].value & m.bit)
                qzfbc_log(LOG_INFO, "%s%s", m.name, end);
        // Progressive coding is requested whichever modes were logged, but only if the driver
        // knows the attribute at all.
        qzgpuAddAttrib(ctx, VAConfigAttribEncInterlaced, VA_ENC_INTERLACED_NONE);
    }
    if (reported(4)) {
        // The value stays packed, list 0 in the low 16 bits and list 1 in the high 16: 0x00010003
        // means 3 and 1 references. Readers of maxRefFrames have to split it.
        ctx->maxRefFrames = attr[4].value;
        qzfbc_log(LOG_INFO, "Support %d RefPicList0 and %d RefPicList1%s", attr[4].value & 0xffff,
                  (attr[4].value >> 16) & 0xffff, end);
    }
    if (reported(5))
        qzfbc_log(LOG_INFO, "Support %d slices%s", attr[5].value, end);
    if (reported(6)) {
        qzfbc_log(LOG_INFO, "Support VAConfigAttribEncSliceStructure%s", end);
        if (attr[6].value & VA_ENC_SLICE_STRUCTURE_ARBITRARY_ROWS)
            qzfbc_log(LOG_INFO, "Support VA_ENC_SLICE_STRUCTURE_ARBITRARY_ROWS%s", end);
        if (attr[6].value & VA_ENC_SLICE_STRUCTURE_POWER_OF_TWO_ROWS)
            qzfbc_log(LOG_INFO, "Support VA_ENC_SLICE_STRUCTURE_POWER_OF_TWO_ROWS%s", end);
        if (attr[6].value & VA_ENC_SLICE_STRUCTURE_ARBITRARY_MACROBLOCKS)
            qzfbc_log(LOG_INFO, "Support VA_ENC_SLICE_STRUCTURE_ARBITRARY_MACROBLOCKS%s", end);
    }
    if (reported(7))
        qzfbc_log(LOG_INFO, "Support VAConfigAttribEncMacroblockInfo%s", end);
}
