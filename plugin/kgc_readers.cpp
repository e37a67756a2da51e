/*
 * Turns small text files under /proc and /sys into numbers and texts. A call builds the path,
 * opens the file, reads it and closes it again, so no value is cached between calls. The
 * information file is searched for a key, while the sysfs and hwmon readers take only the first
 * line. When nothing can be read the caller's variable is left as it was, so callers set a default
 * first, as the two shorthands at the end do with 0.
 */
#include "kgc_readers.h"

#include "kgc_handles.h"
#include "kgc_text.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Tried in this order, so card 0 wins when both cards have the attribute.
constexpr const char *kHwmonPaths[] = {"/sys/class/drm/card0/device/krt410d_hwmon/%s",
                                       "/sys/class/drm/card1/device/krt410d_hwmon/%s"};
constexpr size_t kPathSize = 256;

// The "e" mode closes the file on exec, so programs started by the host do not inherit it. An
// empty file counts as a failure, and a line end that was read stays in the line.
bool readFirstLine(const char *path, char (&line)[kKgcLineSize])
{
    kgc::File f(std::fopen(path, "re"));
    return f && std::fgets(line, sizeof line, f.get()) != nullptr;
}

// The path of a sysfs number or text, or false for a kind without one.
bool sysfsPath(const char *name, int kind, char (&path)[kPathSize])
{
    const char *format = nullptr;
    switch (kind) {
    case kSysfsDebugfs:
        format = "/sys/kernel/debug/%s";
        break;
    case kSysfsKrt410Hwmon:
        format = "/sys/class/drm/card0/device/krt410_hwmon/%s";
        break;
    case kSysfsDevfreq:
        format = "/sys/class/devfreq/%s/cur_freq";
        break;
    default:
        return false;
    }
    // snprintf returns the length the whole path would have had. A result of 256 or more means it
    // was cut, and it is refused because a cut path could name another file.
    const int n = std::snprintf(path, sizeof path, format, name);
    return n > 0 && static_cast<size_t>(n) < sizeof path;
}

} // namespace

int32_t kgc_read_gpuinfo_item(const KgcBoardInfo *board, const char *key, int kind, uint32_t size, void *out)
{
    if (!board || !key || !out)
        return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/gpuinfo_%u", board->cardIndex);
    kgc::File f(std::fopen(path, "re"));
    if (!f)
        return -1;
    const size_t keyLen = std::strlen(key);
    char chunk[kKgcLineSize];
    // A line longer than 62 characters arrives in pieces, and the key and its colon must fall into
    // the same piece to be found.
    while (std::fgets(chunk, sizeof chunk, f.get())) {
        const char *at = std::strstr(chunk, key);
        // The search starts behind the key, so a colon before or inside it is not taken for the
        // separator. In "Memory Size : 2048" this points at ": 2048".
        const char *colon = at ? std::strchr(at + keyLen, ':') : nullptr;
        if (!colon)
            continue;
        switch (kind) {
        case kGpuinfoInt:
        // Both integer kinds parse a signed number and store it as int32_t, so out must point to a
        // 32-bit integer.
        case kGpuinfoUInt: {
            int32_t v = 0;
            if (std::sscanf(colon, ": %d", &v) == 1)
                *static_cast<int32_t *>(out) = v;
            break;
        }
        case kGpuinfoFloat: {
            float v = 0;
            if (std::sscanf(colon, ": %f", &v) == 1)
                *static_cast<float *>(out) = v;
            break;
        }
        case kGpuinfoText: {
            // Room for the 128 characters that the format admits and the terminating zero. Reading
            // stops at white space, so "ABC Ltd" yields "ABC".
            char word[129];
            if (size >= 1 && std::sscanf(colon, ": %128s", word) == 1)
                kgcFormatText(size, static_cast<char *>(out), word);
            break;
        }
        default:
            return -1;
        }
        // The first matching piece ends the search even if its value did not parse; later lines
        // with the same key are not tried.
        return 0;
    }
    return -1;
}

int32_t kgcGpuinfoInt(const KgcBoardInfo *board, const char *key, int32_t *out)
{
    return kgc_read_gpuinfo_item(board, key, kGpuinfoInt, 0, out);
}

int32_t kgcGpuinfoFloat(const KgcBoardInfo *board, const char *key, float *out)
{
    return kgc_read_gpuinfo_item(board, key, kGpuinfoFloat, 0, out);
}

int32_t kgcGpuinfoText(const KgcBoardInfo *board, const char *key, uint32_t size, char *text)
{
    return kgc_read_gpuinfo_item(board, key, kGpuinfoText, size, text);
}

int32_t kgc_read_sysfs_int(const char *name, int kind, int32_t *out)
{
    char path[kPathSize];
    if (!name || !out || !sysfsPath(name, kind, path))
        return -1;
    char line[kKgcLineSize];
    int32_t v = 0;
    if (readFirstLine(path, line) && std::sscanf(line, "%d", &v) == 1)
        *out = v;
    // An unreadable file also gives 0, so a caller can notice it only by the value it set
    // beforehand.
    return 0;
}

int32_t kgcReadSysfsText(const char *name, int kind, char (&line)[kKgcLineSize])
{
    char path[kPathSize];
    if (!name || !sysfsPath(name, kind, path))
        return -1;
    // Read into a separate buffer so that a failed read leaves the caller's line untouched.
    char read[kKgcLineSize];
    if (readFirstLine(path, read)) {
        // Without a line end strcspn gives the length of the text, and the write just repeats the
        // terminating zero.
        read[std::strcspn(read, "\n")] = '\0';
        std::snprintf(line, sizeof line, "%s", read);
    }
    return 0;
}

void kgc_read_hwmon_attr(const char *name, uint64_t *number, char (*text)[kKgcLineSize])
{
    if (!name)
        return;
    char path[kPathSize];
    bool found = false;
    for (const char *format : kHwmonPaths) {
        const int n = std::snprintf(path, sizeof path, format, name);
        // Only existence is tested. If card 0 has the file but it cannot be read, card 1 is not
        // tried.
        if (n > 0 && static_cast<size_t>(n) < sizeof path && ::access(path, F_OK) == 0) {
            found = true;
            break;
        }
    }
    char line[kKgcLineSize];
    if (!found || !readFirstLine(path, line))
        return;
    if (number) {
        char *end = nullptr;
        // Base 0 follows the prefix: "10" gives 10, "0x10" gives 16 and "010" gives 8. If end has
        // not moved there was no number.
        const unsigned long long v = std::strtoull(line, &end, 0);
        *number = end == line ? 0 : v;
    }
    if (text)
        std::snprintf(*text, sizeof *text, "%s", line);
}

int32_t kgcKrt410Number(const char *name)
{
    int32_t v = 0;
    kgc_read_sysfs_int(name, kSysfsKrt410Hwmon, &v);
    return v;
}

uint64_t kgcHwmonNumber(const char *name)
{
    uint64_t v = 0;
    kgc_read_hwmon_attr(name, &v, nullptr);
    return v;
}
