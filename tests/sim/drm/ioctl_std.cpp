// The core DRM ioctls: version, client identity, capabilities, GEM handles and PRIME.
#include "shim.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <drm.h>

namespace qzsim::drm {
namespace {

constexpr std::string_view kName = "krt410d", kDate = "20240301", kDesc = "krt410d DRM (simulated)";

// Copies a text the way the kernel does: up to the caller's length, and the full length back.
void copyText(std::string_view text, __kernel_size_t &len, char *buf)
{
    // No terminator is added, and a short buffer is no error: a 7-byte text with len 4 copies 4
    // bytes and returns 7. A caller can ask with len 0 first, then allocate.
    if (buf && len)
        std::memcpy(buf, text.data(), std::min<size_t>(len, text.size()));
    len = text.size();
}

int version(drm_version *v)
{
    v->version_major = 1;
    v->version_minor = 0;
    v->version_patchlevel = 0;
    copyText(kName, v->name_len, v->name);
    copyText(kDate, v->date_len, v->date);
    copyText(kDesc, v->desc_len, v->desc);
    return 0;
}

int getCap(drm_get_cap *c)
{
    static constexpr std::pair<uint64_t, uint64_t> kCaps[] = {
        {DRM_CAP_DUMB_BUFFER, 0},
        {DRM_CAP_VBLANK_HIGH_CRTC, 1},
        {DRM_CAP_DUMB_PREFERRED_DEPTH, 24},
        {DRM_CAP_DUMB_PREFER_SHADOW, 0},
        {DRM_CAP_PRIME, DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT},
        {DRM_CAP_TIMESTAMP_MONOTONIC, 1},
        {DRM_CAP_ASYNC_PAGE_FLIP, 0},
        {DRM_CAP_CURSOR_WIDTH, 64},
        {DRM_CAP_CURSOR_HEIGHT, 64},
        {DRM_CAP_ADDFB2_MODIFIERS, 1},
        {DRM_CAP_PAGE_FLIP_TARGET, 0},
        {DRM_CAP_CRTC_IN_VBLANK_EVENT, 1},
        {DRM_CAP_SYNCOBJ, 0},
        {DRM_CAP_SYNCOBJ_TIMELINE, 0}};
    // A capability listed with value 0 succeeds and answers 0; one that is not listed is an error
    // and leaves the caller's value untouched.
    for (const auto &[cap, value] : kCaps) {
        if (cap == c->capability) {
            c->value = value;
            return 0;
        }
    }
    return EINVAL;
}

int setClientCap(OpenFile &f, const drm_set_client_cap *c)
{
    switch (c->capability) {
    case DRM_CLIENT_CAP_STEREO_3D:
    case DRM_CLIENT_CAP_ASPECT_RATIO:
        // Checked but not stored: turning these on or off has no effect on the open file.
        return c->value > 1 ? EINVAL : 0;
    case DRM_CLIENT_CAP_UNIVERSAL_PLANES:
        if (c->value > 1)
            return EINVAL;
        // Kept per open file, so descriptors duplicated from one another share the setting.
        f.universalPlanes = c->value == 1;
        return 0;
    default:
        // Atomic mode setting and writeback connectors are not offered.
        return EOPNOTSUPP;
    }
}

int primeExport(OpenFile &f, drm_prime_handle *p)
{
    Sim &s = sim();
    auto it = f.handles.find(p->handle);
    if (it == f.handles.end())
        return ENOENT;
    // Flags other than these two are refused before a descriptor is made.
    if (p->flags & ~uint32_t(DRM_CLOEXEC | DRM_RDWR))
        return EINVAL;
    if (int err = s.inject.take("prime_export"))
        return err;
    // The exported descriptor is a new open file of the buffer's memory: its own offset and access mode.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", it->second->fd);
    int access = (p->flags & DRM_RDWR) == DRM_RDWR ? O_RDWR : O_RDONLY;
    int fd = real::open(link, access | ((p->flags & DRM_CLOEXEC) ? O_CLOEXEC : 0), 0);
    if (fd < 0)
        return errno;
    p->fd = fd;
    // Remembers the handle, so that importing this descriptor again through the same open file
    // gives the same handle and not a second one.
    f.prime[it->second.get()] = p->handle;
    // A snapshot of the metadata under the memory file's identity; a later metadata change in
    // tiling updates it.
    s.exported[{it->second->dev, it->second->ino}] = it->second->meta;
    return 0;
}

int primeImport(OpenFile &f, drm_prime_handle *p)
{
    Sim &s = sim();
    if (int err = s.inject.take("prime_import"))
        return err;
    bool known = false;
    BoRef bo = boOfFd(p->fd, known);
    // Tells two failures apart: a descriptor that is not a simulated buffer gives EINVAL, one that
    // is recognised but yields no buffer gives EIO.
    if (!bo)
        return known ? EIO : EINVAL;
    // Importing twice must not add a handle, since one close would then leave the other open.
    if (auto it = f.prime.find(bo.get()); it != f.prime.end()) {
        p->handle = it->second;
        return 0;
    }
    p->handle = f.addHandle(bo);
    f.prime[bo.get()] = p->handle;
    return 0;
}

} // namespace

// Answers with 0 or a positive errno value, which the ioctl wrapper turns into -1 and errno. The
// result only counts when handled is true.
int standardIoctl(int fd, OpenFile &f, unsigned long request, void *arg, bool &handled)
{
    Sim &s = sim();
    // Held for the whole request, so the helpers above take no lock themselves.
    std::lock_guard g(s.lock);
    handled = true;
    switch (request) {
    case DRM_IOCTL_VERSION:
        return version(static_cast<drm_version *>(arg));
    case DRM_IOCTL_GET_UNIQUE: {
        // Empty, as a driver without a bus id answers: drmOpen by name then takes the device.
        auto *u = static_cast<drm_unique *>(arg);
        u->unique_len = 0;
        return 0;
    }
    case DRM_IOCTL_SET_VERSION: {
        auto *v = static_cast<drm_set_version *>(arg);
        // Reports fixed versions, whatever the caller asked for.
        v->drm_di_major = 1;
        v->drm_di_minor = 4;
        v->drm_dd_major = 1;
        v->drm_dd_minor = 0;
        return 0;
    }
    case DRM_IOCTL_GET_MAGIC: {
        if (f.render)
            return EACCES;
        // Made once from the first descriptor that asks, then kept: descriptor 7 gives 0x5a000007,
        // and a duplicate of it gets the same value.
        if (!f.magic)
            f.magic = 0x5a000000u + static_cast<uint32_t>(fd);
        static_cast<drm_auth *>(arg)->magic = f.magic;
        return 0;
    }
    case DRM_IOCTL_AUTH_MAGIC:
        return f.render ? EACCES : 0;
    case DRM_IOCTL_GET_CLIENT: {
        auto *c = static_cast<drm_client *>(arg);
        // There is a single client, at index 0. A caller that counts upwards stops at the EINVAL
        // for index 1.
        if (c->idx != 0)
            return EINVAL;
        c->auth = 1;
        c->pid = static_cast<unsigned long>(::getpid());
        c->uid = static_cast<unsigned long>(::getuid());
        c->magic = f.magic;
        c->iocs = 0;
        return 0;
    }
    case DRM_IOCTL_GET_CAP:
        return getCap(static_cast<drm_get_cap *>(arg));
    case DRM_IOCTL_SET_CLIENT_CAP:
        if (int err = s.inject.take("client_cap"))
            return err;
        return setClientCap(f, static_cast<drm_set_client_cap *>(arg));
    case DRM_IOCTL_GEM_CLOSE: {
        auto *c = static_cast<drm_gem_close *>(arg);
        // An injected failure returns before anything changes, so the handle stays open.
        if (int err = s.inject.take("gem_close"))
            return err;
        Bo *bo = f.bo(c->handle);
        if (!bo)
            return EINVAL;
        // Must precede dropHandle: bo is a plain pointer, and the handle may hold the last
        // reference. Queued jobs on the buffer run now, and those not yet due are reported as
        // faults.
        runDueJobs(bo, "handle closed while the engine still uses it");
        f.dropHandle(c->handle);
        return 0;
    }
    case DRM_IOCTL_PRIME_HANDLE_TO_FD:
        return primeExport(f, static_cast<drm_prime_handle *>(arg));
    case DRM_IOCTL_PRIME_FD_TO_HANDLE:
        return primeImport(f, static_cast<drm_prime_handle *>(arg));
    default:
        // Not an error: the caller passes the request on to the mode-setting and dumb-buffer
        // handlers, and gives EINVAL only when they decline too.
        handled = false;
        return 0;
    }
}

} // namespace qzsim::drm
