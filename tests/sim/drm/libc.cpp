// The libc entry points a DRM client reaches the device through. Every call that is not about a
// simulated device node goes straight to libc.
#include "shim.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <drm.h>
#include <linux/dma-buf.h>

using namespace qzsim::drm;

namespace {

template <typename F>
F next(const char *name)
{
    void *p = ::dlsym(RTLD_NEXT, name);
    if (!p) {
        std::fprintf(stderr, "qzsim-drm: no %s in libc\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(p);
}

// The next definition of a libc function, looked up on first use. A plain atomic, not a guarded
// static: a sanitizer runtime calls mmap while it initialises, before it can handle a guard.
#define REAL(name, type)                                                                                               \
    using name##_fn = type;                                                                                            \
    static std::atomic<name##_fn> cached_##name{nullptr};                                                              \
    name##_fn real_##name = cached_##name.load(std::memory_order_relaxed);                                             \
    if (!real_##name) {                                                                                                \
        real_##name = next<name##_fn>(#name);                                                                          \
        cached_##name.store(real_##name, std::memory_order_relaxed);                                                   \
    }

// Set once the first device file is opened: until then every wrapper is a plain call.
std::atomic<bool> gActive{false};

// Registered when the first device file opens, not in a constructor: a preloaded library's
// constructor may run before a sanitizer runtime of the program is ready for it.
void forkSafety()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The child's only thread has a new id, so it cannot unlock what the parent's thread
        // locked: it starts with a fresh mutex instead (nothing else runs in it yet).
        ::pthread_atfork([] { sim().lock.lock(); }, [] { sim().lock.unlock(); },
                         [] {
                             new (&sim().lock) std::recursive_mutex();
                             newGeneration();
                         });
    });
}

bool needsMode(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

// The variadic argument after `last` of the calling wrapper.
#define NEXT_ARG(last, type)                                                                                           \
    ({                                                                                                                 \
        va_list ap_;                                                                                                   \
        va_start(ap_, last);                                                                                           \
        type v_ = va_arg(ap_, type);                                                                                   \
        va_end(ap_);                                                                                                   \
        v_;                                                                                                            \
    })
// An open's mode, which is only there when it may create a file.
#define MODE_ARG(flags) (needsMode(flags) ? NEXT_ARG(flags, mode_t) : mode_t(0))

// Makes a descriptor of one of the card's nodes an open device file (caller holds the lock);
// nullptr when it is not a node of a simulated card.
FileRef attach(int fd)
{
    Sim &s = sim();
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != 226)
        return nullptr;
    s.load();
    bool render = false;
    const Card *card = s.cardForMinor(minor(st.st_rdev), render);
    if (!card)
        return nullptr;
    auto file = std::make_shared<OpenFile>();
    file->card = card;
    file->render = render;
    file->rdev = st.st_rdev;
    s.fds[fd] = FdEntry{file, st.st_rdev, st.st_ino};
    forkSafety();
    gActive = true;
    return file;
}

// A character node of major 226 that the kernel refused (no driver): one of ours.
int openDevice(int dirfd, const char *path, int flags, int savedErrno)
{
    int fd = real::openat(dirfd, path, O_PATH | (flags & (O_CLOEXEC | O_NOFOLLOW)), 0);
    if (fd < 0) {
        errno = savedErrno;
        return -1;
    }
    Sim &s = sim();
    std::lock_guard g(s.lock);
    if (!attach(fd)) {
        real::close(fd);
        errno = savedErrno;
        return -1;
    }
    return fd;
}

int openAt(int dirfd, const char *path, int flags, mode_t mode)
{
    int fd = real::openat(dirfd, path, flags, mode);
    if (fd >= 0 || errno != ENXIO)
        return fd;
    return openDevice(dirfd, path, flags, errno);
}

// A new descriptor of the same open file.
int duplicated(int oldfd, int newfd)
{
    if (newfd < 0 || !gActive)
        return newfd;
    Sim &s = sim();
    std::lock_guard g(s.lock);
    s.fds.erase(newfd);
    if (auto it = s.fds.find(oldfd); it != s.fds.end())
        s.fds[newfd] = it->second;
    return newfd;
}

void forgetFd(int fd)
{
    if (!gActive)
        return;
    Sim &s = sim();
    std::lock_guard g(s.lock);
    auto it = s.fds.find(fd);
    if (it == s.fds.end())
        return;
    FileRef last = it->second.file;
    s.fds.erase(it);
    last.reset(); // the open file goes with its last descriptor
}

int deviceIoctl(int fd, unsigned long request, void *arg)
{
    Sim &s = sim();
    std::unique_lock g(s.lock);
    FileRef f = fileOf(fd);
    // A device descriptor this process inherited through exec is adopted.
    if (!f && !(f = attach(fd)))
        return -2;
    s.inject.refresh();
    runDueJobs();
    unsigned nr = _IOC_NR(request);
    int err;
    bool handled = false;
    g.unlock(); // handlers that sleep must not hold the lock; each takes it itself
    if (nr >= DRM_COMMAND_BASE && nr < DRM_COMMAND_END) {
        err = privateCommand(*f, nr - DRM_COMMAND_BASE, request, arg);
    } else {
        err = standardIoctl(fd, *f, request, arg, handled);
        if (!handled)
            err = kmsIoctl(*f, request, arg, handled);
        if (!handled)
            err = dumbIoctl(*f, request, arg, handled);
        if (!handled) {
            if (std::getenv("QZSIM_DRM_DEBUG"))
                std::fprintf(stderr, "qzsim-drm: unhandled ioctl 0x%lx\n", request);
            err = EINVAL;
        }
    }
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

int fcntlDup(int fd, int cmd, long arg)
{
    int r = real::fcntl(fd, cmd, arg);
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)
        return duplicated(fd, r);
    return r;
}

} // namespace

namespace qzsim::drm::real {

int open(const char *path, int flags, mode_t mode)
{
    REAL(open, int (*)(const char *, int, ...));
    return real_open(path, flags, mode);
}
int openat(int dirfd, const char *path, int flags, mode_t mode)
{
    REAL(openat, int (*)(int, const char *, int, ...));
    return real_openat(dirfd, path, flags, mode);
}
int close(int fd)
{
    REAL(close, int (*)(int));
    return real_close(fd);
}
int ioctl(int fd, unsigned long request, void *arg)
{
    REAL(ioctl, int (*)(int, unsigned long, ...));
    return real_ioctl(fd, request, arg);
}
void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    REAL(mmap, void *(*)(void *, size_t, int, int, int, off_t));
    return real_mmap(addr, len, prot, flags, fd, off);
}
int munmap(void *addr, size_t len)
{
    REAL(munmap, int (*)(void *, size_t));
    return real_munmap(addr, len);
}
int dup(int fd)
{
    REAL(dup, int (*)(int));
    return real_dup(fd);
}
int dup3(int fd, int newfd, int flags)
{
    REAL(dup3, int (*)(int, int, int));
    return real_dup3(fd, newfd, flags);
}
int fcntl(int fd, int cmd, long arg)
{
    REAL(fcntl, int (*)(int, int, ...));
    return real_fcntl(fd, cmd, arg);
}

} // namespace qzsim::drm::real

extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags, ...)
{
    return openAt(AT_FDCWD, path, flags, MODE_ARG(flags));
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...)
{
    return openAt(AT_FDCWD, path, flags, MODE_ARG(flags));
}

__attribute__((visibility("default"))) int openat(int dirfd, const char *path, int flags, ...)
{
    return openAt(dirfd, path, flags, MODE_ARG(flags));
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char *path, int flags, ...)
{
    return openAt(dirfd, path, flags, MODE_ARG(flags));
}

// The fortified forms (_FORTIFY_SOURCE) of the two opens.
__attribute__((visibility("default"))) int __open_2(const char *path, int flags)
{
    return openAt(AT_FDCWD, path, flags, 0);
}
__attribute__((visibility("default"))) int __open64_2(const char *path, int flags)
{
    return openAt(AT_FDCWD, path, flags, 0);
}
__attribute__((visibility("default"))) int __openat_2(int dirfd, const char *path, int flags)
{
    return openAt(dirfd, path, flags, 0);
}
__attribute__((visibility("default"))) int __openat64_2(int dirfd, const char *path, int flags)
{
    return openAt(dirfd, path, flags, 0);
}

__attribute__((visibility("default"))) int close(int fd)
{
    forgetFd(fd);
    return real::close(fd);
}

__attribute__((visibility("default"))) int dup(int fd)
{
    return duplicated(fd, real::dup(fd));
}

__attribute__((visibility("default"))) int dup2(int fd, int newfd)
{
    if (fd == newfd)
        return real::fcntl(fd, F_GETFD, 0) < 0 ? -1 : newfd;
    return duplicated(fd, real::dup3(fd, newfd, 0));
}

__attribute__((visibility("default"))) int dup3(int fd, int newfd, int flags)
{
    return duplicated(fd, real::dup3(fd, newfd, flags));
}

__attribute__((visibility("default"))) int fcntl(int fd, int cmd, ...)
{
    return fcntlDup(fd, cmd, NEXT_ARG(cmd, long));
}

__attribute__((visibility("default"))) int fcntl64(int fd, int cmd, ...)
{
    return fcntlDup(fd, cmd, NEXT_ARG(cmd, long));
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    void *arg = NEXT_ARG(request, void *);
    if (_IOC_TYPE(request) == DRM_IOCTL_BASE) {
        KernelTime t;
        int r = deviceIoctl(fd, request, arg);
        if (r != -2)
            return r;
    } else if (request == DMA_BUF_IOCTL_SYNC) {
        // Also in a process that only received the buffer, never opened the device.
        Sim &s = sim();
        std::lock_guard g(s.lock);
        s.load();
        bool known = false;
        BoRef bo = boOfFd(fd, known);
        if (known) {
            runDueJobs(bo.get(), nullptr);
            return 0;
        }
    }
    return real::ioctl(fd, request, arg);
}

__attribute__((visibility("default"))) void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if (gActive && fd >= 0) {
        Sim &s = sim();
        std::lock_guard g(s.lock);
        if (FileRef f = fileOf(fd)) {
            KernelTime t;
            Bo *bo = nullptr;
            BoRef ref;
            for (const auto &[h, b] : f->handles)
                if ((b->id << 32) == uint64_t(off)) {
                    ref = b;
                    bo = b.get();
                }
            if (!bo || len == 0 || len > bo->size) {
                errno = EINVAL;
                return MAP_FAILED;
            }
            if (int err = s.inject.take("mmap")) {
                errno = err;
                return MAP_FAILED;
            }
            void *p = bo->clientMap(addr, len, prot, flags);
            if (p != MAP_FAILED)
                s.cpu[reinterpret_cast<uintptr_t>(p)] = CpuMapping{len, ref};
            return p;
        }
    }
    return real::mmap(addr, len, prot, flags, fd, off);
}

__attribute__((visibility("default"))) void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return mmap(addr, len, prot, flags, fd, off);
}

__attribute__((visibility("default"))) int munmap(void *addr, size_t len)
{
    if (gActive) {
        Sim &s = sim();
        std::lock_guard g(s.lock);
        uintptr_t a = reinterpret_cast<uintptr_t>(addr);
        std::optional<KernelTime> t;
        if (auto it = s.cpu.upper_bound(a + len);
            it != s.cpu.begin() && std::prev(it)->first + std::prev(it)->second.len > a)
            t.emplace();
        bool kept = false;
        for (auto it = s.cpu.begin(); it != s.cpu.end();) {
            if (it->first < a + len && a < it->first + it->second.len) {
                kept = it->second.bo->clientUnmap(addr, len) || kept;
                it = s.cpu.erase(it);
            } else {
                it = std::next(it);
            }
        }
        if (kept)
            return 0;
    }
    return real::munmap(addr, len);
}

} // extern "C"

namespace {

// Writes the report at exit when QZSIM_DRM_REPORT names a file ("%p" becomes the process id).
__attribute__((destructor)) void writeReportAtExit()
{
    const char *path = std::getenv("QZSIM_DRM_REPORT");
    if (!path || !*path || !gActive)
        return;
    std::string p = path;
    if (auto at = p.find("%p"); at != std::string::npos)
        p.replace(at, 2, std::to_string(::getpid()));
    Sim &s = sim();
    std::lock_guard g(s.lock);
    std::string text = reportText();
    int fd = real::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        real::close(fd);
    }
}

} // namespace
