// Helpers of libqz-ml that qz-smi calls directly, outside the API's call frame.
#pragma once

#include "qzml.h"
#include "qzml_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the effective user is root
QZML_EXPORT int isRootUser(void);
// 0 when the virtualisation module krt410d_virt is loaded, else 1
QZML_EXPORT int checkVirtKernelMod(void);
QZML_EXPORT qzmlReturn_t deviceGetClockInfo(qzmlDevice_t device, qzmlClockType_t type, unsigned int *clock);

// The library's state (device table, device count, vGPU types, init count); its layout is the
// library's own, so clients see an opaque object.
struct qzmlGlobals_st;
QZML_EXPORT extern struct qzmlGlobals_st globals;

#ifdef __cplusplus
}
#endif
