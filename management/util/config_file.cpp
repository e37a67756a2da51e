// Settings and vGPU list files. Both are replaced whole through a temporary file
// next to them and a rename, so a crash or a full disk leaves the old file intact.
#include "config_file_private.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "report_writer_private.h"

extern "C" {
configOption_t config_options[3] = {
    {"virt_mode", 1, 0, 2},
    {"codec_sched_policy", 0, 1, 2},
    {"sched_sched_time", 16, 0, 1000},
};
}

namespace {

enum { kVirtMode = 0, kSchedPolicy = 1, kSchedTime = 2 };

// Longest fields a list line keeps: "%36s %15s %63s".
constexpr size_t kUuidMax = 36, kBusIdMax = 15, kTypeMax = 63;
constexpr int kLineSize = 256;

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isspace((unsigned char)s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isspace((unsigned char)s.back()))
        s.remove_suffix(1);
    return s;
}

// Writes text to a temporary file beside path, syncs it and renames it over path.
// The new file keeps the old one's mode; false (errno set) when any step fails.
bool replaceFile(const char *path, const std::string &text)
{
    std::string tmp = std::string(path) + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0)
        return false;
    struct stat old{};
    const mode_t mode = stat(path, &old) == 0 ? (old.st_mode & 07777) : 0644;
    bool ok = fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? (size_t)n : 0;
    }
    ok = ok && fsync(fd) == 0;
    const int savedErrno = errno;
    ok = (close(fd) == 0) && ok;
    if (ok && rename(tmp.c_str(), path) == 0)
        return true;
    const int err = ok ? errno : savedErrno;
    unlink(tmp.c_str());
    errno = err ? err : EIO;
    return false;
}

// Splits one line into a name and its decimal value; false when it does not parse.
bool parseLine(const char *raw, std::string_view *name, long *value)
{
    std::string_view line(raw, strnlen(raw, kLineSize - 1));
    if (const size_t nl = line.find('\n'); nl != std::string_view::npos)
        line = line.substr(0, nl);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    *name = trim(line.substr(0, eq));
    if (name->size() < 2)
        return false;
    const std::string valueText(line.substr(eq + 1));
    *value = strtol(valueText.c_str(), nullptr, 10);
    return true;
}

bool writeConfigFile()
{
    std::string text;
    for (const configOption_t &row : config_options) {
        text += std::string(row.name, strnlen(row.name, sizeof row.name));
        text += " = " + std::to_string(row.value) + "\n";
    }
    if (!replaceFile(QZML_VIRT_CONFIG_FILE, text)) {
        perror("can't open files\n");
        return false;
    }
    return true;
}

qzmlReturn_t setOption(int row, int value)
{
    configOption_t &opt = config_options[row];
    if (value < opt.min || value > opt.max)
        return QZML_ERROR_UNKNOWN;
    readConfigFile();
    opt.value = value;
    return writeConfigFile() ? QZML_SUCCESS : QZML_ERROR_UNKNOWN;
}

// A token that a list line can hold and read back as one field.
bool fitsField(const char *text, size_t max)
{
    if (!text)
        return false;
    const size_t n = strnlen(text, max + 1);
    if (n == 0 || n > max)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (isspace((unsigned char)text[i]))
            return false;
    return true;
}

bool nodeFits(const vgpuConfigNode_t &node)
{
    return fitsField(node.uuid, kUuidMax) && fitsField(node.busId, kBusIdMax) && fitsField(node.type, kTypeMax);
}

// The list file's bytes as they are; an absent file is empty.
bool readWhole(const char *path, std::string *out)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return errno == ENOENT;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        out->append(chunk, n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

} // namespace

extern "C" {

qzmlReturn_t readConfigFile(void)
{
    FILE *f = fopen(QZML_VIRT_CONFIG_FILE, "r+");
    if (!f)
        return QZML_ERROR_NOT_FOUND;
    char raw[kLineSize];
    while (fgets(raw, sizeof raw, f)) {
        std::string_view name;
        long value = 0;
        if (!parseLine(raw, &name, &value))
            continue;
        configOption_t *row = nullptr;
        // Row names are at most 63 characters: a longer name matches none.
        for (configOption_t &opt : config_options)
            if (name == opt.name)
                row = &opt;
        if (!row) {
            const std::string unknown(name);
            printf("Unknown option: %s\n", unknown.c_str());
            traceLogPrint("stdout", "Unknown option: %s\n", unknown.c_str());
            continue;
        }
        if (value >= row->min && value <= row->max)
            row->value = (int)value;
    }
    fclose(f);
    return QZML_SUCCESS;
}

qzmlReturn_t configGetVirtMode(int *value)
{
    *value = config_options[kVirtMode].value;
    return QZML_SUCCESS;
}

qzmlReturn_t configGetScheduler(int *value)
{
    *value = config_options[kSchedPolicy].value;
    return QZML_SUCCESS;
}

qzmlReturn_t configGetSchedInterval(int *value)
{
    *value = config_options[kSchedTime].value;
    return QZML_SUCCESS;
}

qzmlReturn_t configSetVirtMode(int value) { return setOption(kVirtMode, value); }
qzmlReturn_t configSetSchedulerMode(int value) { return setOption(kSchedPolicy, value); }
qzmlReturn_t configSetSchedInterval(int value) { return setOption(kSchedTime, value); }

void configFreeVgpuList(vgpuConfigNode_t *list)
{
    while (list) {
        vgpuConfigNode_t *next = list->next;
        free(list);
        list = next;
    }
}

qzmlReturn_t configReadVgpuFile(vgpuConfigNode_t **list)
{
    if (!list)
        return QZML_ERROR_INVALID_ARGUMENT;
    FILE *f = fopen(QZML_VGPU_LIST_FILE, "r");
    if (!f)
        return QZML_ERROR_NOT_FOUND;
    vgpuConfigNode_t *head = nullptr, **tail = &head;
    bool whole = true;
    char line[kLineSize];
    while (fgets(line, sizeof line, f)) {
        auto *node = static_cast<vgpuConfigNode_t *>(calloc(1, sizeof(vgpuConfigNode_t)));
        if (!node) {
            perror("Failed to allocate memory for new node");
            whole = false;
            break;
        }
        if (sscanf(line, "%36s %15s %63s", node->uuid, node->busId, node->type) != 3) {
            fprintf(stderr, "Failed to parse line: %s", line);
            free(node);
            continue;
        }
        *tail = node;
        tail = &node->next;
    }
    whole = whole && !ferror(f);
    fclose(f);
    // A partial list must not reach a caller that would save it back.
    if (!whole) {
        configFreeVgpuList(head);
        return QZML_ERROR_UNKNOWN;
    }
    *list = head;
    return QZML_SUCCESS;
}

qzmlReturn_t configSaveVgpuList(vgpuConfigNode_t *list)
{
    std::string text;
    for (const vgpuConfigNode_t *node = list; node; node = node->next) {
        if (!nodeFits(*node))
            return QZML_ERROR_INVALID_ARGUMENT;
        text += node->uuid;
        text += ' ';
        text += node->busId;
        text += ' ';
        text += node->type;
        text += '\n';
    }
    if (!replaceFile(QZML_VGPU_LIST_FILE, text)) {
        perror("Failed to open file for writing");
        return QZML_ERROR_NOT_FOUND;
    }
    return QZML_SUCCESS;
}

qzmlReturn_t configAppendVgpu(const char *uuid, const char *busId, int type)
{
    if (!fitsField(uuid, kUuidMax) || !fitsField(busId, kBusIdMax))
        return QZML_ERROR_INVALID_ARGUMENT;
    std::string text;
    if (!readWhole(QZML_VGPU_LIST_FILE, &text)) {
        perror("Failed to open file for writing");
        return QZML_ERROR_NOT_FOUND;
    }
    char line[kLineSize];
    snprintf(line, sizeof line, "%s %s %d\n", uuid, busId, type);
    text += line;
    if (!replaceFile(QZML_VGPU_LIST_FILE, text)) {
        perror("Failed to open file for writing");
        return QZML_ERROR_NOT_FOUND;
    }
    return QZML_SUCCESS;
}

qzmlReturn_t configDeleteVgpuByBusId(const char *busId)
{
    if (!busId)
        return QZML_ERROR_INVALID_ARGUMENT;
    vgpuConfigNode_t *list = nullptr;
    const qzmlReturn_t rc = configReadVgpuFile(&list);
    if (rc != QZML_SUCCESS)
        return rc;
    const size_t n = strlen(busId);
    for (vgpuConfigNode_t **link = &list; *link; link = &(*link)->next) {
        if (strncasecmp((*link)->busId, busId, n) == 0) {
            vgpuConfigNode_t *gone = *link;
            *link = gone->next;
            free(gone);
            break;
        }
    }
    const qzmlReturn_t saved = configSaveVgpuList(list);
    configFreeVgpuList(list);
    return saved;
}

} // extern "C"
