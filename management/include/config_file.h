// The two settings files below /etc: the virtualisation and scheduler settings,
// and the list of created vGPUs that is re-created after a reboot.
#pragma once

#include "qzml_export.h"

#include "qzml.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QZML_VIRT_CONFIG_FILE "/etc/krt410d_virt.conf"
#define QZML_VGPU_LIST_FILE "/etc/krt410d_vgpu.list"

typedef struct configOption_st {
    char name[64];
    int value;
    int min;
    int max;
} configOption_t;

typedef struct vgpuConfigNode_st {
    char uuid[80];
    char busId[32];
    char type[64];
    struct vgpuConfigNode_st *next;
} vgpuConfigNode_t;

// The advisory lock that every rewrite of either file holds; a caller that reads a list and
// saves it back holds it across both. Nested holds in one process are one. 0, or 999 (errno set).
QZML_EXPORT qzmlReturn_t configLockFiles(void);
QZML_EXPORT void configUnlockFiles(void);

QZML_EXPORT qzmlReturn_t readConfigFile(void);
QZML_EXPORT qzmlReturn_t configGetScheduler(int *value);
QZML_EXPORT qzmlReturn_t configGetSchedInterval(int *value);

// Both files are read only as regular files of bounded size; a line too long for its format
// is one malformed line. Lines starting with "#" in the list are comments.
// 6 without a file; 999 (and no list) when the file could not be read whole
QZML_EXPORT qzmlReturn_t configReadVgpuFile(vgpuConfigNode_t **list);
// The rewrites keep every line they do not target byte for byte, and the file's owner, group
// and mode; a symbolic link is rewritten at its target. Saving drops the lines of vGPUs no
// longer in the list and appends those not yet in the file.
QZML_EXPORT qzmlReturn_t configSaveVgpuList(vgpuConfigNode_t *list);
QZML_EXPORT qzmlReturn_t configAppendVgpu(const char *uuid, const char *busId, int type);
// 2 for an empty bus id, which would begin every bus id
QZML_EXPORT qzmlReturn_t configDeleteVgpuByBusId(const char *busId);
QZML_EXPORT void configFreeVgpuList(vgpuConfigNode_t *list);

#ifdef __cplusplus
}
#endif
