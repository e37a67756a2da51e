// Back ends of the virtualisation-mode, scheduler and reset entries.
#pragma once

#include <stdint.h>

#include "qzml.h"

#ifdef __cplusplus
extern "C" {
#endif

// Getters write their answer through a pointer and setters take a plain value, both reporting by
// qzmlReturn_t, while calArbiterRegByShedTime takes no device and returns a bare int.
qzmlReturn_t deviceSetGpuVirtualizationMode(qzmlDevice_t device, uint32_t mode);
qzmlReturn_t deviceGetGpuSchedulerMode(qzmlDevice_t device, uint32_t *mode);
qzmlReturn_t deviceSetGpuSchedulerMode(qzmlDevice_t device, uint32_t mode);
qzmlReturn_t deviceGetGpuSchedulerInterval(qzmlDevice_t device, int32_t *interval);
qzmlReturn_t deviceSetGpuSchedulerInterval(qzmlDevice_t device, int32_t interval);
int calArbiterRegByShedTime(int32_t a, int32_t b);

#ifdef __cplusplus
}
#endif
