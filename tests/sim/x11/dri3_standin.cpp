// Preloaded stand-in for the DRI3 buffer export, which no X server here offers: the extension
// reads as present, and BufferFromPixmap reads the pixmap with a real GetImage and returns a
// buffer of the simulated DRM device (qzsim_drm_make_frame) holding those pixels, linear, with
// the device's pitch. Nothing DRI3 reaches the server, so the connection stays usable.
#include "frame.h"

#include <xcb/dri3.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

struct Pending {
    uint16_t width = 0, height = 0;
    uint8_t depth = 0;
    bool ok = false;
};

std::mutex lock;
std::map<unsigned, Pending> pending; // by the GetImage request's sequence

using MakeFrame = int (*)(unsigned, unsigned, int, const char *);

// A new frame of the DRM device with these pixels (rows of width x 4 bytes); -1 when the device
// is not there.
int frameOf(const uint8_t *pixels, unsigned width, unsigned height, uint32_t *pitch, uint32_t *size)
{
    static const auto make = reinterpret_cast<MakeFrame>(dlsym(RTLD_DEFAULT, "qzsim_drm_make_frame"));
    if (!make)
        return -1;
    const int fd = make(width, height, 0, "solid:0xff000000");
    if (fd < 0)
        return -1;
    const qzsim::drm::FrameGeometry g = qzsim::drm::frameGeometry(width, height, false);
    void *mem = mmap(nullptr, g.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
        close(fd);
        return -1;
    }
    for (unsigned y = 0; y < height; ++y)
        std::memcpy(static_cast<uint8_t *>(mem) + size_t{y} * g.pitch, pixels + size_t{y} * width * 4,
                    size_t{width} * 4);
    munmap(mem, g.size);
    *pitch = g.pitch;
    *size = static_cast<uint32_t>(g.size);
    return fd;
}

xcb_dri3_buffer_from_pixmap_cookie_t request(xcb_connection_t *c, xcb_pixmap_t pixmap)
{
    xcb_get_geometry_reply_t *geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, pixmap), nullptr);
    Pending p;
    if (geo) {
        p = Pending{geo->width, geo->height, geo->depth, true};
        free(geo);
    }
    const xcb_get_image_cookie_t img =
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, p.width, p.height, ~0u);
    std::lock_guard g(lock);
    pending[img.sequence] = p;
    return xcb_dri3_buffer_from_pixmap_cookie_t{img.sequence};
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) const xcb_query_extension_reply_t *xcb_get_extension_data(xcb_connection_t *c,
                                                                                                 xcb_extension_t *ext)
{
    static const auto real =
        reinterpret_cast<const xcb_query_extension_reply_t *(*)(xcb_connection_t *, xcb_extension_t *)>(
            dlsym(RTLD_NEXT, "xcb_get_extension_data"));
    static const xcb_query_extension_reply_t dri3{1, 0, 0, 0, 1, 0, 0, 0};
    if (ext && ext->name && std::strcmp(ext->name, "DRI3") == 0)
        return &dri3;
    return real ? real(c, ext) : nullptr;
}

__attribute__((visibility("default"))) xcb_dri3_buffer_from_pixmap_cookie_t
xcb_dri3_buffer_from_pixmap(xcb_connection_t *c, xcb_pixmap_t pixmap)
{
    return request(c, pixmap);
}

__attribute__((visibility("default"))) xcb_dri3_buffer_from_pixmap_cookie_t
xcb_dri3_buffer_from_pixmap_unchecked(xcb_connection_t *c, xcb_pixmap_t pixmap)
{
    return request(c, pixmap);
}

__attribute__((visibility("default"))) xcb_dri3_buffer_from_pixmap_reply_t *
xcb_dri3_buffer_from_pixmap_reply(xcb_connection_t *c, xcb_dri3_buffer_from_pixmap_cookie_t cookie,
                                  xcb_generic_error_t **e)
{
    Pending p;
    {
        std::lock_guard g(lock);
        auto it = pending.find(cookie.sequence);
        if (it != pending.end()) {
            p = it->second;
            pending.erase(it);
        }
    }
    xcb_get_image_reply_t *img = xcb_get_image_reply(c, xcb_get_image_cookie_t{cookie.sequence}, e);
    if (!img || !p.ok || img->depth != 24 ||
        static_cast<size_t>(xcb_get_image_data_length(img)) < size_t{p.width} * p.height * 4) {
        free(img);
        return nullptr;
    }
    uint32_t pitch = 0, size = 0;
    const int fd = frameOf(xcb_get_image_data(img), p.width, p.height, &pitch, &size);
    free(img);
    if (fd < 0)
        return nullptr;
    // libxcb keeps a reply's descriptors right after it, in the same allocation.
    auto *r = static_cast<xcb_dri3_buffer_from_pixmap_reply_t *>(
        calloc(1, sizeof(xcb_dri3_buffer_from_pixmap_reply_t) + sizeof(int)));
    if (!r) {
        close(fd);
        return nullptr;
    }
    r->response_type = 1; // a reply
    r->nfd = 1;
    r->sequence = static_cast<uint16_t>(cookie.sequence);
    r->size = size;
    r->width = p.width;
    r->height = p.height;
    r->stride = static_cast<uint16_t>(pitch);
    r->depth = p.depth;
    r->bpp = 32;
    reinterpret_cast<int *>(r + 1)[0] = fd;
    return r;
}

__attribute__((visibility("default"))) int *
xcb_dri3_buffer_from_pixmap_reply_fds(xcb_connection_t *, xcb_dri3_buffer_from_pixmap_reply_t *reply)
{
    return reinterpret_cast<int *>(reply + 1);
}

} // extern "C"
