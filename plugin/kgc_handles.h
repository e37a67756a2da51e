// Owning handles for the few system resources the plug-in opens.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace kgc {

// A std::unique_ptr runs its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose; the same holds for the two closers below.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
struct DirCloser {
    void operator()(DIR *d) const { ::closedir(d); }
};
struct LibraryCloser {
    void operator()(void *h) const { ::dlclose(h); }
};
using File = std::unique_ptr<FILE, FileCloser>;
using Dir = std::unique_ptr<DIR, DirCloser>;
using Library = std::unique_ptr<void, LibraryCloser>;

// Copies are deleted, which also rules out moves, because two owners would close one descriptor
// twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        // Descriptor 0 is valid, so only negative values count as not open.
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

} // namespace kgc
