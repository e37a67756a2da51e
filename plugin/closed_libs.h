// The maker's closed libraries that the plug-in loads when they are installed, as this project
// fixes their interface. Both live in /usr/lib/<triplet>/ and are opened per query.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QZ_CLOSED_LIB_TRIPLET "aarch64-linux-gnu"
#define QZ_CLOSED_LIB_DIR_FORMAT "/usr/lib/%s/"
#define QZ_KRT310_LIB_NAME "zuvuvi310dir.so"
#define QZ_HAL_LIB_NAME "vuduzi_rizad.so"

// zuvuvi310dir: device parameters of a krt310 board, read through its device node.
// Returns the parameter's value (0 or more) or a negative errno.
#define QZ_KRT310_NODE "/dev/krt310_0"
#define QZ_KRT310_PARAM_MAX_CORE_CLOCK 24
typedef int32_t (*krt310DevGetDevParam_fn)(int fd, uint32_t param);

// vuduzi_rizad: configuration items of a krt410 board. GetConfigItem returns 0 and a library-owned
// item through *item, or a non-zero error; PutConfigItem gives the item back.
#define QZ_HAL_ITEM_MAX_CORE_CLOCK 160
typedef struct QzoHalConfigItem {
    uintptr_t id;      // the item number asked for
    const void *value; // the item's data; item 160 points to a uint16_t in MHz
} QzoHalConfigItem;
typedef int32_t (*qzo_HAL_GetConfigItem_fn)(uint32_t itemNumber, QzoHalConfigItem **item);
typedef void (*qzo_HAL_PutConfigItem_fn)(QzoHalConfigItem *item);

#ifdef __cplusplus
}
#endif
