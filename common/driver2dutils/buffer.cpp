// 2D surface descriptors: sizing, creation or import of the buffer object, its GPU mapping,
// the handle records shared by descriptors of one object, and release.
#include "krt410d_buffer.h"
#include "krt410d_2d.h"
#include "krt410d_screen.h"
#include "krt410d_vamgr.h"
#include "qzfbc_log.h"
#include "sizes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unistd.h>
#include <utility>

using krt410d::pageSize;
using krt410d::roundUp;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kClearPitch = 32768;

uint32_t tileStatusSize(uint64_t mainSize)
{
    // One status byte for 512 bytes of surface, rounded up to 64, plus 128 bytes. A main size of
    // 8355840 gives 16320 + 128 = 16448.
    return static_cast<uint32_t>(roundUp(mainSize / 512, 64) + 128);
}

// The public record first, so a descriptor's bo pointer leads back here.
struct HandleRecord {
    krt410d_bo_handle pub;
    int fd;
    bool owned; // some descriptor of it owns the GEM handle
};

// GEM handles are per DRM file: two descriptors of one imported object in one file share a
// record, and the handle is closed once, when the last of them goes.
class HandleTable {
public:
    // lookup is passed for imported handles, which may already have a record; a newly created
    // handle skips it, as an entry found under its number could only be stale. Null means out of
    // memory, and no reference was taken.
    HandleRecord *acquire(int fd, uint32_t handle, bool lookup, bool owner)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (lookup) {
            auto it = records_.find({fd, handle});
            if (it != records_.end()) {
                ++it->second->pub.refcount;
                // Ownership is sticky: once one descriptor owns the handle, the last release
                // closes it, even if that descriptor went earlier.
                it->second->owned |= owner;
                return it->second;
            }
        }
        auto *rec = new (std::nothrow) HandleRecord{{1, handle}, fd, owner};
        if (!rec)
            return nullptr;
        try {
            // a stale entry of a handle the kernel has since reused is replaced
            records_[{fd, handle}] = rec;
        } catch (const std::bad_alloc &) {
            delete rec;
            return nullptr;
        }
        return rec;
    }

    // Lets a failed import find out whether another descriptor still uses the handle before
    // closing it.
    bool shared(int fd, uint32_t handle)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return records_.count({fd, handle}) != 0;
    }

    // Drops one reference; true when it was the last and the handle is to be closed.
    bool release(HandleRecord *rec)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (--rec->pub.refcount > 0)
            return false;
        auto it = records_.find({rec->fd, rec->pub.handle});
        // The entry is erased only while it still points at this record. acquire may have put a
        // newer record under the same key, and that one has to stay findable.
        if (it != records_.end() && it->second == rec)
            records_.erase(it);
        return true;
    }

private:
    std::mutex lock_;
    std::map<std::pair<int, uint32_t>, HandleRecord *> records_;
};

HandleTable &handleTable()
{
    static HandleTable *table = new HandleTable; // outlives every static destructor
    return *table;
}

HandleRecord *recordOf(krt410d_bo_handle *bo)
{
    return reinterpret_cast<HandleRecord *>(bo);
}

} // namespace

// Returns 1 on success and 0 on failure. A handle of 0 creates a new object, any other is
// imported. The caller sets width and height in buf beforehand and the reference count afterwards,
// as krt410d_create_buffer does.
int krt410d_bo_init(krt410d_screen *screen, krt410d_buffer *buf, uint32_t handle, int bpp, uint32_t domain,
                    uint32_t flags)
{
    if (!screen || !screen->pool || !buf || bpp <= 0)
        return 0;
    const int fd = screen->fd;
    const uint32_t usage = flags & KRT410D_USAGE_MASK;
    const bool owner = !(flags & KRT410D_FLAG_NOT_OWNER);
    const bool imported = handle != 0;

    const uint64_t widthAligned = roundUp(static_cast<uint64_t>(buf->width), 64);
    // A width of 1366 at 8 bpp is aligned to 1408 pixels, and its 1408 bytes then to a pitch of
    // 1536.
    const uint32_t pitch = static_cast<uint32_t>(roundUp(widthAligned * static_cast<uint64_t>(bpp) / 8, 256));
    uint64_t total, alignment;
    bool tiled;

    if (!imported) {
        if ((domain & 7) == 0)
            domain = KRT410D_DOMAIN_DEFAULT;
        // Scanout and readback override the domain asked for. Scanout is tiled only at 32 bpp,
        // readback is always linear, and other uses are tiled unless the linear flag is set.
        if (usage == KRT410D_USAGE_SCANOUT) {
            domain = KRT410D_DOMAIN_DEFAULT;
            tiled = bpp == 32 && !(flags & KRT410D_FLAG_LINEAR);
        } else if (usage == KRT410D_USAGE_READBACK) {
            domain = KRT410D_DOMAIN_READBACK;
            tiled = false;
        } else {
            tiled = !(flags & KRT410D_FLAG_LINEAR);
        }
        const uint64_t rows = tiled ? roundUp(static_cast<uint64_t>(buf->height), 64) : buf->height;
        // The tile status sits right behind the pixels. 1920 x 1080 at 32 bpp, tiled, has pitch
        // 7680 and 1088 rows, so the status starts at 8355840 and takes 16448 bytes.
        const uint64_t mainSize = pitch * rows;
        buf->ts_size = tiled ? tileStatusSize(mainSize) : 0;
        buf->ts_offset = tiled ? mainSize : 0;
        total = mainSize + buf->ts_size;
        // Small objects are rounded to pages, larger ones to 2 MiB with matching address
        // alignment. The 8372288 bytes of that 1920 x 1080 surface become 8388608.
        if (total <= kMiB) {
            total = roundUp(total, pageSize());
            alignment = 256;
        } else {
            total = roundUp(total, 2 * kMiB);
            alignment = 2 * kMiB;
        }
        const int ret = drm_krt410d_bo_new(fd, domain, tiled ? KRT410D_LAYOUT_TILED : KRT410D_LAYOUT_LINEAR, total,
                                           alignment, &handle);
        if (ret != 0) {
            qzfbc_log(LOG_ERR, "Failed to alloc bo: %d(%s) !", ret, strerror(-ret));
            return 0;
        }
        buf->tile_mode = tiled ? KRT410D_TILE_TILED : KRT410D_TILE_LINEAR;
        buf->compressed = 0;
        buf->ts_format = 0;
        memset(&buf->metadata, 0, sizeof(buf->metadata));
        buf->metadata.handle = handle;
        // The offset is stored in units of 256 bytes, which loses nothing because the pitch is a
        // multiple of 256. An importer reads the layout back from this word.
        buf->metadata.tiling = KRT410D_TILING_WORD(buf->ts_offset / 256, buf->tile_mode, 0, 0);
        const int mret = drm_krt410d_bo_set_metadata(fd, &buf->metadata);
        if (mret != 0) {
            qzfbc_log(LOG_ERR, "Failed to set tile metadata: %d(%s) !", mret, strerror(-mret));
            drm_krt410d_bo_free(fd, handle);
            return 0;
        }
    } else {
        memset(&buf->metadata, 0, sizeof(buf->metadata));
        buf->metadata.handle = handle;
        const int mret = drm_krt410d_bo_get_metadata(fd, &buf->metadata);
        if (mret != 0) {
            qzfbc_log(LOG_ERR, "Failed to get tile metadata for bo-handle(%d): %d(%s) !", static_cast<int>(handle),
                      mret, strerror(-mret));
            // Not fatal: the import goes on with a tiling word of 0.
            buf->metadata.tiling = 0;
        }
        const uint64_t word = buf->metadata.tiling;
        buf->tile_mode = KRT410D_TILING_MODE(word);
        buf->compressed = KRT410D_TILING_COMPRESSED(word);
        buf->ts_format = KRT410D_TILING_TS_FORMAT(word);
        buf->ts_offset = static_cast<uint64_t>(KRT410D_TILING_TS_OFFSET(word)) * 256;
        // The status offset doubles as the size of the main surface, as in the creation branch, so
        // the status size can be derived from it alone.
        buf->ts_size = buf->ts_offset ? tileStatusSize(buf->ts_offset) : 0;
        tiled = buf->tile_mode != KRT410D_TILE_LINEAR;
        const uint64_t rows = tiled ? roundUp(static_cast<uint64_t>(buf->height), 64) : buf->height;
        total = buf->ts_size + pitch * rows;
        alignment = total <= kMiB ? 256 : 2 * kMiB;
        // A mismatch means the exporter's pitch or row count differs from the one computed here;
        // it is reported and the import continues.
        if (tiled && buf->ts_offset != pitch * rows)
            qzfbc_log(LOG_WARNING, "must checkout bo main size !!!");
    }

    // Undoes what this call made: the new handle, or an owned import nobody else shares.
    auto undoHandle = [&] {
        // A new handle has no other user and is always closed. An imported one is left open if
        // this call does not own it or if a record shows that another descriptor still uses it.
        if (!imported || (owner && !handleTable().shared(fd, handle)))
            drm_krt410d_bo_free(fd, handle);
    };

    uint64_t va = 0;
    const int vret = drm_krt410d_bo_va_map(fd, screen->pool->vamgr, handle, &va, total, alignment, 0, 0);
    if (vret != 0) {
        qzfbc_log(LOG_WARNING, "Failed to alloc gpu virtual address: %d(%s) !", vret, strerror(vret < 0 ? -vret : 1));
        // The address range can have been reserved even though the mapping failed, so it is
        // returned separately.
        if (va)
            drm_krt410d_drm_vamgr_free(screen->pool->vamgr, va, total, alignment);
        undoHandle();
        return 0;
    }

    buf->bo = nullptr;
    // Without a record buf->bo stays null. krt410d_buffer_map then returns null, and
    // krt410d_bo_destory leaves the GEM handle open.
    if (!(flags & KRT410D_FLAG_NO_HANDLE_RECORD)) {
        HandleRecord *rec = handleTable().acquire(fd, handle, imported, owner);
        if (!rec) {
            qzfbc_log(LOG_ERR, "Failed to get new g_bo !\n");
            // Undone in reverse: the mapping, the address range, then the handle.
            drm_krt410d_bo_va_unmap(fd, handle, va, total);
            drm_krt410d_drm_vamgr_free(screen->pool->vamgr, va, total, alignment);
            undoHandle();
            return 0;
        }
        buf->bo = &rec->pub;
    }
    buf->owner = owner ? 1 : 0;
    buf->pitch = pitch;
    buf->layer_size = total;
    buf->gpu_va = va;
    buf->alignment = alignment;
    buf->cpu_map = nullptr;
    buf->ts_valid = 1;

    // Has to come after gpu_va and pitch are set, because the clear is a GPU fill through that
    // mapping. An imported surface is left alone, since its status describes pixels already there.
    if (!imported && tiled)
        krt410d_clear_buffer(screen, buf, buf->ts_offset, buf->ts_size);

    if (screen->log_level > 3)
        qzfbc_log(LOG_DEBUG,
                  "alloc bo(%d x %d), handle(%u), gpu_va(0x%lx), layer_size(0x%lx), ts_info(0x%lx, %u, %d, %d)\n",
                  buf->width, buf->height, handle, static_cast<unsigned long>(va), static_cast<unsigned long>(total),
                  static_cast<unsigned long>(buf->ts_offset), buf->tile_mode, buf->ts_valid, buf->compressed);
    return 1;
}

krt410d_buffer *krt410d_create_buffer(krt410d_screen *screen, uint32_t handle, int width, int height, int bpp,
                                      uint32_t domain, uint32_t flags)
{
    // Zeroed memory matters: fields that krt410d_bo_init does not set start out as 0.
    auto *buf = static_cast<krt410d_buffer *>(calloc(1, sizeof(krt410d_buffer)));
    if (!buf)
        return nullptr;
    buf->width = width;
    buf->height = height;
    // krt410d_bo_init undoes its own work on failure, so only the struct is left to free.
    if (!krt410d_bo_init(screen, buf, handle, bpp, domain, flags)) {
        free(buf);
        return nullptr;
    }
    buf->refcount = 1;
    return buf;
}

// Releases what the descriptor holds but not the struct itself, which krt410d_buffer_release
// frees. Both mappings are removed before the handle is closed, and each field is cleared once its
// resource is gone.
void krt410d_bo_destory(krt410d_screen *screen, krt410d_buffer *buf)
{
    // Descriptor 0 is a valid descriptor.
    if (!screen || screen->fd < 0 || !buf)
        return;
    const int fd = screen->fd;
    const uint32_t handle = krt410d_buffer_handle(buf);
    if (buf->cpu_map) {
        drm_krt410d_bo_unmap(buf->cpu_map, buf->layer_size);
        buf->cpu_map = nullptr;
    }
    bool unmapped = true;
    if (buf->gpu_va) {
        unmapped = drm_krt410d_bo_va_unmap(fd, handle, buf->gpu_va, buf->layer_size) == 0;
        if (screen->pool)
            drm_krt410d_drm_vamgr_free(screen->pool->vamgr, buf->gpu_va, buf->layer_size, buf->alignment);
        buf->gpu_va = 0;
    }
    if (buf->bo) {
        HandleRecord *rec = recordOf(buf->bo);
        // Read before the reference is dropped: if other descriptors remain, the record may be
        // deleted by one of them at any moment after release returns.
        const bool owned = rec->owned;
        if (handleTable().release(rec)) {
            // The handle is closed only by the last descriptor, only if one of them owned it, and
            // only if the GPU unmapping succeeded. The record is deleted either way.
            if (owned && unmapped)
                drm_krt410d_bo_free(fd, handle);
            delete rec;
        }
        buf->bo = nullptr;
    }
}

void krt410d_buffer_release(krt410d_screen *screen, krt410d_buffer **buffer)
{
    if (!buffer || !*buffer)
        return;
    krt410d_buffer *buf = *buffer;
    // With several holders only the count drops and the resources stay.
    if (buf->refcount >= 2) {
        --buf->refcount;
        return;
    }
    krt410d_bo_destory(screen, buf);
    free(buf);
    *buffer = nullptr;
}

void *krt410d_buffer_map(int fd, krt410d_buffer *buf)
{
    if (!buf || !buf->bo)
        return nullptr;
    // The mapping is made on first use and kept until krt410d_bo_destory, so repeated calls return
    // the same pointer and callers must not unmap it.
    if (!buf->cpu_map)
        buf->cpu_map = drm_krt410d_bo_mmap(fd, buf->bo->handle, buf->layer_size);
    return buf->cpu_map;
}

int krt410d_clear_buffer(krt410d_screen *screen, krt410d_buffer *buf, uint64_t offset, uint64_t size)
{
    if (!screen || !screen->pool || !buf || size == 0)
        return -EINVAL;
    // 100000 bytes become 3 rows of 8192 pixels, 98304 bytes, and a second fill of 424 pixels for
    // the 1696 left. A size of 32768 or less is one row of size / 4 pixels.
    const uint64_t rows = size > kClearPitch ? size / kClearPitch : 1;
    const uint64_t width = size > kClearPitch ? kClearPitch / 4 : size / 4;
    if (width == 0 || width > 0x7fff || rows > 0x7fff)
        return -EINVAL;
    // The fill takes its target from buf, so address and pitch are changed for the duration of the
    // call. Nothing else may use the descriptor meanwhile.
    const uint64_t savedVa = buf->gpu_va;
    const uint32_t savedPitch = buf->pitch;

    // The byte range is seen as a linear 32-bpp surface of pitch 32768.
    auto clear = [&](uint64_t at, uint64_t w, uint64_t h) {
        buf->gpu_va = savedVa + at;
        buf->pitch = static_cast<uint32_t>(kClearPitch);
        krt410d_solid_param fill{};
        fill.pool = screen->pool;
        fill.buffer = buf;
        fill.bpp = 32;
        fill.width = static_cast<int32_t>(w);
        fill.height = static_cast<int32_t>(h);
        fill.colour = 0;
        fill.plane_mask = 0xffffffffu;
        fill.alu = KRT410D_GXcopy;
        fill.linear_clear = 1;
        const int ret = krt410d_2d_fillrect_linear_clear(&fill);
        if (ret != 0)
            qzfbc_log(LOG_DEBUG, "Failed to clear bo.");
        return ret;
    };
    int ret = clear(offset, width, rows);
    const uint64_t left = size > kClearPitch ? size % kClearPitch : 0;
    // A rest of fewer than 4 bytes is not cleared, as a fill works in whole 32-bit pixels.
    if (ret == 0 && left >= 4)
        ret = clear(offset + rows * kClearPitch, left / 4, 1);
    // Restored before the error return, so the descriptor is intact on failure too.
    buf->gpu_va = savedVa;
    buf->pitch = savedPitch;
    if (ret != 0)
        return ret;
    // The fills are only recorded until this submit. The stream is reset after a successful submit
    // so that the next user starts with an empty one.
    ret = drm_krt410d_cs_submit(screen->pool->cs, screen->pool->ctx);
    if (ret == 0)
        drm_krt410d_cs_reset(screen->pool->cs);
    return ret;
}
