// Entry points of the preloaded DRM shim for tests running inside `qzsim run`. Resolve them with
// dlsym(RTLD_DEFAULT, ...) or use the C++ helpers of drmctl.h, which do.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Live objects of this process and what the engine did (see tests/sim/README.md).
struct qzsim_drm_counts {
    uint64_t files;        // open device files
    uint64_t handles;      // GEM handles of all open files
    uint64_t bos;          // buffer objects the shim holds (handles, CPU maps, pending jobs)
    uint64_t va_mappings;  // GPU mappings of all open files
    uint64_t cpu_mappings; // mmap()s of buffer objects through a device file
    uint64_t contexts;
    uint64_t submits;   // submit commands issued, refused ones included
    uint64_t executed;  // submits accepted by the engine
    uint64_t faults;    // accesses outside mapped, listed buffers; releases of busy buffers
    uint64_t pending;   // delayed jobs not yet run
    uint64_t engine_ns; // time the engine spent running operations (for benchmarks)
    uint64_t kernel_ns; // time in the simulated kernel's calls (ioctls, buffer maps), the engine's apart
};

void qzsim_drm_get_counts(struct qzsim_drm_counts *out);
// The report text; returns its length (like snprintf: the text is cut to fit `size`).
size_t qzsim_drm_report(char *buf, size_t size);
// A DMA-BUF of a new frame as a display driver would hand it out: sized by the board's rule, its
// tiling metadata set, its pixels drawn from `source` ("pattern", "solid:0xAARRGGBB", "ppm:FILE").
// Returns the descriptor (the caller closes it) or -1 with errno set.
int qzsim_drm_make_frame(unsigned width, unsigned height, int tiled, const char *source);

#ifdef __cplusplus
}
#endif
