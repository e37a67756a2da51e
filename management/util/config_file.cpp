// Settings and vGPU list files. Both are read whole from regular files of bounded size and
// replaced through a temporary file and a rename, so a crash or a full disk leaves the old file
// intact; a file that could not be read is never replaced. A line is always one line: a line
// or field too long for its format is one malformed line, never cut into two.
#include "config_file_private.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "display_text.h"
#include "report_writer_private.h"
#include "settings_file.h"

extern "C" {
configOption_t config_options[3] = {
    {"virt_mode", 1, 0, 2},
    {"codec_sched_policy", 0, 1, 2},
    {"sched_sched_time", 16, 0, 1000},
};
}

namespace {

using qzml::FileRead;

enum { kVirtMode = 0, kSchedPolicy = 1, kSchedTime = 2 };

// Longest line of either file and longest fields of a list line ("%36s %15s %63s").
constexpr size_t kMaxLine = 255;
constexpr size_t kUuidMax = 36, kBusIdMax = 15, kTypeMax = 63;
// Far beyond any real content; keeps a wrong file from being read into memory whole.
constexpr size_t kMaxConfigFile = 64 * 1024;
constexpr size_t kMaxListFile = 1024 * 1024;

bool isBlank(char c)
{
    return isspace((unsigned char)c) != 0;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// A line that no reader may cut: longer than the format allows, or holding a zero byte.
bool overlong(std::string_view line)
{
    return line.size() > kMaxLine || line.find('\0') != std::string_view::npos;
}

void traceSkipped(const char *path, unsigned lineNo, std::string_view why)
{
    traceLogPrint("config", "%s line %u skipped: %.*s\n", path, lineNo, (int)why.size(), why.data());
}

// Splits one settings line into a name and its decimal value; false when it does not parse.
bool parseLine(std::string_view line, std::string_view *name, long *value)
{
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

// Each unknown name once per process, though a setter reads the file again; shown safe for a
// terminal.
void reportUnknown(std::string_view name)
{
    static std::mutex mutex;
    static std::set<std::string, std::less<>> reported;
    const std::lock_guard<std::mutex> hold(mutex);
    if (!reported.emplace(name).second)
        return;
    const std::string shown = qz::displayText(name);
    printf("Unknown option: %s\n", shown.c_str());
    traceLogPrint("stdout", "Unknown option: %s\n", shown.c_str());
}

// Reads the settings file into the table; its state tells a setter whether it may rewrite it.
FileRead loadConfig()
{
    std::string content;
    const FileRead state = qzml::readSettingsFile(QZML_VIRT_CONFIG_FILE, kMaxConfigFile, true, &content);
    if (state != FileRead::Read)
        return state;
    unsigned lineNo = 0;
    qzml::forEachLine(content, [&](std::string_view line, bool) {
        ++lineNo;
        if (overlong(line)) {
            traceSkipped(QZML_VIRT_CONFIG_FILE, lineNo, "longer than a line");
            return;
        }
        std::string_view name;
        long value = 0;
        if (!parseLine(line, &name, &value))
            return;
        configOption_t *row = nullptr;
        // Row names are at most 63 characters: a longer name matches none.
        for (configOption_t &opt : config_options)
            if (name == opt.name)
                row = &opt;
        if (!row) {
            reportUnknown(name);
            return;
        }
        if (value >= row->min && value <= row->max)
            row->value = (int)value;
    });
    return FileRead::Read;
}

bool writeConfigFile()
{
    std::string text;
    for (const configOption_t &row : config_options) {
        text += std::string(row.name, strnlen(row.name, sizeof row.name));
        text += " = " + std::to_string(row.value) + "\n";
    }
    if (!qzml::replaceSettingsFile(QZML_VIRT_CONFIG_FILE, text)) {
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
    const qzml::SettingsFilesLock lock;
    if (!lock.held()) {
        perror("can't open files\n");
        return QZML_ERROR_UNKNOWN;
    }
    // settings that could not be read are never overwritten with defaults
    if (loadConfig() == FileRead::Unreadable) {
        fprintf(stderr, "%s is not a readable settings file; left as it is\n", QZML_VIRT_CONFIG_FILE);
        return QZML_ERROR_UNKNOWN;
    }
    opt.value = value;
    return writeConfigFile() ? QZML_SUCCESS : QZML_ERROR_UNKNOWN;
}

// A token that a list line can hold and read back as one field.
bool fitsField(std::string_view text, size_t max)
{
    if (text.empty() || text.size() > max)
        return false;
    for (char c : text)
        if (isBlank(c) || c == '\0')
            return false;
    return true;
}

bool fitsField(const char *text, size_t max)
{
    return text && fitsField(std::string_view(text, strnlen(text, max + 1)), max);
}

bool nodeFits(const vgpuConfigNode_t &node)
{
    return fitsField(node.uuid, kUuidMax) && fitsField(node.busId, kBusIdMax) && fitsField(node.type, kTypeMax);
}

// The three fields of a well-formed list line; further fields are ignored, as the line's
// format always did. False for a malformed line.
struct ListLine {
    std::string_view uuid, busId, type;
};

bool parseListLine(std::string_view line, ListLine *out)
{
    if (overlong(line))
        return false;
    std::string_view fields[3];
    size_t n = 0;
    while (n < 3) {
        while (!line.empty() && isBlank(line.front()))
            line.remove_prefix(1);
        if (line.empty())
            break;
        size_t len = 0;
        while (len < line.size() && !isBlank(line[len]))
            ++len;
        fields[n++] = line.substr(0, len);
        line.remove_prefix(len);
    }
    if (n < 3 || !fitsField(fields[0], kUuidMax) || !fitsField(fields[1], kBusIdMax) || !fitsField(fields[2], kTypeMax))
        return false;
    *out = {fields[0], fields[1], fields[2]};
    return true;
}

// One line of the list file as it stands, with its newline when it had one.
struct RawLine {
    std::string_view text;
    bool complete;
    bool comment;
    bool wellFormed;
    ListLine fields;
};

// No UUID begins with "#": such a line is a note of the file's keeper, never a vGPU.
bool isComment(std::string_view line)
{
    const std::string_view t = trim(line);
    return !t.empty() && t.front() == '#';
}

std::vector<RawLine> splitList(std::string_view content)
{
    std::vector<RawLine> lines;
    qzml::forEachLine(content, [&](std::string_view text, bool complete) {
        RawLine l{text, complete, isComment(text), false, {}};
        l.wellFormed = !l.comment && parseListLine(text, &l.fields);
        lines.push_back(l);
    });
    return lines;
}

// The list file's bytes; 6 without a file, 999 when it could not be read whole.
qzmlReturn_t readList(std::string *content, bool absentIsEmpty)
{
    switch (qzml::readSettingsFile(QZML_VGPU_LIST_FILE, kMaxListFile, false, content)) {
    case FileRead::Read:
        return QZML_SUCCESS;
    case FileRead::Absent:
        content->clear();
        return absentIsEmpty ? QZML_SUCCESS : QZML_ERROR_NOT_FOUND;
    case FileRead::Unreadable:
        break;
    }
    return QZML_ERROR_UNKNOWN;
}

// A kept line, byte for byte, with the newline it had (only the last line may lack one).
void appendLine(std::string *text, const RawLine &line)
{
    text->append(line.text);
    if (line.complete)
        text->push_back('\n');
}

// A new line; a last line without its newline keeps its own line.
void appendNode(std::string *text, const vgpuConfigNode_t &node)
{
    if (!text->empty() && text->back() != '\n')
        text->push_back('\n');
    *text += node.uuid;
    *text += ' ';
    *text += node.busId;
    *text += ' ';
    *text += node.type;
    *text += '\n';
}

qzmlReturn_t lockFailed()
{
    perror("Failed to open file for writing");
    return QZML_ERROR_NOT_FOUND;
}

qzmlReturn_t saveList(const std::string &text)
{
    if (!qzml::replaceSettingsFile(QZML_VGPU_LIST_FILE, text)) {
        perror("Failed to open file for writing");
        return QZML_ERROR_NOT_FOUND;
    }
    return QZML_SUCCESS;
}

} // namespace

extern "C" {

qzmlReturn_t configLockFiles(void)
{
    return qzml::lockSettingsFiles() ? QZML_SUCCESS : QZML_ERROR_UNKNOWN;
}

void configUnlockFiles(void)
{
    qzml::unlockSettingsFiles();
}

qzmlReturn_t readConfigFile(void)
{
    return loadConfig() == FileRead::Read ? QZML_SUCCESS : QZML_ERROR_NOT_FOUND;
}

// Nothing calls this yet.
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

qzmlReturn_t configSetVirtMode(int value)
{
    return setOption(kVirtMode, value);
}
qzmlReturn_t configSetSchedulerMode(int value)
{
    return setOption(kSchedPolicy, value);
}
qzmlReturn_t configSetSchedInterval(int value)
{
    return setOption(kSchedTime, value);
}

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
    std::string content;
    const qzmlReturn_t rc = readList(&content, false);
    if (rc != QZML_SUCCESS)
        return rc;
    vgpuConfigNode_t *head = nullptr, **tail = &head;
    unsigned lineNo = 0;
    for (const RawLine &line : splitList(content)) {
        ++lineNo;
        if (line.comment)
            continue;
        if (!line.wellFormed) {
            fprintf(stderr, "Failed to parse line: %.*s%s", (int)line.text.size(), line.text.data(),
                    line.complete ? "\n" : "");
            if (overlong(line.text))
                traceSkipped(QZML_VGPU_LIST_FILE, lineNo, "longer than a line");
            else
                traceSkipped(QZML_VGPU_LIST_FILE, lineNo, "not a uuid, a bus id and a type that fit");
            continue;
        }
        auto *node = static_cast<vgpuConfigNode_t *>(calloc(1, sizeof(vgpuConfigNode_t)));
        if (!node) {
            perror("Failed to allocate memory for new node");
            // A partial list must not reach a caller that would save it back.
            configFreeVgpuList(head);
            return QZML_ERROR_UNKNOWN;
        }
        memcpy(node->uuid, line.fields.uuid.data(), line.fields.uuid.size());
        memcpy(node->busId, line.fields.busId.data(), line.fields.busId.size());
        memcpy(node->type, line.fields.type.data(), line.fields.type.size());
        *tail = node;
        tail = &node->next;
    }
    *list = head;
    return QZML_SUCCESS;
}

// Rewrites the file to hold the list's vGPUs: a line of a vGPU still in the list stays as it
// is, a line of a vGPU no longer in it goes, every other line (comments, malformed lines)
// stays byte for byte, and vGPUs not yet in the file are added at the end.
qzmlReturn_t configSaveVgpuList(vgpuConfigNode_t *list)
{
    std::vector<const vgpuConfigNode_t *> pending;
    for (const vgpuConfigNode_t *node = list; node; node = node->next) {
        if (!nodeFits(*node))
            return QZML_ERROR_INVALID_ARGUMENT;
        pending.push_back(node);
    }
    const qzml::SettingsFilesLock lock;
    if (!lock.held())
        return lockFailed();
    std::string content;
    const qzmlReturn_t rc = readList(&content, true);
    if (rc != QZML_SUCCESS)
        return rc;
    std::string text;
    for (const RawLine &line : splitList(content)) {
        if (!line.wellFormed) {
            appendLine(&text, line);
            continue;
        }
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (line.fields.uuid == (*it)->uuid && line.fields.busId == (*it)->busId &&
                line.fields.type == (*it)->type) {
                appendLine(&text, line);
                pending.erase(it);
                break;
            }
        }
    }
    for (const vgpuConfigNode_t *node : pending)
        appendNode(&text, *node);
    return saveList(text);
}

qzmlReturn_t configAppendVgpu(const char *uuid, const char *busId, int type)
{
    if (!fitsField(uuid, kUuidMax) || !fitsField(busId, kBusIdMax))
        return QZML_ERROR_INVALID_ARGUMENT;
    const qzml::SettingsFilesLock lock;
    if (!lock.held())
        return lockFailed();
    std::string text;
    if (readList(&text, true) != QZML_SUCCESS) {
        perror("Failed to open file for writing");
        return QZML_ERROR_NOT_FOUND;
    }
    // a last line without its newline keeps its own line
    if (!text.empty() && text.back() != '\n')
        text.push_back('\n');
    char line[kMaxLine + 2];
    snprintf(line, sizeof line, "%s %s %d\n", uuid, busId, type);
    text += line;
    return saveList(text);
}

qzmlReturn_t configDeleteVgpuByBusId(const char *busId)
{
    // an empty bus id would begin every line's bus id
    if (!busId || busId[0] == '\0')
        return QZML_ERROR_INVALID_ARGUMENT;
    const qzml::SettingsFilesLock lock;
    if (!lock.held())
        return lockFailed();
    std::string content;
    const qzmlReturn_t rc = readList(&content, false);
    if (rc != QZML_SUCCESS)
        return rc;
    const size_t n = strlen(busId);
    std::string text;
    bool deleted = false;
    for (const RawLine &line : splitList(content)) {
        if (!deleted && line.wellFormed && line.fields.busId.size() >= n &&
            strncasecmp(line.fields.busId.data(), busId, n) == 0) {
            deleted = true;
            continue;
        }
        appendLine(&text, line);
    }
    if (!deleted)
        return QZML_SUCCESS;
    return saveList(text);
}

} // extern "C"
