// vGPU type, per-board context and instance records.
#pragma once

#include "qzml.h"
#include "qzml_list.h"
#include "fetch_once.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vgpuTypeInfo_st {
    qzmlVgpuTypeId_t typeId;
    char name[64];
    char typeDir[64];
    char typeClass[64];
    uint32_t maxInstances;
    uint32_t numHeads;
    uint32_t maxResolutionX;
    uint32_t maxResolutionY;
    uint32_t frameRateLimitOn;
    uint32_t frameRateLimit;
    uint64_t subsystemId;
    uint64_t deviceIndex;
    uint64_t framebufferMiB;
    qzmlFetchOnce_t staticInfo;
    qzmlListLink_t link;
} vgpuTypeInfo_t;

typedef struct vgpuDeviceContext_st {
    uint32_t instanceCount;
    uint32_t supportedCount;
    uint32_t supportedTypeIds[32];
    qzmlFetchOnce_t supportedCache;
    qzmlListLink_t instances;
    uint32_t instancesLoaded;
} vgpuDeviceContext_t;

typedef struct vgpuInstanceRecord_st {
    qzmlVgpuInstance_t instanceId;
    qzmlVgpuTypeId_t typeId;
    char uuid[37];
    qzmlPciInfo_t vfPci;
    uint8_t guestAlive;
    uint32_t vmPid;
    uint32_t vmIdType;
    uint32_t reserved;
    uint32_t frameRateLimit;
    uint64_t fbUsage;
    uint32_t encoderCapacity;
    char vmId[64];
    char vmDriverVersion[16];
    uint32_t guestInfoValid;
    vgpuTypeInfo_t *typeInfo;
    qzmlDevice_t device;
    qzmlListLink_t link;
    char mdevPath[256];
} vgpuInstanceRecord_t;

// One guest process that KVM knows and that has a VFIO device.
typedef struct qemuVmPidNode_st {
    uint32_t pid;
    char name[64];  // guest name, empty without "-name"
    char busId[64]; // host address of its VFIO device
    struct qemuVmPidNode_st *next;
} qemuVmPidNode_t;

// One engine of a per-VM sample.
typedef struct vgpuEngineSample_st {
    uint64_t value; // the low 32 bits hold the percentage
    uint32_t vmPid;
    uint32_t processId; // a process inside the guest; never filled here
    char processName[64];
} vgpuEngineSample_t;

// Engines in the order of every set of five values: 3D, 2D, memory, encoder, decoder.
enum { VGPU_ENGINE_3D, VGPU_ENGINE_2D, VGPU_ENGINE_MEMORY, VGPU_ENGINE_ENC, VGPU_ENGINE_DEC, VGPU_ENGINE_COUNT };

typedef struct vgpuSampleEntry_st {
    uint64_t timeStamp;
    vgpuEngineSample_t engines[VGPU_ENGINE_COUNT];
} vgpuSampleEntry_t;

// Creates the board's vGPU context when it is in vGPU host mode.
qzmlReturn_t AllocateVgpuDevice(qzmlDevice_t device);
qzmlReturn_t allocateVgpuDevice(qzmlDevice_t device);
qzmlReturn_t allocateAllGpus(void);
// Frees the instance records of the board's context; the context stays.
qzmlReturn_t deviceFreeVgpuInstances(qzmlDevice_t device);
unsigned int FreeVgpuDevices(void);

// types
qzmlReturn_t vgpuTypeGetStaticInfo(qzmlDevice_t device, unsigned int typeId, vgpuTypeInfo_t *info);
qzmlReturn_t vgpuTypeGetStaticInfoCached(unsigned int typeId, vgpuTypeInfo_t *info);
qzmlReturn_t vgpuGetTypeInfo(unsigned int typeId, vgpuTypeInfo_t **info);
qzmlReturn_t vgpuAllocateTypeInfoNode(unsigned int typeId, vgpuTypeInfo_t **info);
// The list record of the id, made when there is none; one record per id even for racing callers.
qzmlReturn_t vgpuGetOrAllocateTypeInfo(unsigned int typeId, vgpuTypeInfo_t **info);
qzmlReturn_t deviceGetSupportedVgpus(qzmlDevice_t device, unsigned int *count, unsigned int *typeIds);
qzmlReturn_t deviceGetCreatableVgpus(qzmlDevice_t device, unsigned int *count, unsigned int *typeIds);

// instances
#define VGPU_MAX_INSTANCES 32
qzmlReturn_t deviceGetVgpuGuestInstances(qzmlDevice_t device, unsigned int *count,
                                         vgpuInstanceRecord_t records[VGPU_MAX_INSTANCES]);
qzmlReturn_t deviceGetVgpuGuestInstancesInfo(qzmlDevice_t device);
// Builds the board's instance list once (the board must have a context).
qzmlReturn_t vgpuLoadInstances(qzmlDevice_t device);
qzmlReturn_t vgpuInstanceFind(unsigned int instanceId, vgpuInstanceRecord_t **record);
qzmlReturn_t vgpuGetHwmonInt(vgpuInstanceRecord_t *record, const char *attribute, unsigned long long *value);
qzmlReturn_t vgpuGetFbUsage(vgpuInstanceRecord_t *record, unsigned long long *value);
qzmlReturn_t vgpuGetFbTotal(vgpuInstanceRecord_t *record, unsigned long long *value);
qzmlReturn_t deviceCheckVgpuGuestAlive(vgpuInstanceRecord_t *record, unsigned char *alive);
qzmlReturn_t deviceGetVgpuGuestVmInfo(vgpuInstanceRecord_t *record);
qzmlReturn_t deviceGetVgpuInstanceFbUsage(qzmlDevice_t device, unsigned int instanceId, unsigned long long *fbUsage);
int checkSamePath(const char *a, const char *b);
qzmlReturn_t getPciInfoByPath(const char *path, qzmlPciInfo_t *pci);

// guests
qzmlReturn_t osGetQemuVmPids(qemuVmPidNode_t **list);
qemuVmPidNode_t *osGetQemuVmPidByBusid(qemuVmPidNode_t *list, const char *busId);
void osFreeQemuVmPids(qemuVmPidNode_t *list);
// Guest name and VFIO host address from a command line of `size` bytes (arguments ended by zero
// bytes); 1 when an address was found.
int osParseQemuCmdline(const char *cmdline, unsigned int size, char name[64], char busId[64]);

// changes
qzmlReturn_t tsapiDeviceCreateVgpu(qzmlDevice_t device, unsigned int vgpuTypeId, char *vgpuBusId, char *vgpuUuid);
qzmlReturn_t vgpuGetAvailablePci(qzmlDevice_t device, const char *typeDir, qzmlPciInfo_t *pci);
qzmlReturn_t vgpuCreate(vgpuInstanceRecord_t *request);
qzmlReturn_t vgpuRemove(vgpuInstanceRecord_t *request);
qzmlReturn_t vgpuReset(vgpuInstanceRecord_t *request);
qzmlReturn_t vgpuSetHeads(vgpuInstanceRecord_t *request, unsigned int heads);
qzmlReturn_t vgpuGetHeads(vgpuInstanceRecord_t *request, unsigned int *heads);
qzmlReturn_t mdevGetVgpuPathByUuid(char path[256], const char *uuid);
qzmlReturn_t uuidBytesToString(const unsigned char bytes[16], char *text, unsigned int size);

// queries
qzmlReturn_t vgpuInstanceGetVmDriverVersionText(unsigned int instanceId, char *version, unsigned int length);
qzmlReturn_t vgpuGetVersion(unsigned int supported[2], unsigned int current[2]);
qzmlReturn_t vgpuDeviceGetPgpuMetadataString(qzmlDevice_t device, char text[64]);
qzmlReturn_t deviceSetVgpuInstanceEncoderCapacity(void);

// samples
qzmlReturn_t vgpuGetUtilizationSample(vgpuInstanceRecord_t *instance, vgpuSampleEntry_t *entry);
qzmlReturn_t vgpuGetUtilizationSamples(qzmlDevice_t device, vgpuSampleEntry_t *entries, unsigned int *count);
qzmlReturn_t deviceGetPerProcessUtilizationSamples(qzmlDevice_t device, unsigned long long lastSeen,
                                                   unsigned int *count, vgpuSampleEntry_t *entries);
qzmlReturn_t getPerProcessSampleEntries(const vgpuSampleEntry_t *ring, unsigned int last, unsigned int size,
                                        unsigned int *count, vgpuSampleEntry_t *entries);
qzmlReturn_t tsapiDeviceGetVgpuUtilization(qzmlDevice_t device, unsigned long long lastSeenTimeStamp,
                                           qzmlValueType_t *sampleValType, unsigned int *count,
                                           qzmlVgpuInstanceUtilizationSample_t *samples);
// Folding the readings: tables keyed by a u32, values of five engine values per guest.
struct hashtable;
typedef struct vgpuInstanceHtValue_st {
    uint32_t vmPid;
    uint64_t timeStamp;
    double values[VGPU_ENGINE_COUNT];
} vgpuInstanceHtValue_t;

typedef struct processInfoEntry_st {
    uint32_t processId;
    char processName[64];
    struct processInfoEntry_st *next;
} processInfoEntry_t;

typedef struct processInfoNode_st {
    uint32_t vmPid;
    uint32_t index; // nodes made before it in this call
    struct processInfoNode_st *next;
    processInfoEntry_t *processes;
} processInfoNode_t;

uint32_t vgpuInstanceHtIntKeyHashCB(const void *key);
int vgpuInstanceHtIntKeyCmpCB(const void *a, const void *b);
void vgpuInstanceHtKeyFreeCB(void *key);
void vgpuInstanceHtValueFreeCB(void *value);
vgpuInstanceHtValue_t *vgpuInstanceHtIntKeyUpdate(struct hashtable *table, unsigned int key);
vgpuInstanceHtValue_t *vgpuInstanceHtIntKeyValGet(struct hashtable *table, unsigned int key);
qzmlReturn_t updateVgpuInstanceHashTable(struct hashtable *table, const vgpuSampleEntry_t *entries, unsigned int n);
qzmlReturn_t updateVgpuProcessInstanceHashTable(struct hashtable *table, const vgpuSampleEntry_t *entries,
                                                unsigned int n, processInfoNode_t **list);
processInfoNode_t *getProcessInfoNode(processInfoNode_t *list, unsigned int vmPid);
void addProcessInfoEntry(processInfoNode_t *node, unsigned int processId, const char *name);
void deleteVgpuProcessLists(processInfoNode_t *list);

qzmlReturn_t tsapiDeviceGetVgpuProcessUtilization(qzmlDevice_t device, unsigned long long lastSeenTimeStamp,
                                                  unsigned int *count, qzmlVgpuProcessUtilizationSample_t *samples);

#ifdef __cplusplus
}

namespace qzml {

// Loads the board's instance list and applies the size convention of a count: without instances
// the count becomes 0 (result 0); without an array or with fewer than `need` places (0: one per
// instance) the count becomes the need (result 7). done tells whether that is the answer.
qzmlReturn_t vgpuLoadAndSize(qzmlDevice_t device, unsigned int *count, bool array, unsigned int need, bool &done);

} // namespace qzml
#endif
