// Dumb buffers: what a software renderer (Mesa's kms_swrast) creates for its surfaces and uses to
// map buffers it imported; without MAP_DUMB an imported texture reads back zeros.
#include "shim.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <drm.h>
#include <drm_mode.h>

namespace qzsim::drm {
namespace {

constexpr uint64_t kPage = 4096;

int createDumb(OpenFile &f, drm_mode_create_dumb *r)
{
    Sim &s = sim();
    if (r->width == 0 || r->height == 0 || r->bpp == 0 || r->bpp > 64 || r->width > 16384 || r->height > 16384)
        return EINVAL;
    if (int err = s.inject.take("create"))
        return err;
    const uint64_t pitch = (uint64_t(r->width) * ((r->bpp + 7) / 8) + 63) / 64 * 64;
    const uint64_t size = (pitch * r->height + kPage - 1) / kPage * kPage;
    int fd = ::memfd_create("qzsim-bo", MFD_CLOEXEC);
    if (fd < 0)
        return errno;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int err = errno;
        real::close(fd);
        return err;
    }
    auto bo = std::make_shared<Bo>(fd, size, "dumb");
    s.bos[{bo->dev, bo->ino}] = bo;
    r->handle = f.addHandle(bo);
    r->pitch = static_cast<uint32_t>(pitch);
    r->size = size;
    return 0;
}

} // namespace

int dumbIoctl(OpenFile &f, unsigned long request, void *arg, bool &handled)
{
    Sim &s = sim();
    std::lock_guard g(s.lock);
    handled = true;
    switch (request) {
    case DRM_IOCTL_MODE_CREATE_DUMB:
        return createDumb(f, static_cast<drm_mode_create_dumb *>(arg));
    case DRM_IOCTL_MODE_MAP_DUMB: {
        auto *r = static_cast<drm_mode_map_dumb *>(arg);
        if (int err = s.inject.take("map_dumb"))
            return err;
        Bo *bo = f.bo(r->handle);
        if (!bo)
            return ENOENT;
        // The same offsets as the private map command: mmap on the device file maps the buffer.
        r->offset = bo->id << 32;
        return 0;
    }
    case DRM_IOCTL_MODE_DESTROY_DUMB: {
        auto *r = static_cast<drm_mode_destroy_dumb *>(arg);
        if (!f.bo(r->handle))
            return ENOENT;
        f.dropHandle(r->handle);
        return 0;
    }
    default:
        handled = false;
        return 0;
    }
}

} // namespace qzsim::drm
