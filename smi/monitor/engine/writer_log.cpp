// Stats-log writer: one stats packet per GPU and cycle into the day's packet log.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "monitor_status.h"
#include "output.h"
#include "packet_logger.h"
#include "stats_packet.h"
#include "threads.h"
#include "timelib.h"

namespace {

// Calls of the log writer; every second call flushes. Only the writer thread uses it.
uint32_t loggerCalls = 0;

monitorLocalTimeSource localTimeSource = zkosGetLocalTime;

// Files tried beside a damaged day's log: "<name>.1" and on.
constexpr int kMaxLogsBeside = 9;

bool sameDay(const zkosLocalTime &a, const zkosLocalTime &b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

bool buildFileName(const WriterThreadLog *w, const zkosLocalTime &t, char *out, size_t size)
{
    const int n = w->join
                      ? snprintf(out, size, "%s/xwstats-%04u%02u%02u-%s", w->directory, t.year, t.month, t.day, w->join)
                      : snprintf(out, size, "%s/xwstats-%04u%02u%02u", w->directory, t.year, t.month, t.day);
    return n > 0 && (size_t)n < size;
}

// Opens the day's file when the day changed (or none is open). A failed open leaves no log and
// the old date, so the next cycle tries again; 1 after a change, 0 without one, -1 on failure.
int rotate(WriterThreadLog *w)
{
    zkosLocalTime now{};
    localTimeSource(&now);
    if (w->log && sameDay(now, w->date))
        return 0;
    if (w->log) {
        packetlogger_close(w->log);
        w->log = nullptr;
    }
    char name[kLogFileSize];
    if (!buildFileName(w, now, name, sizeof name))
        return kMonFailed;
    int status = 0;
    w->log = packetlogger_open_file(name, 1, 0, &status);
    // A damaged log stays as it is; the day goes on in a file beside it.
    const size_t base = strlen(name);
    for (int next = 1; !w->log && status == PL_DAMAGED && next <= kMaxLogsBeside; ++next) {
        SMI_TRACE("ERROR", "[func %s] Stats log %s is damaged; left as it is\n", __func__, name);
        if (snprintf(name + base, sizeof name - base, ".%d", next) >= (int)(sizeof name - base))
            break;
        w->log = packetlogger_open_file(name, 1, 0, &status);
    }
    if (!w->log) {
        SMI_TRACE("ERROR", "[func %s] Failed to open stats log %s: %d\n", __func__, name, status);
        return kMonFailed;
    }
    w->date = now;
    memcpy(w->fileName, name, strlen(name) + 1);
    return 1;
}

int logCycle(WriterThread *base)
{
    auto *w = reinterpret_cast<WriterThreadLog *>(base);
    ++loggerCalls;
    if (rotate(w) < 0)
        return kMonFailed; // nothing is written while no log is open
    vector_t *devices = writerThreadGetDevices(base);
    vector_t *metrics = writerThreadGetMetrics(base);
    if (!devices || !metrics || devices->count == 0 || metrics->count == 0 || base->delay < 1)
        return kMonFailed;
    const int64_t now = timelib_secSince1970();
    for (uint64_t d = 0; d < devices->count; ++d) {
        const uint32_t gpu = *vectorAt<uint32_t>(devices, d);
        std::vector<StatValue> values;
        for (uint64_t i = 0; i < metrics->count; ++i) {
            const char *name = vectorAt<MetricPair>(metrics, i)->name;
            DeviceStatsSample s{};
            if (writerThreadGetFirstEntry(base, gpu, name, (uint64_t)now * 1000000ULL, &s) != 0)
                return kMonFailed;
            values.push_back(StatValue{name, s.value});
        }
        const std::vector<uint8_t> packet = buildStatsPacket(gpu, now, values);
        if (packetlogger_write_record(w->log, packet.data()) != 0) {
            SMI_TRACE("ERROR", "[func %s] Failed to log stats to persistent storage\n", __func__);
            return kMonFailed;
        }
    }
    if (loggerCalls > 1) {
        packetlogger_flush(w->log);
        loggerCalls = 0;
    }
    return 0;
}

void logDestroy(WriterThread *base)
{
    auto *w = reinterpret_cast<WriterThreadLog *>(base);
    packetlogger_close(w->log); // flushes
    free(w);
}

const WriterClass kLogClass = {logCycle, logDestroy};

} // namespace

extern "C" {

void monitorSetLocalTimeSource(monitorLocalTimeSource source)
{
    localTimeSource = source ? source : zkosGetLocalTime;
}

WriterThreadLog *writerThreadLogInit(DeviceStats *store, int delay, int count, const char *directory, const char *join)
{
    if (!directory || strlen(directory) >= kLogDirSize)
        return nullptr;
    auto *w = static_cast<WriterThreadLog *>(calloc(1, sizeof(WriterThreadLog)));
    if (!w)
        return nullptr;
    writerThreadInit(&w->base, &kLogClass, store, delay, count);
    memcpy(w->directory, directory, strlen(directory) + 1);
    w->join = join;
    if (rotate(w) < 0) {
        free(w);
        return nullptr;
    }
    return w;
}

int writerThreadLogger(WriterThread *w)
{
    return logCycle(w);
}
}
