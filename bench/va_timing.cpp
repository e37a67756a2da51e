// Preloaded into a benchmark's processes: the CPU time spent inside the VA calls (libva and the
// driver) is the platform's share; it is added up over all threads, appended at exit to
// $QZVA_TIMING_FILE as "va_cpu_ns N calls M", and read at any time by qzva_timing_cpu_ns().
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include <va/va.h>
#include <va/va_drmcommon.h>

namespace {

std::atomic<unsigned long long> cpuNs{0}, calls{0};

unsigned long long threadNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Span {
    unsigned long long t0 = threadNs();
    ~Span()
    {
        cpuNs += threadNs() - t0;
        ++calls;
    }
};

__attribute__((destructor)) void report()
{
    const char *path = getenv("QZVA_TIMING_FILE");
    if (!path)
        return;
    if (FILE *f = fopen(path, "a")) {
        fprintf(f, "va_cpu_ns %llu calls %llu\n", cpuNs.load(), calls.load());
        fclose(f);
    }
}

} // namespace

// For a client that measures a stretch of its own run (looked up with dlsym).
extern "C" __attribute__((visibility("default"))) unsigned long long qzva_timing_cpu_ns()
{
    return cpuNs.load();
}

// Each wrapper forwards to libva's own entry and counts the time inside it.
#define QZVA_WRAP(ret, name, params, args)                                                                             \
    extern "C" __attribute__((visibility("default"))) ret name params                                                  \
    {                                                                                                                  \
        static auto next = real<ret(*) params>(#name);                                                                 \
        Span span;                                                                                                     \
        return next args;                                                                                              \
    }

QZVA_WRAP(VAStatus, vaBeginPicture, (VADisplay d, VAContextID c, VASurfaceID s), (d, c, s))
QZVA_WRAP(VAStatus, vaRenderPicture, (VADisplay d, VAContextID c, VABufferID *b, int n), (d, c, b, n))
QZVA_WRAP(VAStatus, vaEndPicture, (VADisplay d, VAContextID c), (d, c))
QZVA_WRAP(VAStatus, vaSyncSurface, (VADisplay d, VASurfaceID s), (d, s))
QZVA_WRAP(VAStatus, vaMapBuffer, (VADisplay d, VABufferID b, void **p), (d, b, p))
QZVA_WRAP(VAStatus, vaUnmapBuffer, (VADisplay d, VABufferID b), (d, b))
QZVA_WRAP(VAStatus, vaCreateBuffer,
          (VADisplay d, VAContextID c, VABufferType t, unsigned int s, unsigned int n, void *data, VABufferID *id),
          (d, c, t, s, n, data, id))
QZVA_WRAP(VAStatus, vaDestroyBuffer, (VADisplay d, VABufferID b), (d, b))
QZVA_WRAP(VAStatus, vaCreateSurfaces,
          (VADisplay d, unsigned int f, unsigned int w, unsigned int h, VASurfaceID *s, unsigned int n,
           VASurfaceAttrib *a, unsigned int na),
          (d, f, w, h, s, n, a, na))
QZVA_WRAP(VAStatus, vaDestroySurfaces, (VADisplay d, VASurfaceID *s, int n), (d, s, n))
QZVA_WRAP(VAStatus, vaExportSurfaceHandle, (VADisplay d, VASurfaceID s, uint32_t t, uint32_t f, void *desc),
          (d, s, t, f, desc))
QZVA_WRAP(VAStatus, vaDeriveImage, (VADisplay d, VASurfaceID s, VAImage *i), (d, s, i))
QZVA_WRAP(VAStatus, vaDestroyImage, (VADisplay d, VAImageID i), (d, i))
QZVA_WRAP(VAStatus, vaGetImage, (VADisplay d, VASurfaceID s, int x, int y, unsigned int w, unsigned int h, VAImageID i),
          (d, s, x, y, w, h, i))
QZVA_WRAP(VAStatus, vaPutImage,
          (VADisplay d, VASurfaceID s, VAImageID i, int sx, int sy, unsigned int sw, unsigned int sh, int dx, int dy,
           unsigned int dw, unsigned int dh),
          (d, s, i, sx, sy, sw, sh, dx, dy, dw, dh))
