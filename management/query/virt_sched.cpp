// Virtualisation mode, codec scheduler and reset entries. A new virtualisation mode
// is only kept in the settings file; scheduler values go to the driver first and
// are kept in the file once the driver took them.
#include "virt_sched.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api_frame.h"
#include "config_file_private.h"
#include "qzml_internal.h"
#include "sysattr.h"
#include "system_helpers.h"

namespace {

// The entry lines of the two getters print the result pointer's low bits with %d.
int pointerWord(const void *p) { return (int)(uintptr_t)p; }

} // namespace

extern "C" {

// The device is ignored and only the mode is handed to the settings, so the call names no
// particular board. Any other mode is turned away before the settings are touched.
qzmlReturn_t deviceSetGpuVirtualizationMode(qzmlDevice_t, uint32_t mode)
{
    // 4 has no name; it is passed on for the settings file to refuse
    if (mode != QZML_GPU_VIRTUALIZATION_MODE_HOST_VGPU && mode != 4)
        return QZML_ERROR_NOT_SUPPORTED;
    return configSetVirtMode((int)mode);
}

qzmlReturn_t deviceGetGpuSchedulerMode(qzmlDevice_t device, uint32_t *mode)
{
    long long value = 0;
    // The bounds match uint32_t, so the cast below is exact. On failure mode is left as the caller
    // had it.
    const qzmlReturn_t rc = osGetHwcfgNumber(device->sysfsPath, "codec_sched_policy", 10, 0, UINT32_MAX, &value);
    if (rc == QZML_SUCCESS)
        *mode = (uint32_t)value;
    return rc;
}

qzmlReturn_t deviceSetGpuSchedulerMode(qzmlDevice_t device, uint32_t mode)
{
    // Builds a one-character text, for instance mode 1 becomes "1". This holds for 0 to 9 only;
    // larger values would give a character that is no digit, so callers must limit the mode first,
    // as qzmlDeviceSetSchedulerMode does. The size passed on counts the terminator.
    const char value[2] = {(char)('0' + mode), '\0'};
    return osSetHwcfgAttr(device->sysfsPath, "codec_sched_policy", value, (int)sizeof value);
}

qzmlReturn_t deviceGetGpuSchedulerInterval(qzmlDevice_t device, int32_t *interval)
{
    long long value = 0;
    // The range is signed, unlike that of the policy, so a negative interval reads back as it was
    // written.
    const qzmlReturn_t rc = osGetHwcfgNumber(device->sysfsPath, "codec_sched_time", 0, INT32_MIN, INT32_MAX, &value);
    if (rc == QZML_SUCCESS)
        *interval = (int32_t)value;
    return rc;
}

qzmlReturn_t deviceSetGpuSchedulerInterval(qzmlDevice_t device, int32_t interval)
{
    // Short values keep the driver's zero-padded 4-byte field; longer ones go whole with their zero.
    char field[16] = {};
    // The buffer holds the longest possible text, "-2147483648", which is 11 characters plus the
    // terminator. The returned length leaves the terminator out, hence the + 1 below.
    const int length = snprintf(field, sizeof field, "%d", interval);
    // An interval of 5 has length 1, so size is 4 and the driver gets '5' and three zero bytes;
    // these come from the zeroed array. 100 fills the 4 bytes exactly with its terminator, and
    // 2000 needs 5.
    const int size = length + 1 > 4 ? length + 1 : 4;
    return osSetHwcfgAttr(device->sysfsPath, "codec_sched_time", field, size);
}

// Nothing calls this yet.
int calArbiterRegByShedTime(int32_t a, int32_t b)
{
    // Multiplying as unsigned avoids signed overflow, which would be undefined. The product wraps
    // instead: 65536 times 65536 comes out as 0.
    const int32_t product = (int32_t)((uint32_t)a * (uint32_t)b);
    // Zero and negative products have no usable logarithm, so they get the lowest result directly.
    if (product <= 0)
        return 5;
    // The cast drops the fraction: 1000 times 1000 has a base-2 logarithm of about 19.93 and gives
    // 19, while 4 times 4 gives 4 and is raised to 5.
    const int value = (int)std::log2((double)product);
    return value < 5 ? 5 : value > 31 ? 31 : value;
}

qzmlReturn_t qzmlDeviceGetVirtualizationMode(qzmlDevice_t device, qzmlGpuVirtualizationMode_t *pVirtualMode)
{
    QZML_ENTRY("(qzmlDevice_t device, int *pVirtualMode)", "(%p %p)", (void *)device, (void *)pVirtualMode);
    // The value may carry more than a mode: for a guest, the vGPU count sits in the upper 16 bits.
    // Callers that compare it with a plain guest constant have to mask it first.
    return qzml::deviceEntry(qzmlSite, qzml::Platform::AfterArgs, "tsapiDeviceGetVirtualizationMode", device,
                             pVirtualMode != nullptr,
                             [&] { return deviceGetGpuVirtualizationMode(device, pVirtualMode); });
}

qzmlReturn_t qzmlDeviceSetVirtualizationMode(qzmlDevice_t device, qzmlGpuVirtualizationMode_t virtualMode)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlGpuVirtualizationMode_t virtualMode)", "(%p %d)", (void *)device,
               (int)virtualMode);
    // Success means the settings accepted the mode. The driver is not told, so a getter call
    // straight afterwards still reports what the driver binding says.
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device)
            return QZML_ERROR_INVALID_ARGUMENT;
        QZML_PLATFORM_CHECK(qzmlSite, device, "tsapiDeviceSetVirtualizationMode");
        return deviceSetGpuVirtualizationMode(device, virtualMode);
    });
}

qzmlReturn_t qzmlDeviceGetHostVgpuMode(qzmlDevice_t device, qzmlHostVgpuMode_t *pHostVgpuMode)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlHostVgpuMode_t *pHostVgpuMode)", "(%p, %p)", (void *)device,
               (void *)pHostVgpuMode);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device || !pHostVgpuMode)
            return QZML_ERROR_INVALID_ARGUMENT;
        unsigned int mode = 0;
        // The result code is not needed, because the getter stores a mode on its failure path too;
        // an unreadable count yields NONE and ends in not supported below.
        deviceGetGpuVirtualizationMode(device, &mode);
        // The host mode is the one given to a board whose driver path contains "virt", so a
        // passthrough or guest board is refused here and the output stays unwritten.
        if (mode != QZML_GPU_VIRTUALIZATION_MODE_HOST_VGPU)
            return QZML_ERROR_NOT_SUPPORTED;
        *pHostVgpuMode = QZML_HOST_VGPU_MODE_SRIOV;
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlDeviceGetSchedulerMode(qzmlDevice_t device, qzmlGpuSchedulerMode_t *schedulerMode)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlGpuSchedulerMode_t *schedulerMode)", "(%p %d)", (void *)device,
               pointerWord(schedulerMode));
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device)
            return QZML_ERROR_INVALID_ARGUMENT;
        QZML_PLATFORM_CHECK(qzmlSite, device, "tsapiDeviceGetSchedulerMode");
        // Tested after the platform step, whereas the device is tested before it. The order
        // decides which error a caller sees when several things are wrong, so keep it when
        // editing.
        if (!schedulerMode)
            return QZML_ERROR_INVALID_ARGUMENT;
        return deviceGetGpuSchedulerMode(device, schedulerMode);
    });
}

qzmlReturn_t qzmlDeviceSetSchedulerMode(qzmlDevice_t device, qzmlGpuSchedulerMode_t schedulerMode)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlGpuSchedulerMode_t schedulerMode)", "(%p, %d)", (void *)device,
               (int)schedulerMode);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device)
            return QZML_ERROR_INVALID_ARGUMENT;
        QZML_PLATFORM_CHECK(qzmlSite, device, "tsapiDeviceSetSchedulerMode");
        // Besides refusing unknown modes, this keeps the value within what the single-digit
        // conversion in deviceSetGpuSchedulerMode can express.
        if (schedulerMode != QZML_GPU_SCHED_FIX && schedulerMode != QZML_GPU_SCHED_PREEMPT)
            return QZML_ERROR_INVALID_ARGUMENT;
        // The driver comes first, so that a value it refuses never reaches the settings file. The
        // result of saving is not looked at: success tells that the driver took the mode, not that
        // it will be found in the file later.
        const qzmlReturn_t rc = deviceSetGpuSchedulerMode(device, schedulerMode);
        if (rc != QZML_SUCCESS)
            return rc;
        configSetSchedulerMode((int)schedulerMode); // FIX lies outside the file's range and stays unsaved
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlDeviceGetSchedulerInterval(qzmlDevice_t device, int *schedulerInterval)
{
    QZML_ENTRY("(qzmlDevice_t device, int *schedulerInterval)", "(%p %d)", (void *)device,
               pointerWord(schedulerInterval));
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device)
            return QZML_ERROR_INVALID_ARGUMENT;
        QZML_PLATFORM_CHECK(qzmlSite, device, "tsapiDeviceGetSchedulerInterval");
        if (!schedulerInterval)
            return QZML_ERROR_INVALID_ARGUMENT;
        // The interval is stored only after a successful read; on failure the caller's variable
        // keeps its old value.
        return deviceGetGpuSchedulerInterval(device, schedulerInterval);
    });
}

qzmlReturn_t qzmlDeviceSetSchedulerInterval(qzmlDevice_t device, int schedulerInterval)
{
    QZML_ENTRY("(qzmlDevice_t device, int schedulerInterval)", "(%p, %d)", (void *)device, schedulerInterval);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device)
            return QZML_ERROR_INVALID_ARGUMENT;
        QZML_PLATFORM_CHECK(qzmlSite, device, "tsapiDeviceSetSchedulerInterval");
        // No range is imposed on the interval here; zero and negative numbers are sent to the
        // driver as text, and its refusal is what the caller gets back.
        const qzmlReturn_t rc = deviceSetGpuSchedulerInterval(device, schedulerInterval);
        if (rc != QZML_SUCCESS)
            return rc;
        // Reached only once the driver has taken the value. As with the scheduler mode, a failed
        // save does not change the result.
        configSetSchedInterval(schedulerInterval);
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlDeviceHardReset(qzmlDevice_t device)
{
    QZML_ENTRY("(qzmlDevice_t device)", "(%p)", (void *)device);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        // Here the platform step comes before the null test, the other way round from the setters
        // above, so it must be able to cope with a null device.
        QZML_PLATFORM_CHECK(qzmlSite, device, "tsapiDeviceHardReset");
        // A null device is reported as such to everyone, before the user's rights are considered.
        if (!device)
            return QZML_ERROR_INVALID_ARGUMENT;
        // The driver offers no reset: root is told it is unsupported, others that they may not.
        return isRootUser() ? QZML_ERROR_NOT_SUPPORTED : QZML_ERROR_NO_PERMISSION;
    });
}

} // extern "C"
