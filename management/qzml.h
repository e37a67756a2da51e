/* Public interface of the management library libqz-ml. */
#ifndef QZML_H
#define QZML_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int qzmlReturn_t;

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

#ifdef __cplusplus
}
#endif

#endif
