// Back ends of the device read queries.
#pragma once

#include <stdint.h>

#include "qz_vendor.h"
#include "qzml.h"
#include "qzml_tool.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sampling period reported with every utilisation and memory reading, in microseconds.
#define QZML_SAMPLING_PERIOD_US 5u

// identity
qzmlReturn_t deviceGetName(qzmlDevice_t device, char *name, unsigned int size);
// The brand comes back as a plain unsigned int, while tsapiDeviceGetBrand below writes a
// qzmlBrandType_t; a caller must declare its variable for the one it calls.
qzmlReturn_t deviceGetBrandInformation(qzmlDevice_t device, unsigned int *brand);
qzmlReturn_t deviceGetSerial(qzmlDevice_t device, char *serial, unsigned int size);
// Takes no buffer size, unlike the name, serial and VBIOS queries, so the call has no means of
// checking the caller's length. The caller must bring room for the whole text and its zero.
qzmlReturn_t deviceGetUUID(qzmlDevice_t device, char *uuid);
qzmlReturn_t deviceGetVbiosVersion(qzmlDevice_t device, char *version, unsigned int size);
qzmlReturn_t deviceGetBoardId(qzmlDevice_t device, unsigned int *boardId);
qzmlReturn_t tsapiDeviceGetBrand(qzmlDevice_t device, qzmlBrandType_t *type);
// Neither a device nor an output pointer goes in, so the caller learns nothing from it but the
// return code.
qzmlReturn_t tsapiInitializeUniqueSerial(void);
qzmlReturn_t systemGetDriverVersion(char *version, unsigned int size);
// Has the same parameter types as systemGetDriverVersion above, so swapping the two compiles
// without a warning; choose by name with care.
qzmlReturn_t systemGetDriverVersionCached(char *version, unsigned int length);
qzmlReturn_t systemGetDriverModel(qzmlDevice_t device, char *name, unsigned int length);
qzmlReturn_t deviceGetDisplayActive(qzmlDevice_t device, unsigned int *isActive);
qzmlReturn_t drmGetConnectStatus(qzmlDevice_t device, unsigned int *isActive);

// utilisation, memory and samples
qzmlReturn_t deviceGetUtilizationLinux(qzmlDevice_t device, const char *attr, unsigned long long *value);
// The attribute is chosen by text, so a misspelt attr is not caught by the compiler. Two values go
// out, the percentage and the sampling period that belongs to it.
qzmlReturn_t deviceGetUtilizationRateLinux(qzmlDevice_t device, const char *attr, unsigned int *percent,
                                           unsigned int *period);
// This and the four engine queries after it share one signature, so a call to the wrong engine
// still compiles. The period they report is the 5 microseconds of QZML_SAMPLING_PERIOD_US.
qzmlReturn_t deviceGet3DUtilization(qzmlDevice_t device, unsigned int *percent, unsigned int *period);
qzmlReturn_t deviceGet2DUtilization(qzmlDevice_t device, unsigned int *percent, unsigned int *period);
qzmlReturn_t deviceGetEncoderUtilization(qzmlDevice_t device, unsigned int *percent, unsigned int *period);
qzmlReturn_t deviceGetDecoderUtilization(qzmlDevice_t device, unsigned int *percent, unsigned int *period);
qzmlReturn_t deviceGetFusUtilization(qzmlDevice_t device, unsigned int *percent, unsigned int *period);
// Differs from the next declaration by a single letter and has the same parameters, so check the
// name when calling either.
qzmlReturn_t deviceGetUtilizationRate(qzmlDevice_t device, qzmlUtilization_t *utilization);
qzmlReturn_t deviceGetUtilizationRates(qzmlDevice_t device, qzmlUtilization_t *utilization);
qzmlReturn_t deviceGetMemoryInfo(qzmlDevice_t device, qzmlMemory_t *memory);
qzmlReturn_t deviceGetMemoryUtilization(qzmlDevice_t device, unsigned int *percent, unsigned int *period);
// Has no output pointer, unlike the used-memory query below; a caller gets only the return code
// and reads the sizes through deviceGetBAR1MemoryInfo.
qzmlReturn_t deviceTotalBAR1MemoryInfo(qzmlDevice_t device);
qzmlReturn_t deviceUsedBAR1MemoryInfo(qzmlDevice_t device, unsigned long long *used);
qzmlReturn_t deviceGetBAR1MemoryInfo(qzmlDevice_t device, qzmlBAR1Memory_t *bar1Memory);
// Works on a ring handed in by the caller instead of a device. The ring is const here, so results
// go out only through count and samples; lastSeen comes last, while deviceGetUtilizationSamples
// has it before them.
qzmlReturn_t getSampleEntries(const qzmlSample_t *ring, qzmlSamplingType_t type, unsigned int last, unsigned int size,
                              unsigned int *count, qzmlSample_t *samples, unsigned long long lastSeen);
qzmlReturn_t deviceGetUtilizationSamples(qzmlDevice_t device, qzmlSamplingType_t type, unsigned long long lastSeen,
                                         unsigned int *count, qzmlSample_t *samples);
qzmlReturn_t deviceGetViolationStatus(qzmlDevice_t device, qzmlPerfPolicyType_t policy, qzmlViolationTime_t *violTime);
qzmlReturn_t deviceGetEncoderStats(qzmlDevice_t device, unsigned int *sessionCount, unsigned int *averageFps,
                                   unsigned int *averageLatency);
// sessionInfos is untyped, so the compiler cannot check what is passed; the caller must supply
// storage of the layout the query writes.
qzmlReturn_t deviceGetEncoderSessions(qzmlDevice_t device, unsigned int *sessionCount, void *sessionInfos);
qzmlReturn_t deviceGetGpuEncoderCapacity(qzmlDevice_t device, unsigned int encoderType, unsigned int *capacity);
qzmlReturn_t deviceGetPerProcessUtilizationSample(qzmlDevice_t device);

// clocks, thermal, fan, power and PCIe link
const char *convertClockTypeToNodeName(qzmlClockType_t type);
qzmlReturn_t deviceGetMaxClockInfo(qzmlDevice_t device, qzmlClockType_t type, unsigned int *clock);
qzmlReturn_t deviceGetDefaultClockInfo(qzmlDevice_t device, qzmlClockType_t type, unsigned int *clock);
qzmlReturn_t deviceGetClock(qzmlDevice_t device, qzmlClockType_t type, qzmlClockId_t id, unsigned int *clock);
qzmlReturn_t deviceGetTemperature(qzmlDevice_t device, qzmlTemperatureSensors_t sensor, int *temp);
// Speed here and percent in deviceGetFanSpeed are both unsigned int, so nothing but the parameter
// names keeps the two scales apart.
qzmlReturn_t deviceGetFanMaxSpeed(qzmlDevice_t device, unsigned int *rpm);
qzmlReturn_t deviceGetFanSpeed(qzmlDevice_t device, unsigned int *percent);
qzmlReturn_t deviceGetPowerUsage(qzmlDevice_t device, unsigned int *watts);
qzmlReturn_t deviceGetPowerLimit(qzmlDevice_t device, unsigned int *watts);
// Text form of the attribute read: the caller owns buf and passes its length. The integer form
// below needs no buffer.
qzmlReturn_t osGetPcieAttr(qzmlDevice_t device, const char *attr, char *buf, unsigned int size);
qzmlReturn_t osGetPcieAttrInt(qzmlDevice_t device, const char *attr, unsigned int *value);
qzmlReturn_t osGetPcieLinkGen(qzmlDevice_t device, const char *attr, unsigned int *gen);
qzmlReturn_t deviceGetMaxPcieLinkWidth(qzmlDevice_t device, unsigned int *lanes);
qzmlReturn_t deviceGetCurrPcieLinkWidth(qzmlDevice_t device, unsigned int *lanes);
qzmlReturn_t deviceGetMaxPcieLinkGeneration(qzmlDevice_t device, unsigned int *gen);
qzmlReturn_t deviceGetCurrPcieLinkGeneration(qzmlDevice_t device, unsigned int *gen);

#ifdef __cplusplus
}

namespace qzml {

// Copies a kept text with its zero when it fits; tooShort is the code otherwise.
qzmlReturn_t copyKeptText(const char *kept, char *out, unsigned int length, qzmlReturn_t tooShort);

} // namespace qzml
#endif
