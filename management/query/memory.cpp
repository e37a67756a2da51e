// Frame-buffer and BAR1 memory of a board, with the plausibility limits of the driver's figures.
#include "api_frame.h"
#include "device_queries.h"
#include "sysattr.h"

namespace {

// Reads total and used figures for frame-buffer and BAR1 memory, derives the free part and rejects
// implausible figures. For both kinds, used is checked against total before the subtraction, since
// the unsigned result would otherwise wrap. The BAR1 total is kept in the device record, whereas
// the used figures are read on each query. The utilization percentage builds on the frame-buffer
// query and so inherits its checks.
constexpr unsigned long long kMaxFbTotal = 0x2000000000ULL; // 128 GiB
constexpr unsigned long long kSmallFbTotal = 0xFFFFFULL;    // below 1 MiB: reported, accepted
constexpr unsigned long long kMaxBar1 = 0x1000000000ULL;    // 64 GiB

} // namespace

extern "C" {

// The structure is filled step by step, so after an error it may hold a new total beside old
// values; use it only on success.
qzmlReturn_t deviceGetMemoryInfo(qzmlDevice_t device, qzmlMemory_t *memory)
{
    unsigned long long value = 0;
    qzmlReturn_t rc = deviceGetUtilizationLinux(device, "fb_memory_total", &value);
    if (rc != QZML_SUCCESS)
        return rc;
    memory->total = value;
    rc = deviceGetUtilizationLinux(device, "fb_memory_used", &value);
    if (rc != QZML_SUCCESS)
        return rc;
    memory->used = value;
    if (memory->used > memory->total)
        return QZML_ERROR_UNKNOWN;
    memory->free = memory->total - memory->used;
    // Exactly 128 GiB passes. A total up to 0xFFFFF is logged, as 0 MB, yet still succeeds; one
    // above the upper limit is logged and fails.
    if (memory->total > kMaxFbTotal || memory->total <= kSmallFbTotal)
        QZML_LOG(QZML_LVL_ERROR, "RM returned out of range total memory (%llu MB)\n", memory->total >> 20);
    return memory->total > kMaxFbTotal ? QZML_ERROR_UNKNOWN : QZML_SUCCESS;
}

// Rounds down: 3 GiB used of 8 GiB gives 37. A total of 0 gives 0 instead of a division by zero,
// and with totals capped at 128 GiB the product with 100 cannot overflow.
qzmlReturn_t deviceGetMemoryUtilization(qzmlDevice_t device, unsigned int *percent, unsigned int *period)
{
    qzmlMemory_t memory{};
    const qzmlReturn_t rc = deviceGetMemoryInfo(device, &memory);
    if (rc != QZML_SUCCESS)
        return rc;
    *percent = memory.total == 0 ? 0 : (unsigned int)(memory.used * 100 / memory.total);
    // The period is optional; callers that do not want it pass null.
    if (period)
        *period = QZML_SAMPLING_PERIOD_US;
    return QZML_SUCCESS;
}

qzmlReturn_t deviceTotalBAR1MemoryInfo(qzmlDevice_t device)
{
    unsigned long long total = 0;
    const qzmlReturn_t rc = deviceGetUtilizationLinux(device, "bar_memory_total", &total);
    // A failed read leaves the stored total as it was.
    if (rc == QZML_SUCCESS)
        device->bar1Total = total;
    return rc;
}

qzmlReturn_t deviceUsedBAR1MemoryInfo(qzmlDevice_t device, unsigned long long *used)
{
    return deviceGetUtilizationLinux(device, "bar_memory_used", used);
}

qzmlReturn_t deviceGetBAR1MemoryInfo(qzmlDevice_t device, qzmlBAR1Memory_t *bar1Memory)
{
    // Zero stands for a total not yet known, so it is read again here. Should it stay 0, any
    // nonzero used figure fails the comparison below.
    if (device->bar1Total == 0)
        deviceTotalBAR1MemoryInfo(device);
    bar1Memory->bar1Total = device->bar1Total;
    const qzmlReturn_t rc = deviceUsedBAR1MemoryInfo(device, &bar1Memory->bar1Used);
    if (rc != QZML_SUCCESS)
        return rc;
    if (bar1Memory->bar1Used > bar1Memory->bar1Total) {
        QZML_LOG(QZML_LVL_ERROR, "Returned Used Memory greater than Total Memory\n");
        return QZML_ERROR_UNKNOWN;
    }
    if (bar1Memory->bar1Total > kMaxBar1 || bar1Memory->bar1Used > kMaxBar1) {
        QZML_LOG(QZML_LVL_ERROR, "Returned greater than 64 GiB\n");
        return QZML_ERROR_UNKNOWN;
    }
    bar1Memory->bar1Free = bar1Memory->bar1Total - bar1Memory->bar1Used;
    return QZML_SUCCESS;
}

qzmlReturn_t qzmlDeviceGetMemoryInfo(qzmlDevice_t device, qzmlMemory_t *memory)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlMemory_t *memory)", "(%p, %p)", (void *)device, (void *)memory);
    return qzml::deviceEntry(qzmlSite, qzml::Platform::None, nullptr, device, memory != nullptr,
                             [&] { return deviceGetMemoryInfo(device, memory); });
}

qzmlReturn_t qzmlDeviceGetBAR1MemoryInfo(qzmlDevice_t device, qzmlBAR1Memory_t *bar1Memory)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlBAR1Memory_t *bar1Memory)", "(%p %p)", (void *)device,
               (void *)bar1Memory);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device)
            return QZML_ERROR_INVALID_ARGUMENT;
        QZML_PLATFORM_CHECK(qzmlSite, device, "tsapiDeviceGetBAR1MemoryInfo");
        if (!bar1Memory)
            return QZML_ERROR_INVALID_ARGUMENT;
        // The total goes into the record first; once it is nonzero, the call below reads just the
        // used figure.
        const qzmlReturn_t rc = qzml::fetchOnce(device->bar1Cache, [&] { return deviceTotalBAR1MemoryInfo(device); });
        if (rc != QZML_SUCCESS)
            return rc;
        return deviceGetBAR1MemoryInfo(device, bar1Memory);
    });
}

} // extern "C"
