// GPU virtual-address manager: one window of the GPU address space, the kernel's reserved
// ranges kept out of it, freed ranges reused only once fresh ones run out.
#pragma once

#include <stdint.h>

#include "krt410d_drm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KRT410D_VA_WINDOW_BASE 0x8000000000ull
#define KRT410D_VA_WINDOW_SIZE 0x2000000000ull
// The command words carry 40 address bits.
#define KRT410D_VA_LIMIT (1ull << 40)

// A manager keeping the given reserved ranges (what the kernel answered) out of its window;
// drm_krt410d_vamgr_init (krt410d_drm.h) asks the kernel for them.
QZFBC_EXPORT int drm_krt410d_vamgr_init_ranges(const struct drm_krt410d_va_range *reserved, uint32_t count,
                                               drm_krt410d_vamgr **vamgr);
QZFBC_EXPORT void drm_krt410d_vamgr_destroy(drm_krt410d_vamgr *vamgr);
QZFBC_EXPORT uint64_t drm_krt410d_drm_vamgr_alloc(drm_krt410d_vamgr *vamgr, uint64_t size, uint64_t alignment,
                                                  uint64_t fixed);
QZFBC_EXPORT uint64_t drm_krt410d_drm_vamgr_free(drm_krt410d_vamgr *vamgr, uint64_t address, uint64_t size,
                                                 uint64_t alignment);

// Snapshot of one list, for inspection: 0 free list, 1 deferred list. Returns the number of
// ranges, writing at most capacity of them.
QZFBC_EXPORT uint32_t drm_krt410d_vamgr_ranges(drm_krt410d_vamgr *vamgr, int list, struct drm_krt410d_va_range *out,
                                               uint32_t capacity);

#ifdef __cplusplus
}
#endif
