#include "qzfbc_test/helpers.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

void *_load_library(const char *path)
{
    return dlopen(path, RTLD_NOW);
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
