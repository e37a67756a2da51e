// The screen service's region download on the simulated device, beside a plain memcpy of the
// same bytes, and the library's own share of it apart from the emulated engine. Run inside `qzsim run`
// (bench/screen_download.sh does).
#include "device_share.h"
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

// A whole download per iteration, split into the engine's own time and the simulated kernel's
// (buffer create, map, release, submit, wait: the device counts both) and the rest, which is the
// library's own code (set-up, stream building, the rows' copy).
void Download(benchmark::State &state)
{
    Device &d = device();
    Frame f(state);
    std::vector<uint8_t> out(f.bytes());
    const DeviceShare share;
    for (auto _ : state) {
        if (krt410d_download_from_screen(d.screen, f.fd, 0, 0, f.width, f.height, f.width, f.height, 32, out.data(),
                                         f.width * 4) != 0)
            state.SkipWithError("download failed");
        benchmark::DoNotOptimize(out.data());
    }
    share.report(state);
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

} // namespace

BENCHMARK(Download)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(Memcpy)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
