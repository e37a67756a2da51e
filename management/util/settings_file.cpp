// Bounded reads and safe replacement of the settings files.
#include "handles.h"
#include "settings_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_file.h"
#include "qz_unique_fd.h"

namespace qzml {

namespace {

bool writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        text.remove_prefix((size_t)n);
    }
    return true;
}

// The file a rewrite replaces: the path itself, or the final target of a link.
bool replacedPath(const char *path, std::string *target)
{
    struct stat st {};
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT)
            return false;
        *target = path;
        return true;
    }
    if (!S_ISLNK(st.st_mode)) {
        *target = path;
        return true;
    }
    qzml::Malloced<char> resolved(realpath(path, nullptr));
    if (!resolved)
        return false; // a dangling or looping link: nothing to write through
    *target = resolved.get();
    return true;
}

// The directory of both files: no lock file is left behind, and whoever may rewrite the files
// may take it.
constexpr const char *kLockDir = "/etc";
static_assert(std::string_view(QZML_VGPU_LIST_FILE).starts_with("/etc/") &&
              std::string_view(QZML_VIRT_CONFIG_FILE).starts_with("/etc/"));

std::recursive_mutex lockMutex;
unsigned int lockDepth = 0;
qzml::UniqueFd lockFd;

} // namespace

bool lockSettingsFiles()
{
    lockMutex.lock();
    if (lockDepth == 0) {
        qzml::UniqueFd fd(open(kLockDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int rc = fd ? flock(fd.get(), LOCK_EX) : -1;
        while (rc != 0 && fd && errno == EINTR)
            rc = flock(fd.get(), LOCK_EX);
        if (rc != 0) {
            const int err = errno;
            fd.reset();
            lockMutex.unlock();
            errno = err;
            return false;
        }
        lockFd = std::move(fd);
    }
    ++lockDepth;
    return true;
}

void unlockSettingsFiles()
{
    if (--lockDepth == 0)
        lockFd.reset(); // closing drops the lock
    lockMutex.unlock();
}

FileRead readSettingsFile(const char *path, size_t maxSize, bool needWrite, std::string *content)
{
    // non-blocking, so a FIFO cannot hold the caller; only a regular file is read
    qzml::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT ? FileRead::Absent : FileRead::Unreadable;
    // errno names the cause for the caller's message
    const auto refuse = [](int err) {
        errno = err;
        return FileRead::Unreadable;
    };
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return FileRead::Unreadable;
    if (!S_ISREG(st.st_mode))
        return refuse(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if ((unsigned long long)st.st_size > maxSize)
        return refuse(EFBIG);
    if (needWrite && faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0)
        return FileRead::Unreadable;
    content->clear();
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return FileRead::Unreadable;
        if (n == 0)
            break;
        content->append(chunk, (size_t)n);
        if (content->size() > maxSize) // it grew while being read
            return refuse(EFBIG);
    }
    return FileRead::Read;
}

bool replaceSettingsFile(const char *path, std::string_view text)
{
    std::string target;
    if (!replacedPath(path, &target))
        return false;
    std::string tmp = target + ".XXXXXX";
    qzml::UniqueFd fd(mkstemp(tmp.data()));
    if (!fd)
        return false;
    struct stat old {};
    const bool existed = stat(target.c_str(), &old) == 0;
    // a file that cannot keep its owner and group is not replaced; the mode is set after the
    // owner, since a change of owner may clear the set-id bits
    bool ok = !existed || (old.st_uid == geteuid() && old.st_gid == getegid()) ||
              fchown(fd.get(), old.st_uid, old.st_gid) == 0;
    ok = ok && fchmod(fd.get(), existed ? (old.st_mode & 07777) : 0644) == 0;
    ok = ok && writeAll(fd.get(), text) && fsync(fd.get()) == 0;
    int err = errno;
    if (!fd.close() && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), target.c_str()) == 0)
        return true;
    if (ok)
        err = errno;
    unlink(tmp.c_str());
    errno = err ? err : EIO;
    return false;
}

} // namespace qzml
