/* Every value the library reads from or writes to the kernel driver goes through one sysfs
 * attribute file; these are the primitives and the path builders below a board's directory. */
#ifndef QZML_SYSATTR_H
#define QZML_SYSATTR_H

#include "qzml.h"

#ifdef __cplusplus
extern "C" {
#endif

qzmlReturn_t osGetSysAttr(const char *path, char *buf, unsigned int len);
qzmlReturn_t osSetSysAttr(const char *path, const char *value, int len);

qzmlReturn_t osGetHwmonAttr(const char *base, const char *attr, char *buf, unsigned int len);
qzmlReturn_t osGetHwclockAttr(const char *base, const char *node, const char *kind, char *buf, unsigned int len);
qzmlReturn_t osSetHwcfgAttr(const char *base, const char *attr, const char *value, int len);
qzmlReturn_t osGetHwcfgAttr(const char *base, const char *attr, char *buf, unsigned int len);

qzmlReturn_t osGetUtilizationLinux(const char *base, const char *attr, unsigned long long *value);
qzmlReturn_t osGetClockFreqLinux(const char *base, const char *node, const char *kind, unsigned int *freq);
qzmlReturn_t osGetClockCurFreq(qzmlDevice_t device, const char *node, unsigned int *freq);
qzmlReturn_t osGetClockMaxFreq(qzmlDevice_t device, const char *node, unsigned int *freq);

#ifdef __cplusplus
}
#endif

#endif
