// The screen service's region download on the simulated device, beside a plain memcpy of the
// same bytes, and the library's own share of it (buffer set-up and stream building) apart from
// the emulated engine. Run inside `qzsim run` (bench/screen_download.sh does).
#include "drmctl.h"
#include "krt410d_screen.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

namespace drmctl = qzsim::drm::ctl;

struct Device {
    int fd = -1;
    krt410d_screen *screen = nullptr;
    Device()
    {
        fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
        if (fd < 0 || krt410d_screen_init(&screen, fd) != 0) {
            fprintf(stderr, "no simulated device: run this inside qzsim\n");
            exit(1);
        }
    }
    ~Device()
    {
        krt410d_screen_close(screen);
        close(fd);
    }
};

Device &device()
{
    static Device d;
    return d;
}

struct Frame {
    int fd;
    int width, height;
    explicit Frame(benchmark::State &state)
        : width(static_cast<int>(state.range(0))), height(static_cast<int>(state.range(1)))
    {
        fd = drmctl::makeFrame(static_cast<unsigned>(width), static_cast<unsigned>(height), true);
    }
    ~Frame() { close(fd); }
    size_t bytes() const { return static_cast<size_t>(width) * static_cast<size_t>(height) * 4; }
};

void Download(benchmark::State &state)
{
    Device &d = device();
    Frame f(state);
    std::vector<uint8_t> out(f.bytes());
    for (auto _ : state) {
        if (krt410d_download_from_screen(d.screen, f.fd, 0, 0, f.width, f.height, f.width, f.height, 32, out.data(),
                                         f.width * 4) != 0)
            state.SkipWithError("download failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes()));
}

void Memcpy(benchmark::State &state)
{
    const size_t bytes = static_cast<size_t>(state.range(0)) * static_cast<size_t>(state.range(1)) * 4;
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// What the library does per download besides the engine's copy: import the frame, make, map
// and release the temporary buffer, build the copy's blocks, copy the rows out.
void LibraryShare(benchmark::State &state)
{
    Device &d = device();
    Frame f(state);
    std::vector<uint8_t> out(f.bytes());
    for (auto _ : state) {
        krt410d_buffer *frame = krt410d_drm_buffer_from_fd(d.screen, f.fd, f.width, f.height, 32);
        krt410d_buffer *tmp =
            krt410d_create_buffer(d.screen, 0, f.width, f.height, 32, KRT410D_DOMAIN_READBACK, KRT410D_FLAG_LINEAR);
        if (!frame || !tmp || !krt410d_buffer_map(d.fd, tmp))
            state.SkipWithError("set-up failed");
        krt410d_copy_param copy{d.screen->pool, frame, tmp, 32, 0, 0, 0, 0, f.width, f.height, ~0u, KRT410D_GXcopy};
        if (krt410d_2d_copyarea(&copy) != 0)
            state.SkipWithError("copy failed");
        drm_krt410d_cs_reset(d.screen->pool->cs);
        const auto *rows = static_cast<const uint8_t *>(tmp->cpu_map);
        for (int y = 0; y < f.height; ++y)
            memcpy(out.data() + static_cast<size_t>(y) * f.width * 4, rows + static_cast<size_t>(y) * tmp->pitch,
                   static_cast<size_t>(f.width) * 4);
        benchmark::DoNotOptimize(out.data());
        krt410d_buffer_release(d.screen, &tmp);
        krt410d_buffer_release(d.screen, &frame);
    }
}

} // namespace

BENCHMARK(Download)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(Memcpy)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(LibraryShare)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
