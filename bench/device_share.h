// The wall time of a benchmark's loop split as the simulated device counts it: the emulated
// engine's, the simulated kernel's (ioctls, buffer maps; the engine's apart) and the rest, the
// library's own code. Per iteration, as the counters engine_ms, kernel_ms and library_ms.
#pragma once

#include "drmctl.h"

#include <benchmark/benchmark.h>

#include <chrono>

class DeviceShare {
public:
    DeviceShare() : before_(qzsim::drm::ctl::counts()), start_(std::chrono::steady_clock::now()) {}
    void report(benchmark::State &state) const
    {
        const double wallMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
        const qzsim_drm_counts after = qzsim::drm::ctl::counts();
        const double engineMs = static_cast<double>(after.engine_ns - before_.engine_ns) / 1e6;
        const double kernelMs = static_cast<double>(after.kernel_ns - before_.kernel_ns) / 1e6;
        const double n = static_cast<double>(state.iterations());
        state.counters["engine_ms"] = engineMs / n;
        state.counters["kernel_ms"] = kernelMs / n;
        state.counters["library_ms"] = (wallMs - engineMs - kernelMs) / n;
    }

private:
    qzsim_drm_counts before_;
    std::chrono::steady_clock::time_point start_;
};
