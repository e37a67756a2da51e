/* vGPU type, per-board context and instance records. */
#ifndef QZML_VGPU_RECORDS_H
#define QZML_VGPU_RECORDS_H

#include "qzml.h"
#include "qzml_list.h"
#include "fetch_once.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int qzmlVgpuTypeId_t;
typedef unsigned int qzmlVgpuInstance_t;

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

/* Creates the board's vGPU context when it is in vGPU host mode. */
qzmlReturn_t AllocateVgpuDevice(qzmlDevice_t device);
qzmlReturn_t allocateVgpuDevice(qzmlDevice_t device);
qzmlReturn_t allocateAllGpus(void);
/* Frees the instance records of the board's context; the context stays. */
qzmlReturn_t deviceFreeVgpuInstances(qzmlDevice_t device);

#ifdef __cplusplus
}
#endif

#endif
