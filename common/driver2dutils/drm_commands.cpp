// Thin wrappers of the driver's private commands: each fills its record, calls, and returns
// 0 or the negative errno that libdrm gives.
#include "krt410d_drm.h"
#include "krt410d_vamgr.h"
#include "qzfbc_log.h"
#include "sizes.h"

#include <drm.h>
#include <xf86drm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>

// Carries buffer, address, context and capability requests to the kernel through libdrm. The
// assertions pin the size and field offsets of the records, because the kernel reads them as raw
// bytes and a shifted field would be misread without a compile error. Most wrappers zero a record,
// fill it and pass it to writeRead, and some take results back from the same record.
// drm_krt410d_bo_va_map adds a loop with the address manager, and the waits turn a relative
// timeout into an absolute deadline.
static_assert(sizeof(drm_krt410d_caps) == 16);
static_assert(sizeof(drm_krt410d_cap_entry) == 8);
static_assert(sizeof(drm_krt410d_bo_create) == 24 && offsetof(drm_krt410d_bo_create, domain) == 16 &&
              offsetof(drm_krt410d_bo_create, layout) == 20);
static_assert(sizeof(drm_krt410d_bo_mmap_offset) == 8);
static_assert(sizeof(drm_krt410d_wait_idle) == 16 && offsetof(drm_krt410d_wait_idle, deadline_ns) == 8);
static_assert(sizeof(drm_krt410d_ctx) == 16 && offsetof(drm_krt410d_ctx, id) == 8);
static_assert(sizeof(drm_krt410d_submit) == 72 && offsetof(drm_krt410d_submit, fence_fd) == 16 &&
              offsetof(drm_krt410d_submit, cmd_bytes) == 20 && offsetof(drm_krt410d_submit, nr_bos) == 24 &&
              offsetof(drm_krt410d_submit, cmds) == 32 && offsetof(drm_krt410d_submit, bos) == 40);
static_assert(sizeof(drm_krt410d_submit_bo) == 8);
static_assert(sizeof(drm_krt410d_gpu_va) == 40 && offsetof(drm_krt410d_gpu_va, va) == 16 &&
              offsetof(drm_krt410d_gpu_va, offset) == 24 && offsetof(drm_krt410d_gpu_va, size) == 32);
static_assert(sizeof(drm_krt410d_va_range) == 16);
// The data array runs from byte 28 to 284, which is 256 bytes.
static_assert(sizeof(drm_krt410d_tiling) == 288 && offsetof(drm_krt410d_tiling, tiling) == 8 &&
              offsetof(drm_krt410d_tiling, data_len) == 24 && offsetof(drm_krt410d_tiling, data) == 28 &&
              offsetof(drm_krt410d_tiling, reserved1) == 284);

using krt410d::pageSize;
using krt410d::roundUp;

namespace {

constexpr int kMaxMapRetries = 1000;

// Takes the length from the record's type, so the size given to the kernel always matches the
// structure passed.
template <typename Record>
int writeRead(int fd, unsigned long index, Record &rec)
{
    return drmCommandWriteRead(fd, index, &rec, sizeof(rec));
}

// Shared by map and unmap, which differ only in op, flags and offset.
int sendVa(int fd, uint32_t handle, uint32_t op, uint32_t flags, uint64_t va, uint64_t offset, uint64_t size)
{
    drm_krt410d_gpu_va rec{};
    rec.handle = handle;
    rec.op = op;
    rec.flags = flags;
    rec.va = va;
    rec.offset = offset;
    rec.size = size;
    return writeRead(fd, DRM_KRT410D_GPU_VA, rec);
}

} // namespace

int drm_krt410d_bo_new(int fd, uint32_t domain, uint32_t layout, uint64_t size, uint64_t alignment, uint32_t *handle)
{
    if (fd < 0 || size == 0 || !handle)
        return -EINVAL;
    drm_krt410d_bo_create rec{};
    rec.size = size;
    rec.alignment = alignment;
    rec.domain = domain;
    rec.layout = layout;
    const int ret = writeRead(fd, DRM_KRT410D_BO_CREATE, rec);
    // The record is used both ways: the kernel returns the new handle in the field that carried
    // the size, in its low 32 bits.
    if (ret == 0)
        *handle = static_cast<uint32_t>(rec.size & 0xffffffffu);
    return ret;
}

int drm_krt410d_bo_set_metadata(int fd, drm_krt410d_tiling *metadata)
{
    if (fd < 0 || !metadata)
        return -EINVAL;
    // The length is cut in the caller's own structure, so the caller can see how much was stored.
    // Without the limit the memcpy below could run past the record.
    if (metadata->data_len > KRT410D_METADATA_MAX)
        metadata->data_len = KRT410D_METADATA_MAX;
    drm_krt410d_tiling rec{};
    rec.handle = metadata->handle;
    rec.op = KRT410D_TILING_SET;
    rec.tiling = metadata->tiling;
    rec.data_len = metadata->data_len;
    memcpy(rec.data, metadata->data, metadata->data_len);
    return writeRead(fd, DRM_KRT410D_TILING, rec);
}

int drm_krt410d_bo_get_metadata(int fd, drm_krt410d_tiling *metadata)
{
    if (fd < 0 || !metadata)
        return -EINVAL;
    drm_krt410d_tiling rec{};
    rec.handle = metadata->handle;
    rec.op = KRT410D_TILING_GET;
    const int ret = writeRead(fd, DRM_KRT410D_TILING, rec);
    if (ret != 0)
        return ret;
    // The length comes from the reply, so it is checked before it drives the copy. On this or any
    // earlier error the caller's structure is left unchanged.
    if (rec.data_len > KRT410D_METADATA_MAX)
        return -EINVAL;
    metadata->tiling = rec.tiling;
    metadata->data_len = rec.data_len;
    memcpy(metadata->data, rec.data, rec.data_len);
    return 0;
}

void *drm_krt410d_bo_mmap(int fd, uint32_t handle, uint64_t length)
{
    if (fd < 0 || length == 0)
        return nullptr;
    drm_krt410d_bo_mmap_offset rec{};
    rec.handle = handle;
    // Mapping takes two steps: the driver names an offset for the handle, and mmap on the DRM
    // descriptor with that offset reaches the object's memory.
    if (writeRead(fd, DRM_KRT410D_BO_MMAP_OFFSET, rec) != 0)
        return nullptr;
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(rec.offset));
    // Callers test for null, so MAP_FAILED, which is not null, is converted.
    return p == MAP_FAILED ? nullptr : p;
}

int drm_krt410d_bo_unmap(void *address, uint64_t length)
{
    return drmUnmap(address, static_cast<drmSize>(length));
}

int drm_krt410d_bo_free(int fd, uint32_t handle)
{
    if (fd < 0)
        return -EINVAL;
    drm_gem_close rec{};
    rec.handle = handle;
    // drmIoctl reports failure as -1 with errno set, unlike the drmCommand calls, so the negative
    // errno is built here.
    const int ret = drmIoctl(fd, DRM_IOCTL_GEM_CLOSE, &rec) == 0 ? 0 : -errno;
    if (ret != 0)
        qzfbc_log(LOG_ERR, "drm_krt410d_bo_free failed. ret:%d, bo handle:%d\n", ret, static_cast<int>(handle));
    return ret;
}

int drm_krt410d_bo_va_map(int fd, drm_krt410d_vamgr *vamgr, uint32_t handle, uint64_t *address, uint64_t size,
                          uint64_t alignment, uint64_t offset, int flag)
{
    if (fd < 0 || !vamgr || !address || size == 0)
        return -EINVAL;
    // The allocator and the kernel must see the same whole number of pages. Unmapping rounds the
    // same way, so callers can pass the original size to both.
    size = roundUp(size, pageSize());
    uint64_t va = drm_krt410d_drm_vamgr_alloc(vamgr, size, alignment, 0);
    *address = va;
    // Zero is the allocator's sign of failure, and the caller's address is then 0 as well.
    if (va == 0)
        return -1;
    // A nonzero flag leaves out the bit with value 2.
    const uint32_t flags = flag ? 1 : 3;
    int ret = sendVa(fd, handle, KRT410D_VA_MAP, flags, va, offset, size);
    // A refused range (taken by another user of this file) is retried with fresh ones.
    for (int attempt = 0; ret != 0 && attempt < kMaxMapRetries; ++attempt) {
        // The range goes back with the same size and alignment it was taken with, before another
        // is requested.
        drm_krt410d_drm_vamgr_free(vamgr, va, size, alignment);
        va = drm_krt410d_drm_vamgr_alloc(vamgr, size, alignment, 0);
        *address = va;
        if (va == 0)
            return -1;
        ret = sendVa(fd, handle, KRT410D_VA_MAP, flags, va, offset, size);
    }
    return ret;
}

// Removes only the kernel's mapping. The address range still belongs to the address manager's
// user, who has to return it there.
int drm_krt410d_bo_va_unmap(int fd, uint32_t handle, uint64_t address, uint64_t size)
{
    if (fd < 0)
        return -EINVAL;
    const int ret = sendVa(fd, handle, KRT410D_VA_UNMAP, 0, address, 0, roundUp(size, pageSize()));
    if (ret != 0)
        qzfbc_log(LOG_ERR, "drm_krt410d_bo_va_unmap failed. ret:%d, bo handle:%d, va:0x%lx, size:0x%lx\n", ret,
                  static_cast<int>(handle), static_cast<unsigned long>(address), static_cast<unsigned long>(size));
    return ret;
}

int drm_krt410d_va_reserved(int fd, drm_krt410d_va_range *ranges, uint32_t capacity, uint32_t *count)
{
    if (fd < 0 || !ranges || !count)
        return -EINVAL;
    drm_krt410d_gpu_va rec{};
    rec.op = KRT410D_VA_RESERVED;
    // This operation reuses the address record with other meanings: va carries the pointer to the
    // caller's array and size its capacity in entries.
    rec.va = reinterpret_cast<uintptr_t>(ranges);
    rec.size = capacity;
    const int ret = writeRead(fd, DRM_KRT410D_GPU_VA, rec);
    // The kernel answers in size; the count is limited to capacity so that a caller looping over
    // it stays inside its array.
    if (ret == 0)
        *count = rec.size < capacity ? static_cast<uint32_t>(rec.size) : capacity;
    return ret;
}

int drm_krt410d_vamgr_init(int fd, drm_krt410d_vamgr **out)
{
    if (!out)
        return -EINVAL;
    drm_krt410d_va_range ranges[KRT410D_VA_RESERVED_MAX] = {};
    uint32_t count = 0;
    const int ret = drm_krt410d_va_reserved(fd, ranges, KRT410D_VA_RESERVED_MAX, &count);
    if (ret != 0)
        return ret;
    return drm_krt410d_vamgr_init_ranges(ranges, count, out);
}

int drm_krt410d_bo_wait_ns(int fd, uint32_t handle, int64_t timeout_ns)
{
    if (fd < 0)
        return -EINVAL;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    int64_t deadline = 0;
    // A negative timeout means no limit, and a sum beyond 64 bits is treated the same way. A
    // timeout of 0 gives a deadline of now, so the call only polls.
    if (timeout_ns < 0 || __builtin_add_overflow(nowNs, timeout_ns, &deadline))
        deadline = INT64_MAX;
    drm_krt410d_wait_idle rec{};
    rec.handle = handle;
    rec.flags = KRT410D_WAIT_FLAGS;
    // The deadline is absolute, so when libdrm restarts an interrupted ioctl the total waiting
    // time does not grow.
    rec.deadline_ns = static_cast<uint64_t>(deadline);
    return drmCommandWrite(fd, DRM_KRT410D_BO_WAIT, &rec, sizeof(rec));
}

int drm_krt410d_bo_wait(int fd, uint32_t handle, int64_t timeout_ms)
{
    int64_t ns = -1;
    // 5 ms becomes 5000000 ns. A product that does not fit in 64 bits falls back to -1, the
    // unlimited wait, instead of wrapping to a short one.
    if (timeout_ms >= 0 && __builtin_mul_overflow(timeout_ms, int64_t{1000000}, &ns))
        ns = -1;
    return drm_krt410d_bo_wait_ns(fd, handle, ns);
}

int drm_krt410d_ctx_new(int fd, uint32_t *id)
{
    if (fd < 0 || !id)
        return -EINVAL;
    drm_krt410d_ctx rec{};
    rec.op = KRT410D_CTX_CREATE;
    const int ret = writeRead(fd, DRM_KRT410D_CTX, rec);
    if (ret == 0)
        *id = rec.id;
    return ret;
}

int drm_krt410d_ctx_free(int fd, uint32_t id)
{
    if (fd < 0)
        return fd;
    drm_krt410d_ctx rec{};
    rec.op = KRT410D_CTX_FREE;
    rec.id = id;
    return writeRead(fd, DRM_KRT410D_CTX, rec);
}

// Asks twice: first with an empty record to learn the number of entries, then with an array of
// that size. On success the caller owns the array and releases it with free; on failure neither
// output is touched.
int krt410d_query_db(int fd, drm_krt410d_cap_entry **entries, uint32_t *count)
{
    if (fd < 0 || !entries || !count)
        return -EINVAL;
    drm_krt410d_caps rec{};
    int ret = writeRead(fd, DRM_KRT410D_CAPS, rec);
    if (ret != 0)
        return ret;
    const uint32_t n = rec.count;
    // At least one element is allocated, because calloc may return null for zero elements and that
    // would look like lack of memory.
    auto *array = static_cast<drm_krt410d_cap_entry *>(calloc(n ? n : 1, sizeof(drm_krt410d_cap_entry)));
    if (!array)
        return -ENOMEM;
    rec = {};
    rec.count = n;
    rec.entries = reinterpret_cast<uintptr_t>(array);
    ret = writeRead(fd, DRM_KRT410D_CAPS, rec);
    if (ret != 0) {
        free(array);
        return ret;
    }
    *entries = array;
    *count = rec.count < n ? rec.count : n;
    return 0;
}
