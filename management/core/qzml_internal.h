// Library-wide state of libqz-ml: the device table inside `globals`, the test switches and the
// call-frame primitives. Exported, since clients and tests inspect them.
#pragma once

#include <stdint.h>
#include "qzml.h"
#include "qzml_list.h"
#include "fetch_once.h"
#include "qzml_tool.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QZML_MAX_DEVICES 9
#define QZML_PATH_SIZE 256

struct vgpuDeviceContext_st;

typedef struct qzmlDeviceRecord_st {
    uint32_t index;
    uint32_t domain;
    uint16_t bus;
    uint16_t device;
    char name[64];
    char busId[32];
    uint32_t pciDeviceId;
    uint32_t pciSubSystemId;
    char sysfsPath[QZML_PATH_SIZE];
    char driverPath[QZML_PATH_SIZE];
    struct vgpuDeviceContext_st *vgpuContext;
    // fetch-once caches of the identity and memory queries
    qzmlFetchOnce_t nameCache;
    uint32_t brand;
    qzmlFetchOnce_t brandCache;
    char serial[32];
    qzmlFetchOnce_t serialCache;
    char uuid[80];
    qzmlFetchOnce_t uuidCache;
    char vbiosVersion[64];
    qzmlFetchOnce_t vbiosCache;
    qzmlFetchOnce_t pciIdCache;
    uint64_t bar1Total;
    qzmlFetchOnce_t bar1Cache;
} qzmlDeviceRecord_t;

typedef struct qzmlGlobals_st {
    char driverVersion[32];
    qzmlFetchOnce_t driverVersionCache;
    char firstDriverPath[QZML_PATH_SIZE];
    uint32_t initPid;
    qzmlDeviceRecord_t devices[QZML_MAX_DEVICES];
    uint32_t deviceCount;
    qzmlListLink_t vgpuTypes;
    uint32_t initCount;
    uint32_t chipSelector;
} qzmlGlobals_t;

// `globals` itself is declared in qzml_tool.h

extern uint32_t testingCallNb;
extern uint32_t testingFailNthCall;
extern uint32_t testingFailRandomRate;
extern uint32_t testingFailNthWithErrorCode;
extern uint32_t apiCallers;
extern uint32_t apiLock;

qzmlReturn_t apiEnter(void);
void apiExit(void);
qzmlReturn_t isFullySupportedPlatform(qzmlDevice_t device, unsigned int *supported);
qzmlReturn_t tsapiShutdown(void);
int IS_VALID_PID(unsigned int pid);

// discovery
qzmlReturn_t deviceManagerInit(void);
int deviceGetGpus(void);
qzmlReturn_t findHandleByBusId(unsigned int domain, unsigned int bus, unsigned int device, qzmlDevice_t *handle);

typedef struct qzGpuRow_st {
    char busId[24];
    char id[8];
} qzGpuRow_t;
int findGpuDevices(unsigned int capacity, qzGpuRow_t *rows);
int qzIdFromBusId(const char *busId, char id[8]);
int qzComparator(const void *a, const void *b);
int findRenderNodes(void);

// identity words of a record; always succeeds
qzmlReturn_t deviceGetPciDeviceId(qzmlDevice_t device, unsigned int *pciDeviceId);
// 0 native, 1 vGPU host, 2 passed through, 3 + (n << 16) guest; 999 (mode 0) only for a
// vGPU count that does not fit its 16 bits
qzmlReturn_t deviceGetGpuVirtualizationMode(qzmlDevice_t device, unsigned int *mode);

#ifdef __cplusplus
}
#endif
