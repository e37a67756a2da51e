// 1920x1080 grabs on the simulated device: the library's system-memory grab (KMS export and the
// 2D engine's download) and its DMA-BUF grab alone, beside ffmpeg's kmsgrab with hwdownload on
// the same device and a memcpy of the same bytes. Wall and CPU time per frame, frames per second,
// and for the library's grabs the emulated engine's time, the simulated kernel's and the rest,
// the library's own. Run inside `qzsim run` (bench/capture_grab.sh does).
#include "device_share.h"
#include "qzfbc_api.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr unsigned kWidth = 1920, kHeight = 1080;
constexpr size_t kBytes = size_t(kWidth) * kHeight * 4;

struct Session {
    QZ_FBC_API_FUNCTION_LIST fn{};
    QZFBC_SESSION_HANDLE *handle = nullptr;
    QZ_FBC_SETUP_PARAMS setup{};
    explicit Session(int32_t captureType)
    {
        setenv("QZFBC_DISPLAY_SERVER", "1", 1);
        setenv("QZFBC_XORG_UTILS", "1", 1);
        fn.version = 0x10101;
        QZ_FBC_CREATE_HANDLE_PARAMS hp{0x10101};
        QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS sp{};
        sp.captureType = captureType;
        sp.cropX = -1;
        if (qzFBCCreateInstance(&fn) != 0 || fn.qzFBCCreateHandle(&handle, &hp) != 0 ||
            fn.qzFBCCreateCaptureSession(handle, &sp) != 0 || fn.qzFBCSetUp(handle, &setup) != 0) {
            fprintf(stderr, "no capture session: run this inside qzsim with bench/capture_grab.board\n");
            exit(1);
        }
    }
    ~Session()
    {
        QZ_FBC_CREATE_HANDLE_PARAMS hp{0x10101};
        fn.qzFBCDestroyCaptureSession(handle, nullptr);
        fn.qzFBCDestroyHandle(handle, &hp);
    }
    void grab()
    {
        QZ_FBC_FRAME_INFO fi{};
        QZ_FBC_GRAB_FRAME_PARAMS g{};
        g.grabFlags = QZ_FBC_GRAB_FLAGS_NOWAIT;
        g.frameInfo = &fi;
        if (fn.qzFBCGrabFrame(handle, &g) != 0) {
            fprintf(stderr, "grab failed\n");
            exit(1);
        }
        close(static_cast<int>(g.dmaBufFd));
    }
};

double processCpu()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Frames per second and CPU milliseconds per frame of this process since `cpuStart`.
void perFrame(benchmark::State &state, double cpuStart)
{
    const double n = static_cast<double>(state.iterations());
    state.counters["fps"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["cpu_ms"] = (processCpu() - cpuStart) * 1000 / n;
}

void SysMemGrab(benchmark::State &state)
{
    Session s(QZ_FBC_CAPTURE_TO_SYS | QZ_FBC_CAPTURE_TO_DRM);
    const double cpu = processCpu();
    const DeviceShare share;
    for (auto _ : state) {
        s.grab();
        benchmark::DoNotOptimize(*s.setup.ppSysBuffer);
    }
    share.report(state);
    perFrame(state, cpu);
}

void DmaBufGrab(benchmark::State &state)
{
    Session s(QZ_FBC_CAPTURE_TO_DRM);
    const double cpu = processCpu();
    const DeviceShare share;
    for (auto _ : state)
        s.grab();
    share.report(state);
    perFrame(state, cpu);
}

void Memcpy(benchmark::State &state)
{
    std::vector<uint8_t> src(kBytes, 0x5a), dst(kBytes);
    const double cpu = processCpu();
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kBytes);
        benchmark::ClobberMemory();
    }
    perFrame(state, cpu);
}

// ffmpeg's kmsgrab downloading every frame to system memory: `frames` frames per run, minus a
// run of one frame (ffmpeg's start-up), as wall and CPU time per frame of the child.
struct Run {
    double wall, cpu;
};

Run ffmpeg(int frames)
{
    const std::string n = std::to_string(frames);
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostdin",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-device",
                                     "/dev/dri/card0",
                                     "-framerate",
                                     "1000",
                                     "-f",
                                     "kmsgrab",
                                     "-i",
                                     "-",
                                     "-frames:v",
                                     n,
                                     "-vf",
                                     "hwdownload,format=bgr0",
                                     "-f",
                                     "null",
                                     "-"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        fprintf(stderr, "cannot start ffmpeg\n");
        exit(1);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "ffmpeg failed\n");
        exit(1);
    }
    const double cpu =
        double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return {wall, cpu};
}

void FfmpegKmsgrab(benchmark::State &state)
{
    constexpr int kFrames = 61;
    const Run base = ffmpeg(1);
    double cpu = 0;
    for (auto _ : state) {
        const Run r = ffmpeg(kFrames);
        const double wall = std::max(r.wall - base.wall, 1e-9) / (kFrames - 1);
        cpu += std::max(r.cpu - base.cpu, 0.0) / (kFrames - 1);
        state.SetIterationTime(wall);
    }
    state.counters["cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(SysMemGrab)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DmaBufGrab)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FfmpegKmsgrab)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_MAIN();
