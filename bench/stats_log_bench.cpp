// Stats log of 9 boards with every daemon metric for one simulated day at the daemon's 10-second
// interval: bytes on disk, write and read time per sample (the packets are built before the
// writer's clock starts), against zlib over the same packets in one buffer at the same level.
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "packet_logger.h"
#include "stats_packet.h"

namespace {

// Simulates the daemon: each cycle builds one packet per board, and every packet goes both to the
// log writer and to a growing in-memory buffer. The finished log is then read back to count its
// packets, and the buffer is compressed in a single call as the yardstick for size. The writer
// must be closed before the file is reopened for reading and its size taken. The exit status is 0
// only when the number of packets read equals the number written.
constexpr int kBoards = 9;
// 86400 seconds over 10 gives 8640 cycles, so 9 boards yield 77760 packets and, with 15 metrics
// each, 1166400 samples.
constexpr int kCycles = 24 * 3600 / 10;
const char *const kMetrics[] = {"pwr",  "gtemp", "3d",    "2d", "mem",  "enc",   "dec",  "mclk",
                                "pclk", "pviol", "tviol", "fb", "bar1", "rxpci", "txpci"};
constexpr int kMetricCount = sizeof kMetrics / sizeof kMetrics[0];

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Plausible readings: slowly varying values, a few integers, memory in MiB.
std::vector<StatValue> readings(int board, int cycle)
{
    std::vector<StatValue> v;
    for (int m = 0; m < kMetricCount; ++m) {
        // The floor keeps the wave at whole numbers from 10 to 70. The board and metric offsets
        // shift the phase, so the series do not all move in step.
        const double wave = std::floor(40 + 30 * std::sin((cycle + board * 17 + m * 5) / 60.0));
        // Index 11 is "fb", which steps through 612 to 618 and starts over every seventh cycle;
        // reordering kMetrics would move this case to another metric.
        v.push_back({kMetrics[m], m == 11 ? 612.0 + (cycle % 7) : wave});
    }
    return v;
}

int countRecords(const uint8_t *, void *context)
{
    // The context is the long that main passes as &records, so the callback needs no global
    // counter.
    ++*static_cast<long *>(context);
    return 0;
}

} // namespace

int main()
{
    char dir[] = "/tmp/statslog-bench.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string path = std::string(dir) + "/xwstats-20240301";
    std::vector<uint8_t> all;
    std::vector<std::vector<uint8_t>> packets;
    packets.reserve((size_t)kCycles * kBoards);
    for (int c = 0; c < kCycles; ++c)
        for (int b = 0; b < kBoards; ++b) {
            packets.push_back(buildStatsPacket((uint32_t)b, 1709251200 + c * 10, readings(b, c)));
            all.insert(all.end(), packets.back().begin(), packets.back().end());
        }
    int st = 0;
    auto t0 = std::chrono::steady_clock::now();
    packetlogger_t *log = packetlogger_open_file(path.c_str(), 1, 0, &st);
    if (!log)
        return 1;
    for (int c = 0; c < kCycles; ++c) {
        for (int b = 0; b < kBoards; ++b)
            packetlogger_write_record(log, packets[(size_t)c * kBoards + b].data());
        if (c % 2 == 1)
            packetlogger_flush(log); // the writer flushes every second cycle
    }
    packetlogger_close(log);
    auto t1 = std::chrono::steady_clock::now();
    log = packetlogger_open_file(path.c_str(), 0, 0, &st);
    long records = 0;
    packetlogger_read_records(log, 0, 0, &records, countRecords);
    packetlogger_close(log);
    auto t2 = std::chrono::steady_clock::now();
    struct stat sb {};
    stat(path.c_str(), &sb);
    uLongf refLen = compressBound(all.size());
    std::vector<uint8_t> ref(refLen);
    compress2(ref.data(), &refLen, all.data(), all.size(), 2);
    const double samples = (double)kCycles * kBoards * kMetricCount;
    printf("samples                 %.0f (%d boards x %d metrics x %d cycles), %ld packets read back\n", samples,
           kBoards, kMetricCount, kCycles, records);
    printf("raw packet bytes        %zu (%.2f per sample)\n", all.size(), all.size() / samples);
    printf("stats log on disk       %lld (%.3f per sample)\n", (long long)sb.st_size, sb.st_size / samples);
    printf("zlib, one buffer        %lu (%.3f per sample)\n", (unsigned long)refLen, refLen / samples);
    printf("log / one-buffer ratio  %.2f\n", (double)sb.st_size / (double)refLen);
    printf("write                   %.1f ns per sample\n", seconds(t0, t1) / samples * 1e9);
    printf("read                    %.1f ns per sample\n", seconds(t1, t2) / samples * 1e9);
    unlink(path.c_str());
    rmdir(dir);
    return records == (long)kCycles * kBoards ? 0 : 1;
}
