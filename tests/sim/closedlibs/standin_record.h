// What the closed-library stand-ins share: the values a test sets through the environment and
// the record of every call, appended to the file named by QZSIM_CLOSEDLIB_LOG.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace qzsim::standin {

inline std::optional<long> envNumber(const char *name)
{
    const char *text = std::getenv(name);
    if (!text || !*text)
        return std::nullopt;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 0);
    if (*end != '\0')
        return std::nullopt;
    return v;
}

inline bool envIs(const char *name, std::string_view value)
{
    const char *text = std::getenv(name);
    return text && value == text;
}

// One line per call; O_APPEND keeps lines of separate processes whole.
__attribute__((format(printf, 1, 2))) inline void record(const char *format, ...)
{
    const char *path = std::getenv("QZSIM_CLOSEDLIB_LOG");
    if (!path || !*path)
        return;
    char line[256];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (n > static_cast<int>(sizeof line) - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (::write(fd, line, static_cast<size_t>(n)) < 0) {
    }
    ::close(fd);
}

} // namespace qzsim::standin
