// Sysfs attribute access over libsysfs.
#include "sysattr.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

extern "C" {
#include <sysfs/libsysfs.h>
}

#include "handles.h"
#include "logging_private.h"
#include "qz_vendor.h"
#include "qzml_internal.h"

namespace {

// libsysfs keeps the path in a fixed field and cuts longer ones, which could name another attribute.
constexpr size_t kMaxPath = 255;

qzml::SysfsAttr openAttr(const char *path)
{
    if (strlen(path) > kMaxPath) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return qzml::SysfsAttr(sysfs_open_attribute(path));
}

// libsysfs takes a short write to an attribute it cannot read back for success, so such an
// attribute is written here.
qzml::AttrAccess writeOnly(const char *path, const char *value, size_t len, int *err)
{
    qzml::UniqueFd fd(open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY));
    ssize_t n = -1;
    if (fd) {
        do
            n = write(fd.get(), value, len);
        while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        *err = errno;
        return qzml::AttrAccess::Refused;
    }
    if ((size_t)n != len) {
        *err = EIO;
        return qzml::AttrAccess::Refused;
    }
    return qzml::AttrAccess::Done;
}

// One row of the path table. sysPath() uses the kind as a plain array index, so kind is stored
// only to let the compile-time check prove that row and enumerator agree.
struct SysPathFormat {
    qzml::SysPath kind;
    // Not a printf format: sysPath() replaces %s and copies every other character as it stands.
    const char *format;
};

// indexed by SysPath
constexpr SysPathFormat kSysPaths[] = {
    {qzml::SysPath::DeviceDir, "/sys/bus/pci/devices/%s"},
    {qzml::SysPath::Child, "%s/%s"},
    {qzml::SysPath::VirtFn, "%s/virtfn%s"},
    {qzml::SysPath::VirtFnType, "%s/virtfn%s/mdev_supported_types/%s/%s"},
    {qzml::SysPath::VirtFnTypes, "%s/virtfn%s/mdev_supported_types"},
    {qzml::SysPath::Infiniband, "/sys/bus/pci/devices/%s/infiniband/"},
    {qzml::SysPath::DriverList, "/sys/bus/pci/drivers"},
    {qzml::SysPath::DriverDir, "/sys/bus/pci/drivers/%s"},
    {qzml::SysPath::ModuleVersion, "%s/module/version"},
    {qzml::SysPath::VirtModule, "/sys/module/krt410d_virt"},
    {qzml::SysPath::DrmByPath, "/dev/dri/by-path/pci-%s-card"},
    {qzml::SysPath::DrmCardDir, "/sys/class/drm/%s/"},
    {qzml::SysPath::CardStatus, "/sys/class/drm/%s/status"},
    {qzml::SysPath::MdevDevice, "/sys/bus/mdev/devices/%s"},
    {qzml::SysPath::MdevTypeAttr, "%s/mdev_type/%s"},
    {qzml::SysPath::MdevCreate, "/sys/class/mdev_bus/%s/mdev_supported_types/%s/create"},
    {qzml::SysPath::InstanceAttr, "/sys/bus/pci/devices/%s/%s/krt410d_hwmon/%s"},
    {qzml::SysPath::KvmDebugDir, "/sys/kernel/debug/kvm"},
};

// Runs at compile time. The loop catches swapped or misplaced rows; the final comparison catches a
// missing or surplus row at the end. It relies on KvmDebugDir being the last enumerator, so a kind
// added after it has to be named here instead.
constexpr bool sysPathsInOrder()
{
    for (size_t i = 0; i < std::size(kSysPaths); ++i)
        if ((size_t)kSysPaths[i].kind != i)
            return false;
    return (size_t)qzml::SysPath::KvmDebugDir + 1 == std::size(kSysPaths);
}
static_assert(sysPathsInOrder(), "one format per SysPath, in its order");

// Builds base/dir/leaf in one string. Callers pass c_str() of the temporary straight on, which is
// valid because the temporary lives until the full call expression ends.
std::string joinPath(const char *base, const char *dir, const char *leaf)
{
    std::string p(base);
    p += '/';
    p += dir;
    p += '/';
    p += leaf;
    return p;
}

// Clock values are rounded up to whole steps; the largest reading whose rounded value still
// fits the 32-bit field.
constexpr uint64_t kClockStepKHz = 50000;
// Integer division gives 85899 whole steps, so the limit is 4294950000. A reading one above it
// would round up to 4295000000, which no longer fits 32 bits.
constexpr uint64_t kMaxClockKHz = UINT32_MAX / kClockStepKHz * kClockStepKHz;

constexpr unsigned int kNumberBuf = QZML_NUMBER_TEXT;

// The board whose directory base is: VF and vGPU directories belong to no record and keep
// the krt410d names. Each board's names follow its own chip, never another board's.
bool qz5500Base(const char *base)
{
    // The count is capped by the array size so that the scan stays inside globals.devices.
    for (uint32_t i = 0; i < globals.deviceCount && i < QZML_MAX_DEVICES; ++i) {
        const qzmlDeviceRecord_t &rec = globals.devices[i];
        // The paths are compared as text, so base has to be spelled exactly as in the record; any
        // other spelling falls back to the krt410d names.
        if (rec.pciDeviceId == QZ_QZ5500_IDENTITY && strcmp(rec.sysfsPath, base) == 0)
            return true;
    }
    return false;
}

// Reads of sensors and clocks go through this directory, while settings use cfgDir(); both pick
// the name by the same board test.
const char *hwmonDir(const char *base)
{
    return qz5500Base(base) ? "krt410_hwmon" : "krt410d_hwmon";
}
const char *cfgDir(const char *base)
{
    return qz5500Base(base) ? "krt410_cfg" : "krt410d_cfg";
}

// Numbers in the given base (0: prefix notation); a minus only where the field is signed.
// 2 without a leading number, 999 beyond [min, max] or when the number runs into the end of
// a full buffer of size bytes (it may go on beyond the cut).
qzmlReturn_t parseNumber(const char *text, size_t size, int numberBase, __int128 min, __int128 max, __int128 *value)
{
    const bool negative = min < 0 && text[0] == '-';
    const char *digits = text + negative;
    // strtoull would itself accept leading blanks, a plus, or a minus that it wraps to a huge
    // positive value. Demanding a digit here rules these out. With min at 0, "-5" fails at this
    // point because its minus was not skipped.
    if (!isdigit((unsigned char)digits[0]))
        return QZML_ERROR_INVALID_ARGUMENT;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    const unsigned long long magnitude = strtoull(digits, &end, numberBase);
    // With size 32 the text holds at most 31 characters. A number that ends at the terminator
    // after 31 characters may have lost digits and is refused; one followed by another character,
    // such as a blank, is complete.
    const bool cut = size != 0 && *end == '\0' && (size_t)(end - text) >= size - 1;
    // 128 bits hold both the negated magnitude and the full unsigned 64-bit range, so the range
    // test below needs no wrapping arithmetic.
    const __int128 v = negative ? -(__int128)magnitude : (__int128)magnitude;
    if (errno == ERANGE || cut || v < min || v > max)
        return QZML_ERROR_UNKNOWN;
    *value = v;
    return QZML_SUCCESS;
}

// Reads one number attribute with read(buf, len) and parses it as above.
template <class Read>
qzmlReturn_t readNumber(const char *dir, const char *attr, Read read, int numberBase, __int128 min, __int128 max,
                        __int128 *value)
{
    char buf[kNumberBuf];
    // A failed read returns its own code at once, because buf has no defined text to parse or log
    // then.
    qzmlReturn_t rc = read(buf, (unsigned int)sizeof buf);
    if (rc != QZML_SUCCESS)
        return rc;
    rc = parseNumber(buf, sizeof buf, numberBase, min, max, value);
    // Only a number that was found but refused is logged; text without a leading digit returns its
    // code without a log line here.
    if (rc == QZML_ERROR_UNKNOWN)
        QZML_LOG(QZML_LVL_ERROR, "%s/%s holds %s, which does not fit its field\n", dir, attr, buf);
    return rc;
}

} // namespace

extern "C" {

qzmlReturn_t osParseNumber(const char *text, size_t size, int numberBase, long long min, long long max,
                           long long *value)
{
    __int128 v = 0;
    // The bounds are long long, so an accepted value always survives the narrowing below. On
    // failure *value keeps what the caller had in it.
    const qzmlReturn_t rc = parseNumber(text, size, numberBase, min, max, &v);
    if (rc == QZML_SUCCESS)
        *value = (long long)v;
    return rc;
}

qzmlReturn_t osGetSysAttr(const char *path, char *buf, unsigned int len)
{
    if (!path || !buf || len == 0)
        return QZML_ERROR_INVALID_ARGUMENT;
    int err = 0;
    switch (qzml::readAttr(path, buf, len, &err)) {
    case qzml::AttrAccess::NoAttr:
        QZML_LOG(QZML_LVL_ERROR, "Failed to open %s\n", path);
        return QZML_ERROR_NOT_FOUND;
    case qzml::AttrAccess::Refused:
        QZML_LOG(QZML_LVL_ERROR, "Failed to read sysattr %s\n", path);
        return QZML_ERROR_UNKNOWN;
    case qzml::AttrAccess::Done:
        break;
    }
    const size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    QZML_LOG(QZML_LVL_DEBUG, "read sysattr %s with val %s\n", path, buf);
    return strcmp(buf, "(null)") == 0 ? QZML_ERROR_NOT_FOUND : QZML_SUCCESS;
}

qzmlReturn_t osSetSysAttr(const char *path, const char *value, int len)
{
    if (!path || !value || len < 0)
        return QZML_ERROR_INVALID_ARGUMENT;
    // the value need not be terminated: log only its len bytes
    const int shown = (int)strnlen(value, (size_t)len);
    int err = 0;
    switch (qzml::writeAttr(path, value, (size_t)len, &err)) {
    case qzml::AttrAccess::NoAttr:
        QZML_LOG(QZML_LVL_ERROR, "Failed to open %s\n", path);
        return QZML_ERROR_NOT_FOUND;
    case qzml::AttrAccess::Refused:
        QZML_LOG(QZML_LVL_ERROR, "Failed to write %.*s to sysattr %s\n", shown, value, path);
        return QZML_ERROR_UNKNOWN;
    case qzml::AttrAccess::Done:
        break;
    }
    QZML_LOG(QZML_LVL_DEBUG, "write sysattr %s with val %.*s\n", path, shown, value);
    return QZML_SUCCESS;
}

qzmlReturn_t osGetHwmonAttr(const char *base, const char *attr, char *buf, unsigned int len)
{
    return osGetSysAttr(joinPath(base, hwmonDir(base), attr).c_str(), buf, len);
}

qzmlReturn_t osGetHwclockAttr(const char *base, const char *node, const char *kind, char *buf, unsigned int len)
{
    // The kind comes first in the file name: kind "max_freq" and node "abc" give "max_freq_abc".
    const std::string leaf = std::string(kind) + "_" + node;
    return osGetSysAttr(joinPath(base, hwmonDir(base), leaf.c_str()).c_str(), buf, len);
}

qzmlReturn_t osSetHwcfgAttr(const char *base, const char *attr, const char *value, int len)
{
    // Writes choose the directory by board, unlike osGetHwcfgAttr(), which reads from one
    // directory only.
    return osSetSysAttr(joinPath(base, cfgDir(base), attr).c_str(), value, len);
}

qzmlReturn_t osGetHwcfgAttr(const char *base, const char *attr, char *buf, unsigned int len)
{
    // settings are only read back from the krt410d directory
    if (qz5500Base(base))
        return QZML_ERROR_UNKNOWN;
    return osGetSysAttr(joinPath(base, "krt410d_cfg", attr).c_str(), buf, len);
}

qzmlReturn_t osGetUtilizationLinux(const char *base, const char *attr, unsigned long long *value)
{
    __int128 v = 0;
    // The upper bound does not fit long long, so this goes to readNumber() directly instead of
    // through osGetHwmonNumber(). The minimum of 0 makes a leading minus an invalid argument.
    const qzmlReturn_t rc = readNumber(
        base, attr, [&](char *buf, unsigned int len) { return osGetHwmonAttr(base, attr, buf, len); }, 0, 0,
        (__int128)ULLONG_MAX, &v);
    if (rc == QZML_SUCCESS)
        *value = (unsigned long long)v;
    return rc;
}

qzmlReturn_t osGetHwmonNumber(const char *base, const char *attr, long long min, long long max, long long *value)
{
    __int128 v = 0;
    // Base 0 lets the text choose its notation: "0x10" is 16, "010" is 8 and "10" is 10.
    const qzmlReturn_t rc = readNumber(
        base, attr, [&](char *buf, unsigned int len) { return osGetHwmonAttr(base, attr, buf, len); }, 0, min, max, &v);
    if (rc == QZML_SUCCESS)
        *value = (long long)v;
    return rc;
}

qzmlReturn_t osGetHwcfgNumber(const char *base, const char *attr, int numberBase, long long min, long long max,
                              long long *value)
{
    __int128 v = 0;
    // The base comes from the caller because it changes the result: "010" is 10 in base 10 but 8
    // in base 0.
    const qzmlReturn_t rc = readNumber(
        base, attr, [&](char *buf, unsigned int len) { return osGetHwcfgAttr(base, attr, buf, len); }, numberBase, min,
        max, &v);
    if (rc == QZML_SUCCESS)
        *value = (long long)v;
    return rc;
}

qzmlReturn_t osGetClockFreqLinux(const char *base, const char *node, const char *kind, unsigned int *freq)
{
    // Used only to name the attribute in readNumber()'s log line; osGetHwclockAttr() builds the
    // same name again for the read.
    const std::string leaf = std::string(kind) + "_" + node;
    __int128 v = 0;
    const qzmlReturn_t rc = readNumber(
        base, leaf.c_str(), [&](char *buf, unsigned int len) { return osGetHwclockAttr(base, node, kind, buf, len); },
        0, 0, kMaxClockKHz, &v);
    // After this test the value is at most kMaxClockKHz, so rounding up cannot overflow the
    // result. 1230001 becomes 1280000 / 50000 = 25 steps, or 1250000; an exact multiple and 0 stay
    // as they are.
    if (rc != QZML_SUCCESS)
        return rc;
    *freq = (unsigned int)(((uint64_t)v + kClockStepKHz - 1) / kClockStepKHz * kClockStepKHz);
    return QZML_SUCCESS;
}

qzmlReturn_t osGetClockCurFreq(qzmlDevice_t device, const char *node, unsigned int *freq)
{
    // device is dereferenced without a test, so the caller has to pass a valid one.
    return osGetClockFreqLinux(device->sysfsPath, node, "kfreq", freq);
}

qzmlReturn_t osGetClockMaxFreq(qzmlDevice_t device, const char *node, unsigned int *freq)
{
    return osGetClockFreqLinux(device->sysfsPath, node, "max_freq", freq);
}

} // extern "C"

qzml::AttrAccess qzml::writeAttr(const char *path, const char *value, size_t len, int *err)
{
    qzml::SysfsAttr attr = openAttr(path);
    if (!attr) {
        *err = errno;
        return AttrAccess::NoAttr;
    }
    if ((attr->method & SYSFS_METHOD_STORE) && !(attr->method & SYSFS_METHOD_SHOW) && len > 0) {
        attr.reset();
        return writeOnly(path, value, len, err);
    }
    errno = 0;
    if (sysfs_write_attribute(attr.get(), value, len) != 0) {
        *err = errno ? errno : EIO;
        return AttrAccess::Refused;
    }
    return AttrAccess::Done;
}

qzml::AttrAccess qzml::readAttr(const char *path, char *buf, size_t size, int *err)
{
    qzml::SysfsAttr attr = openAttr(path);
    if (!attr) {
        *err = errno;
        return AttrAccess::NoAttr;
    }
    errno = 0;
    if (sysfs_read_attribute(attr.get()) != 0 || !attr->value) {
        *err = errno ? errno : EIO;
        return AttrAccess::Refused;
    }
    if (size > 0)
        snprintf(buf, size, "%.*s", (int)strnlen(attr->value, attr->len), attr->value);
    return AttrAccess::Done;
}

std::string qzml::sysPath(SysPath kind, std::string_view a, std::string_view b, std::string_view c, std::string_view d)
{
    // The views are copied into path before the function returns, so the arguments need to live
    // only for the call.
    const std::string_view parts[] = {a, b, c, d};
    size_t next = 0;
    std::string path;
    // Walks the format, not the growing result, so a %s inside a part is copied literally and
    // never expanded. VirtFn with "/d" and "3" gives "/d/virtfn3".
    for (const char *f = kSysPaths[(size_t)kind].format; *f; ++f) {
        if (f[0] == '%' && f[1] == 's') {
            if (next < std::size(parts))
                path += parts[next++];
            // Steps over the s; the loop's own increment then passes the percent sign's place in
            // the pair.
            ++f;
        } else {
            path += *f;
        }
    }
    return path;
}
