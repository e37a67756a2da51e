// Trace markers: the tracefs directory and the marker file are found once per process.
#include "gpuvis_trace.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

constexpr long kTracefsMagic = 0x74726163;
constexpr size_t kMarkerBytes = 1024;

// %4096s stores up to 4096 characters and the terminator.
char g_dir[4097];
std::once_flag g_dirOnce;
// -2 until the first gpuvis_trace_init, afterwards the open descriptor or -1.
int g_marker = -2;
std::once_flag g_markerOnce;
// Nesting depth of the util_gpuvis spans on this thread, which doubles as their context number.
thread_local unsigned int t_depth = 0;

bool isTracefs(const char *path)
{
    struct statfs st {};
    // Checks the file system type, because the directory can exist with nothing mounted on it.
    return statfs(path, &st) == 0 && st.f_type == kTracefsMagic;
}

void findTracefs()
{
    static const char *const kMountPoints[] = {"/sys/kernel/tracing", "/sys/kernel/debug/tracing", "/tracing",
                                               "/trace"};
    // The usual mount points are tried before the mount table is parsed. If both searches fail,
    // g_dir stays empty, which callers read as no tracefs.
    for (const char *p : kMountPoints) {
        if (isTracefs(p)) {
            snprintf(g_dir, sizeof(g_dir), "%s", p);
            return;
        }
    }
    FILE *mounts = fopen("/proc/mounts", "re");
    if (!mounts)
        return;
    char point[4097], type[128];
    // Suppressed fields are not counted, so a complete line yields 2. The widths leave one byte
    // for the terminator in each buffer.
    while (fscanf(mounts, "%*s %4096s %127s %*s %*d %*d\n", point, type) == 2) {
        if (strcmp(type, "tracefs") == 0 && isTracefs(point)) {
            snprintf(g_dir, sizeof(g_dir), "%s", point);
            break;
        }
    }
    fclose(mounts);
}

int writeMarker(const char *suffixFormat, unsigned int ctx, const char *format, va_list ap)
{
    const int fd = gpuvis_trace_init();
    if (fd < 0)
        return -1;
    char text[kMarkerBytes];
    const int n = vsnprintf(text, sizeof(text), format, ap);
    if (n < 0)
        return -1;
    char suffix[64];
    const int s = snprintf(suffix, sizeof(suffix), suffixFormat, ctx);
    if (s <= 0 && n == 0)
        return -1;
    // vsnprintf reports the untruncated length: clamp before the suffix goes in.
    size_t len = static_cast<size_t>(n) < kMarkerBytes - 1 ? static_cast<size_t>(n) : kMarkerBytes - 1;
    const size_t slen = static_cast<size_t>(s);
    // The text gives way so that the context suffix survives whole. A 2000-character text is first
    // clamped to 1023; with the 14 characters of " (begin_ctx=7)" it shrinks to 1009, and 1023
    // bytes are written.
    if (len + slen > kMarkerBytes - 1)
        len = kMarkerBytes - 1 - slen;
    memcpy(text + len, suffix, slen + 1);
    // Text and suffix go out in a single write so they form one marker; the terminator is not
    // sent.
    return static_cast<int>(write(fd, text, len + slen));
}

} // namespace

const char *gpuvis_get_tracefs_dir(void)
{
    std::call_once(g_dirOnce, findTracefs);
    return g_dir;
}

const char *gpuvis_get_tracefs_filename(char *buf, size_t size, const char *file)
{
    const char *dir = gpuvis_get_tracefs_dir();
    if (!buf || !file || !dir[0])
        return nullptr;
    const int n = snprintf(buf, size, "%s/%s", dir, file);
    // A result of size or more means the path was cut off, so it is refused rather than returned
    // shortened.
    return n >= 0 && static_cast<size_t>(n) < size ? buf : nullptr;
}

int gpuvis_trace_init(void)
{
    // A failed open is remembered as well: later calls return -1 without trying again.
    std::call_once(g_markerOnce, [] {
        char path[4200];
        g_marker = -1;
        if (gpuvis_get_tracefs_filename(path, sizeof(path), "trace_marker"))
            g_marker = open(path, O_WRONLY | O_CLOEXEC);
        if (g_marker < 0)
            g_marker = -1;
    });
    return g_marker;
}

int gpuvis_trace_begin_ctx_vprintf(unsigned int ctx, const char *format, va_list ap)
{
    return writeMarker(" (begin_ctx=%u)", ctx, format, ap);
}

int gpuvis_trace_end_ctx_vprintf(unsigned int ctx, const char *format, va_list ap)
{
    return writeMarker(" (end_ctx=%u)", ctx, format, ap);
}

int gpuvis_trace_begin_ctx_printf(unsigned int ctx, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int ret = gpuvis_trace_begin_ctx_vprintf(ctx, format, ap);
    va_end(ap);
    return ret;
}

int gpuvis_trace_end_ctx_printf(unsigned int ctx, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int ret = gpuvis_trace_end_ctx_vprintf(ctx, format, ap);
    va_end(ap);
    return ret;
}

void util_gpuvis_init_once(void) {}

int util_gpuvis_begin(const char *name)
{
    // The depth rises after the write and even when it fails, so every begin stays paired with its
    // end. Two nested spans give begin 1, begin 2, end 2, end 1.
    const int ret = gpuvis_trace_begin_ctx_printf(t_depth + 1, "qzfbc:%s", name ? name : "");
    ++t_depth;
    return ret;
}

int util_gpuvis_end(void)
{
    // Empty text leaves just the suffix, carrying the number the matching begin used.
    const int ret = gpuvis_trace_end_ctx_printf(t_depth, "%s", "");
    // An unmatched end must not wrap the unsigned depth.
    if (t_depth > 0)
        --t_depth;
    return ret;
}
