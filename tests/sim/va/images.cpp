// Images (create, derive, get, put), subpictures with their associations, display attributes.
#include <algorithm>
#include <cstring>

#include "call.h"
#include "formats.h"

namespace qzsim::va {
namespace {

bool isRgb(const FormatRow &f)
{
    return f.rtFormat == VA_RT_FORMAT_RGB32;
}

// Computes a packed layout with the planes one after another, each starting where the previous
// ended. Callers set the image id and buffer afterwards, since the struct is cleared first.
void fillImage(VAImage &img, const FormatRow &f, int w, int h, uint32_t pitchPad)
{
    img = VAImage{};
    img.format = f.image;
    img.width = uint16_t(w);
    img.height = uint16_t(h);
    img.num_planes = unsigned(planeCount(f));
    uint32_t offset = 0;
    for (int p = 0; p < planeCount(f); ++p) {
        img.pitches[p] = planeRowBytes(f, w, p) + pitchPad;
        img.offsets[p] = offset;
        // For a 640x480 NV12 image without padding, plane 0 takes 640 * 480 = 307200 bytes, so
        // plane 1 starts at offset 307200.
        offset += img.pitches[p] * planeRows(f, h, p);
    }
    img.data_size = offset;
    if (isRgb(f))
        std::memcpy(img.component_order, &f.fourcc, 4);
}

// Copies a rectangle between two buffers of one format (nearest sample when the sizes differ).
struct PlaneView {
    uint8_t *base;
    // Borrowed arrays indexed by plane. They need an entry for each plane of the format and must
    // outlive the view.
    const uint32_t *pitches;
    const uint32_t *offsets;
    size_t limit; // bytes that may be touched
};

// Walks the destination and picks a source sample for each position, so every destination sample
// is visited once whether the copy enlarges, shrinks or keeps the size. Callers check the
// rectangles first; dw and dh are divisors.
void copyRect(const FormatRow &f, const PlaneView &src, int sx, int sy, int sw, int sh, const PlaneView &dst, int dx,
              int dy, int dw, int dh)
{
    for (int p = 0; p < planeCount(f); ++p) {
        // Positions and sizes are halved with integer division for chroma, so a luma x of 5 maps
        // to chroma pair 2.
        int sub = p == 0 ? 1 : 2;                                         // chroma of NV12/P010 is half size
        unsigned unit = p == 0 ? f.bytesPerSample : 2 * f.bytesPerSample; // bytes per sample (pair)
        for (int y = 0; y < dh / sub; ++y) {
            // The ratio sh / dh holds for both planes, as y already counts halved rows in chroma.
            // Shrinking 8 rows to 4 reads luma rows 0, 2, 4, 6 and chroma rows 0, 2.
            int syy = (sy / sub) + y * sh / dh;
            size_t drow = dst.offsets[p] + size_t(dst.pitches[p]) * size_t(dy / sub + y);
            size_t srow = src.offsets[p] + size_t(src.pitches[p]) * size_t(syy);
            for (int x = 0; x < dw / sub; ++x) {
                int sxx = (sx / sub) + x * sw / dw;
                size_t s = srow + size_t(sxx) * unit, d = drow + size_t(dx / sub + x) * unit;
                if (s + unit > src.limit || d + unit > dst.limit)
                    continue; // offsets or pitches that lead outside the buffer copy nothing
                std::memcpy(dst.base + d, src.base + s, unit);
            }
        }
    }
}

// The caller's list must have room for every entry of kFormats, because no capacity is passed in.
VAStatus queryImageFormats(VADriverContextP ctx, VAImageFormat *list, int *num)
{
    // A nonzero c.injected is returned as the result before any lookup or change, so an injected
    // failure leaves the driver's objects as they were.
    Call c(ctx, "vaQueryImageFormats");
    if (c.injected)
        return c.done(c.injected);
    int n = 0;
    for (auto &f : kFormats)
        list[n++] = f.image;
    *num = n;
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus createImage(VADriverContextP ctx, VAImageFormat *format, int w, int h, VAImage *out)
{
    Call c(ctx, "vaCreateImage");
    c.line.hex("fourcc", format ? format->fourcc : 0).num("width", w).num("height", h);
    if (c.injected)
        return c.done(c.injected);
    const FormatRow *f = format ? formatOf(format->fourcc) : nullptr;
    if (!f)
        return c.done(VA_STATUS_ERROR_INVALID_IMAGE_FORMAT);
    // The upper limit also keeps both sizes within the 16-bit fields that fillImage stores them
    // in.
    if (w <= 0 || h <= 0 || w > 4096 || h > 4096)
        return c.done(VA_STATUS_ERROR_INVALID_PARAMETER);
    auto img = std::make_unique<Image>();
    fillImage(img->image, *f, w, h, 0);
    // The size comes from the layout, so fillImage has to run first. The new buffer's id is
    // written straight into the image.
    newBuffer(c.d, VAImageBufferType, img->image.data_size, 1, &img->image.buf);
    // The table takes ownership in the next step and leaves img empty, so the object is reached
    // through this pointer. The id exists only after the add and must be set before the struct is
    // copied to the caller.
    Image *raw = img.get();
    raw->image.image_id = c.d.images.add(std::move(img));
    *out = raw->image;
    c.line.hex("id", out->image_id);
    return c.done(VA_STATUS_SUCCESS);
}

// Makes an image that shares the surface's memory instead of copying it, so writes through the
// image's buffer change the surface itself.
VAStatus deriveImage(VADriverContextP ctx, VASurfaceID sid, VAImage *out)
{
    Call c(ctx, "vaDeriveImage");
    c.line.hex("surface", sid);
    if (c.injected)
        return c.done(c.injected);
    Surface *s = c.d.surfaces.find(sid);
    if (!s)
        return c.done(VA_STATUS_ERROR_INVALID_SURFACE);
    // An imported buffer may be scan-out memory: it is mapped read-only and never handed out.
    if (s->import)
        return c.done(VA_STATUS_ERROR_OPERATION_FAILED);
    const FormatRow *f = formatOf(s->fourcc);
    auto img = std::make_unique<Image>();
    img->derivedFrom = sid;
    fillImage(img->image, *f, s->width, s->height, 0);
    // Replaces the packed layout from fillImage with the surface's real one. Keeping the packed
    // pitch would misplace every row after the first on a padded surface.
    img->image.pitches[0] = img->image.pitches[1] = s->pitch;
    img->image.offsets[1] = f->twoPlanes ? s->uvOffset : 0;
    img->image.data_size = uint32_t(s->memory.size());
    // Requested with size 0 because the bytes belong to the surface; size and pointer are then set
    // by hand. The pointer holds only while s->memory is neither freed nor reallocated.
    Buffer *b = newBuffer(c.d, VAImageBufferType, 0, 1, &img->image.buf);
    b->size = img->image.data_size;
    b->external = s->memory.data();
    Image *raw = img.get();
    raw->image.image_id = c.d.images.add(std::move(img));
    *out = raw->image;
    c.line.hex("id", out->image_id).num("pitch", s->pitch);
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus destroyImage(VADriverContextP ctx, VAImageID id)
{
    Call c(ctx, "vaDestroyImage");
    c.line.hex("id", id);
    if (c.injected)
        return c.done(c.injected);
    Image *img = c.d.images.find(id);
    if (!img)
        return c.done(VA_STATUS_ERROR_INVALID_IMAGE);
    // The buffer id is stored in the image, so the buffer has to be released before the erase
    // destroys it.
    releaseBuffer(c.d, img->image.buf);
    c.d.images.erase(id);
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus setImagePalette(VADriverContextP ctx, VAImageID, unsigned char *)
{
    Call c(ctx, "vaSetImagePalette");
    return c.done(VA_STATUS_ERROR_UNIMPLEMENTED);
}

// Lookup result shared by getImage and putImage. The pointers own nothing and are meant for use
// within one call.
struct Pair {
    Surface *surface;
    Image *image;
    Buffer *buffer;
    const FormatRow *format;
};

// Fills p completely only on success. VA_STATUS_SUCCESS is 0, which lets callers treat any nonzero
// result as the error to return.
VAStatus pairOf(Driver &d, VASurfaceID sid, VAImageID iid, Pair &p)
{
    p.surface = d.surfaces.find(sid);
    p.image = d.images.find(iid);
    if (!p.surface)
        return VA_STATUS_ERROR_INVALID_SURFACE;
    // An image whose buffer is no longer in the table is reported as an invalid image, since there
    // would be no bytes to copy.
    if (!p.image || !(p.buffer = d.buffers.find(p.image->image.buf)))
        return VA_STATUS_ERROR_INVALID_IMAGE;
    // copyRect takes a single format for both sides and converts nothing, so the two must agree.
    if (p.image->image.format.fourcc != p.surface->fourcc)
        return VA_STATUS_ERROR_INVALID_IMAGE_FORMAT;
    p.format = formatOf(p.surface->fourcc);
    return VA_STATUS_SUCCESS;
}

// Accepts only non-empty rectangles that lie fully within the bounds. The sums are 64-bit: x = 10
// with w = 4294967295 would otherwise wrap to 9 and pass.
bool inside(int x, int y, unsigned w, unsigned h, int maxW, int maxH)
{
    return x >= 0 && y >= 0 && w > 0 && h > 0 && x + int64_t(w) <= maxW && y + int64_t(h) <= maxH;
}

VAStatus getImage(VADriverContextP ctx, VASurfaceID sid, int x, int y, unsigned w, unsigned h, VAImageID iid)
{
    Call c(ctx, "vaGetImage");
    c.line.hex("surface", sid).hex("image", iid);
    if (c.injected)
        return c.done(c.injected);
    Pair p{};
    if (VAStatus st = pairOf(c.d, sid, iid, p))
        return c.done(st);
    const VAImage &img = p.image->image;
    // The area is always written at the image's origin, so the image may be larger than the
    // rectangle but not smaller.
    if (!inside(x, y, w, h, p.surface->width, p.surface->height) || !inside(0, 0, w, h, img.width, img.height))
        return c.done(VA_STATUS_ERROR_INVALID_PARAMETER);
    uint32_t sp[2] = {p.surface->pitch, p.surface->pitch}, so[2] = {0, p.surface->uvOffset};
    // An imported surface is not refused here, unlike in putImage, because it is only read;
    // readable() gives the limit for that.
    PlaneView src{p.surface->data(), sp, so, p.surface->readable()};
    PlaneView dst{p.buffer->bytes(), img.pitches, img.offsets, img.data_size};
    copyRect(*p.format, src, x, y, int(w), int(h), dst, 0, 0, int(w), int(h));
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus putImage(VADriverContextP ctx, VASurfaceID sid, VAImageID iid, int sx, int sy, unsigned sw, unsigned sh,
                  int dx, int dy, unsigned dw, unsigned dh)
{
    Call c(ctx, "vaPutImage");
    c.line.hex("surface", sid).hex("image", iid);
    if (c.injected)
        return c.done(c.injected);
    Pair p{};
    if (VAStatus st = pairOf(c.d, sid, iid, p))
        return c.done(st);
    // Imported memory must not be written, so this is refused before any copying, matching the
    // refusal in deriveImage.
    if (p.surface->import)
        return c.done(VA_STATUS_ERROR_OPERATION_FAILED);
    const VAImage &img = p.image->image;
    // Each rectangle is checked against its own side, since they may differ in size. Non-zero
    // sizes also rule out a division by zero in copyRect.
    if (!inside(sx, sy, sw, sh, img.width, img.height) || !inside(dx, dy, dw, dh, p.surface->width, p.surface->height))
        return c.done(VA_STATUS_ERROR_INVALID_PARAMETER);
    uint32_t dp[2] = {p.surface->pitch, p.surface->pitch}, dof[2] = {0, p.surface->uvOffset};
    PlaneView src{p.buffer->bytes(), img.pitches, img.offsets, img.data_size};
    PlaneView dst{p.surface->data(), dp, dof, p.surface->memory.size()};
    copyRect(*p.format, src, sx, sy, int(sw), int(sh), dst, dx, dy, int(dw), int(dh));
    return c.done(VA_STATUS_SUCCESS);
}

// Subpictures: RGB images with alpha, blended at their destination when a picture is coded.
VAStatus querySubpictureFormats(VADriverContextP ctx, VAImageFormat *list, unsigned *flags, unsigned *num)
{
    Call c(ctx, "vaQuerySubpictureFormats");
    if (c.injected)
        return c.done(c.injected);
    unsigned n = 0;
    // Only formats with an alpha mask are listed, the same condition createSubpicture applies. The
    // flags array is optional and runs parallel to list.
    for (auto &f : kFormats)
        if (f.image.alpha_mask) {
            list[n] = f.image;
            if (flags)
                flags[n] = VA_SUBPICTURE_GLOBAL_ALPHA;
            ++n;
        }
    *num = n;
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus createSubpicture(VADriverContextP ctx, VAImageID image, VASubpictureID *out)
{
    Call c(ctx, "vaCreateSubpicture");
    c.line.hex("image", image);
    if (c.injected)
        return c.done(c.injected);
    Image *img = c.d.images.find(image);
    if (!img)
        return c.done(VA_STATUS_ERROR_INVALID_IMAGE);
    const FormatRow *f = formatOf(img->image.format.fourcc);
    if (!f || !f->image.alpha_mask)
        return c.done(VA_STATUS_ERROR_INVALID_IMAGE_FORMAT);
    auto sp = std::make_unique<Subpicture>();
    // Holds the image's id and not a pointer, so destroying the image leaves no dangling
    // reference; associateSubpicture looks the id up again.
    sp->image = image;
    *out = c.d.subpictures.add(std::move(sp));
    c.line.hex("id", *out);
    return c.done(VA_STATUS_SUCCESS);
}

// Removes the subpicture from the n surfaces in only, or from all surfaces when only is null. Ids
// in the list that match no surface have no effect.
void dropAssociations(Driver &d, VASubpictureID id, const VASurfaceID *only, int n)
{
    for (auto &[sid, s] : d.surfaces.items) {
        if (only && std::find(only, only + n, sid) == only + n)
            continue;
        std::erase_if(s->subpictures, [&](const Association &a) { return a.subpicture == id; });
    }
}

VAStatus destroySubpicture(VADriverContextP ctx, VASubpictureID id)
{
    Call c(ctx, "vaDestroySubpicture");
    c.line.hex("id", id);
    if (c.injected)
        return c.done(c.injected);
    if (!c.d.subpictures.erase(id))
        return c.done(VA_STATUS_ERROR_INVALID_SUBPICTURE);
    // The associations refer to the subpicture by id, so they are removed with it; otherwise
    // surfaces would keep an id that no longer exists.
    dropAssociations(c.d, id, nullptr, 0);
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus setSubpictureImage(VADriverContextP ctx, VASubpictureID id, VAImageID image)
{
    Call c(ctx, "vaSetSubpictureImage");
    if (c.injected)
        return c.done(c.injected);
    Subpicture *sp = c.d.subpictures.find(id);
    if (!sp)
        return c.done(VA_STATUS_ERROR_INVALID_SUBPICTURE);
    if (!c.d.images.find(image))
        return c.done(VA_STATUS_ERROR_INVALID_IMAGE);
    sp->image = image;
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus setSubpictureChromakey(VADriverContextP ctx, VASubpictureID id, unsigned, unsigned, unsigned)
{
    Call c(ctx, "vaSetSubpictureChromakey");
    if (c.injected)
        return c.done(c.injected);
    // Chroma keying is refused for a valid subpicture as well; the lookup only selects which error
    // is reported.
    return c.done(c.d.subpictures.find(id) ? VA_STATUS_ERROR_FLAG_NOT_SUPPORTED : VA_STATUS_ERROR_INVALID_SUBPICTURE);
}

VAStatus setSubpictureGlobalAlpha(VADriverContextP ctx, VASubpictureID id, float alpha)
{
    Call c(ctx, "vaSetSubpictureGlobalAlpha");
    if (c.injected)
        return c.done(c.injected);
    Subpicture *sp = c.d.subpictures.find(id);
    if (!sp)
        return c.done(VA_STATUS_ERROR_INVALID_SUBPICTURE);
    // Written as a negated range test so that NaN is rejected too, as every comparison with NaN is
    // false.
    if (!(alpha >= 0.0f && alpha <= 1.0f))
        return c.done(VA_STATUS_ERROR_INVALID_PARAMETER);
    sp->globalAlpha = alpha;
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus associateSubpicture(VADriverContextP ctx, VASubpictureID id, VASurfaceID *targets, int num, short sx, short sy,
                             unsigned short sw, unsigned short sh, short dx, short dy, unsigned short dw,
                             unsigned short dh, unsigned flags)
{
    Call c(ctx, "vaAssociateSubpicture");
    c.line.hex("id", id).num("surfaces", num).num("dst_x", dx).num("dst_y", dy).num("dst_w", dw).num("dst_h", dh);
    if (c.injected)
        return c.done(c.injected);
    Subpicture *sp = c.d.subpictures.find(id);
    if (!sp)
        return c.done(VA_STATUS_ERROR_INVALID_SUBPICTURE);
    if (flags & ~unsigned(VA_SUBPICTURE_GLOBAL_ALPHA))
        return c.done(VA_STATUS_ERROR_FLAG_NOT_SUPPORTED);
    Image *img = c.d.images.find(sp->image);
    // The source rectangle must fit the image as it is now. The destination is only required to be
    // non-empty, so it may reach past the surface or start at negative coordinates.
    if (!img || !inside(sx, sy, sw, sh, img->image.width, img->image.height) || dw == 0 || dh == 0)
        return c.done(VA_STATUS_ERROR_INVALID_PARAMETER);
    // All targets are verified before anything changes, so one bad id leaves every existing
    // association intact.
    for (int i = 0; i < num; ++i)
        if (!c.d.surfaces.find(targets[i]))
            return c.done(VA_STATUS_ERROR_INVALID_SURFACE);
    // A new association replaces the subpicture's earlier one on these surfaces instead of adding
    // a second. Its associations with other surfaces stay.
    dropAssociations(c.d, id, targets, num);
    for (int i = 0; i < num; ++i)
        c.d.surfaces.find(targets[i])->subpictures.push_back({id, {sx, sy, sw, sh}, {dx, dy, dw, dh}});
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus deassociateSubpicture(VADriverContextP ctx, VASubpictureID id, VASurfaceID *targets, int num)
{
    Call c(ctx, "vaDeassociateSubpicture");
    c.line.hex("id", id).num("surfaces", num);
    if (c.injected)
        return c.done(c.injected);
    if (!c.d.subpictures.find(id))
        return c.done(VA_STATUS_ERROR_INVALID_SUBPICTURE);
    // Target ids are not validated: unknown surfaces, or ones without this subpicture, are passed
    // over and the call still succeeds.
    dropAssociations(c.d, id, targets, num);
    return c.done(VA_STATUS_SUCCESS);
}

// A video encoder has no display: no display attributes exist.
VAStatus queryDisplayAttributes(VADriverContextP ctx, VADisplayAttribute *, int *num)
{
    Call c(ctx, "vaQueryDisplayAttributes");
    if (c.injected)
        return c.done(c.injected);
    *num = 0;
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus getDisplayAttributes(VADriverContextP ctx, VADisplayAttribute *list, int num)
{
    // Clearing the flags marks each requested attribute as neither readable nor settable. An empty
    // request succeeds, any other count gives the error.
    Call c(ctx, "vaGetDisplayAttributes");
    for (int i = 0; i < num; ++i)
        list[i].flags = 0;
    return c.done(num ? VA_STATUS_ERROR_ATTR_NOT_SUPPORTED : VA_STATUS_SUCCESS);
}

VAStatus setDisplayAttributes(VADriverContextP ctx, VADisplayAttribute *, int num)
{
    Call c(ctx, "vaSetDisplayAttributes");
    return c.done(num ? VA_STATUS_ERROR_ATTR_NOT_SUPPORTED : VA_STATUS_SUCCESS);
}

} // namespace

// The entry points have internal linkage, so this table is how they are reached from outside; a
// new one must be added here to become callable.
void installImages(VADriverVTable &vt)
{
    vt.vaQueryImageFormats = queryImageFormats;
    vt.vaCreateImage = createImage;
    vt.vaDeriveImage = deriveImage;
    vt.vaDestroyImage = destroyImage;
    vt.vaSetImagePalette = setImagePalette;
    vt.vaGetImage = getImage;
    vt.vaPutImage = putImage;
    vt.vaQuerySubpictureFormats = querySubpictureFormats;
    vt.vaCreateSubpicture = createSubpicture;
    vt.vaDestroySubpicture = destroySubpicture;
    vt.vaSetSubpictureImage = setSubpictureImage;
    vt.vaSetSubpictureChromakey = setSubpictureChromakey;
    vt.vaSetSubpictureGlobalAlpha = setSubpictureGlobalAlpha;
    vt.vaAssociateSubpicture = associateSubpicture;
    vt.vaDeassociateSubpicture = deassociateSubpicture;
    vt.vaQueryDisplayAttributes = queryDisplayAttributes;
    vt.vaGetDisplayAttributes = getDisplayAttributes;
    vt.vaSetDisplayAttributes = setDisplayAttributes;
}

} // namespace qzsim::va
