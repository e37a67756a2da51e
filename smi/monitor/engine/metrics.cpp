// Metric queries: one library call per metric and GPU, converted to the metric's unit and added to
// the store; the per-process metrics add one sample per process and a closing sample.
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "monitor_status.h"
#include "output.h"
#include "hashtable.h"
#include "metric.h"
#include "murmur3.h"
#include "processes.h"
#include "qzml.h"
#include "timelib.h"

extern "C" void metricFree(MetricInstance *instance);

namespace {

constexpr uint32_t kMaxGpus = 32;
constexpr unsigned int kProcessSampleCount = 100;

// Per-GPU state of the violation metrics; only the query thread touches it.
uint64_t lastPowerViolation[kMaxGpus];
// Low 32 bits of the last counter; 0 means that no reading has been kept yet.
uint32_t lastThermalCounter[kMaxGpus];
constexpr uint32_t kThermalThreshold[kMaxGpus] = {};

// Per-process engine sums of one "sm" cycle, keyed "%u%s" (pid, engine).
hashtable_t processTable;
bool processTableOpen = false;

// Resolution is whole seconds: second 1000 becomes 1000000000, so samples taken within one second
// share a timestamp.
uint64_t nowUsec()
{
    return (uint64_t)timelib_secSince1970() * 1000000ULL;
}

int addValue(MetricInstance *m, uint32_t gpu, uint64_t now, double value, double extra = 0)
{
    const DeviceStatsSample s{now, value, extra};
    return metricAddSample(m, gpu, &s);
}

bool handleOf(uint32_t gpu, qzmlDevice_t *device)
{
    return qzmlDeviceGetHandleByIndex(gpu, device) == QZML_SUCCESS;
}

// One library value, converted; a failed call stores "no value".
template <typename Read>
int singleValue(MetricInstance *m, uint32_t gpu, Read read)
{
    qzmlDevice_t device;
    if (!handleOf(gpu, &device))
        return kMonLibraryFailed;
    const uint64_t now = nowUsec();
    double value = DBL_MAX;
    if (!read(device, &value))
        value = DBL_MAX;
    return addValue(m, gpu, now, value);
}

bool ok(qzmlReturn_t rc)
{
    return rc == QZML_SUCCESS;
}

int queryPower(MetricInstance *m, uint32_t gpu)
{
    // The library reports watts, as the summary table shows them.
    return singleValue(m, gpu, [](qzmlDevice_t d, double *v) {
        unsigned int watts = 0;
        if (!ok(qzmlDeviceGetPowerUsage(d, &watts)))
            return false;
        *v = (double)watts;
        return true;
    });
}

int queryTemperature(MetricInstance *m, uint32_t gpu)
{
    return singleValue(m, gpu, [](qzmlDevice_t d, double *v) {
        int hundredths = 0;
        // The integer division below truncates toward zero, so 4567 gives 45 and -50 gives 0.
        if (!ok(qzmlDeviceGetTemperature(d, 0, &hundredths)))
            return false;
        *v = (double)(hundredths / 100); // signed: -5.00 degrees is -5
        return true;
    });
}

// The member pointer picks the field at compile time, so each table row gets its own plain
// function; "sm" and "3d" read the same field.
template <unsigned int qzmlUtilization_t::*Field>
int queryUtilization(MetricInstance *m, uint32_t gpu)
{
    return singleValue(m, gpu, [](qzmlDevice_t d, double *v) {
        qzmlUtilization_t u{};
        if (!ok(qzmlDeviceGetUtilizationRates(d, &u)))
            return false;
        *v = (double)(u.*Field);
        return true;
    });
}

template <qzmlReturn_t (*Get)(qzmlDevice_t, unsigned int *, unsigned int *)>
int queryCodecUtilization(MetricInstance *m, uint32_t gpu)
{
    return singleValue(m, gpu, [](qzmlDevice_t d, double *v) {
        unsigned int util = 0, period = 0;
        if (!ok(Get(d, &util, &period)))
            return false;
        *v = (double)util;
        return true;
    });
}

template <qzmlClockType_t Type>
int queryClock(MetricInstance *m, uint32_t gpu)
{
    return singleValue(m, gpu, [](qzmlDevice_t d, double *v) {
        unsigned int khz = 0;
        if (!ok(qzmlDeviceGetClockInfo(d, Type, &khz)))
            return false;
        *v = (double)(khz / 1000);
        return true;
    });
}

template <qzmlPcieUtilCounter_t Counter>
int queryPcie(MetricInstance *m, uint32_t gpu)
{
    return singleValue(m, gpu, [](qzmlDevice_t d, double *v) {
        unsigned int kbps = 0;
        if (!ok(qzmlDeviceGetPcieThroughput(d, Counter, &kbps)))
            return false;
        *v = (double)(kbps / 1000);
        return true;
    });
}

int queryFb(MetricInstance *m, uint32_t gpu)
{
    return singleValue(m, gpu, [](qzmlDevice_t d, double *v) {
        // The shift divides by 1048576 and drops the rest, so 1572864 gives 1.
        qzmlMemory_t mem{};
        if (!ok(qzmlDeviceGetMemoryInfo(d, &mem)))
            return false;
        *v = (double)(mem.used >> 20);
        return true;
    });
}

int queryBar1(MetricInstance *m, uint32_t gpu)
{
    return singleValue(m, gpu, [](qzmlDevice_t d, double *v) {
        qzmlBAR1Memory_t mem{};
        if (!ok(qzmlDeviceGetBAR1MemoryInfo(d, &mem)))
            return false;
        *v = (double)(mem.bar1Used >> 20);
        return true;
    });
}

int queryPcieReplay(MetricInstance *m, uint32_t gpu)
{
    return singleValue(m, gpu, [](qzmlDevice_t d, double *v) {
        unsigned int count = 0;
        if (!ok(qzmlDeviceGetPcieReplayCounter(d, &count)))
            return false;
        *v = (double)count;
        return true;
    });
}

int queryPowerViolation(MetricInstance *m, uint32_t gpu)
{
    qzmlDevice_t device;
    if (!handleOf(gpu, &device))
        return kMonLibraryFailed;
    const uint64_t now = nowUsec();
    qzmlViolationTime_t viol{};
    if (gpu >= kMaxGpus || !ok(qzmlDeviceGetViolationStatus(device, 0, &viol)))
        return addValue(m, gpu, now, DBL_MAX);
    if (lastPowerViolation[gpu] == 0)
        lastPowerViolation[gpu] = viol.violationTime;
    int interval = 0;
    if (metricGetInterval(m, &interval) != 0 || interval < 1)
        return kMonFailed;
    const double span = (double)((uint64_t)interval * 1000000000ULL);
    double value = (double)(viol.violationTime - lastPowerViolation[gpu]) / span * 100.0;
    if (value > 100.0)
        value = 100.0;
    lastPowerViolation[gpu] = viol.violationTime;
    return addValue(m, gpu, now, value);
}

// Kept as built: with every threshold 0 the value is always 1.
int queryThermalViolation(MetricInstance *m, uint32_t gpu)
{
    qzmlDevice_t device;
    if (!handleOf(gpu, &device))
        return kMonLibraryFailed;
    const uint64_t now = nowUsec();
    qzmlViolationTime_t viol{};
    if (gpu >= kMaxGpus || !ok(qzmlDeviceGetThermalViolationStatus(device, &viol)))
        return addValue(m, gpu, now, DBL_MAX);
    const auto counter = (uint32_t)viol.violationTime;
    const uint32_t previous = lastThermalCounter[gpu] ? lastThermalCounter[gpu] : counter;
    lastThermalCounter[gpu] = counter;
    int temperature = 0;
    if (!ok(qzmlDeviceGetTemperature(device, 0, &temperature)))
        return addValue(m, gpu, now, DBL_MAX);
    double value = 1.0;
    // compared unsigned: a threshold of 0 lies above no temperature, one below 0 degrees included
    if (kThermalThreshold[gpu] > (uint32_t)temperature)
        value = counter != previous ? 1.0 : 0.0;
    return addValue(m, gpu, now, value);
}

uint32_t hashStringKey(const void *key)
{
    return murmurText(static_cast<const char *>(key));
}
int compareStringKey(const void *a, const void *b)
{
    // Returns 1 for equal keys, the opposite sense of strcmp.
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// Set up and closed once each, so that a close never walks a table that was not opened.
int openProcessTable()
{
    if (processTableOpen)
        return 0;
    if (hashtable_init(&processTable, hashStringKey, compareStringKey, free, free) != 0)
        return kMonFailed;
    processTableOpen = true;
    return 0;
}

// Dropping the table is what resets the sums: the next "sm" query opens an empty one and starts
// again from 0.
void closeProcessTable()
{
    if (!processTableOpen)
        return;
    hashtable_close(&processTable);
    processTableOpen = false;
}

struct ProcessEntry {
    uint64_t reserved0;
    double sum;
    uint64_t reserved1;
};

void processKey(char *key, size_t size, uint32_t pid, const char *engine)
{
    // Pid 1234 and "sm" give "1234sm". Since the engine names contain no digits, two different
    // pairs cannot produce the same key.
    snprintf(key, size, "%u%s", pid, engine);
}

// Null means that the table is closed or that memory or the insertion failed. A new entry starts
// with a sum of 0 through calloc.
ProcessEntry *getOrCreateProcessEntry(const char *key)
{
    if (!processTableOpen)
        return nullptr;
    if (auto *e = static_cast<ProcessEntry *>(hashtable_get(&processTable, key)))
        return e;
    char *copy = strdup(key);
    auto *e = static_cast<ProcessEntry *>(calloc(1, sizeof(ProcessEntry)));
    if (!copy || !e || hashtable_set(&processTable, copy, e) != 0) {
        free(copy);
        free(e);
        return nullptr;
    }
    return e;
}

int queryProcessSamples(MetricInstance *m, uint32_t gpu)
{
    auto *samples = static_cast<qzmlProcessSample_t *>(calloc(kProcessSampleCount, sizeof(qzmlProcessSample_t)));
    if (!samples)
        return kMonFailed;
    unsigned int count = kProcessSampleCount;
    qzmlDevice_t device;
    int rc = 0;
    qzmlValueType_t type = 0;
    if (!handleOf(gpu, &device)) {
        rc = kMonLibraryFailed;
    } else {
        const uint64_t lastSeen = (uint64_t)(timelib_secSince1970() - m->interval) * 1000000ULL;
        const qzmlReturn_t st = qzmlDeviceGetProcessSamples(device, lastSeen, &type, &count, samples);
        if (st != QZML_SUCCESS && st != QZML_ERROR_NOT_FOUND)
            rc = kMonLibraryFailed;
        else if (openProcessTable() != 0)
            rc = kMonFailed;
    }
    static constexpr struct {
        int engine;
        const char *name;
    } kEngines[] = {{0, "sm"}, {2, "mem"}, {3, "enc"}, {4, "dec"}};
    if (count > kProcessSampleCount)
        count = kProcessSampleCount;
    for (unsigned int i = 0; rc == 0 && i < count; ++i) {
        for (const auto &eng : kEngines) {
            const qzmlProcessEngineSample_t &s = samples[i].engines[eng.engine];
            if (s.pid == 0xFFFFFFFFu)
                continue;
            char key[64];
            processKey(key, sizeof key, s.pid, eng.name);
            ProcessEntry *entry = getOrCreateProcessEntry(key);
            if (!entry) {
                rc = kMonFailed;
                break;
            }
            entry->sum += (double)(uint32_t)s.value / (double)count;
        }
    }
    free(samples);
    return rc;
}

enum ProcessKind { kProcSm = 256, kProcMem = 512, kProcEnc = 768, kProcDec = 1024, kProcFb = 1280 };

int perProcessValues(MetricInstance *m, uint32_t gpu, int kind)
{
    if (kind != kProcSm && kind != kProcMem && kind != kProcEnc && kind != kProcDec && kind != kProcFb)
        return kMonFailed;
    const uint64_t now = nowUsec();
    qzmlDevice_t device;
    if (!handleOf(gpu, &device))
        return kMonLibraryFailed;
    auto *list = static_cast<ProcessRecord *>(calloc(kMaxProcesses, sizeof(ProcessRecord)));
    if (!list)
        return kMonLibraryFailed;
    unsigned int count = 0;
    if (getRunningProcesses(device, list, &count) != 0) {
        free(list);
        return kMonLibraryFailed;
    }
    if (count > kMaxProcesses)
        count = kMaxProcesses;
    int rc = 0;
    if (count == 0)
        rc = addValue(m, gpu, now, 0.0, 0.0);
    for (unsigned int i = 0; i < count && rc == 0; ++i) {
        const auto code = (uint32_t)(list[i].type + list[i].pid * 10);
        double value = 0.0;
        if (kind == kProcFb) {
            value = (double)list[i].usedMemory / 1024 / 1024;
        } else {
            const char *name = metricGetName(m);
            if (!name) {
                SMI_TRACE("ERROR", "[func %s] Metric name is missing\n", __func__);
                rc = kMonFailed;
                break;
            }
            char key[64];
            processKey(key, sizeof key, list[i].pid, name);
            if (processTableOpen)
                if (auto *e = static_cast<ProcessEntry *>(hashtable_get(&processTable, key)))
                    value = e->sum;
        }
        rc = addValue(m, gpu, now, value, (double)code);
        if (rc != 0)
            SMI_TRACE("ERROR", "[func %s] Failed to update process utilization values in data structures\n", __func__);
    }
    free(list);
    // The closing sample goes in even after a failed add, so that a reader's cycle ends.
    const int closing = addValue(m, gpu, now, DBL_MAX, DBL_MAX);
    return rc != 0 ? rc : closing;
}

int queryProcessSm(MetricInstance *m, uint32_t gpu)
{
    const int rc = queryProcessSamples(m, gpu);
    if (rc != 0)
        return rc;
    return perProcessValues(m, gpu, kProcSm) == 0 ? 0 : kMonLibraryFailed;
}
int queryProcessMem(MetricInstance *m, uint32_t gpu)
{
    return perProcessValues(m, gpu, kProcMem) == 0 ? 0 : kMonLibraryFailed;
}
int queryProcessEnc(MetricInstance *m, uint32_t gpu)
{
    return perProcessValues(m, gpu, kProcEnc) == 0 ? 0 : kMonLibraryFailed;
}
int queryProcessFb(MetricInstance *m, uint32_t gpu)
{
    return perProcessValues(m, gpu, kProcFb) == 0 ? 0 : kMonLibraryFailed;
}
int queryProcessDec(MetricInstance *m, uint32_t gpu)
{
    if (perProcessValues(m, gpu, kProcDec) != 0)
        return kMonLibraryFailed;
    closeProcessTable();
    return 0;
}

struct NamedClass {
    std::string_view name;
    MetricClass cls;
};

const NamedClass kDeviceMetrics[] = {
    {"pwr", {queryPower, metricFree}},
    {"gtemp", {queryTemperature, metricFree}},
    {"sm", {queryUtilization<&qzmlUtilization_t::gpu>, metricFree}},
    {"3d", {queryUtilization<&qzmlUtilization_t::gpu>, metricFree}},
    {"2d", {queryUtilization<&qzmlUtilization_t::g2d>, metricFree}},
    {"mem", {queryUtilization<&qzmlUtilization_t::memory>, metricFree}},
    {"enc", {queryCodecUtilization<qzmlDeviceGetEncoderUtilization>, metricFree}},
    {"dec", {queryCodecUtilization<qzmlDeviceGetDecoderUtilization>, metricFree}},
    {"mclk", {queryClock<2>, metricFree}},
    {"pclk", {queryClock<1>, metricFree}},
    {"txpci", {queryPcie<0>, metricFree}},
    {"rxpci", {queryPcie<1>, metricFree}},
    {"fb", {queryFb, metricFree}},
    {"bar1", {queryBar1, metricFree}},
    {"pviol", {queryPowerViolation, metricFree}},
    {"tviol", {queryThermalViolation, metricFree}},
};

const NamedClass kProcessMetrics[] = {
    {"sm", {queryProcessSm, metricFree}},   {"mem", {queryProcessMem, metricFree}},
    {"enc", {queryProcessEnc, metricFree}}, {"dec", {queryProcessDec, metricFree}},
    {"fb", {queryProcessFb, metricFree}},
};

// No metric name selects the replay counter; its class exists for a caller that wants it.
[[maybe_unused]] const MetricClass kPcieReplayClass = {queryPcieReplay, metricFree};

} // namespace

// The result points into a static table, so it stays valid for the whole run and must not be
// freed. For example, "fb" selects queryProcessFb in mode 1 and queryFb otherwise, while "pwr" in
// mode 1 gives nullptr.
extern "C" const MetricClass *metricClassFor(const char *name, int mode)
{
    if (!name)
        return nullptr;
    auto find = [name](const auto &table) -> const MetricClass * {
        for (const NamedClass &row : table)
            if (row.name == name)
                return &row.cls;
        return nullptr;
    };
    return mode == 1 ? find(kProcessMetrics) : find(kDeviceMetrics);
}
