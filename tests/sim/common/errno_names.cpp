/*
 * Converts between errno names and numbers in both directions by searching one table in order.
 * Numbers outside the table pass as decimal text, so a positive value survives errnoName followed
 * by errnoFromName.
 */
#include "errno_names.h"

#include <cerrno>
#include <charconv>

namespace qzsim {
namespace {

struct ErrnoName {
    std::string_view name;
    int value;
};

// The errnos a kernel attribute can plausibly answer with.
constexpr ErrnoName kErrnos[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},         {"EIO", EIO},         {"ENXIO", ENXIO},         {"E2BIG", E2BIG},
    {"EBADF", EBADF},   {"EAGAIN", EAGAIN},         {"ENOMEM", ENOMEM},   {"EACCES", EACCES},       {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},   {"EEXIST", EEXIST},         {"ENODEV", ENODEV},   {"ENOTDIR", ENOTDIR},     {"EISDIR", EISDIR},
    {"EINVAL", EINVAL}, {"ENFILE", ENFILE},         {"EMFILE", EMFILE},   {"ENOSPC", ENOSPC},       {"EROFS", EROFS},
    {"ERANGE", ERANGE}, {"ENOSYS", ENOSYS},         {"ENODATA", ENODATA}, {"ETIMEDOUT", ETIMEDOUT}, {"ETIME", ETIME},
    {"ENOTTY", ENOTTY}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EINTR", EINTR},
};

} // namespace

std::optional<int> errnoFromName(std::string_view name)
{
    // Names must match exactly, including case.
    for (const auto& e : kErrnos)
        if (e.name == name)
            return e.value;
    int value = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    // The whole text must be a positive number: "11" gives 11, while "5x", "-5", "0" and an empty
    // text give no value.
    if (ec == std::errc() && end == name.data() + name.size() && value > 0)
        return value;
    return std::nullopt;
}

std::string errnoName(int err)
{
    for (const auto& e : kErrnos)
        if (e.value == err)
            return std::string(e.name);
    // An errno missing from the table still yields usable text, its decimal number.
    return std::to_string(err);
}

} // namespace qzsim
