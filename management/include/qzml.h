// Public interface of the management library libqz-ml.
#pragma once

#include <stdint.h>

#include "qzml_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares the C interface through which clients read and change boards and vGPUs. A caller starts
// the library, takes a board handle by index and passes it to the board calls; those also list the
// vGPU type ids and instance ids that the per-type and per-instance calls take. Results come back
// through pointers, and the status is the return value, 0 for success. Kinds and modes are
// unsigned int typedefs beside unnamed enums, so their width is fixed and values outside the named
// ones can pass through. Clients are compiled apart from the library, so numbers and struct
// layouts must stay as they are.
typedef unsigned int qzmlReturn_t;

// The codes run from 0 to 21 without a gap and then jump to 999. Comments elsewhere in the library
// cite the bare numbers, for example 2 for an invalid argument, 3 for not supported and 6 for not
// found, so renumbering would falsify them as well as break built clients.
enum {
    QZML_SUCCESS = 0,
    QZML_ERROR_UNINITIALIZED = 1,
    QZML_ERROR_INVALID_ARGUMENT = 2,
    QZML_ERROR_NOT_SUPPORTED = 3,
    QZML_ERROR_NO_PERMISSION = 4,
    QZML_ERROR_ALREADY_INITIALIZED = 5,
    QZML_ERROR_NOT_FOUND = 6,
    QZML_ERROR_INSUFFICIENT_SIZE = 7,
    QZML_ERROR_INSUFFICIENT_POWER = 8,
    QZML_ERROR_DRIVER_NOT_LOADED = 9,
    QZML_ERROR_TIMEOUT = 10,
    QZML_ERROR_IRQ_ISSUE = 11,
    QZML_ERROR_LIBRARY_NOT_FOUND = 12,
    QZML_ERROR_FUNCTION_NOT_FOUND = 13,
    QZML_ERROR_CORRUPTED_CARDSTORE = 14,
    QZML_ERROR_GPU_IS_LOST = 15,
    QZML_ERROR_RESET_REQUIRED = 16,
    QZML_ERROR_OPERATING_SYSTEM = 17,
    QZML_ERROR_LIB_RM_VERSION_MISMATCH = 18,
    QZML_ERROR_IN_USE = 19,
    QZML_ERROR_MEMORY = 20,
    QZML_ERROR_NO_DATA = 21,
    QZML_ERROR_UNKNOWN = 999
};

// Takes a plain unsigned int, so a caller can also pass a number that has no name above, such as
// 22 to 998. The text is const and must not be written to.
QZML_EXPORT const char *qzmlErrorString(qzmlReturn_t result);

// Handle of one board: points at its record inside the library's device table.
typedef struct qzmlDeviceRecord_st *qzmlDevice_t;

#define QZML_DEVICE_PCI_BUS_ID_BUFFER_SIZE 32
// The legacy format gives 12 characters plus the terminator for a domain of four hex digits. The
// width 04 is only a minimum: a domain of seven digits fills the 16 bytes exactly, and one of
// eight no longer fits.
#define QZML_DEVICE_PCI_BUS_ID_LEGACY_SIZE 16

typedef struct qzmlPciInfo_st {
    char busIdLegacy[QZML_DEVICE_PCI_BUS_ID_LEGACY_SIZE]; // "%04X:%02X:%02X.%01X"
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int function;       // always 0 for a board; a vGPU's virtual function keeps its own here
    // A vendor 0x1234 with device 0x5678 gives 0x12345678. PCI configuration space holds the two
    // halves the other way round, with the vendor in the low 16 bits, so a raw register word must
    // be swapped before it is compared with this one.
    unsigned int pciDeviceId;    // vendor << 16 | device
    unsigned int pciSubSystemId; // subsystem vendor << 16 | subsystem device
    char busId[QZML_DEVICE_PCI_BUS_ID_BUFFER_SIZE];
} qzmlPciInfo_t;

QZML_EXPORT qzmlReturn_t qzmlInit(void);
QZML_EXPORT qzmlReturn_t qzmlInitWithFlags(unsigned int flags);
QZML_EXPORT qzmlReturn_t qzmlShutdown(void);

// The device table has room for QZML_MAX_DEVICES records, which is 9.
QZML_EXPORT qzmlReturn_t qzmlDeviceGetCount(unsigned int *deviceCount);
// The handle is a pointer into the table inside the library's globals, not an allocation: the
// caller does not own it and must not free it. It means nothing in another process.
QZML_EXPORT qzmlReturn_t qzmlDeviceGetHandleByIndex(unsigned int index, qzmlDevice_t *device);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetIndex(qzmlDevice_t device, unsigned int *index);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetPciInfo(qzmlDevice_t device, qzmlPciInfo_t *pci);
// The fields of a bus id are hexadecimal: in the busIdLegacy format, 0001:3B:00.0 stands for
// domain 1, bus 59, device 0 and function 0.
QZML_EXPORT qzmlReturn_t qzmlUtilParseBusId(const char *pciBusId, unsigned int *pciDomain, unsigned int *pciBus,
                                            unsigned int *pciDevice, unsigned int *pciFunction);
// No function is handed out, since that of a board is always 0.
QZML_EXPORT qzmlReturn_t qzmlGetPciDeviceForIndex(unsigned int qzmlIndex, unsigned int *domain, unsigned int *bus,
                                                  unsigned int *device);

// ---- Device read queries: identity, utilisation, memory, samples, clocks, thermal, power, PCIe ----

typedef unsigned int qzmlBrandType_t;
// Each value is a single bit rather than a running number, so 3 names no brand and a loop from 1
// to 4 would meet a gap.
enum { QZML_BRAND_QZ480 = 1, QZML_BRAND_QZ2200 = 2, QZML_BRAND_QZ5500 = 4 };

typedef unsigned int qzmlEnableState_t;
enum { QZML_FEATURE_DISABLED = 0, QZML_FEATURE_ENABLED = 1 };

typedef struct qzmlUtilization_st {
    unsigned int gpu;    // 3D engine busy, percent
    unsigned int g2d;    // 2D engine busy, percent
    // This is occupancy, not how busy the memory is: 2 GiB in use out of 8 GiB is 25, even when
    // nothing is reading or writing it.
    unsigned int memory; // frame buffer in use, percent of total
    unsigned int fus;    // fusion engine busy, percent; 0 on a QZ5500 machine
} qzmlUtilization_t;

typedef struct qzmlMemory_st {
    // Byte counts need 64 bits: 16 GiB is 17179869184, while 32 bits end just below 4 GiB. A
    // caller that narrows these fields loses the upper part.
    unsigned long long total; // bytes
    unsigned long long free;
    unsigned long long used;
} qzmlMemory_t;

typedef struct qzmlBAR1Memory_st {
    unsigned long long bar1Total; // bytes
    unsigned long long bar1Free;
    unsigned long long bar1Used;
} qzmlBAR1Memory_t;

// The union takes 8 bytes but uiVal covers just 4 of them. Reading ullVal or dVal instead would
// mix in bytes that were not written with the value, so readers must stay with uiVal.
typedef union qzmlValue_un {
    double dVal;
    unsigned int uiVal; // the only member the library writes
    unsigned long long ullVal;
    long long sllVal;
} qzmlValue_t;

typedef unsigned int qzmlValueType_t;
// Tells the reader of a qzmlValue_t which member to use; this value goes with uiVal.
enum { QZML_VALUE_TYPE_UNSIGNED_INT = 1 };

typedef struct qzmlSample_st {
    // Microseconds overrun 32 bits after about 4295 seconds, or 72 minutes, so differences between
    // distant samples must be computed in 64 bits too.
    unsigned long long timeStamp; // microseconds since 1970
    qzmlValue_t sampleValue;
} qzmlSample_t;

typedef unsigned int qzmlSamplingType_t;
// The numbers are not contiguous: 5 and 6 have no name here, so walking from 1 to 8 would pass
// values that stand for no engine.
enum {
    QZML_SAMPLING_3D = 1,
    QZML_SAMPLING_FB_MEMORY = 2,
    QZML_SAMPLING_ENCODER = 3,
    QZML_SAMPLING_DECODER = 4,
    QZML_SAMPLING_2D = 7, // accepted by the entry, no reading behind it
    QZML_SAMPLING_FUSION = 8
};

// One process's share of one engine in a per-process sample.
typedef struct qzmlProcessEngineSample_st {
    // Test for this marker before using the pid in a system call. Converted to a signed 32-bit
    // pid_t it becomes -1, which kill() takes as every process the caller may signal. 0 is not the
    // marker.
    unsigned int pid; // 0xFFFFFFFF: no process
    unsigned long long value;
} qzmlProcessEngineSample_t;

// One time stamp covers all five engine slots. Each slot has its own pid, so the slots of one
// sample can belong to different processes.
typedef struct qzmlProcessSample_st {
    unsigned long long timeStamp;
    qzmlProcessEngineSample_t engines[5];
} qzmlProcessSample_t;

typedef struct qzmlViolationTime_st {
    unsigned long long referenceTime;
    unsigned long long violationTime;
} qzmlViolationTime_t;

typedef unsigned int qzmlPerfPolicyType_t;
enum { QZML_PERF_POLICY_THERMAL = 1 };

typedef unsigned int qzmlClockType_t;
// One numbering serves both the current and the maximum clock query, so the same value passed to
// each gives the two readings to compare.
enum {
    QZML_CLOCK_GRAPHICS = 0,
    QZML_CLOCK_SM = 1,
    QZML_CLOCK_MEM = 2,
    QZML_CLOCK_VIDEO = 3,
    QZML_CLOCK_3D = 4,
    QZML_CLOCK_2D = 5,
    QZML_CLOCK_ENCODER = 6,
    QZML_CLOCK_DECODER = 7,
    QZML_CLOCK_FUSION = 8,
    QZML_CLOCK_DDR = 9,
    QZML_CLOCK_AUX0 = 10,
    QZML_CLOCK_AUX1 = 11
};

typedef unsigned int qzmlClockId_t;
enum { QZML_CLOCK_ID_CURRENT = 0, QZML_CLOCK_ID_MAX = 3 };

typedef unsigned int qzmlTemperatureSensors_t;
enum { QZML_TEMPERATURE_GPU = 0 };

typedef unsigned int qzmlPcieUtilCounter_t;

// The board's record keeps the name in 64 bytes, so a buffer of 64 holds the longest one it can
// store. The matching sizes are 32 for the serial, 80 for the UUID and 64 for the VBIOS version.
QZML_EXPORT qzmlReturn_t qzmlDeviceGetName(qzmlDevice_t device, char *name, unsigned int length);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetBrand(qzmlDevice_t device, qzmlBrandType_t *type);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetSerial(qzmlDevice_t device, char *serial, unsigned int length);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetUUID(qzmlDevice_t device, char *uuid, unsigned int length);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetVbiosVersion(qzmlDevice_t device, char *version, unsigned int length);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetBoardId(qzmlDevice_t device, unsigned int *boardId);
// Takes no board: the version is kept once for the whole library, in 32 bytes.
QZML_EXPORT qzmlReturn_t qzmlSystemGetDriverVersion(char *version, unsigned int length);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetDriverModel(qzmlDevice_t device, char *name, unsigned int length);
QZML_EXPORT qzmlReturn_t qzmlSystemGetProcessName(unsigned int pid, char *name, unsigned int length);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetDisplayActive(qzmlDevice_t device, qzmlEnableState_t *isActive);
QZML_EXPORT qzmlReturn_t qzmlUnitGetCount(unsigned int *unitCount);

QZML_EXPORT qzmlReturn_t qzmlDeviceGetUtilizationRates(qzmlDevice_t device, qzmlUtilization_t *utilization);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetEncoderUtilization(qzmlDevice_t device, unsigned int *utilization,
                                                         unsigned int *samplingPeriodUs);
// The board has no encoder statistics back end: always 3 once the arguments pass.
QZML_EXPORT qzmlReturn_t qzmlDeviceGetEncoderStats(qzmlDevice_t device, unsigned int *sessionCount,
                                                   unsigned int *averageFps, unsigned int *averageLatency);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetDecoderUtilization(qzmlDevice_t device, unsigned int *utilization,
                                                         unsigned int *samplingPeriodUs);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetMemoryInfo(qzmlDevice_t device, qzmlMemory_t *memory);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetBAR1MemoryInfo(qzmlDevice_t device, qzmlBAR1Memory_t *bar1Memory);
// lastSeenTimeStamp is on the scale of qzmlSample_t.timeStamp, microseconds since 1970. A value in
// seconds or milliseconds would look like a moment shortly after 1970, older than any real sample.
QZML_EXPORT qzmlReturn_t qzmlDeviceGetSamples(qzmlDevice_t device, qzmlSamplingType_t type,
                                              unsigned long long lastSeenTimeStamp, qzmlValueType_t *sampleValType,
                                              unsigned int *sampleCount, qzmlSample_t *samples);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetProcessSamples(qzmlDevice_t device, unsigned long long lastSeenTimeStamp,
                                                     qzmlValueType_t *sampleValType, unsigned int *sampleCount,
                                                     qzmlProcessSample_t *samples);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetViolationStatus(qzmlDevice_t device, qzmlPerfPolicyType_t perfPolicyType,
                                                      qzmlViolationTime_t *violTime);

QZML_EXPORT qzmlReturn_t qzmlDeviceGetClockInfo(qzmlDevice_t device, qzmlClockType_t type, unsigned int *clock);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetMaxClockInfo(qzmlDevice_t device, qzmlClockType_t type, unsigned int *clock);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetSupportedGraphicsClocks(qzmlDevice_t device, unsigned int memoryClockMHz,
                                                              unsigned int *count, unsigned int *clocksMHz);
// The result is a signed int, unlike the unsigned fan and power readings, so it can express a
// temperature below zero.
QZML_EXPORT qzmlReturn_t qzmlDeviceGetTemperature(qzmlDevice_t device, qzmlTemperatureSensors_t sensorType, int *temp);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetFanSpeed(qzmlDevice_t device, unsigned int *speed);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetPowerUsage(qzmlDevice_t device, unsigned int *power);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetEnforcedPowerLimit(qzmlDevice_t device, unsigned int *limit);
// Fills the same struct as qzmlDeviceGetViolationStatus but takes no policy, as the thermal one is
// implied.
QZML_EXPORT qzmlReturn_t qzmlDeviceGetThermalViolationStatus(qzmlDevice_t device, qzmlViolationTime_t *violTime);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetMaxPcieLinkGeneration(qzmlDevice_t device, unsigned int *maxLinkGen);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetMaxPcieLinkWidth(qzmlDevice_t device, unsigned int *maxLinkWidth);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetCurrPcieLinkGeneration(qzmlDevice_t device, unsigned int *currLinkGen);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetCurrPcieLinkWidth(qzmlDevice_t device, unsigned int *currLinkWidth);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetPcieThroughput(qzmlDevice_t device, qzmlPcieUtilCounter_t counter,
                                                     unsigned int *value);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetPcieReplayCounter(qzmlDevice_t device, unsigned int *value);

// ---- end of the device read queries ----

// ---- Virtualisation mode, scheduler and GPU reset ----

typedef unsigned int qzmlGpuVirtualizationMode_t;
// Compare only the low 16 bits with these values. A guest with n = 2 reports 3 + (2 << 16) =
// 0x20003, or 131075, which a plain test against 3 would miss; shifting right by 16 gives the 2
// back.
enum {
    QZML_GPU_VIRTUALIZATION_MODE_NONE = 0,
    QZML_GPU_VIRTUALIZATION_MODE_HOST_VGPU = 1,
    QZML_GPU_VIRTUALIZATION_MODE_PASSTHROUGH = 2,
    QZML_GPU_VIRTUALIZATION_MODE_GUEST_VGPU = 3 // vGPU count n in the upper 16 bits
};

typedef unsigned int qzmlHostVgpuMode_t;
enum { QZML_HOST_VGPU_MODE_SRIOV = 1 };

typedef unsigned int qzmlGpuSchedulerMode_t;
// QZML_GPU_SCHED_MAX equals the number of entries before it, so inserting a mode ahead of it also
// means raising it.
enum { QZML_GPU_SCHED_FIX = 0, QZML_GPU_SCHED_PREEMPT = 1, QZML_GPU_SCHED_MAX = 2 };

QZML_EXPORT qzmlReturn_t qzmlDeviceGetVirtualizationMode(qzmlDevice_t device,
                                                         qzmlGpuVirtualizationMode_t *pVirtualMode);
QZML_EXPORT qzmlReturn_t qzmlDeviceSetVirtualizationMode(qzmlDevice_t device, qzmlGpuVirtualizationMode_t virtualMode);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetHostVgpuMode(qzmlDevice_t device, qzmlHostVgpuMode_t *pHostVgpuMode);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetSchedulerMode(qzmlDevice_t device, qzmlGpuSchedulerMode_t *schedulerMode);
QZML_EXPORT qzmlReturn_t qzmlDeviceSetSchedulerMode(qzmlDevice_t device, qzmlGpuSchedulerMode_t schedulerMode);
// The interval is a signed int, as in configGetSchedInterval, while the mode above is unsigned.
QZML_EXPORT qzmlReturn_t qzmlDeviceGetSchedulerInterval(qzmlDevice_t device, int *schedulerInterval);
QZML_EXPORT qzmlReturn_t qzmlDeviceSetSchedulerInterval(qzmlDevice_t device, int schedulerInterval);
QZML_EXPORT qzmlReturn_t qzmlDeviceHardReset(qzmlDevice_t device);

// ---- end of virtualisation mode, scheduler and GPU reset ----

// ---- vGPUs: types, instances, changes, queries and utilisation samples ----

typedef unsigned int qzmlVgpuTypeId_t;   // 0 is invalid
// Because ids grow, one kept after its vGPU is gone does not come to name a newer vGPU. They
// belong to this process, so an id must not be stored or handed to another one; the UUID serves
// for that.
typedef unsigned int qzmlVgpuInstance_t; // 0 is invalid; ids grow for the life of the process

typedef unsigned int qzmlVgpuVmIdType_t;
// The VM id is delivered as text in each case; this kind tells whether to read that text as a
// number, a UUID or a name.
enum { QZML_VGPU_VM_ID_NUMBER = 0, QZML_VGPU_VM_ID_UUID = 1, QZML_VGPU_VM_ID_NAME = 2 };

typedef unsigned int qzmlEncoderType_t;
enum { QZML_ENCODER_QUERY_H264 = 0, QZML_ENCODER_QUERY_HEVC = 1 };

#define QZML_VGPU_NAME_BUFFER_SIZE 64
// Both metadata structs end in an array of this size. Changing it alters their sizes of 468 and
// 380 bytes, which are pinned at build time, and the dataLength values noted below.
#define QZML_VGPU_METADATA_DATA_SIZE 256

typedef struct qzmlVgpuMetadata_st {
    unsigned int version;  // 3
    unsigned int revision; // 1
    unsigned int guestInfoState;
    char guestDriverVersion[80];
    char hostDriverVersion[80];
    unsigned int reserved[7];
    unsigned int instanceWord;
    // Counts everything behind this field: 4 bytes of vgpuTypeId plus 256 of data. The board's
    // struct has no type id in that place, hence its 256.
    unsigned int dataLength; // 260
    unsigned int vgpuTypeId;
    char data[QZML_VGPU_METADATA_DATA_SIZE]; // the first 64 bytes: the board's metadata text
} qzmlVgpuMetadata_t;

typedef struct qzmlVgpuPgpuMetadata_st {
    unsigned int version;  // 3
    unsigned int revision; // 1
    char hostDriverVersion[80];
    unsigned int reserved[6];
    unsigned int vgpuVersionMin;
    unsigned int vgpuVersionMax;
    unsigned int dataLength; // 256
    char data[QZML_VGPU_METADATA_DATA_SIZE];
} qzmlVgpuPgpuMetadata_t;

// Eight 32-bit fields without padding make 32 bytes, the stride of a session array.
typedef struct qzmlEncoderSessionInfo_st {
    unsigned int sessionId;
    unsigned int pid;
    unsigned int vgpuInstance; // the owning process in the back end's list, the instance in a copy
    unsigned int codecType;
    unsigned int hResolution;
    unsigned int vResolution;
    unsigned int averageFps;
    unsigned int averageLatency;
} qzmlEncoderSessionInfo_t;

// The 4-byte instance id is followed by 4 bytes of padding to align the time stamp. Comparing or
// hashing these records as raw memory would therefore include bytes that carry no value.
typedef struct qzmlVgpuInstanceUtilizationSample_st {
    qzmlVgpuInstance_t vgpuInstance;
    unsigned long long timeStamp;
    qzmlValue_t usage3d;
    qzmlValue_t usage2d;
    qzmlValue_t usageMemory;
    qzmlValue_t usageEnc;
    qzmlValue_t usageDec;
} qzmlVgpuInstanceUtilizationSample_t;

typedef struct qzmlVgpuProcessUtilizationSample_st {
    qzmlVgpuInstance_t vgpuInstance;
    unsigned int pid; // inside the guest
    char processName[QZML_VGPU_NAME_BUFFER_SIZE];
    unsigned long long timeStamp;
    // The usages are plain unsigned ints here, whereas the per-instance sample wraps them in
    // qzmlValue_t; code that handles both cannot share its field access.
    unsigned int usage3d;
    unsigned int usage2d;
    unsigned int usageMemory;
    unsigned int usageEnc;
    unsigned int usageDec;
} qzmlVgpuProcessUtilizationSample_t;

// Changes. vgpuBusId (32 bytes) and vgpuUuid (37 bytes) may be empty to let the library choose;
// on success they hold the values used.
QZML_EXPORT qzmlReturn_t qzmlDeviceCreateVgpu(qzmlDevice_t device, qzmlVgpuTypeId_t vgpuTypeId, char *vgpuBusId,
                                              char *vgpuUuid);
// The string is not const, so C++ callers need a writable buffer and cannot pass a literal. A UUID
// in its usual form takes 36 characters and a terminator, 37 bytes.
QZML_EXPORT qzmlReturn_t qzmlDeviceRemoveVgpu(qzmlDevice_t device, char *vgpuUuid);
QZML_EXPORT qzmlReturn_t qzmlDeviceResetVgpu(qzmlDevice_t device, char *busId, char *uuid);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetVgpuHeads(qzmlDevice_t device, char *busId, char *uuid, unsigned int *heads);
QZML_EXPORT qzmlReturn_t qzmlDeviceSetVgpuHeads(qzmlDevice_t device, char *busId, char *uuid, unsigned int heads);

// Per board
QZML_EXPORT qzmlReturn_t qzmlDeviceGetSupportedVgpus(qzmlDevice_t device, unsigned int *vgpuCount,
                                                     qzmlVgpuTypeId_t *vgpuTypeIds);
// The array has no capacity parameter of its own; the number behind vgpuCount is the only one that
// goes with it.
QZML_EXPORT qzmlReturn_t qzmlDeviceGetCreatableVgpus(qzmlDevice_t device, unsigned int *vgpuCount,
                                                     qzmlVgpuTypeId_t *vgpuTypeIds);
// The limit depends on the board as well as the type, while the limit per VM further down is asked
// for with the type alone.
QZML_EXPORT qzmlReturn_t qzmlVgpuTypeGetMaxInstances(qzmlDevice_t device, qzmlVgpuTypeId_t vgpuTypeId,
                                                     unsigned int *vgpuInstanceCount);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetActiveVgpus(qzmlDevice_t device, unsigned int *vgpuCount,
                                                  qzmlVgpuInstance_t *vgpuInstances);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetVgpuMetadata(qzmlDevice_t device, qzmlVgpuPgpuMetadata_t *pgpuMetadata,
                                                   unsigned int *bufferSize);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetPgpuMetadataString(qzmlDevice_t device, char *pgpuMetadata,
                                                         unsigned int *bufferSize);
QZML_EXPORT qzmlReturn_t qzmlDeviceGetEncoderCapacity(qzmlDevice_t device, qzmlEncoderType_t encoderQueryType,
                                                      unsigned int *pEncoderCapacity);

// Per type
QZML_EXPORT qzmlReturn_t qzmlVgpuTypeGetClass(qzmlVgpuTypeId_t vgpuTypeId, char *vgpuTypeClass, unsigned int *size);
// The size goes by pointer, so the call can hand a number back through it. The per-instance text
// queries take theirs by value.
QZML_EXPORT qzmlReturn_t qzmlVgpuTypeGetName(qzmlVgpuTypeId_t vgpuTypeId, char *vgpuTypeName, unsigned int *size);
// Both ids are written as 64-bit values, although the ones in qzmlPciInfo_t have 32. Pointing
// these at an unsigned int would overwrite the 4 bytes behind it.
QZML_EXPORT qzmlReturn_t qzmlVgpuTypeGetDeviceID(qzmlVgpuTypeId_t vgpuTypeId, unsigned long long *deviceID,
                                                 unsigned long long *subsystemID);
QZML_EXPORT qzmlReturn_t qzmlVgpuTypeGetFramebufferSize(qzmlVgpuTypeId_t vgpuTypeId, unsigned long long *fbSize);
QZML_EXPORT qzmlReturn_t qzmlVgpuTypeGetNumDisplayHeads(qzmlVgpuTypeId_t vgpuTypeId, unsigned int *numDisplayHeads);
QZML_EXPORT qzmlReturn_t qzmlVgpuTypeGetResolution(qzmlVgpuTypeId_t vgpuTypeId, unsigned int displayIndex,
                                                   unsigned int *xdim, unsigned int *ydim);
QZML_EXPORT qzmlReturn_t qzmlVgpuTypeGetFrameRateLimit(qzmlVgpuTypeId_t vgpuTypeId, unsigned int *frameRateLimit);
QZML_EXPORT qzmlReturn_t qzmlVgpuTypeGetMaxInstancesPerVm(qzmlVgpuTypeId_t vgpuTypeId,
                                                          unsigned int *vgpuInstanceCountPerVm);

// Per instance
QZML_EXPORT qzmlReturn_t qzmlVgpuInstanceGetVmID(qzmlVgpuInstance_t vgpuInstance, char *vmId, unsigned int size,
                                                 qzmlVgpuVmIdType_t *vmIdType);
QZML_EXPORT qzmlReturn_t qzmlVgpuInstanceGetUUID(qzmlVgpuInstance_t vgpuInstance, char *uuid, unsigned int size);
QZML_EXPORT qzmlReturn_t qzmlVgpuInstanceGetVgpuUUID(qzmlVgpuInstance_t vgpuInstance, char *uuid, unsigned int size);
QZML_EXPORT qzmlReturn_t qzmlVgpuInstanceGetVmDriverVersion(qzmlVgpuInstance_t vgpuInstance, char *version,
                                                            unsigned int length);
QZML_EXPORT qzmlReturn_t qzmlVgpuInstanceGetFbUsage(qzmlVgpuInstance_t vgpuInstance, unsigned long long *fbUsage);
QZML_EXPORT qzmlReturn_t qzmlVgpuInstanceGetType(qzmlVgpuInstance_t vgpuInstance, unsigned int *vgpuTypeId);
QZML_EXPORT qzmlReturn_t qzmlVgpuInstanceGetFrameRateLimit(qzmlVgpuInstance_t vgpuInstance,
                                                           unsigned int *frameRateLimit);
QZML_EXPORT qzmlReturn_t qzmlVgpuInstanceGetEncoderCapacity(qzmlVgpuInstance_t vgpuInstance,
                                                            unsigned int *encoderCapacity);
// The struct to hold is 468 bytes: 212 of header, type id included, and 256 of data.
QZML_EXPORT qzmlReturn_t qzmlVgpuInstanceGetMetadata(qzmlVgpuInstance_t vgpuInstance, qzmlVgpuMetadata_t *vgpuMetadata,
                                                     unsigned int *bufferSize);
QZML_EXPORT qzmlReturn_t qzmlVgpuInstanceGetEncoderStats(qzmlVgpuInstance_t vgpuInstance, unsigned int *sessionCount,
                                                         unsigned int *averageFps, unsigned int *averageLatency);
// The entries are 32 bytes each, and sessionCount is the only number that goes with the array.
QZML_EXPORT qzmlReturn_t qzmlVgpuInstanceGetEncoderSessions(qzmlVgpuInstance_t vgpuInstance, unsigned int *sessionCount,
                                                            qzmlEncoderSessionInfo_t *sessionInfo);
// vgpuPciId must hold 32 bytes
QZML_EXPORT qzmlReturn_t qzmlVgpuInstanceGetPciId(qzmlVgpuInstance_t vgpuInstance, char *vgpuPciId);
QZML_EXPORT qzmlReturn_t qzmlVgpuInstanceGetInUse(qzmlVgpuInstance_t vgpuInstance, int *inUse);

// Utilisation samples
QZML_EXPORT qzmlReturn_t qzmlDeviceGetVgpuUtilization(qzmlDevice_t device, unsigned long long lastSeenTimeStamp,
                                                      qzmlValueType_t *sampleValType,
                                                      unsigned int *vgpuInstanceSamplesCount,
                                                      qzmlVgpuInstanceUtilizationSample_t *utilizationSamples);
// No value type is returned, unlike the per-instance call, because the usages in this sample are
// always unsigned ints.
QZML_EXPORT qzmlReturn_t qzmlDeviceGetVgpuProcessUtilization(qzmlDevice_t device, unsigned long long lastSeenTimeStamp,
                                                             unsigned int *vgpuProcessSamplesCount,
                                                             qzmlVgpuProcessUtilizationSample_t *utilizationSamples);

// ---- end of vGPUs ----

#ifdef __cplusplus
}
#endif
