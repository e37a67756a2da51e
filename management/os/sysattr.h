// Every value the library reads from or writes to the kernel driver goes through one sysfs
// attribute file; these are the primitives and the path builders below a board's directory.
#pragma once

#include <stddef.h>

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

// Numeric attributes are read into this many bytes, room for any number that fits 64 bits;
// one that runs into the cut is refused rather than taken for a shorter one.
#define QZML_NUMBER_TEXT 32

// A number text of a buffer of size bytes (0: not cut) in numberBase (0: prefix notation,
// decimal, "0x" hexadecimal, leading-zero octal): 2 without a leading number, 999 for a
// number beyond [min, max] or cut; a leading minus only where min < 0.
qzmlReturn_t osParseNumber(const char *text, size_t size, int numberBase, long long min, long long max,
                           long long *value);

// Number attributes in prefix notation: 2 without a leading number, 999 for a number beyond
// its field (never cut or wrapped); a leading minus only where the field is signed (min < 0).
qzmlReturn_t osGetUtilizationLinux(const char *base, const char *attr, unsigned long long *value);
qzmlReturn_t osGetHwmonNumber(const char *base, const char *attr, long long min, long long max, long long *value);
// numberBase 10 or 0 (prefix notation)
qzmlReturn_t osGetHwcfgNumber(const char *base, const char *attr, int numberBase, long long min, long long max,
                              long long *value);
qzmlReturn_t osGetClockFreqLinux(const char *base, const char *node, const char *kind, unsigned int *freq);
qzmlReturn_t osGetClockCurFreq(qzmlDevice_t device, const char *node, unsigned int *freq);
qzmlReturn_t osGetClockMaxFreq(qzmlDevice_t device, const char *node, unsigned int *freq);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace qzml {

// The attribute primitives with the driver's own answer: err holds errno of a refusal (EIO for a
// short write), taken before anything can log. Paths longer than libsysfs keeps are missing.
enum class AttrAccess { Done, NoAttr, Refused };
AttrAccess writeAttr(const char *path, const char *value, size_t len, int *err);
// The value as read, cut to size - 1 characters and terminated.
AttrAccess readAttr(const char *path, char *buf, size_t size, int *err);

// Every path the library reaches outside the attribute primitives above; each %s of a kind's
// format takes the next part, in order.
enum class SysPath {
    DeviceDir,     // bus id
    Child,         // directory, leaf: a board's PCIe link attributes, physfn, driver
    VirtFn,        // board directory, function number
    VirtFnType,    // board directory, function number, type directory, leaf
    VirtFnTypes,   // board directory, function number
    Infiniband,    // bus id
    DriverList,    // -
    DriverDir,     // driver name
    ModuleVersion, // driver directory
    VirtModule,    // -
    DrmByPath,     // bus id
    DrmCardDir,    // card name
    CardStatus,    // connector name
    MdevDevice,    // instance UUID
    MdevTypeAttr,  // instance directory, attribute of its type
    MdevCreate,    // function bus id, type directory
    InstanceAttr,  // function bus id, instance UUID, attribute
    KvmDebugDir,   // -
};

std::string sysPath(SysPath kind, std::string_view a = {}, std::string_view b = {}, std::string_view c = {},
                    std::string_view d = {});

} // namespace qzml
#endif
