// Owning handles shared by the libraries and the tools: each closes or frees what it holds on
// every path.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "qz_unique_fd.h"

namespace qz {

// Deleter that hands the pointer to the C function that releases it.
template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T *p) const
    {
        Release(p);
    }
};

using File = std::unique_ptr<FILE, Releaser<fclose>>;
using Dir = std::unique_ptr<DIR, Releaser<closedir>>;

// What malloc, calloc, realpath or strdup returned; T may be an array type.
using FreeDeleter = Releaser<free>;
template <class T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

} // namespace qz
