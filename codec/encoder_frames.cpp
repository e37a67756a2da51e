// The per-frame entries: registration, raw input, encoding and reading a coded frame back.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "codec/encode_entries.h"
#include "codec/statistics.h"
#include "codec/watermark.h"
#include "qz_unique_fd.h"

namespace qzenc {

namespace {

// Takes a frame from registration or raw upload through coding to the client's bitstream buffer. A
// raw upload fills the encoder's single surface record, which the client registers like any other
// resource. encodePicture claims an output slot for the client's buffer, moves the source into the
// same slot and codes it; lockBitstream finds the slot again by the buffer's latest claim, and
// unlockBitstream empties it. The handle entries do this work under enc->mutex. A failed or
// oversized frame sets resendHeaders, which makes the next frame an IDR with its headers.
constexpr uint64_t kNoDescriptor = UINT64_MAX; // a registered descriptor whose ownership passed

QZ_ENC_REGISTERED_RESOURCE *findResource(QZ_ENC_ENCODER &enc, const void *handle)
{
    // The handle is only compared, not dereferenced, so an unknown pointer gives null.
    for (int i = 0; i < enc.resourceCount; ++i)
        if (enc.resources[i]->self == handle)
            return enc.resources[i];
    return nullptr;
}

// The registered frame becomes the slot's source surface: imported (DMA-BUF) or taken from the
// encoder's raw upload. The slot imports a copy of the descriptor: the client's own stays in the
// record until the frame is coded, so that a frame that fails can be encoded again.
int32_t importSource(QZ_ENC_ENCODER &enc, QZ_ENC_REGISTERED_RESOURCE &rec, int slot)
{
    qzgpuCodecContext &codec = enc.codec;
    if (rec.type == QZ_ENC_RESOURCE_TYPE_DMABUF) {
        // The cast loses nothing, because encodeLocked has already refused values above INT32_MAX.
        // UniqueFd closes the copy on the failure return below.
        qz::UniqueFd copy(fcntl(static_cast<int>(rec.resource), F_DUPFD_CLOEXEC, 0));
        if (!copy) {
            qzfbc_log(LOG_ERR, "resource %p: its descriptor cannot be duplicated: %s", rec.self, strerror(errno));
            return QZ_ENC_ERR_INVALID_PARAM;
        }
        qzgpuDmaBufFrame frame{};
        frame.fd = copy.get();
        frame.width = rec.width;
        frame.height = rec.height;
        frame.pitch = rec.pitch;
        frame.bpp = rec.bpp;
        frame.x = rec.x;
        frame.y = rec.y;
        frame.pixelLayout = rec.inputFormat;
        frame.logLevel = enc.logLevel;
        drmFrameDescriptor desc{};
        genFrameDescriptor(&frame, &desc);
        if (qzgpuMapFromDrm(nullptr, &desc, &codec, slot) != 0) {
            qzfbc_log(LOG_ERR, "drm resource map failed");
            return QZ_ENC_ERR_INVALID_PARAM;
        }
        copy.release(); // the slot's now
        return QZ_ENC_SUCCESS;
    }
    // Only this encoder's own surface record, and only a surface not encoded yet.
    if (reinterpret_cast<QZ_ENC_RAW_SURFACE *>(static_cast<uintptr_t>(rec.resource)) != &enc.rawSurface ||
        enc.rawSurface.surfaceId == VA_INVALID_SURFACE) {
        qzfbc_log(LOG_ERR, "resource %p: no uploaded frame of this encoder", rec.self);
        return QZ_ENC_ERR_INVALID_PARAM;
    }
    // This has to precede the assignment, which would overwrite the id of a surface still waiting
    // in the slot.
    qzgpuReleaseSlot(&codec, slot); // an earlier frame that was never coded
    codec.srcSurface[slot] = enc.rawSurface.surfaceId;
    // The surface now belongs to the slot, so encoding the same upload again is refused until
    // readRawInput supplies another. Unlike a descriptor, an upload is used up even if coding then
    // fails.
    enc.rawSurface.surfaceId = VA_INVALID_SURFACE;
    return QZ_ENC_SUCCESS;
}

void copyRoi(qzgpuCodecContext &codec, const QZ_ENC_PIC_PARAMS &p)
{
    // Regions past the limit are ignored, and a count of 0 switches off the regions of the
    // previous frame.
    codec.roi.num = std::min<uint32_t>(p.num, QZ_ENC_ROI_REGION_NUM_MAX);
    for (uint32_t i = 0; i < codec.roi.num; ++i) {
        const QZ_ENC_ROI_REGION &r = p.regions[i];
        codec.roi.regions[i] = {r.qp, r.x, r.y, r.width, r.height};
    }
}

// The caller must hold enc.mutex. Up to qzgpuEncodeFrame a failure returns without advancing
// encodeCounter; from there on the frame counts, coded or not.
int32_t encodeLocked(QZ_ENC_ENCODER &enc, const QZ_ENC_PIC_PARAMS &p)
{
    qzgpuCodecContext &codec = enc.codec;
    if (!enc.table) {
        qzfbc_log(LOG_ERR, "qzEncEncodePicture: the encoder is not initialised");
        return QZ_ENC_ERR_DEVICE;
    }
    const uint64_t start = enc.statistic ? qzgpuNowUs() : 0;
    // Runs before the IDR override below, so that the override has the last word on frame type and
    // display index.
    qzgpuEncodeReorder(&codec, enc.table);
    if (p.frameKind == QZ_ENC_PIC_TYPE_IDR || codec.forceIdr == 1 || enc.resendHeaders) {
        codec.frameType = QZGPU_H264_IDR;
        // A forced IDR is not reordered: its display position becomes its coding position.
        codec.displayIndex = codec.encodeCounter;
        codec.forceIdr = 0;
    }
    if (enc.resendHeaders) {
        // The client may have received nothing before the lost frame: the stream starts over.
        if (codec.packedOffered)
            codec.packedHeaders = 1;
        // Marks the sequence parameters as not sent.
        codec.seqSent = 0;
    } else if (!(p.picFlags & QZ_ENC_PIC_FLAG_OUTPUT_SPSPPS) && codec.displayIndex != 0) {
        // Without a pending resend, packed headers are left on only when the client asks for
        // parameter sets or at display index 0.
        codec.packedHeaders = 0;
    }
    // Computed after the override, which may have changed displayIndex. qzgpuCodeOrHold derives
    // the slot with the same formula, so the two must stay in step.
    const int slot = static_cast<int>(codec.displayIndex % QZGPU_SLOTS);

    uint32_t capacity = 0;
    {
        // The buffer table has its own mutex, held just for the lookup. An unknown buffer returns
        // before the claim, so the slot keeps its state.
        std::lock_guard<std::mutex> guard(enc.buffersMutex);
        auto it = enc.bitstreamBuffers.find(p.streamBuffer);
        if (it == enc.bitstreamBuffers.end()) {
            qzfbc_log(LOG_ERR, "bitstream buffer %p was not made by this encoder", p.streamBuffer);
            return QZ_ENC_ERR_INVALID_PARAM;
        }
        capacity = it->second;
    }
    // Claimed before anything can fail, so that a failed frame never reads back as an old one.
    qzgpuClaimOutput(&codec, slot, static_cast<uint8_t *>(p.streamBuffer), capacity);
    // The serial only grows, so if one buffer was claimed for slot 2 with serial 7 and for slot 3
    // with serial 8, slot 3 is its latest.
    enc.slotClaim[slot] = ++enc.claimSerial;

    QZ_ENC_REGISTERED_RESOURCE *rec = findResource(enc, p.inputHandle);
    if (!rec) {
        qzfbc_log(LOG_ERR, "resource not found");
        return QZ_ENC_ERR_INVALID_PARAM;
    }
    // The range test also keeps the later casts to int exact.
    if (rec->type == QZ_ENC_RESOURCE_TYPE_DMABUF && (rec->resource == kNoDescriptor || rec->resource > INT32_MAX)) {
        qzfbc_log(LOG_ERR, "resource %p: its descriptor was already encoded", rec->self);
        return QZ_ENC_ERR_INVALID_PARAM;
    }
    // The 2D composite works on the registered DMA-BUF, so it must run before the import; raw
    // uploads skip it.
    if (enc.overlayType == 2 && rec->type == QZ_ENC_RESOURCE_TYPE_DMABUF && compositeWatermarks(enc, *rec) != 0)
        return QZ_ENC_ERR_DEVICE;
    if (const int32_t ret = importSource(enc, *rec, slot); ret != QZ_ENC_SUCCESS)
        return ret;
    copyRoi(codec, p);

    // Kept in a local because coding takes the surface out of the slot (see qzgpuCodeOrHold),
    // while removing the subpicture still needs its id.
    const VASurfaceID surface = codec.srcSurface[slot];
    if (associateSubpicture(enc, surface) != 0)
        return QZ_ENC_ERR_DEVICE;
    const int frame = qzgpuEncodeFrame(&codec, enc.table);
    // Done before the result is examined, so a failed frame does not keep the subpicture attached.
    deassociateSubpicture(enc, surface);
    if (enc.statistic)
        encodeTimeLine(enc, start);
    // A failed frame uses up its number too, which is why the message below subtracts 1.
    ++codec.encodeCounter;
    if (frame != 0) {
        qzfbc_log(LOG_ERR, "qzEncEncodePicture: frame %" PRIu64 " failed", codec.encodeCounter - 1);
        enc.resendHeaders = true;
        return QZ_ENC_ERR_DEVICE;
    }
    // An overflow that shows only after this check is caught by lockBitstream, which requests the
    // same restart.
    if (codec.out[slot].overflow) {
        qzfbc_log(LOG_ERR, "qzEncEncodePicture: coded frame larger than the bitstream buffer (%u bytes)", capacity);
        enc.resendHeaders = true;
        return QZ_ENC_ERR_DEVICE;
    }
    // Cleared only after a coded frame, so a request for headers survives the failures above.
    enc.resendHeaders = false;
    // Coded: the descriptor passed to the encoder, which holds its own copy until the output.
    if (rec->type == QZ_ENC_RESOURCE_TYPE_DMABUF) {
        // The client's descriptor is closed and its number may soon belong to another file. The
        // marker stops a second encode from using it; the client has to register a new descriptor.
        close(static_cast<int>(rec->resource));
        rec->resource = kNoDescriptor;
    }
    return QZ_ENC_SUCCESS;
}

} // namespace

int32_t registerResource(QZ_ENC_HANDLE handle, QZ_ENC_REGISTER_RESOURCE *p)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc || !p)
        return QZ_ENC_ERR_INVALID_PARAM;
    dumpRecord(*enc, "QZ_ENC_REGISTER_RESOURCE", p, dump_QZ_ENC_REGISTER_RESOURCE);
    std::lock_guard<std::mutex> guard(enc->mutex);
    if (enc->resourceCount >= QZ_ENC_REGISTERED_RESOURCE_MAX) {
        qzfbc_log(LOG_ERR, "reach max resource count limit %lu",
                  static_cast<unsigned long>(QZ_ENC_REGISTERED_RESOURCE_MAX));
        return QZ_ENC_ERR_RESOURCE_LIMIT;
    }
    if (p->resourceKind != QZ_ENC_RESOURCE_TYPE_DMABUF && p->resourceKind != QZ_ENC_RESOURCE_TYPE_VA_SURFACE)
        return QZ_ENC_SUCCESS;
    auto *rec = new QZ_ENC_REGISTERED_RESOURCE;
    rec->type = p->resourceKind;
    // The descriptor is stored as a number, not duplicated, so it must stay open until its frame
    // is coded.
    rec->resource = p->resourceToRegister;
    // The record's own address serves as the handle that findResource and unregisterResource look
    // for.
    rec->self = rec;
    // A VA surface record keeps zeros in these fields, since its import uses only the resource
    // pointer.
    if (p->resourceKind == QZ_ENC_RESOURCE_TYPE_DMABUF) {
        rec->inputFormat = p->pixelLayout;
        rec->width = p->width;
        rec->height = p->height;
        rec->pitch = p->pitch;
        rec->bpp = p->bpp;
        rec->x = p->x;
        rec->y = p->y;
        rec->regionWidth = p->regionWidth;
        rec->regionHeight = p->regionHeight;
    }
    enc->lastResourceType = p->resourceKind;
    enc->resources[enc->resourceCount++] = rec;
    p->resourceHandle = rec;
    return QZ_ENC_SUCCESS;
}

int32_t unregisterResource(QZ_ENC_HANDLE handle, void *resourceHandle)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc)
        return QZ_ENC_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> guard(enc->mutex);
    for (int i = 0; i < enc->resourceCount; ++i) {
        if (enc->resources[i]->self != resourceHandle)
            continue;
        // Only the record goes: a descriptor that was not encoded stays open and remains the
        // client's.
        delete enc->resources[i];
        // Closes the gap to keep the array dense: removing A from A, B, C leaves B, C, null and a
        // count of 2. A handle that is not found changes nothing and still succeeds.
        std::copy(enc->resources + i + 1, enc->resources + enc->resourceCount, enc->resources + i);
        enc->resources[--enc->resourceCount] = nullptr;
        break;
    }
    return QZ_ENC_SUCCESS;
}

int32_t readRawInput(QZ_ENC_HANDLE handle, QZ_ENC_RAW_INPUT_PARAMS *p)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc || !p || !p->data)
        return QZ_ENC_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> guard(enc->mutex);
    enc->lastResourceType = QZ_ENC_RESOURCE_TYPE_NONE;
    qzgpuCodecContext &codec = enc->codec;
    if (!enc->table || !codec.vaDpy) {
        qzfbc_log(LOG_ERR, "qzEncReadRawInput: the encoder is not initialised");
        return QZ_ENC_ERR_DEVICE;
    }
    // The frame is read at the encoder's size: a frame declared smaller would be read past its end.
    if ((p->width && p->width < codec.width) || (p->height && p->height < codec.height)) {
        // A width or height of 0 counts as undeclared and passes; a declared 1280x720 frame for a
        // 1920x1080 encoder ends here.
        qzfbc_log(LOG_ERR, "qzEncReadRawInput: a %ux%u frame for a %ux%u encoder", p->width, p->height, codec.width,
                  codec.height);
        return QZ_ENC_ERR_INVALID_PARAM;
    }
    // An upload that was never encoded is replaced.
    if (enc->rawSurface.surfaceId != VA_INVALID_SURFACE)
        vaDestroySurfaces(codec.vaDpy, &enc->rawSurface.surfaceId, 1);
    // Reset before the upload, so that if it fails the record does not keep the id of a destroyed
    // surface.
    enc->rawSurface.surfaceId = VA_INVALID_SURFACE;
    VASurfaceID surface = VA_INVALID_SURFACE;
    if (uploadRawFrame(codec.vaDpy, p->data, codec.width, codec.height, p->format, &surface) != 0)
        return QZ_ENC_ERR_DEVICE;
    enc->rawSurface.surfaceId = surface;
    // Format and size are remembered for takeRawUpload, which needs them to lay out the pixels.
    enc->rawFormat = p->format;
    enc->rawWidth = codec.width;
    enc->rawHeight = codec.height;
    // The address is the same on each call, so one registration of this record serves later
    // uploads too.
    p->surface = &enc->rawSurface;
    return QZ_ENC_SUCCESS;
}

std::vector<uint8_t> takeRawUpload(QZ_ENC_ENCODER &enc)
{
    std::vector<uint8_t> frame;
    VADisplay dpy = enc.codec.vaDpy;
    VASurfaceID surface = enc.rawSurface.surfaceId;
    if (surface == VA_INVALID_SURFACE || !dpy)
        return frame;
    // The local now owns the surface, which is destroyed at the end whether or not the read
    // succeeds.
    enc.rawSurface.surfaceId = VA_INVALID_SURFACE;
    const bool rgba = enc.rawFormat == QZ_ENC_RAW_FORMAT_RGBA;
    const size_t w = enc.rawWidth, h = enc.rawHeight;
    VAImage image{};
    // Shows later whether an image was derived and so has to be destroyed.
    image.image_id = VA_INVALID_ID;
    void *map = nullptr;
    // The sync comes first so that pending work on the surface is finished before its pixels are
    // read. Mapping is the last step of the chain, so only the success branch has to unmap.
    if (vaSyncSurface(dpy, surface) == VA_STATUS_SUCCESS && vaDeriveImage(dpy, surface, &image) == VA_STATUS_SUCCESS &&
        vaMapBuffer(dpy, image.buf, &map) == VA_STATUS_SUCCESS) {
        // Tight rows as the upload takes them: RGBA rows of w x 4 bytes, or NV12 planes of w.
        const auto *base = static_cast<const uint8_t *>(map);
        const size_t row = rgba ? w * 4 : w;
        // NV12 has h luma rows and h / 2 chroma rows: 1920x1080 gives 1620 rows of 1920 bytes,
        // 3110400 in all. RGBA gives 1080 rows of 7680 bytes.
        const size_t rows = rgba ? h : h + h / 2;
        frame.resize(row * rows);
        for (size_t y = 0; y < rows; ++y) {
            // From row h on, rows come from plane 1 and count from 0 again: at height 1080, row
            // 1080 is chroma row 0. Copying row by row drops the padding when a pitch exceeds the
            // row length.
            const bool chroma = !rgba && y >= h;
            const uint8_t *src =
                base + image.offsets[chroma ? 1 : 0] + (chroma ? y - h : y) * image.pitches[chroma ? 1 : 0];
            std::copy(src, src + row, frame.begin() + long(y * row));
        }
        vaUnmapBuffer(dpy, image.buf);
    } else {
        qzfbc_log(LOG_ERR, "the uploaded frame could not be read back for the reset");
    }
    if (image.image_id != VA_INVALID_ID)
        vaDestroyImage(dpy, image.image_id);
    vaDestroySurfaces(dpy, &surface, 1);
    return frame;
}

void restoreRawUpload(QZ_ENC_ENCODER &enc, const std::vector<uint8_t> &frame)
{
    qzgpuCodecContext &codec = enc.codec;
    if (frame.empty() || !codec.vaDpy)
        return;
    // The saved bytes are laid out for the old size, so at another size they would be read with
    // wrong rows or past their end.
    if (enc.rawWidth != codec.width || enc.rawHeight != codec.height) {
        qzfbc_log(LOG_ERR, "the uploaded %ux%u frame does not fit the %ux%u encoder after the reset", enc.rawWidth,
                  enc.rawHeight, codec.width, codec.height);
        return;
    }
    VASurfaceID surface = VA_INVALID_SURFACE;
    // If the upload fails the record stays invalid, and encoding it is refused until the client
    // uploads again.
    if (uploadRawFrame(codec.vaDpy, frame.data(), codec.width, codec.height, enc.rawFormat, &surface) == 0)
        enc.rawSurface.surfaceId = surface;
}

int32_t encodePicture(QZ_ENC_HANDLE handle, QZ_ENC_PIC_PARAMS *p)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc || !p)
        return QZ_ENC_ERR_INVALID_PARAM;
    if (enc->logLevel > 3) {
        qzfbc_log(LOG_INFO, "%s enter", "qzEncEncodePicture");
        drmResourceDump(enc->codec.drmFd);
    }
    dumpRecord(*enc, "QZ_ENC_PIC_PARAMS", p, dump_QZ_ENC_PIC_PARAMS);
    int32_t ret;
    {
        // Held for the whole coding, so registration, encoding and reading back on one encoder
        // take turns.
        std::lock_guard<std::mutex> guard(enc->mutex);
        ret = encodeLocked(*enc, *p);
    }
    if (enc->logLevel > 3) {
        qzfbc_log(LOG_INFO, "%s exit", "qzEncEncodePicture");
        drmResourceDump(enc->codec.drmFd);
    }
    return ret;
}

int32_t lockBitstream(QZ_ENC_HANDLE handle, QZ_ENC_LOCK_BITSTREAM *p)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc || !p)
        return QZ_ENC_ERR_INVALID_PARAM;
    dumpRecord(*enc, "QZ_ENC_LOCK_BITSTREAM", p, dump_QZ_ENC_LOCK_BITSTREAM);
    std::lock_guard<std::mutex> guard(enc->mutex);
    // When no slot holds the buffer, the record's fields stay as the caller passed them.
    const int slot = latestSlotOf(*enc, p->streamBuffer);
    bool overflow = false;
    if (slot >= 0) {
        // In the asynchronous mode the output thread may still be filling the slot.
        qzgpuWaitOutput(&enc->codec, slot);
        const QZ_ENC_OUTPUT_SLOT &out = enc->codec.out[slot];
        // The client gets a pointer to the slot's buffer; nothing is copied here.
        p->data = out.buffer;
        p->size = out.size;
        p->frameIndex = static_cast<uint32_t>(out.frameIndex);
        p->frameKind = out.picType;
        // Kept aside so that an oversized frame still reaches the statistics, the dump and the log
        // before the error is returned.
        overflow = out.overflow != 0;
    }
    if (enc->window.capacity > 0)
        windowLine(*enc, p->size);
    if (enc->dumpStream && p->data && p->size)
        appendStreamDump(*enc, p->data, p->size);
    if (enc->logLevel > 3)
        qzfbc_log(LOG_INFO, "%s bitstream: size %d bytes, type %d, index: %u", "qzEncLockBitstream",
                  static_cast<int>(p->size), p->frameKind, p->frameIndex);
    if (overflow) {
        qzfbc_log(LOG_ERR, "qzEncLockBitstream: a coded frame did not fit the bitstream buffer");
        // encodePicture may already have returned success for this frame, so the restart with an
        // IDR is requested here too.
        enc->resendHeaders = true;
        return QZ_ENC_ERR_DEVICE;
    }
    return QZ_ENC_SUCCESS;
}

int32_t unlockBitstream(QZ_ENC_HANDLE handle, void *buffer)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc)
        return QZ_ENC_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> guard(enc->mutex);
    // A buffer without a slot has nothing to release and still counts as success. Otherwise
    // releaseSlot waits for the output while enc->mutex is held.
    if (const int slot = latestSlotOf(*enc, buffer); slot >= 0)
        releaseSlot(*enc, slot);
    return QZ_ENC_SUCCESS;
}

} // namespace qzenc
