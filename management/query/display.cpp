// Whether a display is connected to a board: its DRM card's connectors and their status.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api_frame.h"
#include "device_queries.h"
#include "handles.h"
#include "sysattr.h"

namespace {

// the by-path link reads "../cardN"
constexpr ssize_t kMinLinkLength = 8;
// Drops the leading "../", so "../card0" becomes "card0"; a link of that form, 8 characters long,
// is also the shortest accepted.
constexpr size_t kLinkPrefix = 3;

// Some file systems report no entry type, and then stat decides, following symbolic links. The
// directory must end in a slash because the name is appended directly.
bool isDirectory(const std::string &dir, const dirent *e)
{
    if (e->d_type != DT_UNKNOWN)
        return e->d_type == DT_DIR;
    struct stat st;
    return stat((dir + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// First line of a connector's status, without its line end; false when it cannot be read.
bool readStatus(const std::string &path, char (&value)[256])
{
    qzml::File f(fopen(path.c_str(), "r"));
    if (!f || !fgets(value, sizeof value, f.get()))
        return false;
    // fgets keeps the newline; without one, strcspn returns the length and this only rewrites the
    // terminator.
    value[strcspn(value, "\n")] = '\0';
    return true;
}

} // namespace

extern "C" {

qzmlReturn_t drmGetConnectStatus(qzmlDevice_t device, unsigned int *isActive)
{
    char link[256] = {};
    const std::string byPath = qzml::sysPath(qzml::SysPath::DrmByPath, device->busId);
    // readlink adds no terminator, so the zeroed array and the spare last byte provide it. A
    // failure returns -1 and fails the length test too.
    const ssize_t n = readlink(byPath.c_str(), link, sizeof link - 1);
    if (n < kMinLinkLength)
        return QZML_ERROR_NOT_FOUND;

    const std::string cardDir = qzml::sysPath(qzml::SysPath::DrmCardDir, link + kLinkPrefix);
    qzml::Dir dir(opendir(cardDir.c_str()));
    if (!dir) {
        QZML_LOG(QZML_LVL_WARNING, "fail to open dir %s \n", cardDir.c_str());
        return QZML_ERROR_NOT_FOUND;
    }
    while (const dirent *e = readdir(dir.get())) {
        if (strncmp(e->d_name, "card", 4) != 0 || !isDirectory(cardDir, e))
            continue;
        const std::string statusPath = qzml::sysPath(qzml::SysPath::CardStatus, e->d_name);
        char value[256];
        // An unreadable connector is passed over so that the others still count.
        if (!readStatus(statusPath, value))
            continue;
        QZML_LOG(QZML_LVL_DEBUG, "read sysattr %s with val %s\n", statusPath.c_str(), value);
        // Compares from the start, so "disconnected" does not match; one connected connector
        // settles the answer.
        if (strncmp(value, "connected", 9) == 0) {
            *isActive = 1;
            break;
        }
    }
    return QZML_SUCCESS;
}

// Clears the result first because drmGetConnectStatus writes nothing but 1, and returns success
// with the value untouched when it finds no connected connector.
qzmlReturn_t deviceGetDisplayActive(qzmlDevice_t device, unsigned int *isActive)
{
    *isActive = 0;
    return drmGetConnectStatus(device, isActive);
}

qzmlReturn_t qzmlDeviceGetDisplayActive(qzmlDevice_t device, qzmlEnableState_t *isActive)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlEnableState_t *isActive)", "(%p, %p)", (void *)device, (void *)isActive);
    return qzml::deviceEntry(qzmlSite, qzml::Platform::None, nullptr, device, isActive != nullptr,
                             [&] { return deviceGetDisplayActive(device, isActive); });
}

} // extern "C"
