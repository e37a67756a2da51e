// Virtualisation mode of a board, told by its driver binding and the driver's vgpu_mode.
#include <climits>
#include <cstring>

#include "logging.h"

#include "qzml_internal.h"
#include "sysattr.h"

namespace {

constexpr long long kMaxVgpuCount = 0xFFFF;

} // namespace

extern "C" qzmlReturn_t deviceGetGpuVirtualizationMode(qzmlDevice_t device, unsigned int *mode)
{
    if (strstr(device->driverPath, "virt")) {
        *mode = QZML_GPU_VIRTUALIZATION_MODE_HOST_VGPU;
    } else if (strstr(device->driverPath, "vfio")) {
        *mode = QZML_GPU_VIRTUALIZATION_MODE_PASSTHROUGH;
    } else {
        // the vGPU count is signed and goes into the upper 16 bits: a larger one is refused, not cut
        char text[QZML_NUMBER_TEXT];
        long long n = 0;
        if (osGetHwmonAttr(device->sysfsPath, "vgpu_mode", text, sizeof text) == QZML_SUCCESS &&
            osParseNumber(text, sizeof text, 0, LLONG_MIN, kMaxVgpuCount, &n) == QZML_ERROR_UNKNOWN) {
            QZML_LOG(QZML_LVL_ERROR, "vgpu_mode %s does not fit the mode's 16 bits\n", text);
            *mode = QZML_GPU_VIRTUALIZATION_MODE_NONE;
            return QZML_ERROR_UNKNOWN;
        }
        *mode = n >= 1 ? (uint32_t)(QZML_GPU_VIRTUALIZATION_MODE_GUEST_VGPU + ((uint32_t)n << 16))
                       : (uint32_t)QZML_GPU_VIRTUALIZATION_MODE_NONE;
    }
    return QZML_SUCCESS;
}
