/* The two settings files below /etc: the virtualisation and scheduler settings,
 * and the list of created vGPUs that is re-created after a reboot. */
#ifndef QZML_CONFIG_FILE_H
#define QZML_CONFIG_FILE_H

#include "qzml.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

#define QZML_VIRT_CONFIG_FILE "/etc/krt410d_virt.conf"
#define QZML_VGPU_LIST_FILE "/etc/krt410d_vgpu.list"

typedef struct configOption_st {
    char name[64];
    int value;
    int min;
    int max;
} configOption_t;

/* virt_mode, codec_sched_policy, sched_sched_time, in that order */
extern configOption_t config_options[3];

typedef struct vgpuConfigNode_st {
    char uuid[80];
    char busId[32];
    char type[64];
    struct vgpuConfigNode_st *next;
} vgpuConfigNode_t;

qzmlReturn_t readConfigFile(void);
qzmlReturn_t configGetVirtMode(int *value);
qzmlReturn_t configGetScheduler(int *value);
qzmlReturn_t configGetSchedInterval(int *value);
/* 999 for a value out of range or when the file could not be rewritten */
qzmlReturn_t configSetVirtMode(int value);
qzmlReturn_t configSetSchedulerMode(int value);
qzmlReturn_t configSetSchedInterval(int value);

/* 6 without a file; 999 (and no list) when the file could not be read whole */
qzmlReturn_t configReadVgpuFile(vgpuConfigNode_t **list);
qzmlReturn_t configSaveVgpuList(vgpuConfigNode_t *list);
qzmlReturn_t configAppendVgpu(const char *uuid, const char *busId, int type);
qzmlReturn_t configDeleteVgpuByBusId(const char *busId);
void configFreeVgpuList(vgpuConfigNode_t *list);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
