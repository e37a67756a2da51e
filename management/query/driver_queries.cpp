// Queries about the kernel driver and the system: driver version and model, process names, units.
#include <cstring>
#include <string>

#include "api_frame.h"
#include "bounded_text.h"
#include "device_queries.h"
#include "sysattr.h"
#include "system_helpers.h"

namespace {

// four letters and the terminating zero
constexpr unsigned int kDriverModelSize = 5;

} // namespace

extern "C" {

// Builds the path of the module's version from globals.firstDriverPath, so that must be filled in
// before the first call.
qzmlReturn_t systemGetDriverVersion(char *version, unsigned int size)
{
    const std::string path = qzml::sysPath(qzml::SysPath::ModuleVersion, globals.firstDriverPath);
    return osGetSysAttr(path.c_str(), version, size);
}

// Reads into the buffer in globals and copies to the caller from there, so a short caller buffer
// fails the copy without cutting the kept text.
qzmlReturn_t systemGetDriverVersionCached(char *version, unsigned int length)
{
    if (!version)
        return QZML_ERROR_INVALID_ARGUMENT;
    const qzmlReturn_t rc = qzml::fetchOnce(globals.driverVersionCache, [] {
        return systemGetDriverVersion(globals.driverVersion, sizeof globals.driverVersion);
    });
    if (rc != QZML_SUCCESS)
        return rc;
    // The terminator counts: a version of 6 characters needs a length of at least 7.
    return qzml::copyKeptText(globals.driverVersion, version, length, QZML_ERROR_INSUFFICIENT_SIZE);
}

// Reports one of two fixed names, chosen by the virtualization mode. Both are four letters long,
// so one size check covers either, and a length of 4 is refused.
qzmlReturn_t systemGetDriverModel(qzmlDevice_t device, char *name, unsigned int length)
{
    if (length < kDriverModelSize)
        return QZML_ERROR_INSUFFICIENT_SIZE;
    unsigned int mode = 0;
    deviceGetGpuVirtualizationMode(device, &mode);
    // Copies 5 bytes, so the terminator comes along with the letters.
    memcpy(name, mode == QZML_GPU_VIRTUALIZATION_MODE_HOST_VGPU ? "VIRT" : "MESA", kDriverModelSize);
    return QZML_SUCCESS;
}

qzmlReturn_t qzmlSystemGetDriverVersion(char *version, unsigned int length)
{
    QZML_ENTRY("(char *version, unsigned int length)", "(%p, %d)", (void *)version, (int)length);
    // The null check lies in systemGetDriverVersionCached, so direct callers of that function get
    // it too.
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t { return systemGetDriverVersionCached(version, length); });
}

qzmlReturn_t qzmlDeviceGetDriverModel(qzmlDevice_t device, char *name, unsigned int length)
{
    // the length is shown as a pointer-sized value, as the entry line always has
    QZML_ENTRY("(qzmlDevice_t device, char *name, unsigned int length)", "(%p, %p, %p)", (void *)device,
               (void *)name, (void *)(uintptr_t)length);
    return qzml::deviceEntry(qzmlSite, qzml::Platform::None, nullptr, device, name != nullptr,
                             [&] { return systemGetDriverModel(device, name, length); });
}

qzmlReturn_t qzmlSystemGetProcessName(unsigned int pid, char *name, unsigned int length)
{
    QZML_ENTRY("(unsigned int pid, char *name, unsigned int length)", "(%u, %p, %u)", pid, (void *)name, length);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        // A zero length leaves no room even for the terminator, so it is refused before the
        // lookup.
        if (!name || length == 0)
            return QZML_ERROR_INVALID_ARGUMENT;
        return systemGetProcessName(pid, name, length);
    });
}

qzmlReturn_t qzmlUnitGetCount(unsigned int *unitCount)
{
    QZML_ENTRY("(unsigned int *unitCount)", "(%p)", (void *)unitCount);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        // Nothing is probed: a valid pointer gets a count of 0 and success.
        if (!unitCount)
            return QZML_ERROR_INVALID_ARGUMENT;
        *unitCount = 0;
        return QZML_SUCCESS;
    });
}

} // extern "C"
