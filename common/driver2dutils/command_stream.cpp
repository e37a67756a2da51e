// Command stream: 2D blocks collect in a 4096-byte buffer with the list of buffer objects
// they touch, and go to the kernel when full or flushed.
#include "krt410d_drm.h"
#include "krt410d_vamgr.h"

#include <xf86drm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {
constexpr int kBusyRetries = 1000;
} // namespace

// Batches engine commands for one DRM descriptor. An emitter asks drm_krt410d_cs_ptr for room,
// writes its block there, registers the buffer objects with drm_krt410d_cs_acc and commits the
// block with drm_krt410d_cs_end. The order matters, because drm_krt410d_cs_ptr may submit and
// empty both the bytes and the object list. A successful submit leaves the contents in place, so
// whoever submits resets the stream afterwards. krt410d_setup_ctx pairs a stream with a context
// and an address manager.
drm_krt410d_cs *drm_krt410d_cs_create(int fd)
{
    auto *cs = static_cast<drm_krt410d_cs *>(calloc(1, sizeof(drm_krt410d_cs)));
    if (!cs)
        return nullptr;
    cs->bos = static_cast<drm_krt410d_submit_bo *>(calloc(DRM_KRT410D_CS_BOS, sizeof(drm_krt410d_submit_bo)));
    if (!cs->bos) {
        free(cs);
        return nullptr;
    }
    cs->fd = fd;
    cs->max_bos = DRM_KRT410D_CS_BOS;
    return cs;
}

void drm_krt410d_cs_destroy(drm_krt410d_cs *cs)
{
    if (!cs)
        return;
    free(cs->bos);
    free(cs);
}

void drm_krt410d_cs_reset(drm_krt410d_cs *cs)
{
    cs->nr_bos = 0;
    cs->used = 0;
    cs->error = 0;
}

void *drm_krt410d_cs_ptr(drm_krt410d_cs *cs, uint32_t ctx, uint32_t bytes)
{
    if (!cs || bytes > DRM_KRT410D_CS_BYTES)
        return nullptr;
    // With 4000 bytes used, 96 remain: a request for 96 still fits, one for 97 submits first and
    // starts again at offset 0. The subtraction cannot wrap, since drm_krt410d_cs_end keeps used
    // within the buffer.
    if (DRM_KRT410D_CS_BYTES - cs->used < bytes) {
        if (drm_krt410d_cs_submit(cs, ctx) != 0)
            return nullptr;
        drm_krt410d_cs_reset(cs);
    }
    return reinterpret_cast<uint8_t *>(cs->cmds) + cs->used;
}

int drm_krt410d_cs_end(drm_krt410d_cs *cs, void *end)
{
    auto *start = reinterpret_cast<uint8_t *>(cs->cmds);
    auto *e = static_cast<uint8_t *>(end);
    // The end pointer may not lie before the committed bytes or past the buffer. A violation
    // poisons the stream, because the writer may already have damaged memory it does not own.
    if (e < start + cs->used || e > start + DRM_KRT410D_CS_BYTES) {
        cs->error = 1;
        return -1;
    }
    cs->used = static_cast<uint32_t>(e - start);
    return 0;
}

int drm_krt410d_cs_acc(drm_krt410d_cs *cs, uint32_t handle, int write)
{
    for (uint32_t i = 0; i < cs->nr_bos; ++i) {
        if (cs->bos[i].handle == handle) {
            // A handle appears once in the list; a later write access upgrades a read entry, and a
            // later read never downgrades a write.
            cs->bos[i].write |= write ? 1u : 0u;
            return 0;
        }
    }
    if (cs->nr_bos == cs->max_bos) {
        const uint32_t grown = cs->max_bos * 2;
        // The result goes to a temporary so that the old list stays owned by cs and can still be
        // freed if realloc fails.
        void *p = realloc(cs->bos, grown * sizeof(drm_krt410d_submit_bo));
        if (!p) {
            cs->error = 1;
            return -ENOMEM;
        }
        cs->bos = static_cast<drm_krt410d_submit_bo *>(p);
        cs->max_bos = grown;
    }
    cs->bos[cs->nr_bos++] = {handle, write ? 1u : 0u};
    return 0;
}

int drm_krt410d_cs_submit_ex(drm_krt410d_cs *cs, uint32_t ctx, uint32_t engine, uint32_t reserved, int in_fence,
                             int *out_fence, uint32_t flags)
{
    if (!cs)
        return -EINVAL;
    if (cs->error) {
        // Nothing of a poisoned stream can go out; start over so the service recovers.
        drm_krt410d_cs_reset(cs);
        return -EFAULT;
    }
    if (cs->used == 0)
        return 0;
    drm_krt410d_submit rec{};
    rec.ctx = ctx;
    rec.engine = engine;
    rec.reserved0 = reserved;
    rec.flags = flags;
    rec.fence_fd = (flags & KRT410D_SUBMIT_IN_FENCE) ? in_fence : -1;
    rec.cmd_bytes = cs->used;
    rec.nr_bos = cs->nr_bos;
    rec.cmds = reinterpret_cast<uintptr_t>(cs->cmds);
    rec.bos = reinterpret_cast<uintptr_t>(cs->bos);
    // A busy engine is asked again every millisecond; one that stays busy for a whole second is
    // hung, and the caller's failure path runs instead of this thread waiting for ever.
    int ret;
    for (int tries = 0;
         (ret = drmCommandWriteRead(cs->fd, DRM_KRT410D_SUBMIT, &rec, sizeof(rec))) == -EBUSY && tries < kBusyRetries;
         ++tries)
        usleep(1000);
    if (ret == 0 && out_fence && (flags & KRT410D_SUBMIT_OUT_FENCE))
        *out_fence = rec.fence_fd;
    return ret;
}

int drm_krt410d_cs_submit(drm_krt410d_cs *cs, uint32_t ctx)
{
    return drm_krt410d_cs_submit_ex(cs, ctx, KRT410D_ENGINE_2D, 0, -1, nullptr, 0);
}

int krt410d_setup_ctx(int fd, uint32_t *ctx, drm_krt410d_vamgr **vamgr, drm_krt410d_cs **cs)
{
    if (!ctx || !vamgr || !cs)
        return -EINVAL;
    int ret = drm_krt410d_ctx_new(fd, ctx);
    if (ret != 0)
        return ret;
    ret = drm_krt410d_vamgr_init(fd, vamgr);
    if (ret != 0) {
        // Each failure undoes just the steps that succeeded before it, newest first.
        drm_krt410d_ctx_free(fd, *ctx);
        return ret;
    }
    *cs = drm_krt410d_cs_create(fd);
    if (!*cs) {
        drm_krt410d_vamgr_destroy(*vamgr);
        *vamgr = nullptr;
        drm_krt410d_ctx_free(fd, *ctx);
        return -1;
    }
    return 0;
}

void krt410d_destory_ctx(int fd, uint32_t ctx, drm_krt410d_vamgr *vamgr, drm_krt410d_cs *cs)
{
    // Descriptor 0 is a valid descriptor (a process may start with standard input closed).
    if (fd < 0 || !vamgr || !cs)
        return;
    drm_krt410d_cs_destroy(cs);
    drm_krt410d_vamgr_destroy(vamgr);
    drm_krt410d_ctx_free(fd, ctx);
}
