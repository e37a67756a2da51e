// Stand-in for zuvuvi310dir.so: answers krt310DevGetDevParam with QZSIM_KRT310_RESULT (a value
// or a negative errno; -ENODEV when unset) and records the parameter and the descriptor it got.
#include "closed_libs.h"
#include "standin_record.h"

#include <type_traits>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

std::string describeFd(int fd)
{
    char link[64], target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 0)
        return "none";
    target[n] = '\0';
    const int flags = ::fcntl(fd, F_GETFL);
    const int acc = flags < 0 ? -1 : flags & O_ACCMODE;
    return std::string(target) + " access=" +
           (acc == O_RDWR     ? "rdwr"
            : acc == O_WRONLY ? "wronly"
            : acc == O_RDONLY ? "rdonly"
                              : "?");
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t krt310DevGetDevParam(int fd, uint32_t param)
{
    static_assert(std::is_same_v<decltype(&krt310DevGetDevParam), krt310DevGetDevParam_fn>);
    qzsim::standin::record("krt310DevGetDevParam param=%u node=%s", param, describeFd(fd).c_str());
    return static_cast<int32_t>(qzsim::standin::envNumber("QZSIM_KRT310_RESULT").value_or(-ENODEV));
}
