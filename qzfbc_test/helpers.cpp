#include "qzfbc_test/helpers.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int _getEnv(const char *name, char *buffer, size_t len)
{
    assert(len > 0);
    const char *value = getenv(name);
    if (!value)
        return 0;
    snprintf(buffer, len, "%s", value);
    return 1;
}

void _get_time_us(uint64_t *out)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *out = (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t _time_diff_ms(uint64_t start, uint64_t end)
{
    return (end - start) / 1000u;
}

uint64_t _get_file_size(const char *path)
{
    struct stat st {};
    if (stat(path, &st) != 0)
        return 0;
    return (uint64_t)st.st_size;
}

void _sleep_ms(uint32_t ms)
{
    timespec ts{(time_t)(ms / 1000u), (long)(ms % 1000u) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The library stays mapped after dlclose: what its dependencies keep process-wide (libdrm's
// descriptor table, X and GL state) would otherwise be unmapped under live pointers.
void *_load_library(const char *path)
{
    if (void *library = dlopen(path, RTLD_NOW | RTLD_NODELETE))
        return library;
    // A bare name is also looked for beside the program: the run path does not reach dlopen when
    // an interposer (a sanitizer runtime) makes the call.
    if (strchr(path, '/'))
        return nullptr;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return nullptr;
    self[n] = '\0';
    char *slash = strrchr(self, '/');
    if (!slash)
        return nullptr;
    char beside[4096 + 128];
    snprintf(beside, sizeof beside, "%.*s/%s", (int)(slash - self), self, path);
    return dlopen(beside, RTLD_NOW | RTLD_NODELETE);
}

void *_get_symbol(void *library, const char *name)
{
    return dlsym(library, name);
}

void _unload_library(void *library)
{
    if (library)
        dlclose(library);
}
