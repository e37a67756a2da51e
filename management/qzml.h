/* Public interface of the management library libqz-ml. */
#ifndef QZML_H
#define QZML_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the C interface for starting the library, looking up boards and reading their PCI
   identity. Apart from qzmlErrorString, its functions return a qzmlReturn_t and deliver results
   through pointer parameters. A handle written by qzmlDeviceGetHandleByIndex is what the other
   device calls take. */
typedef unsigned int qzmlReturn_t;

/* Compiled callers hold these numbers, so an existing code must keep its value and a new one needs
   an unused number. */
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

const char *qzmlErrorString(qzmlReturn_t result);

/* Handle of one board: points at its record inside the library's device table. */
typedef struct qzmlDeviceRecord_st *qzmlDevice_t;

#define QZML_DEVICE_PCI_BUS_ID_BUFFER_SIZE 32
/* The legacy format needs 12 characters plus the final zero for a four-digit domain, as in
   0000:3B:00.0. Since %04X sets only a minimum width, a seven-digit domain fills all 16 bytes and
   an eight-digit one would not fit. */
#define QZML_DEVICE_PCI_BUS_ID_LEGACY_SIZE 16

typedef struct qzmlPciInfo_st {
    char busIdLegacy[QZML_DEVICE_PCI_BUS_ID_LEGACY_SIZE]; /* "%04X:%02X:%02X.%01X" */
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int function; /* always 0 for a board; a vGPU's virtual function keeps its own here */
    unsigned int pciDeviceId;    /* vendor << 16 | device */
    unsigned int pciSubSystemId; /* subsystem vendor << 16 | subsystem device */
    char busId[QZML_DEVICE_PCI_BUS_ID_BUFFER_SIZE];
} qzmlPciInfo_t;

qzmlReturn_t qzmlInit(void);
qzmlReturn_t qzmlInitWithFlags(unsigned int flags);
qzmlReturn_t qzmlShutdown(void);

qzmlReturn_t qzmlDeviceGetCount(unsigned int *deviceCount);
/* The handle points into the library's own table, so the caller must not free it. */
qzmlReturn_t qzmlDeviceGetHandleByIndex(unsigned int index, qzmlDevice_t *device);
qzmlReturn_t qzmlDeviceGetIndex(qzmlDevice_t device, unsigned int *index);
qzmlReturn_t qzmlDeviceGetPciInfo(qzmlDevice_t device, qzmlPciInfo_t *pci);
qzmlReturn_t qzmlUtilParseBusId(const char *pciBusId, unsigned int *pciDomain, unsigned int *pciBus,
                                unsigned int *pciDevice, unsigned int *pciFunction);
qzmlReturn_t qzmlGetPciDeviceForIndex(unsigned int qzmlIndex, unsigned int *domain, unsigned int *bus,
                                      unsigned int *device);

#ifdef __cplusplus
}
#endif

#endif
