/* Sysfs attribute access over libsysfs. */
#include "sysattr.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <sysfs/libsysfs.h>
}

#include "logging_private.h"
#include "qz_vendor.h"
#include "qzml_internal.h"

namespace {

/* libsysfs keeps the path in a fixed field and cuts longer ones, which could name another attribute. */
constexpr size_t kMaxPath = 255;
constexpr uint32_t kQz5500Identity = (uint32_t)QZ_PCI_VENDOR_ID << 16 | 0x5500;

struct AttrCloser {
    void operator()(sysfs_attribute *a) const { sysfs_close_attribute(a); }
};
using Attr = std::unique_ptr<sysfs_attribute, AttrCloser>;

Attr openAttr(const char *path)
{
    if (strlen(path) > kMaxPath)
        return nullptr;
    return Attr(sysfs_open_attribute(path));
}

bool qz5500Selected() { return globals.chipSelector == kQz5500Identity; }
const char *hwmonDir() { return qz5500Selected() ? "krt410_hwmon" : "krt410d_hwmon"; }
const char *cfgDir() { return qz5500Selected() ? "krt410_cfg" : "krt410d_cfg"; }

std::string joinPath(const char *base, const char *dir, const char *leaf)
{
    std::string p(base);
    p += '/';
    p += dir;
    p += '/';
    p += leaf;
    return p;
}

/* Numbers are read in prefix notation; 2 when the text has no leading digit. */
qzmlReturn_t parseNumber(const char *text, unsigned long long *value)
{
    if (!isdigit((unsigned char)text[0]))
        return QZML_ERROR_INVALID_ARGUMENT;
    *value = strtoul(text, nullptr, 0);
    return QZML_SUCCESS;
}

/* Numeric attributes are read into 16 bytes, so at most 15 characters count. */
constexpr unsigned int kNumberBuf = 16;

} // namespace

extern "C" {

qzmlReturn_t osGetSysAttr(const char *path, char *buf, unsigned int len)
{
    if (!path || !buf || len == 0)
        return QZML_ERROR_INVALID_ARGUMENT;
    Attr attr = openAttr(path);
    if (!attr) {
        QZML_LOG(QZML_LVL_ERROR, "Failed to open %s\n", path);
        return QZML_ERROR_NOT_FOUND;
    }
    if (sysfs_read_attribute(attr.get()) != 0 || !attr->value) {
        QZML_LOG(QZML_LVL_ERROR, "Failed to read sysattr %s\n", path);
        return QZML_ERROR_UNKNOWN;
    }
    size_t n = strnlen(attr->value, attr->len);
    if (n > len - 1)
        n = len - 1;
    memcpy(buf, attr->value, n);
    buf[n] = '\0';
    if (n > 0 && buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    QZML_LOG(QZML_LVL_DEBUG, "read sysattr %s with val %s\n", path, buf);
    return strcmp(buf, "(null)") == 0 ? QZML_ERROR_NOT_FOUND : QZML_SUCCESS;
}

qzmlReturn_t osSetSysAttr(const char *path, const char *value, int len)
{
    if (!path || !value || len < 0)
        return QZML_ERROR_INVALID_ARGUMENT;
    Attr attr = openAttr(path);
    if (!attr) {
        QZML_LOG(QZML_LVL_ERROR, "Failed to open %s\n", path);
        return QZML_ERROR_NOT_FOUND;
    }
    /* the value need not be terminated: log only its len bytes */
    const int shown = (int)strnlen(value, (size_t)len);
    if (sysfs_write_attribute(attr.get(), value, (size_t)len) != 0) {
        QZML_LOG(QZML_LVL_ERROR, "Failed to write %.*s to sysattr %s\n", shown, value, path);
        return QZML_ERROR_UNKNOWN;
    }
    attr.reset();
    QZML_LOG(QZML_LVL_DEBUG, "write sysattr %s with val %.*s\n", path, shown, value);
    return QZML_SUCCESS;
}

qzmlReturn_t osGetHwmonAttr(const char *base, const char *attr, char *buf, unsigned int len)
{
    return osGetSysAttr(joinPath(base, hwmonDir(), attr).c_str(), buf, len);
}

qzmlReturn_t osGetHwclockAttr(const char *base, const char *node, const char *kind, char *buf, unsigned int len)
{
    const std::string leaf = std::string(kind) + "_" + node;
    return osGetSysAttr(joinPath(base, hwmonDir(), leaf.c_str()).c_str(), buf, len);
}

qzmlReturn_t osSetHwcfgAttr(const char *base, const char *attr, const char *value, int len)
{
    return osSetSysAttr(joinPath(base, cfgDir(), attr).c_str(), value, len);
}

qzmlReturn_t osGetHwcfgAttr(const char *base, const char *attr, char *buf, unsigned int len)
{
    /* settings are only read back from the krt410d directory */
    if (qz5500Selected())
        return QZML_ERROR_UNKNOWN;
    return osGetSysAttr(joinPath(base, "krt410d_cfg", attr).c_str(), buf, len);
}

qzmlReturn_t osGetUtilizationLinux(const char *base, const char *attr, unsigned long long *value)
{
    char buf[kNumberBuf];
    const qzmlReturn_t rc = osGetHwmonAttr(base, attr, buf, sizeof buf);
    return rc != QZML_SUCCESS ? rc : parseNumber(buf, value);
}

qzmlReturn_t osGetClockFreqLinux(const char *base, const char *node, const char *kind, unsigned int *freq)
{
    char buf[kNumberBuf];
    unsigned long long v = 0;
    qzmlReturn_t rc = osGetHwclockAttr(base, node, kind, buf, sizeof buf);
    if (rc == QZML_SUCCESS)
        rc = parseNumber(buf, &v);
    if (rc != QZML_SUCCESS)
        return rc;
    *freq = (unsigned int)((uint64_t)(v + 49999) / 50000 * 50000);
    return QZML_SUCCESS;
}

qzmlReturn_t osGetClockCurFreq(qzmlDevice_t device, const char *node, unsigned int *freq)
{
    return osGetClockFreqLinux(device->sysfsPath, node, "kfreq", freq);
}

qzmlReturn_t osGetClockMaxFreq(qzmlDevice_t device, const char *node, unsigned int *freq)
{
    return osGetClockFreqLinux(device->sysfsPath, node, "max_freq", freq);
}

} // extern "C"
