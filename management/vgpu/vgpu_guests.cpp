// Guests: the QEMU processes that KVM knows, each with its guest name and the host address of its
// VFIO device, read from its command line. Command lines can carry secrets: none is ever logged.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "bounded_text.h"
#include "handles.h"
#include "logging.h"
#include "sysattr.h"
#include "system_helpers.h"
#include "vgpu_records.h"

namespace {

// the command line is read into this many bytes, its terminator included
constexpr size_t kCmdlineBuffer = 12288;
constexpr std::string_view kVfio = "vfio-pci";
// "vfio-pci" followed by ",host=" in the legacy form
constexpr size_t kLegacyAddressOffset = 14;

// Copies up to the first ',' (or the end), dropping '"', within the field's bound.
void copyUntilComma(std::string_view from, char *to, size_t size)
{
    size_t n = 0;
    for (char c : from) {
        if (c == ',' || n + 1 >= size)
            break;
        if (c != '"')
            to[n++] = c;
    }
    to[n] = '\0';
}

// The address of a "-device" value that names a VFIO device; the last such value wins.
void deviceAddress(std::string_view value, char busId[64])
{
    const size_t at = value.find(kVfio);
    if (at == std::string_view::npos)
        return;
    const std::string text(value);
    json_object *obj = json_tokener_parse(text.c_str());
    json_object *host = nullptr;
    const bool json = obj && json_object_is_type(obj, json_type_object) &&
                      json_object_object_get_ex(obj, "host", &host) && json_object_is_type(host, json_type_string);
    if (json)
        qzml::copyText(busId, 64, json_object_get_string(host));
    if (obj)
        json_object_put(obj);
    if (json)
        return;
    // legacy form: the address only when its characters are inside this argument
    const size_t start = at + kLegacyAddressOffset;
    copyUntilComma(start < value.size() ? value.substr(start) : std::string_view(), busId, 64);
}

// Reads the whole command line with its byte count; 0 when it cannot be read or is empty.
size_t readCmdline(int pid, char *buf, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t total = 0;
    while (total < size) {
        const ssize_t n = read(fd, buf + total, size - total);
        if (n <= 0)
            break;
        total += (size_t)n;
    }
    close(fd);
    return total;
}

bool isDirEntry(DIR *dir, const dirent *de)
{
    if (de->d_type == DT_DIR)
        return true;
    if (de->d_type != DT_UNKNOWN)
        return false;
    struct stat st;
    return fstatat(dirfd(dir), de->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

extern "C" {

int osParseQemuCmdline(const char *cmdline, unsigned int size, char name[64], char busId[64])
{
    name[0] = '\0';
    busId[0] = '\0';
    const std::string_view data(cmdline, size);
    // the arguments, each ended by a zero byte or by the end of the data; an empty one ends the list
    auto argAt = [&](size_t pos) {
        const size_t end = data.find('\0', pos);
        return data.substr(pos, (end == std::string_view::npos ? data.size() : end) - pos);
    };
    size_t pos = argAt(0).size() + 1; // the program
    auto next = [&](std::string_view &arg) {
        if (pos >= data.size())
            return false;
        arg = argAt(pos);
        if (arg.empty())
            return false;
        pos += arg.size() + 1;
        return true;
    };
    std::string_view arg, value;
    while (next(arg)) {
        const bool isName = arg == "-name", isUuid = arg == "-uuid", isDevice = arg == "-device";
        if (!isName && !isUuid && !isDevice)
            continue;
        if (!next(value))
            break;
        if (isName) {
            const size_t guest = value.find("guest=");
            copyUntilComma(guest == std::string_view::npos ? value : value.substr(guest + 6), name, 64);
        } else if (isDevice) {
            deviceAddress(value, busId);
        }
    }
    return busId[0] != '\0';
}

qzmlReturn_t osGetQemuVmPids(qemuVmPidNode_t **list)
{
    const std::string kvmDir = qzml::sysPath(qzml::SysPath::KvmDebugDir);
    const qzmlReturn_t rc = osDirExists(kvmDir.c_str());
    if (rc != QZML_SUCCESS)
        return rc;
    qzml::Dir dir(opendir(kvmDir.c_str()));
    if (!dir)
        return QZML_ERROR_UNKNOWN;
    auto buf = std::make_unique<char[]>(kCmdlineBuffer);
    while (dirent *de = readdir(dir.get())) {
        int pid = 0;
        if (!isDirEntry(dir.get(), de) || sscanf(de->d_name, "%d", &pid) != 1)
            continue;
        const size_t n = readCmdline(pid, buf.get(), kCmdlineBuffer - 1);
        if (n == 0)
            continue;
        buf[n] = '\0';
        char name[64], busId[64];
        if (!osParseQemuCmdline(buf.get(), (unsigned int)n, name, busId))
            continue;
        auto *node = static_cast<qemuVmPidNode_t *>(calloc(1, sizeof(qemuVmPidNode_t)));
        if (!node)
            continue; // the guest is left out
        node->pid = (uint32_t)pid;
        memcpy(node->name, name, sizeof node->name);
        if (strlen(busId) == 7)
            snprintf(node->busId, sizeof node->busId, "0000:%s", busId);
        else
            memcpy(node->busId, busId, sizeof node->busId);
        node->next = *list;
        *list = node;
    }
    return QZML_SUCCESS;
}

qemuVmPidNode_t *osGetQemuVmPidByBusid(qemuVmPidNode_t *list, const char *busId)
{
    if (!busId)
        return nullptr;
    const size_t n = strlen(busId);
    for (qemuVmPidNode_t *node = list; node; node = node->next)
        if (strncasecmp(node->busId, busId, n) == 0)
            return node;
    return nullptr;
}

void osFreeQemuVmPids(qemuVmPidNode_t *list)
{
    while (list) {
        qemuVmPidNode_t *next = list->next;
        free(list);
        list = next;
    }
}

} // extern "C"
