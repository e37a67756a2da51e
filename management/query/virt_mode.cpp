/* Virtualisation mode of a board, told by its driver binding and the driver's vgpu_mode. */
#include <cstring>

#include "qzml_internal.h"
#include "sysattr.h"

extern "C" qzmlReturn_t deviceGetGpuVirtualizationMode(qzmlDevice_t device, unsigned int *mode)
{
    if (strstr(device->driverPath, "virt")) {
        *mode = 1;
    } else if (strstr(device->driverPath, "vfio")) {
        *mode = 2;
    } else {
        unsigned long long v = 0;
        const uint32_t n = osGetUtilizationLinux(device->sysfsPath, "vgpu_mode", &v) == QZML_SUCCESS ? (uint32_t)v : 0;
        *mode = n >= 1 ? (uint32_t)(3u + (n << 16)) : 0;
    }
    return QZML_SUCCESS;
}
