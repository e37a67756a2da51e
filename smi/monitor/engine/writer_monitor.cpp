// Display writer: scrolling rows of dmon (one per GPU and cycle) and pmon (one per process).
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "monitor_status.h"
#include "output.h"
#include "hashtable.h"
#include "murmur3.h"
#include "processes.h"
#include "qzml.h"
#include "report_writer.h"
#include "threads.h"
#include "timelib.h"

namespace {

// Both row counters start at 0, so the first row gets a header; with 44 rows under it, the next
// header comes before row 45.
constexpr uint32_t kHeaderEvery = 44;
constexpr size_t kMaxPids = 512; // distinct processes of one pmon print; more are dropped

// Row counters of the two displays; only the writer thread uses them.
uint32_t dmonRows = 0;
uint32_t pmonRows = 0;

vector_t *metricsOf(WriterThread *w)
{
    return writerThreadGetMetrics(w);
}

// Writes two lines, names and then units. The widths must match those of the rows: 11 for date and
// time, 4 for the GPU, 11 and 6 for pid and type, 6 for a metric. A negative width handed to "*"
// means left-aligned, so date and time are padded on the right. The metrics vector is used without
// a check, since the print functions have tested it before they get here.
void printHeader(WriterThreadMonitor *m)
{
    vector_t *metrics = metricsOf(&m->base);
    writeLog("#");
    if (m->showDate)
        writeLog("%*s", -11, "Date");
    if (m->showTime)
        writeLog("%*s", -11, "Time");
    writeLog("%*s", 4, "gpu");
    if (m->showProcesses)
        writeLog("%*s%*s", 11, "pid", 6, "type");
    for (uint64_t i = 0; i < metrics->count; ++i)
        writeLog("%*s", 6, vectorAt<MetricPair>(metrics, i)->name);
    if (m->showProcesses)
        writeLog("%*s", 10, "command");
    writeLog("\n#");
    if (m->showDate)
        writeLog("%*s", -11, "YYYYMMDD");
    if (m->showTime)
        writeLog("%*s", -11, "HH:MM:SS");
    writeLog("%*s", 4, "Idx");
    if (m->showProcesses)
        writeLog("%*s%*s", 11, "#", 6, "C/G");
    for (uint64_t i = 0; i < metrics->count; ++i)
        writeLog("%*s", 6, vectorAt<MetricPair>(metrics, i)->unit);
    if (m->showProcesses)
        writeLog("%*s", 7, "name");
    writeLog("\n");
}

void printTime(WriterThreadMonitor *m, int64_t now)
{
    if (!m->showDate && !m->showTime)
        return;
    struct tm t {};
    timelib_secs_to_tm((int64_t)timelib_gmt_to_local((uint32_t)now), &t);
    char text[64];
    if (m->showDate) {
        timelib_ts_to_date(&t, text, sizeof text);
        writeLog("%*s", -11, text);
    }
    if (m->showTime) {
        timelib_ts_to_readable_time(&t, text, sizeof text);
        writeLog("%*s", -11, text);
    }
}

int printDevices(WriterThreadMonitor *m)
{
    vector_t *devices = writerThreadGetDevices(&m->base);
    vector_t *metrics = metricsOf(&m->base);
    if (!devices || !metrics || devices->count == 0 || metrics->count == 0 || m->base.delay < 1)
        return kMonFailed;
    // One time serves the whole cycle: the rows of every GPU show the same second, and the lookups
    // get the same moment in microseconds.
    const int64_t now = timelib_secSince1970();
    for (uint64_t d = 0; d < devices->count; ++d) {
        const uint32_t gpu = *vectorAt<uint32_t>(devices, d);
        // The counter returns to 0 with the header and goes up once the row is complete, so it
        // stays between 0 and 44.
        if (dmonRows % kHeaderEvery == 0) {
            printHeader(m);
            dmonRows = 0;
        }
        writeLog(" ");
        printTime(m, now);
        writeLog("%*u", 4, gpu);
        for (uint64_t i = 0; i < metrics->count; ++i) {
            DeviceStatsSample s{};
            if (writerThreadGetFirstEntry(&m->base, gpu, vectorAt<MetricPair>(metrics, i)->name,
                                          (uint64_t)now * 1000000ULL, &s) != 0)
                return kMonFailed;
            // DBL_MAX marks a sample without a value. It has to be caught before the clamp, which
            // would turn it into an ordinary number.
            if (s.value == DBL_MAX)
                writeLog("%*s", 6, "-");
            else
                writeLog("%*u", 6, clampToUnsigned(s.value));
        }
        ++dmonRows;
        writeLog("\n");
    }
    return 0;
}

uint32_t hashText(const void *key)
{
    return murmurText(static_cast<const char *>(key));
}
// Returns nonzero for equal keys, the reverse of strcmp.
int equalText(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// The three tables of one pmon print, closed with it.
struct ProcessTables {
    hashtable_t values{}, types{};
    bool ok = false;
    // Either both tables are open and ok is true, or neither is: when the second fails, the first
    // is closed at once. The destructor can therefore decide by ok alone.
    ProcessTables()
    {
        ok = hashtable_init(&values, hashText, equalText, free, free) == 0;
        if (ok && hashtable_init(&types, hashText, equalText, free, free) != 0) {
            hashtable_close(&values);
            ok = false;
        }
    }
    ~ProcessTables()
    {
        if (ok) {
            hashtable_close(&values);
            hashtable_close(&types);
        }
    }
};

// Key and value go to the heap because the tables are set up to release both with free. When the
// insert fails, the copies are still owned here and are released here.
bool putText(hashtable_t *table, const std::string &key, const void *value, size_t size)
{
    char *k = strdup(key.c_str());
    void *v = malloc(size);
    if (!k || !v || hashtable_set(table, k, v) != 0) {
        free(k);
        free(v);
        return false;
    }
    // Filling the value after the insert relies on the table holding v itself and not a copy of
    // its bytes.
    memcpy(v, value, size);
    return true;
}

// Stores a process's value once: a second one under the same key is a damaged cycle.
bool putProcessValue(ProcessTables &t, uint32_t gpu, const char *metric, uint32_t pid, double value)
{
    // GPU 0, metric "fb" and pid 1234 give "0fb1234". The printing pass builds the same text to
    // find the value, so both places must change together.
    const std::string key = std::to_string(gpu) + metric + std::to_string(pid);
    if (hashtable_get(&t.values, key.c_str()))
        return false;
    return putText(&t.values, key, &value, sizeof value);
}

// Stands in for a GPU with no process to show. It puts a dash under pid, type, each metric and the
// command, so the columns still line up.
void printIdleRow(WriterThreadMonitor *m, uint32_t gpu, int64_t now)
{
    vector_t *metrics = metricsOf(&m->base);
    writeLog(" ");
    printTime(m, now);
    writeLog("%*u%*s", 4, gpu, 11, "-");
    writeLog("%*s", 6, "-");
    for (uint64_t i = 0; i < metrics->count; ++i)
        writeLog("%*s", 6, "-");
    writeLog("   %*s", -15, "-");
    writeLog("\n");
}

// Call it once per row, right before the row is written. It sets the counter to 1 and not 0
// because the row about to follow is already counted here; dmon counts after its row instead.
bool pmonHeaderDue(WriterThreadMonitor *m)
{
    if (pmonRows % kHeaderEvery == 0) {
        printHeader(m);
        pmonRows = 1;
        return true;
    }
    ++pmonRows;
    return false;
}

// "/usr/bin/app" gives "app", and backslashes separate too. The result points into path, so it
// lives no longer than that buffer; a path that ends in a separator gives an empty string.
const char *commandOf(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

// Works in two passes: the first drains the samples into the tables and collects the pids, the
// second prints. No row is written until the first pass is through, so a failure while collecting
// leaves no partial output.
int printProcesses(WriterThreadMonitor *m)
{
    vector_t *devices = writerThreadGetDevices(&m->base);
    vector_t *metrics = metricsOf(&m->base);
    if (!devices || !metrics || devices->count == 0 || metrics->count == 0 || m->base.delay < 1)
        return kMonFailed;
    ProcessTables tables;
    if (!tables.ok)
        return kMonFailed;
    const int64_t now = timelib_secSince1970();
    std::vector<uint32_t> processCount(devices->count, 0);
    // One pid list serves every GPU of the cycle; the table lookups in the second pass decide
    // under which GPU a pid gets a row.
    uint32_t pids[kMaxPids];
    size_t pidCount = 0;
    vector_t *samples = vector_init(0, sizeof(DeviceStatsSample), nullptr);
    if (!samples)
        return kMonFailed;
    for (uint64_t d = 0; d < devices->count; ++d) {
        const uint32_t gpu = *vectorAt<uint32_t>(devices, d);
        for (uint64_t i = 0; i < metrics->count; ++i) {
            const char *metric = vectorAt<MetricPair>(metrics, i)->name;
            // Setting the count to 0 reuses the vector's storage for the next metric. The samples
            // have no release function, so nothing is lost.
            samples->count = 0;
            if (writerThreadDrainEntries(&m->base, gpu, metric, (uint64_t)now * 1000000ULL, samples) != 0) {
                vector_destroy(samples);
                return kMonFailed;
            }
            for (uint64_t s = 0; s < samples->count; ++s) {
                const DeviceStatsSample &sample = *vectorAt<DeviceStatsSample>(samples, s);
                // The extra field packs pid and type: 12342 is pid 1234 with type digit 2. A code
                // of 0 ends the samples of this metric.
                const uint32_t code = clampToUnsigned(sample.extra);
                if (code == 0)
                    break;
                const uint32_t pid = code / 10, digit = code % 10;
                // Counts samples and not processes: one process with five metrics adds five. Later
                // code just asks whether the count is zero.
                ++processCount[d];
                if (!putProcessValue(tables, gpu, metric, pid, sample.value)) {
                    vector_destroy(samples);
                    return kMonFailed;
                }
                bool known = false;
                for (size_t p = 0; p < pidCount && !known; ++p)
                    known = pids[p] == pid;
                if (!known) {
                    if (pidCount < kMaxPids)
                        pids[pidCount++] = pid;
                    else
                        SMI_TRACE("ERROR", "[func %s] Too many processes, pid %u not shown\n", __func__, pid);
                }
                // The first type stored under a key stays. If storing fails, the lookup in the
                // second pass finds nothing and the process is skipped.
                const std::string typeKey = std::to_string(gpu) + std::to_string(pid);
                if (!hashtable_get(&tables.types, typeKey.c_str()))
                    putText(&tables.types, typeKey, &digit, sizeof digit);
            }
        }
    }
    vector_destroy(samples);
    for (uint64_t d = 0; d < devices->count; ++d) {
        const uint32_t gpu = *vectorAt<uint32_t>(devices, d);
        if (processCount[d] == 0) {
            pmonHeaderDue(m);
            printIdleRow(m, gpu, now);
            continue;
        }
        bool printedAny = false;
        for (size_t p = 0; p < pidCount; ++p) {
            const uint32_t pid = pids[p];
            char name[256] = {};
            const std::string typeKey = std::to_string(gpu) + std::to_string(pid);
            auto *digit = static_cast<uint32_t *>(hashtable_get(&tables.types, typeKey.c_str()));
            // A process may have ended since it was sampled, and then its name can no longer be
            // found.
            if (qzmlSystemGetProcessName(pid, name, sizeof name) != QZML_SUCCESS || !digit)
                continue;
            char row[1024];
            int used = snprintf(row, sizeof row, "%*u%*u", 4, gpu, 11, pid);
            if (const char *type = processTypeText((int32_t)*digit))
                used += snprintf(row + used, sizeof row - (size_t)used, "%*s", 6, type);
            bool anyValue = false;
            // snprintf returns the length it wanted to write, so used can pass the size of row.
            // Without this check the remaining size would wrap around to a huge number.
            for (uint64_t i = 0; i < metrics->count && (size_t)used < sizeof row; ++i) {
                const std::string key =
                    std::to_string(gpu) + vectorAt<MetricPair>(metrics, i)->name + std::to_string(pid);
                if (auto *v = static_cast<double *>(hashtable_get(&tables.values, key.c_str()))) {
                    used += snprintf(row + used, sizeof row - (size_t)used, "%*u", 6, clampToUnsigned(*v));
                    anyValue = true;
                } else {
                    // A metric without a value for this process shows 0, but a process without a
                    // single value gets no row.
                    used += snprintf(row + used, sizeof row - (size_t)used, "%*d", 6, 0);
                }
            }
            if (!anyValue)
                continue;
            // The precision 15 cuts a long name and the width -15 pads a short one on the right.
            if ((size_t)used < sizeof row)
                snprintf(row + used, sizeof row - (size_t)used, "   %*.*s", -15, 15, commandOf(name));
            // Asked for once the row is certain, so skipped processes neither advance the counter
            // nor bring up a header.
            pmonHeaderDue(m);
            writeLog(" ");
            printTime(m, now);
            writeLog("%s\n", row);
            printedAny = true;
        }
        // Samples were there but no process could be shown, so the GPU still gets its idle row.
        if (!printedAny)
            printIdleRow(m, gpu, now);
    }
    return 0;
}

void monitorDestroy(WriterThread *w)
{
    free(w);
}

// The cast from the base needs base to be the first member of WriterThreadMonitor; monitorDestroy
// depends on the same layout when it frees the base pointer.
int monitorPrint(WriterThread *w)
{
    auto *m = reinterpret_cast<WriterThreadMonitor *>(w);
    return m->showProcesses ? printProcesses(m) : printDevices(m);
}

const WriterClass kMonitorClass = {monitorPrint, monitorDestroy};

} // namespace

extern "C" {

WriterThreadMonitor *writerThreadMonitorInit(DeviceStats *store, int delay, int count, int showDate, int showTime,
                                             int showProcesses)
{
    auto *m = static_cast<WriterThreadMonitor *>(calloc(1, sizeof(WriterThreadMonitor)));
    if (!m)
        return nullptr;
    // Ties the object to kMonitorClass, through which the generic writer code reaches the print
    // and destroy functions above.
    writerThreadInit(&m->base, &kMonitorClass, store, delay, count);
    m->showDate = showDate ? 1 : 0;
    m->showTime = showTime ? 1 : 0;
    m->showProcesses = showProcesses ? 1 : 0;
    return m;
}

int writerThreadMonitorPrint(WriterThread *w)
{
    return monitorPrint(w);
}
}
