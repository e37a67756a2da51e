/*
 * Turns the command line of the monitor sub-commands into one SmiOptions object that the engine
 * then runs from. A caller creates the object, has it parsed for its mode, and destroys it at the
 * end; device selection is part of parsing for dmon, pmon and replay, while the daemon asks for it
 * later, once the library is initialized. Option ids are positions in each sub-command's own
 * table, so id 3 means metrics in dmon but the log directory in the daemon. Helpers for the
 * daemon's pid file stand at the end.
 */
#include "smi_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "monitor_status.h"
#include "output.h"
#include "util.h"
#include "device_stats.h"
#include "log_query.h"
#include "qzml.h"
#include "report_writer.h"
#include "selection.h"
#include "timelib.h"

namespace {

// Number of samples in dmon and pmon when none is given: the largest 32-bit value.
constexpr uint32_t kEndless = 0xFFFFFFFFu;
constexpr uint32_t kDefaultLimit = 16;
constexpr uint32_t kRaisedLimit = 32;
constexpr uint32_t kMaxDelay = 600;
constexpr uint32_t kMaxPmonDelay = 10;
// "/xwstats-YYYYMMDD" behind the directory; the whole file name must fit the packet log's path.
constexpr size_t kLogNameLength = 17;
constexpr size_t kMaxLogPath = 255;

// Release function of the metrics vector: it frees the two strings and not the pair, which lies in
// the vector's own storage.
void freeMetricPair(void *element)
{
    auto *pair = static_cast<MetricPair *>(element);
    free(pair->name);
    free(pair->unit);
}

// Unused places in pairs have a null name, which ends the row. A row with five pairs, such as 'u',
// has no such end mark, so readers must stop at the array's size as well.
struct MetricLetter {
    char letter;
    struct Pair {
        const char *name, *unit;
    } pairs[5];
};

// The order inside a row is the order of the columns on screen; a sixth pair in a row needs a
// larger array.
const MetricLetter kMetricLetters[] = {
    {'p', {{"pwr", "W"}, {"gtemp", "C"}}},
    {'u', {{"3d", "%"}, {"2d", "%"}, {"mem", "%"}, {"enc", "%"}, {"dec", "%"}}},
    {'c', {{"mclk", "MHz"}, {"pclk", "MHz"}}},
    {'v', {{"pviol", "%"}, {"tviol", "bool"}}},
    {'m', {{"fb", "MB"}, {"bar1", "MB"}}},
    {'t', {{"rxpci", "MB/s"}, {"txpci", "MB/s"}}},
};

int parseDelay(SmiOptions *o, uint64_t id, uint32_t defaultValue, uint32_t maximum)
{
    if (smiOptionGetBounded(o, id, defaultValue, maximum, &o->delay) != 0) {
        writeLog("Collection delay/interval should be between 1 second and %u seconds\n", maximum);
        o->usage(o->parser, 2);
    }
    return 0;
}

// The defaults stay in letters when the option is absent, which relies on smiOptionGetString
// leaving its output alone in that case.
int selectMetrics(SmiOptions *o, uint64_t id, const char *defaults, int mode)
{
    const char *letters = defaults;
    smiOptionGetString(o->parser, id, &letters);
    if (smiParseMetricSelection(o, letters, mode) != 0) {
        writeLog("Failed to find any metric to display\n");
        return kMonFailed;
    }
    return 0;
}

// Accepts 'D' and 'T' in either order and ignores repeats, so "TDD" equals "DT". Another character
// or an empty value is an error; without the option both columns stay off.
int parseDisplayOptions(SmiOptions *o)
{
    const char *letters = nullptr;
    if (!smiOptionGetString(o->parser, 4, &letters))
        return 0;
    bool seenD = false, seenT = false;
    for (const char *p = letters; *p; ++p) {
        if (*p == 'D' && !seenD) {
            seenD = true;
            o->showDate = 1;
        } else if (*p == 'T' && !seenT) {
            seenT = true;
            o->showTime = 1;
        } else if (*p != 'D' && *p != 'T') {
            writeLog("Error in parsing options\n");
            return kMonFailed;
        }
    }
    if (!*letters) {
        writeLog("Error in parsing options\n");
        return kMonFailed;
    }
    return 0;
}

int parseDisplayMode(SmiOptions *o, int mode)
{
    // The mode has to be set before smiSelectDevices runs, because that function filters GPUs by
    // it for pmon.
    o->mode = mode;
    const char *file = nullptr;
    smiOptionGetString(o->parser, 5, &file);
    if (!createLog(file))
        return kMonFailed;
    parseDelay(o, 1, 1, mode == kModePmon ? kMaxPmonDelay : kMaxDelay);
    if (smiOptionGetBounded(o, 2, kEndless, kEndless, &o->count) != 0) {
        writeLog("Invalid value for number of samples to be displayed\n");
        o->usage(o->parser, 2);
    }
    const int rc = smiSelectDevices(o, 0, kDefaultLimit);
    if (rc != 0) {
        writeLog(rc == kMonMissing ? "Failed to parse device(s) specified at the command-line\n"
                                   : "Not supported on the device(s)\n");
        return rc;
    }
    if (selectMetrics(o, 3, mode == kModePmon ? "u" : "puc", mode) != 0)
        return kMonFailed;
    return parseDisplayOptions(o);
}

// Fills in the daemon's settings while the process still has its starting directory and the user's
// output. GPUs are not chosen here; qzsmiDaemon does that after detaching.
int parseDaemonMode(SmiOptions *o)
{
    o->mode = kModeDaemon;
    // A terminate request needs no directory, delay or metrics, so nothing else is read and no
    // directory gets created.
    if (smiOptionIsPresent(o->parser, 5)) {
        o->terminate = 1;
        return 0;
    }
    const char *dir = kDefaultLogDirectory;
    smiOptionGetString(o->parser, 3, &dir);
    const char *join = nullptr;
    smiOptionGetString(o->parser, 4, &join);
    // The suffix becomes part of a file name written as root: it may not leave the directory.
    if (join && strchr(join, '/')) {
        writeLog("The join suffix \"%s\" may not contain \"/\"\n", join);
        return kMonFailed;
    }
    // The 1 beside the suffix is its dash. "/var/log/x" with suffix "ab" makes 10 + 17 + 3 = 30
    // characters.
    const size_t nameLength = strlen(dir) + kLogNameLength + (join ? 1 + strlen(join) : 0);
    if (nameLength > kMaxLogPath) {
        writeLog("The log file name in \"%s\" would be longer than %zu characters\n", dir, kMaxLogPath);
        return kMonFailed;
    }
    struct stat st;
    // Another starter may create it at the same moment: a directory that exists is success.
    if ((stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) && mkdir(dir, 0700) != 0 &&
        !(errno == EEXIST && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)))
        return kMonBadState;
    // The daemon leaves the working directory, so a relative directory is made absolute now.
    if (!(o->path = realpath(dir, nullptr))) {
        writeLog("Failed to resolve the log directory \"%s\"\n", dir);
        return kMonFailed;
    }
    // The resolved path may be longer than the given one, so the length is checked again. "logs"
    // gives a nameLength of 21; if it resolves to "/srv/logs", the sum is 9 + 21 - 4 = 26.
    if (strlen(o->path) + nameLength - strlen(dir) > kMaxLogPath) {
        writeLog("The log file name in \"%s\" would be longer than %zu characters\n", o->path, kMaxLogPath);
        return kMonFailed;
    }
    parseDelay(o, 1, 10, kMaxDelay);
    if (selectMetrics(o, 2, "puc", kModeDaemon) != 0)
        return kMonFailed;
    // Copied because smiOptionsDestroy frees the suffix; the log writer keeps the bare pointer, so
    // the options must outlive it.
    if (join && !(o->join = strdup(join)))
        return kMonFailed;
    o->count = 0;
    return 0;
}

// The order of steps matters: the path must be stored before the times are read, since they take
// their date from the file name, and the times must be known before the log is scanned for GPUs.
int parseReplayMode(SmiOptions *o)
{
    const char *input = nullptr;
    if (!smiOptionGetString(o->parser, 2, &input)) {
        writeLog("Input File Name must be specified\n");
        o->usage(o->parser, 2);
    }
    struct stat st;
    if (stat(input, &st) != 0 || !S_ISREG(st.st_mode)) {
        writeLog("Failed to validate log file\n");
        return kMonFailed;
    }
    if (!(o->path = strdup(input)))
        return kMonFailed;
    if (selectMetrics(o, 1, "puc", kModeReplay) != 0)
        return kMonFailed;
    o->mode = kModeReplay;
    const char *text = nullptr;
    if (smiOptionGetString(o->parser, 3, &text) && smiParseTimeRange(o, text, &o->begin) != 0)
        return kMonFailed;
    if (smiOptionGetString(o->parser, 4, &text) && smiParseTimeRange(o, text, &o->end) != 0)
        return kMonFailed;
    // Zero means no bound was given, so the two are compared when both are set. Equal times are
    // refused too.
    if (o->begin && o->end && o->begin >= o->end) {
        writeLog("Invalid begin/end time combination\n");
        return kMonFailed;
    }
    const char *output = nullptr;
    smiOptionGetString(o->parser, 5, &output);
    if (!createLog(output))
        return kMonFailed;
    o->outputFile = output ? 1 : 0;
    // One mark per GPU index removes duplicates and sorts: "3,1,3" adds GPU 1 and then GPU 3.
    uint8_t marks[kLogMaxGpus] = {};
    bool any = false;
    const char *ids = nullptr;
    if (smiOptionGetString(o->parser, 0, &ids)) {
        // strtok_r writes into the text it splits, so it gets a copy.
        char *work = strdup(ids);
        if (!work)
            return kMonNoElement;
        char *saved = nullptr;
        for (char *tok = strtok_r(work, ",", &saved); tok; tok = strtok_r(nullptr, ",", &saved)) {
            // Tokens that are not numbers and indexes beyond the table are passed over silently;
            // the list fails when nothing usable is left.
            if (!isUnsignedString(tok))
                continue;
            const unsigned long index = strtoul(tok, nullptr, 10);
            if (index < kLogMaxGpus) {
                marks[index] = 1;
                any = true;
            }
        }
        free(work);
        if (!any) {
            writeLog("Failed to identify any devices from command-line args\n");
            return kMonFailed;
        }
    } else {
        writeLog("#Identifying devices from the log file\n");
        // The scan receives the time range, and its marks replace the list the user did not give.
        LogDeviceScan scan{o->begin, o->end, {}};
        if (logQueryUtilGetDevicesInLog(o->path, &scan) != 0) {
            writeLog("Failed to identify any devices from the log file\n");
            return kMonFailed;
        }
        memcpy(marks, scan.marks, sizeof marks);
    }
    for (uint32_t i = 0; i < kLogMaxGpus; ++i)
        if (marks[i] && smiOptionsAddDevice(o, i) != 0)
            return kMonFailed;
    return 0;
}

} // namespace

extern "C" {

SmiOptions *smiOptionsCreate(int argc, char **argv, const CmdLineOption *table, int rowCount, smiUsagePrinter usage,
                             smiHelpPrinter help)
{
    if (!usage || !help || !table)
        return nullptr;
    // Zeroed memory matters: if a later step fails, smiOptionsDestroy runs on the half-built
    // object and must find null where nothing was allocated.
    auto *o = static_cast<SmiOptions *>(calloc(1, sizeof(SmiOptions)));
    if (!o)
        return nullptr;
    o->usage = usage;
    o->help = help;
    o->devices = vector_init(0, sizeof(uint32_t), nullptr);
    o->metrics = vector_init(0, sizeof(MetricPair), freeMetricPair);
    if (!o->devices || !o->metrics || smiOptionParserCreate(argc, argv, table, rowCount, &o->parser) != 0) {
        smiOptionsDestroy(o);
        return nullptr;
    }
    return o;
}

// Frees path and join with free, so whoever sets them must use malloc-based memory, as strdup and
// realpath do here. Both may still be null, which free accepts.
void smiOptionsDestroy(SmiOptions *o)
{
    if (!o)
        return;
    vector_destroy(o->devices);
    vector_destroy(o->metrics);
    smiOptionParserDestroy(o->parser);
    free(o->path);
    free(o->join);
    free(o);
}

// Absent and invalid are different results: with default 10 and maximum 600, a missing option
// yields 10 and success, while 0 or 601 yields kMonFailed and leaves value untouched.
int smiOptionGetBounded(SmiOptions *o, uint64_t id, uint32_t defaultValue, uint32_t maximum, uint32_t *value)
{
    if (!smiOptionIsPresent(o->parser, id)) {
        *value = defaultValue;
        return 0;
    }
    unsigned long long number = 0;
    if (!smiOptionGetUll(o->parser, id, &number) || number == 0 || (maximum < kEndless && number > maximum))
        return kMonFailed;
    *value = (uint32_t)number;
    return 0;
}

int smiOptionsAddDevice(SmiOptions *o, uint32_t gpu)
{
    return vector_push_back(o->devices, &gpu) == 0 ? 0 : kMonFailed;
}

int smiOptionsAddMetric(SmiOptions *o, const char *name, const char *unit)
{
    // After a successful push the strings belong to the vector and are released by freeMetricPair;
    // on failure they are still owned here.
    MetricPair pair{strdup(name), strdup(unit)};
    if (!pair.name || !pair.unit || vector_push_back(o->metrics, &pair) != 0) {
        free(pair.name);
        free(pair.unit);
        return kMonFailed;
    }
    return 0;
}

// Columns follow the order of the letters and not of the table: "up" puts the five 'u' metrics
// before power and temperature. An unknown letter fails the call, though metrics of the letters
// before it have been added by then.
int smiParseMetricSelection(SmiOptions *o, const char *letters, int mode)
{
    if (!letters || !*letters)
        return kMonFailed;
    bool seen[256] = {};
    for (const char *p = letters; *p; ++p) {
        const auto c = (unsigned char)*p;
        const MetricLetter *row = nullptr;
        for (const MetricLetter &l : kMetricLetters)
            if (l.letter == (char)c)
                row = &l;
        if (!row)
            return kMonFailed;
        // A repeated letter adds nothing, so "pup" equals "pu".
        if (seen[c])
            continue;
        seen[c] = true;
        for (const auto &pair : row->pairs) {
            if (!pair.name)
                break;
            if (mode == kModePmon && std::string_view(pair.name) == "bar1")
                continue;
            smiOptionsAddMetric(o, pair.name, pair.unit);
        }
    }
    return 0;
}

int smiSelectDevices(SmiOptions *o, uint64_t id, uint32_t limit)
{
    const char *list = nullptr;
    // An option given without a value is reported apart from "no device found", and
    // parseDisplayMode picks its message by that.
    if (smiOptionIsPresent(o->parser, id) && !smiOptionGetString(o->parser, id, &list))
        return kMonMissing;
    unsigned int count = 0;
    qzmlDevice_t *handles = nullptr;
    getDeviceList(list, &count, &handles);
    if (!handles || !handles[0]) {
        free(handles);
        return kMonFailed;
    }
    // Filters in place: keptCount never runs ahead of i, so an entry is overwritten only after it
    // was read. The array ends with a null handle, and one free releases it.
    qzmlDevice_t *kept = handles;
    size_t keptCount = 0;
    for (size_t i = 0; handles[i]; ++i) {
        if (o->mode == kModePmon) {
            qzmlGpuVirtualizationMode_t virt = 0;
            const qzmlReturn_t rc = qzmlDeviceGetVirtualizationMode(handles[i], &virt);
            // A GPU that cannot report a virtualization mode is treated as an ordinary one; other
            // errors end the selection.
            if (rc != QZML_SUCCESS && rc != QZML_ERROR_NOT_SUPPORTED) {
                free(handles);
                return kMonLibraryFailed;
            }
            if (rc == QZML_SUCCESS && (virt == QZML_GPU_VIRTUALIZATION_MODE_HOST_VGPU || virt == 4))
                continue;
        }
        if (smiDeviceIsSupported(handles[i]))
            kept[keptCount++] = handles[i];
    }
    if (keptCount == 0) {
        free(handles);
        return kMonFailed;
    }
    uint32_t effective = limit;
    if (limit != 0) {
        if (const char *all = getenv("QZSMI_SHOW_ALL_DEVICES")) {
            if (strtol(all, nullptr, 10) == 1)
                effective = kRaisedLimit;
        } else if (keptCount > limit) {
            smiPrintf("\nWARNING: Only monitoring up to 4 GPUs is supported by default.\n");
            smiPrintf("Set QZSMI_SHOW_ALL_DEVICES=1 to increase the limit up to 16 GPUs.\n");
            smiPrintf("Performance may be impacted by doing so.\n\n");
        }
    }
    // An effective limit of 0 means no limit. A GPU whose index cannot be read is left out but
    // still uses up a place under the limit.
    for (size_t i = 0; i < keptCount && (effective == 0 || i < effective); ++i) {
        unsigned int index = 0;
        if (qzmlDeviceGetIndex(kept[i], &index) == QZML_SUCCESS)
            smiOptionsAddDevice(o, index);
    }
    free(handles);
    return 0;
}

// Combines a time of day with the date in the log's file name, so o->path must be set first. The
// time output is written by the last step alone.
int smiParseTimeRange(SmiOptions *o, const char *text, uint32_t *time)
{
    int h = -1, m = -1, s = -1;
    char tail = 0;
    // The extra %c catches text behind the seconds: "10:20:30x" fills four fields and is refused.
    // Hour 24 is accepted as exactly 24:00:00.
    if (!text || sscanf(text, "%d:%d:%d%c", &h, &m, &s, &tail) != 3 || h < 0 || m < 0 || s < 0 || h > 24 || m > 59 ||
        s > 59 || (h == 24 && (m != 0 || s != 0))) {
        writeLog("Error in parsing start time");
        return kMonFailed;
    }
    // The date is the eight digits after "xwstats-", so a join suffix behind them does not matter.
    const char *name = o && o->path ? strrchr(o->path, '/') : nullptr;
    // Searching the last path component alone keeps a directory called "xwstats-" something from
    // being taken for the file.
    name = name ? name + 1 : (o ? o->path : nullptr);
    const char *digits = name ? strstr(name, "xwstats-") : nullptr;
    int year = 0, month = 0, day = 0;
    // The length is checked first so the loop stays inside the string. The digit test is needed
    // because sscanf's %d would also take signs and blanks.
    bool dateOk = digits && strlen(digits + 8) >= 8;
    for (int i = 0; dateOk && i < 8; ++i)
        dateOk = digits[8 + i] >= '0' && digits[8 + i] <= '9';
    if (!dateOk || sscanf(digits + 8, "%4d%2d%2d", &year, &month, &day) != 3) {
        writeLog("Error in parsing file name");
        return kMonFailed;
    }
    struct tm t {};
    // struct tm counts years from 1900 and months from 0: "xwstats-20240305" gives 124, 2 and 5.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return timelib_tm_to_ts(&t, time) == 0 ? 0 : kMonFailed;
}

int smiParseMonitorOptions(SmiOptions *o, uint64_t helpId, int mode)
{
    // Help comes before the order check, so it is reached even when the rest of the command line
    // is wrong.
    if (smiOptionIsPresent(o->parser, helpId))
        o->help(o->parser);
    const char *unknown = nullptr, *missing = nullptr;
    const int order = smiOptionCheckOrder(o->parser, &unknown, &missing);
    if (order == 1)
        writeLog("Option \"%s\" is not recognized.\n", unknown);
    else if (order == 2)
        writeLog("Option \"%s\" is missing its value.\n", missing);
    if (order != 0)
        o->usage(o->parser, 2);
    switch (mode) {
    case kModeDmon:
    case kModePmon:
        return parseDisplayMode(o, mode);
    case kModeDaemon:
    case kModeDaemonAlt:
        return parseDaemonMode(o);
    case kModeReplay:
        return parseReplayMode(o);
    default:
        return 0;
    }
}

// Looks in /proc, so processes of other users are found as well. A number can be reused by another
// program, which is why runningDaemon also checks the file lock and the program.
int isPidAlive(long pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld", pid);
    return access(path, F_OK) == 0 ? 1 : 0;
}

int readDaemonPid(long *pid)
{
    FILE *f = fopen(kDaemonPidFile, "r");
    if (!f)
        return kMonFailed;
    // An empty file, as it is between the daemon creating it and writing to it, gives no number:
    // the call fails and pid keeps its old value, so callers set it to 0 beforehand.
    const int n = fscanf(f, "%ld", pid);
    fclose(f);
    return n == 1 ? 0 : kMonFailed;
}
}
