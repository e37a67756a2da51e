// System helpers: /proc reads, whole-file I/O and small checks of the system.
#include "handles.h"
#include "system_helpers.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "logging_private.h"

namespace {

// Logs why a file could not be opened, naming the caller, and maps errno to
// the result: 6 when the path does not exist, else 999.
qzmlReturn_t reportOpenFailure(int error, const char *path, const char *func, int line,
                               const char *direction)
{
    char text[1024];
    if (GetErrnoMessage(error, text, sizeof text) == 0)
        QZML_LOG_AT(QZML_LVL_ERROR, loggingBaseName(__FILE__), func, line, "%d %s\n\n", error,
                    text);
    else
        QZML_LOG_AT(QZML_LVL_ERROR, loggingBaseName(__FILE__), func, line, "%d\n\n", error);
    QZML_LOG_AT(QZML_LVL_ERROR, loggingBaseName(__FILE__), func, line,
                "Failed to open file '%s' for %s.\n", path, direction);
    return error == ENOENT ? QZML_ERROR_NOT_FOUND : QZML_ERROR_UNKNOWN;
}

// Reads up to len bytes of a file as text: 21 when it is empty, else the bytes
// terminated (the last byte gives way when the buffer fills) without a
// trailing newline.
qzmlReturn_t readText(const char *path, char *buf, unsigned int len, const char *func, int line)
{
    FILE *raw = fopen(path, "r");
    if (!raw)
        return reportOpenFailure(errno, path, func, line, "read");
    qzml::File file(raw);
    const size_t got = len ? fread(buf, 1, len, file.get()) : 0;
    if (ferror(file.get())) {
        QZML_LOG_AT(QZML_LVL_ERROR, loggingBaseName(__FILE__), func, line,
                    "fread returned error %d\n", errno);
        return QZML_ERROR_UNKNOWN;
    }
    if (got == 0)
        return QZML_ERROR_NO_DATA;
    if (got == len) {
        buf[len - 1] = '\0';
    } else {
        buf[got] = '\0';
        if (buf[got - 1] == '\n')
            buf[got - 1] = '\0';
    }
    return QZML_SUCCESS;
}

} // namespace

extern "C" {

qzmlReturn_t systemGetProcessName(unsigned int pid, char *buf, unsigned int len)
{
    char path[128];
    snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    return readText(path, buf, len, "helperGetProcessName", __LINE__);
}

// Nothing calls this yet.
qzmlReturn_t systemRead(const char *path, char *buf, unsigned int len)
{
    return readText(path, buf, len, __func__, __LINE__);
}

// Nothing calls this yet.
qzmlReturn_t systemWrite(const char *path, const char *buf, unsigned int len)
{
    FILE *raw = fopen(path, "w");
    if (!raw)
        return reportOpenFailure(errno, path, __func__, __LINE__, "write");
    qzml::File file(raw);
    const size_t written = fwrite(buf, 1, len, file.get());
    if (ferror(file.get())) {
        QZML_LOG(QZML_LVL_ERROR, "fwrite returned error %d\n", errno);
        return QZML_ERROR_UNKNOWN;
    }
    if (written != len || fflush(file.get()) != 0)
        return QZML_ERROR_UNKNOWN;
    return QZML_SUCCESS;
}

int isRootUser(void)
{
    const uid_t effective = geteuid();
    QZML_LOG(QZML_LVL_INFO, "geteuid %d getuid %d\n\n", static_cast<int>(effective),
             static_cast<int>(getuid()));
    return effective == 0 ? 1 : 0;
}

// Nothing calls this yet.
qzmlReturn_t isLinuxDriverLoaded(void)
{
    static constexpr const char *kControlNode = "/dev/qzctl";
    const int fd = open(kControlNode, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return QZML_SUCCESS;
    }
    const int error = errno;
    char text[1024];
    if (GetErrnoMessage(error, text, sizeof text) != 0)
        text[0] = '\0';
    QZML_LOG(QZML_LVL_CRITICAL, "couldn't open handle to %s, errno %s (%d)\n\n", kControlNode,
             text, error);
    switch (error) {
    case EACCES:
    case EPERM:
        return QZML_ERROR_NO_PERMISSION;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return QZML_ERROR_DRIVER_NOT_LOADED;
    default:
        return QZML_ERROR_UNKNOWN;
    }
}

qzmlReturn_t osDirExists(const char *path)
{
    struct stat info{};
    return (path && stat(path, &info) == 0 && S_ISDIR(info.st_mode)) ? QZML_SUCCESS
                                                                     : QZML_ERROR_NOT_FOUND;
}

// Nothing calls this yet.
int strEndWith(const char *str, const char *suffix)
{
    return std::string_view(str).ends_with(suffix) ? 1 : 0;
}

} // extern "C"
