// Owning handles shared by the libraries and the tools: each closes or frees what it holds on
// every path.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "qz_unique_fd.h"

namespace qz {

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// What malloc, calloc, realpath or strdup returned; T may be an array type.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

} // namespace qz
