/*
 * Puts watermarks on frames in one of two ways, chosen by the encoder's overlayType. With type 1,
 * setWatermark builds a VA subpicture at once, and associateSubpicture and deassociateSubpicture
 * tie it to a frame's surface and untie it. With type 2, setWatermark stores a private copy of the
 * image, rebuilds the drawing order and sets watermarksChanged; the next compositeWatermarks makes
 * the 2D engine's objects from that and swaps the frame's record for the composite. Around a codec
 * reset, suspendSubpicture must run before the old display goes and resumeSubpicture after the new
 * one exists, working from a kept copy of the pixels.
 */
#include "codec/watermark.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "codec/encode_entries.h"

namespace qzenc {

namespace {

// A failed composite call is repeated at once, up to this many calls for a frame, before the frame
// is given up.
constexpr int kCompositeTries = 5;

// Bytes of a width x height RGBA image, or 0 when the size does not fit in memory.
size_t imageBytes(uint32_t width, uint32_t height)
{
    // The product is checked at both steps, so a huge size cannot wrap to a small allocation. 1920
    // x 1080 gives 8294400.
    size_t n = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(width), static_cast<size_t>(height), &n) ||
        __builtin_mul_overflow(n, size_t{4}, &n))
        return 0;
    return n;
}

bool hasImage(const QZ_ENC_WATERMARK_PARAMS &w)
{
    return w.rgba && w.width && w.height;
}

void freeSlotImages(QZ_ENC_ENCODER &enc)
{
    // Swapping with an empty vector gives the memory back, which clear() would not. The slot
    // pointers and the order must be nulled along with it, since they lead to the freed pixels.
    for (int i = 0; i < QZ_ENC_WATERMARK_NUM_MAX; ++i) {
        std::vector<uint8_t>().swap(enc.watermarkImages[i]);
        enc.watermarkSlots[i].rgba = nullptr;
    }
    for (QZ_ENC_WATERMARK_PARAMS *&w : enc.watermarkOrder)
        w = nullptr;
}

// Uses the image and its size from p, not its id, position or zorder: there is a single
// subpicture. A null image means clear, done by showing a fully transparent image.
int32_t setSubpicture(QZ_ENC_ENCODER &enc, const QZ_ENC_WATERMARK_PARAMS &p)
{
    VADisplay dpy = enc.codec.vaDpy;
    const uint8_t *image = p.rgba;
    uint32_t width = p.width, height = p.height;
    std::vector<uint8_t> transparent;
    if (!image && enc.subpicture && enc.subpicture->width > 0 && enc.subpicture->height > 0) {
        // Clearing keeps the size of the watermark shown so far.
        width = enc.subpicture->width;
        height = enc.subpicture->height;
        try {
            transparent.assign(imageBytes(width, height), 0);
        } catch (const std::bad_alloc &) {
            return QZ_ENC_ERR_DEVICE;
        }
        image = transparent.data();
    }
    // Clearing when nothing is shown is a success with nothing to do.
    if (!image || width == 0 || height == 0)
        return QZ_ENC_SUCCESS;
    if (imageBytes(width, height) == 0) {
        qzfbc_log(LOG_ERR, "watermark of %ux%u is too large", width, height);
        return QZ_ENC_ERR_INVALID_PARAM;
    }
    // The new subpicture is made before the old one is destroyed, so a failure here leaves the
    // current watermark in place.
    qzgpuWatermarkSubpicture *made = dpy ? createWatermarkSubpicture(dpy, image, width, height) : nullptr;
    if (!made) {
        qzfbc_log(LOG_ERR, "Failed to create watermark");
        return QZ_ENC_ERR_DEVICE;
    }
    if (enc.subpicture)
        destroyWatermarkSubpicture(dpy, enc.subpicture);
    freeSlotImages(enc);
    enc.subpicture = made;
    // The watermark is already live at this point, so running out of memory for the copy does not
    // fail the call. The empty copy makes resumeSubpicture do nothing after a reset.
    try {
        enc.subpictureImage.assign(image, image + imageBytes(width, height));
        enc.subpictureSize[0] = width;
        enc.subpictureSize[1] = height;
    } catch (const std::bad_alloc &) {
        enc.subpictureImage.clear(); // kept for a reset only
        enc.subpictureSize[0] = enc.subpictureSize[1] = 0;
    }
    return QZ_ENC_SUCCESS;
}

int32_t setSlot(QZ_ENC_ENCODER &enc, const QZ_ENC_WATERMARK_PARAMS &p)
{
    QZ_ENC_WATERMARK_PARAMS &slot = enc.watermarkSlots[p.id];
    std::vector<uint8_t> &image = enc.watermarkImages[p.id];
    // The old image goes first, so the slot ends up empty if the new one cannot be stored. A p
    // without an image clears the slot by the same path.
    std::vector<uint8_t>().swap(image);
    slot = p;
    slot.rgba = nullptr;
    if (hasImage(p)) {
        const size_t bytes = imageBytes(p.width, p.height);
        try {
            if (bytes == 0)
                throw std::bad_alloc();
            image.assign(p.rgba, p.rgba + bytes);
            // The 2D engine composes a8r8g8b8 words (bytes B, G, R, A): the client's R, G, B, A
            // bytes mean the same colours as on the subpicture path.
            for (size_t i = 0; i + 3 < bytes; i += 4)
                std::swap(image[i], image[i + 2]);
        } catch (const std::bad_alloc &) {
            qzfbc_log(LOG_ERR, "watermark of %ux%u is too large", p.width, p.height);
            // The order is rebuilt and marked changed on failure as well, because the slot's
            // former image is gone and must also vanish from the 2D engine's set.
            slot.width = slot.height = 0;
            rebuildWatermarkOrder(enc);
            enc.watermarksChanged = 1;
            return QZ_ENC_ERR_INVALID_PARAM;
        }
        // Points at the private copy, not the client's buffer, which compositeWatermarks therefore
        // never reads later. It is set only after assign, which may move the storage.
        slot.rgba = image.data();
    }
    rebuildWatermarkOrder(enc);
    enc.watermarksChanged = 1;
    return QZ_ENC_SUCCESS;
}

} // namespace

// Slots 0, 1 and 2 with zorder 3, 0 and 3 give the order 1, 0, 2. A slot whose zorder is above the
// maximum matches no pass and is not drawn. The used entries are packed at the front, because
// compositeWatermarks stops at the first null.
void rebuildWatermarkOrder(QZ_ENC_ENCODER &enc)
{
    int n = 0;
    for (uint32_t z = 0; z <= QZ_ENC_WATERMARK_ZORDER_MAX; ++z)
        for (QZ_ENC_WATERMARK_PARAMS &w : enc.watermarkSlots)
            if (hasImage(w) && w.zorder == z)
                enc.watermarkOrder[n++] = &w;
    while (n < QZ_ENC_WATERMARK_NUM_MAX)
        enc.watermarkOrder[n++] = nullptr;
}

int32_t setWatermark(QZ_ENC_HANDLE handle, QZ_ENC_WATERMARK_PARAMS *p)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc || !p)
        return QZ_ENC_ERR_INVALID_PARAM;
    // The id indexes the slot arrays in setSlot, so it has to be checked before either path runs.
    if (p->id >= QZ_ENC_WATERMARK_NUM_MAX) {
        qzfbc_log(LOG_ERR, "invalid param id: %d", static_cast<int>(p->id));
        return QZ_ENC_ERR_INVALID_PARAM;
    }
    dumpRecord(*enc, "QZ_ENC_WATERMARK_PARAMS", p, dump_QZ_ENC_WATERMARK_PARAMS);
    int32_t ret = QZ_ENC_SUCCESS;
    {
        // Both setters replace images and pointers that belong together, so they run under the
        // encoder's mutex. An overlayType other than 1 or 2 changes nothing and still returns
        // success.
        std::lock_guard<std::mutex> guard(enc->mutex);
        if (enc->overlayType == 1)
            ret = setSubpicture(*enc, *p);
        else if (enc->overlayType == 2)
            ret = setSlot(*enc, *p);
    }
    if (ret != QZ_ENC_SUCCESS)
        return ret;
    qzfbc_log(LOG_INFO, "set watermark params: id[%d], buffer[0x%lx], width[%d], height[%d], zorder[%d]",
              static_cast<int>(p->id), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p->rgba)),
              static_cast<int>(p->width), static_cast<int>(p->height), static_cast<int>(p->zorder));
    return QZ_ENC_SUCCESS;
}

int compositeWatermarks(QZ_ENC_ENCODER &enc, QZ_ENC_REGISTERED_RESOURCE &rec)
{
    const uint64_t start = enc.statistic ? qzgpuNowUs() : 0;
    krt410d_screen *screen = enc.screen;
    if (!screen)
        return -1;
    if (enc.watermarksChanged) {
        // The whole set is rebuilt on a change, with k as the index in drawing order. A failure
        // part way drops those already made, so that a partial set is not kept.
        krt410d_destroy_watermark_bo(screen);
        for (int k = 0; k < QZ_ENC_WATERMARK_NUM_MAX && enc.watermarkOrder[k] && hasImage(*enc.watermarkOrder[k]);
             ++k) {
            const QZ_ENC_WATERMARK_PARAMS &w = *enc.watermarkOrder[k];
            if (krt410d_create_watermark_bo(screen, w.rgba, k, static_cast<int>(w.x), static_cast<int>(w.y),
                                            static_cast<int>(w.width), static_cast<int>(w.height), 32) != 0) {
                krt410d_destroy_watermark_bo(screen);
                qzfbc_log(LOG_ERR, "krt410d_create_watermark_bo failed");
                return -1; // still marked changed: the next frame tries again
            }
        }
        enc.watermarksChanged = 0;
    }
    int composite = 0;
    bool done = false;
    for (int i = 0; i < kCompositeTries && !done; ++i)
        done = krt410d_watermark_composite(screen, static_cast<int>(rec.resource), static_cast<int>(rec.x),
                                           static_cast<int>(rec.y), static_cast<int>(enc.codec.width),
                                           static_cast<int>(enc.codec.height), static_cast<int>(rec.pitch),
                                           static_cast<int>(rec.bpp & 0xff), &composite) == 0;
    if (!done) {
        qzfbc_log(LOG_ERR, "krt410d_watermark_composite failed");
        return -1;
    }
    // A composite of 0 leaves the record, and so the client's descriptor, as it was. Otherwise the
    // record takes over the new descriptor and the old one is closed here, so the caller must not
    // use the old value again.
    if (composite > 0) {
        if (close(static_cast<int>(rec.resource)) != 0)
            qzfbc_log(LOG_ERR, "Failed to close resourceToRegister: %s", strerror(errno));
        // The composite frame is a buffer of the 2D engine: its own pitch and size, from origin.
        rec.resource = static_cast<uint64_t>(composite);
        rec.width = enc.codec.width;
        rec.height = enc.codec.height;
        rec.pitch = screen->dst_desktop ? screen->dst_desktop->pitch : enc.codec.width * (rec.bpp / 8);
        rec.x = rec.y = 0;
    }
    // An interval of 0 logs each frame, one of 30 logs frames whose counter is 0, 30, 60 and so
    // on, and a negative one logs none.
    if (enc.statistic &&
        (enc.statisticInterval == 0 ||
         (enc.statisticInterval > 0 && enc.codec.encodeCounter % static_cast<uint64_t>(enc.statisticInterval) == 0)))
        qzfbc_log(LOG_CRIT, "watermark overlay time %lu us", static_cast<unsigned long>(qzgpuNowUs() - start));
    return 0;
}

// Having no subpicture counts as success, so frames are then encoded without a watermark. Source
// and destination rectangles are equal, which places the image unscaled at the frame's top left
// corner.
int associateSubpicture(QZ_ENC_ENCODER &enc, VASurfaceID surface)
{
    qzgpuWatermarkSubpicture *sub = enc.subpicture;
    if (enc.overlayType != 1 || !sub || sub->subpicture == VA_INVALID_ID)
        return 0;
    const auto w = static_cast<uint16_t>(sub->width), h = static_cast<uint16_t>(sub->height);
    if (vaAssociateSubpicture(enc.codec.vaDpy, sub->subpicture, &surface, 1, 0, 0, w, h, 0, 0, w, h, 0) !=
        VA_STATUS_SUCCESS) {
        qzfbc_log(LOG_ERR, "vaAssociateSubpicture failed");
        return -1;
    }
    return 0;
}

void deassociateSubpicture(QZ_ENC_ENCODER &enc, VASurfaceID surface)
{
    qzgpuWatermarkSubpicture *sub = enc.subpicture;
    // The same test as in associateSubpicture, so a surface that was skipped there is skipped here
    // too.
    if (enc.overlayType != 1 || !sub || sub->subpicture == VA_INVALID_ID)
        return;
    if (vaDeassociateSubpicture(enc.codec.vaDpy, sub->subpicture, &surface, 1) != VA_STATUS_SUCCESS)
        qzfbc_log(LOG_ERR, "vaDeassociateSubpicture failed");
}

// Leaves subpictureImage and subpictureSize alone, since resumeSubpicture rebuilds from them.
void suspendSubpicture(QZ_ENC_ENCODER &enc)
{
    if (enc.subpicture)
        destroyWatermarkSubpicture(enc.codec.vaDpy, enc.subpicture);
    enc.subpicture = nullptr;
}

void resumeSubpicture(QZ_ENC_ENCODER &enc)
{
    if (enc.overlayType != 1 || enc.subpicture || enc.subpictureImage.empty() || enc.subpictureSize[0] == 0)
        return;
    enc.subpicture = createWatermarkSubpicture(enc.codec.vaDpy, enc.subpictureImage.data(), enc.subpictureSize[0],
                                               enc.subpictureSize[1]);
    // A failure is only logged: the pointer stays null and associateSubpicture lets frames through
    // without the watermark.
    if (!enc.subpicture)
        qzfbc_log(LOG_ERR, "Failed to create watermark");
}

// Unlike suspendSubpicture this drops the kept image as well, so a later resumeSubpicture finds
// nothing to restore.
void releaseWatermarks(QZ_ENC_ENCODER &enc)
{
    suspendSubpicture(enc);
    std::vector<uint8_t>().swap(enc.subpictureImage);
    enc.subpictureSize[0] = enc.subpictureSize[1] = 0;
    freeSlotImages(enc);
    for (QZ_ENC_WATERMARK_PARAMS &w : enc.watermarkSlots)
        w = QZ_ENC_WATERMARK_PARAMS{};
    enc.watermarksChanged = 0;
}

} // namespace qzenc
