#include "log_query.h"

#include <cstdlib>
#include <cstring>

#include "monitor_status.h"
#include "output.h"
#include "stats_packet.h"
#include "time_series.h"

namespace {

enum class Header { Use, Skip, Bad };

// Magic, type, length and time range of a record; the record walk guarantees at least 8 bytes.
Header checkPacket(const uint8_t *record, uint32_t begin, uint32_t end, uint32_t *count)
{
    const uint32_t length = plGet32(record + 4);
    if (plGet32(record) != kStatsMagic || length < kStatsHeaderSize) {
        SMI_TRACE("ERROR", "[func %s] Failed to parse start of message\n", "logQueryProcessPacket");
        return Header::Bad;
    }
    const uint32_t type = plGet32(record + 8);
    if (type == kStatsIgnoredTypeA || type == kStatsIgnoredTypeB)
        return Header::Skip;
    if (type != kStatsType) {
        SMI_TRACE("ERROR", "[func %s] Unknown Message Type (%u)\n", "logQueryProcessPacket", type);
        return Header::Bad;
    }
    const auto time = (int64_t)plGet64(record + kStatsOffTime);
    if ((begin && time < (int64_t)begin) || (end && time > (int64_t)end))
        return Header::Skip;
    *count = plGet32(record + kStatsOffCount);
    if ((int32_t)*count < 1)
        return Header::Skip;
    if (kStatsHeaderSize + (uint64_t)kStatValueSize * *count > length) {
        SMI_TRACE("ERROR", "[func %s] Stat values run past the packet\n", "logQueryProcessPacket");
        return Header::Bad;
    }
    return Header::Use;
}

} // namespace

extern "C" {

int logQueryProcessPacket(const uint8_t *record, void *context)
{
    auto *q = static_cast<LogQuery *>(context);
    uint32_t n = 0;
    const Header h = checkPacket(record, q->begin, q->end, &n);
    if (h != Header::Use)
        return h == Header::Bad ? -1 : 0;
    const uint32_t gpu = plGet32(record + kStatsOffGpu);
    const uint64_t time = plGet64(record + kStatsOffTime);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *v = record + kStatsHeaderSize + (size_t)kStatValueSize * i;
        char name[kStatNameSize + 1] = {};
        memcpy(name, v, strnlen(reinterpret_cast<const char *>(v), kStatNameSize));
        const uint8_t type = v[kStatNameSize];
        const uint64_t bits = plGet64(v + kStatNameSize + 1);
        double value;
        if (type == kStatTypeDouble) {
            memcpy(&value, &bits, sizeof value);
        } else if (type == kStatTypeInt64) {
            value = blankInt64ToDouble((int64_t)bits);
        } else {
            SMI_TRACE("ERROR", "[func %s] Unknown Type (%u) for Stat Value\n", __func__, type);
            return kMonFailed;
        }
        const DeviceStatsSample sample{time, value, 0};
        const int rc = deviceStatsAddSample(q->store, gpu, name, &sample);
        if (rc != 0 && rc != kMonNothingStored)
            return kMonFailed;
    }
    return 0;
}

int logQueryCollect(MonThread *t)
{
    auto *q = reinterpret_cast<LogQuery *>(t);
    const int rc = packetlogger_read_records(q->log, q->begin, q->end, q, logQueryProcessPacket);
    // Done either way: what was read stays readable and no reader waits for more.
    deviceStatsSetDone(q->store);
    deviceStatsWake(q->store);
    if (rc != 0) {
        SMI_TRACE("ERROR", "[func %s] Error reading from persistent logs : %d\n", __func__, rc);
        return kMonFailed;
    }
    return 0;
}

void logQueryDestroy(MonThread *t)
{
    auto *q = reinterpret_cast<LogQuery *>(t);
    packetlogger_close(q->log);
    free(q);
}

namespace {
const ThreadClass kLogQueryClass = {logQueryCollect, logQueryDestroy};
}

LogQuery *logQueryCreate(DeviceStats *store, const char *path, uint32_t begin, uint32_t end)
{
    auto *q = static_cast<LogQuery *>(calloc(1, sizeof(LogQuery)));
    if (!q)
        return nullptr;
    threadInit(&q->base, &kLogQueryClass);
    q->store = store;
    q->begin = begin;
    q->end = end;
    int status = 0;
    if (!(q->log = packetlogger_open_file(path, 0, 0, &status))) {
        free(q);
        return nullptr;
    }
    return q;
}

int logQueryFindUniqueDevices(const uint8_t *record, void *context)
{
    auto *scan = static_cast<LogDeviceScan *>(context);
    uint32_t n = 0;
    const Header h = checkPacket(record, scan->begin, scan->end, &n);
    if (h != Header::Use)
        return h == Header::Bad ? -1 : 0;
    const uint32_t gpu = plGet32(record + kStatsOffGpu);
    if (gpu >= kLogMaxGpus) {
        SMI_TRACE("ERROR", "[func %s] GPU Index from packet is beyond the Max number of GPUs supported\n", __func__);
        return kMonFailed;
    }
    scan->marks[gpu] = 1;
    return 0;
}

int logQueryUtilGetDevicesInLog(const char *path, LogDeviceScan *scan)
{
    int status = 0;
    packetlogger_t *log = packetlogger_open_file(path, 0, 0, &status);
    if (!log)
        return kMonFailed;
    const int rc = packetlogger_read_records(log, scan->begin, scan->end, scan, logQueryFindUniqueDevices);
    packetlogger_close(log);
    if (rc != 0) {
        SMI_TRACE("ERROR", "[func %s] Error in reading from persistent logs : %d\n", __func__, rc);
        return kMonFailed;
    }
    return 0;
}
}
