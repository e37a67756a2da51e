/*
 * Wraps raw system calls and std::filesystem into whole-file and whole-tree operations, plus a hex
 * codec for bytes that must fit on one text line. Reads and full writes loop until the data is
 * done and restart after EINTR. Failures come back as nullopt or false, and throwErrno turns the
 * errno left behind into an exception.
 */
#include "fileio.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <system_error>

namespace qzsim {

std::optional<std::string> readFileAt(int dirfd, const std::string& path)
{
    UniqueFd fd(::openat(dirfd, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A write may take fewer bytes than asked, so the written part is cut from the front and the rest
// is tried again.
static bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool writeFileAt(int dirfd, const std::string& path, std::string_view data, mode_t mode)
{
    // The mode counts only when the file is created, and the umask still applies. O_NOFOLLOW makes
    // the open fail when the last path component is a symbolic link.
    UniqueFd fd(::openat(dirfd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    return fd && writeAll(fd.get(), data);
}

bool appendFile(int fd, std::string_view data)
{
    // One write() per record so concurrent appenders never interleave inside a line.
    ssize_t n = ::write(fd, data.data(), data.size());
    // A short write counts as failure and is not continued, since the remainder could land behind
    // another appender's record.
    return n == static_cast<ssize_t>(data.size());
}

bool makeDirs(const std::string& path, mode_t mode)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        // Callers report through errno, so the library's error code is copied there.
        errno = ec.value();
        return false;
    }
    ::chmod(path.c_str(), mode);
    return true;
}

// A path that does not exist is no error for remove_all, so it gives true.
bool removeTree(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
}

// Call this before anything else can change errno.
void throwErrno(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string hexBytes(std::string_view data)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // The bytes are taken as unsigned so that values from 0x80 up do not give a negative index;
    // 0x0a becomes "0a".
    for (unsigned char c : data) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::optional<std::string> unhexBytes(std::string_view hex)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

} // namespace qzsim
