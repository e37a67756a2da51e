/* Identity queries of a board. */
#include "qzml_internal.h"

extern "C" qzmlReturn_t deviceGetPciDeviceId(qzmlDevice_t device, unsigned int *pciDeviceId)
{
    qzml::atomicStore(&device->pciIdCache.fetched, 1);
    *pciDeviceId = device->pciDeviceId;
    return QZML_SUCCESS;
}
