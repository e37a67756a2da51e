// The packet log's file layout byte for byte, and its reader against damaged files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "isolated.h"
#include "packet_logger.h"
#include "stats_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Declare it before anything that uses its files: the destructor removes the directory with all
// its contents.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/pktlog.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// A file that cannot be opened gives the same empty result as an empty one, so callers check the
// size before they index into it.
Bytes readAll(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    Bytes b;
    if (!f)
        return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

void writeAll(const std::string &path, const Bytes &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

// A record of random bytes (incompressible) behind its 8-byte head.
Bytes randomRecord(uint32_t tag, size_t size, std::mt19937 &rng)
{
    Bytes r(size);
    for (auto &c : r)
        c = (uint8_t)rng();
    // The head overwrites the first 8 random bytes, so size must be at least 8. The stored size
    // counts the head as well: a 200-byte record says 200 and carries 192 random bytes.
    plPut32(&r[0], tag);
    plPut32(&r[4], (uint32_t)size);
    return r;
}

struct Collected {
    std::vector<uint32_t> tags;
};

int collect(const uint8_t *record, void *context)
{
    static_cast<Collected *>(context)->tags.push_back(plGet32(record));
    return 0;
}

// Reads the whole log, as 0 for both ends sets no limit. A log that cannot be opened gives the
// single tag 0xDEAD, which tells it apart from one that opens but holds no readable record and
// gives an empty list. In the first case rc is not written.
std::vector<uint32_t> readTags(const std::string &path, int *rc = nullptr)
{
    int st = 0;
    packetlogger_t *log = packetlogger_open_file(path.c_str(), 0, 0, &st);
    Collected c;
    if (!log)
        return {0xDEAD};
    const int r = packetlogger_read_records(log, 0, 0, &c, collect);
    if (rc)
        *rc = r;
    packetlogger_close(log);
    return c.tags;
}

TEST(PacketLog, NewFileHeaderIndexAndCompressedBlockLayout)
{
    TempDir dir;
    const std::string path = dir.file("xwstats-20240301");
    int st = 1;
    packetlogger_t *log = packetlogger_open_file(path.c_str(), 1, 0, &st);
    ASSERT_NE(log, nullptr);
    // Opening a new log already writes the 32-byte header and the first 65536-byte index block, so
    // data starts at 65568.
    EXPECT_EQ(readAll(path).size(), 32u + 65536u);
    std::vector<Bytes> packets;
    for (uint32_t gpu = 0; gpu < 3; ++gpu)
        packets.push_back(buildStatsPacket(gpu, 1709251200 + gpu, {{"pwr", 12.5}, {"gtemp", 45}, {"3d", -0.0}}));
    // 52 bytes of packet header plus 41 for each metric: 32 for the name, 1 for the type and 8 for
    // the value. Three metrics make 52 + 123 = 175.
    EXPECT_EQ(packets[0].size(), 175u);
    for (const Bytes &p : packets)
        ASSERT_EQ(packetlogger_write_record(log, p.data()), 0);
    // Nothing has been flushed so far; closing writes the three buffered packets as one block.
    packetlogger_close(log);

    const Bytes f = readAll(path);
    ASSERT_GT(f.size(), 65568u);
    EXPECT_EQ(plGet32(&f[0]), 0xA3B94392u);
    EXPECT_EQ(plGet32(&f[4]), 0x00010001u);
    // Offset of the first index block, directly behind the header.
    EXPECT_EQ(plGet64(&f[8]), 32u);
    EXPECT_EQ(plGet64(&f[16]) | plGet64(&f[24]), 0u);
    const uint8_t *index = &f[32];
    EXPECT_EQ(plGet32(index), 0xA3B94392u);
    // Offset of the next index block; 0 ends the chain.
    EXPECT_EQ(plGet64(index + 8), 0u);
    // Entries follow the 16-byte index head and take 20 bytes each: the block's offset (8), its
    // first and last time (4 each) and its size on disk (4). An offset of 0 marks a free entry.
    const uint8_t *entry = index + 16;
    EXPECT_EQ(plGet64(entry), 65568u);
    EXPECT_NE(plGet32(entry + 8), 0u);
    EXPECT_LE(plGet32(entry + 8), plGet32(entry + 12));
    const uint32_t onDisk = plGet32(entry + 16);
    EXPECT_EQ(onDisk % 8, 0u);
    EXPECT_EQ(plGet64(entry + 20), 0u); // the next entry is free
    const uint8_t *block = &f[65568];
    // Both lengths in the block count its own 12-byte head, which is taken off to get the payload
    // sizes.
    const uint32_t stored = plGet32(block) - 12, raw = plGet32(block + 4) - 12;
    EXPECT_EQ(raw, 3 * 175u);
    EXPECT_LT(stored, raw);
    EXPECT_EQ(plGet32(block + 8), 0u);
    // The size on disk is rounded up to a multiple of 8. With 101 stored bytes, 113 becomes 120
    // and 7 zero bytes of padding follow.
    EXPECT_EQ((stored + 12 + 7) / 8 * 8, onDisk);
    EXPECT_EQ(block[12], 0x78);
    EXPECT_EQ(block[13], 0x5E); // zlib header of levels 2 to 5
    for (uint32_t i = stored + 12; i < onDisk; ++i)
        EXPECT_EQ(block[i], 0) << "padding byte " << i;
    Bytes payload(raw);
    uLongf got = raw;
    ASSERT_EQ(uncompress(payload.data(), &got, block + 12, stored), Z_OK);
    Bytes want;
    for (const Bytes &p : packets)
        want.insert(want.end(), p.begin(), p.end());
    EXPECT_EQ(payload, want);
    // The stats packet: header fields and a value, names zero-filled.
    const uint8_t *p = payload.data() + 175;
    EXPECT_EQ(plGet32(p), 0xABBCBCABu);
    EXPECT_EQ(plGet32(p + 8), 1000u);
    EXPECT_EQ(plGet32(p + 28), 1u);
    EXPECT_EQ(plGet64(p + 40), 1709251201u);
    EXPECT_EQ(plGet32(p + 48), 3u);
    EXPECT_EQ(std::string((const char *)p + 52), "pwr");
    for (int i = 3; i < 32; ++i)
        EXPECT_EQ(p[52 + i], 0);
    EXPECT_EQ(p[52 + 32], 2);
    double v;
    // The value starts at byte 85 of the packet, which is not aligned for a double, so it is
    // copied out.
    memcpy(&v, p + 52 + 33, 8);
    EXPECT_EQ(v, 12.5);
}

TEST(PacketLog, ReopenAppendsBehindTheLastBlockAndChainsIndexBlocks)
{
    TempDir dir;
    const std::string path = dir.file("log");
    std::mt19937 rng(1);
    int st = 0;
    packetlogger_t *log = packetlogger_open_file(path.c_str(), 1, 0, &st);
    Bytes small = randomRecord(1, 16, rng);
    // Flushing after every packet gives each its own block and index entry. An index block has
    // room for (65536 - 16) / 20 = 3276 entries, so packet 3277 forces a second one.
    for (int i = 0; i < 3277; ++i) {
        // Only the tag changes; the size field stays 16, as the record reader needs it.
        plPut32(&small[0], (uint32_t)i);
        ASSERT_EQ(packetlogger_write_packet(log, small.data(), 16), 0);
        ASSERT_EQ(packetlogger_flush(log), 0);
    }
    packetlogger_close(log);
    log = packetlogger_open_file(path.c_str(), 1, 0, &st);
    ASSERT_NE(log, nullptr);
    plPut32(&small[0], 5000);
    packetlogger_write_packet(log, small.data(), 16);
    packetlogger_close(log);
    const Bytes f = readAll(path);
    const uint64_t second = plGet64(&f[32 + 8]);
    EXPECT_GT(second, 65568u);
    EXPECT_EQ(plGet32(&f[second]), 0xA3B94392u);
    const std::vector<uint32_t> tags = readTags(path);
    // 3277 records from the first writer and one from the second. Tag 3276 is the first that can
    // be reached only through the chained index block, and 5000 comes last because the reopened
    // log appends.
    ASSERT_EQ(tags.size(), 3278u);
    EXPECT_EQ(tags[3276], 3276u);
    EXPECT_EQ(tags.back(), 5000u);
}

TEST(PacketLog, SizesModesAndRanges)
{
    TempDir dir;
    const std::string path = dir.file("log");
    int st = 0;
    // Opening for reading does not create a missing file.
    EXPECT_EQ(packetlogger_open_file(path.c_str(), 0, 0, &st), nullptr);
    EXPECT_EQ(st, -11);
    EXPECT_EQ(packetlogger_open_file(std::string(256, 'a').c_str(), 1, 0, &st), nullptr);
    EXPECT_EQ(st, -1);
    packetlogger_t *log = packetlogger_open_file(path.c_str(), 1, 1, &st);
    // With the block's 12-byte head this fills the 0x40000-byte buffer exactly. One byte more is
    // refused, and so is a size of 0.
    Bytes big(0x40000 - 12, 0); // the largest packet; compressible
    plPut32(&big[4], (uint32_t)big.size());
    EXPECT_EQ(packetlogger_write_packet(log, big.data(), (int)big.size()), 0);
    Bytes tooBig(0x40000 - 11, 0);
    EXPECT_EQ(packetlogger_write_packet(log, tooBig.data(), (int)tooBig.size()), -8);
    EXPECT_EQ(packetlogger_write_packet(log, big.data(), 0), -8);
    // The locking flag takes its lock once: a write that must flush first does not deadlock.
    EXPECT_EQ(packetlogger_write_packet(log, big.data(), (int)big.size()), 0);
    // A log opened for writing refuses to be read, and further down one opened for reading refuses
    // writes.
    EXPECT_EQ(packetlogger_read_range(log, 0, 0, nullptr, packetlogger_walk_records), -9);
    packetlogger_close(log);
    // The refused packets left nothing behind; only the two accepted ones are in the file.
    EXPECT_EQ(readTags(path).size(), 2u);
    log = packetlogger_open_file(path.c_str(), 0, 0, &st);
    Collected c;
    const uint32_t now = (uint32_t)time(nullptr);
    // A range that matches nothing is a success with no records, not an error. A 0 leaves that end
    // of the range open.
    EXPECT_EQ(packetlogger_read_records(log, now + 100, 0, &c, collect), 0); // begin after the last packet
    EXPECT_EQ(packetlogger_read_records(log, 0, now - 100, &c, collect), 0); // end before the first
    EXPECT_TRUE(c.tags.empty());
    EXPECT_EQ(packetlogger_write_packet(log, big.data(), 8), -7);
    packetlogger_close(log);
}

// Three data blocks of one incompressible record each (stored raw), tags 1 to 3.
struct DamageFixture {
    // dir must stay declared before path, because members are initialised in order of declaration
    // and path is built from it.
    TempDir dir;
    std::string path = dir.file("log");
    Bytes good;
    std::vector<uint64_t> blockAt;
    DamageFixture()
    {
        std::mt19937 rng(3);
        int st = 0;
        packetlogger_t *log = packetlogger_open_file(path.c_str(), 1, 0, &st);
        for (uint32_t tag = 1; tag <= 3; ++tag) {
            const Bytes r = randomRecord(tag, 200, rng);
            packetlogger_write_packet(log, r.data(), 200);
            // One flush per record keeps each in a block of its own, so damage to one block can
            // cost only one tag. Each takes 200 + 12 bytes, rounded up to 216, which puts the
            // blocks at 65568, 65784 and 66000.
            packetlogger_flush(log);
        }
        packetlogger_close(log);
        good = readAll(path);
        for (int i = 0; i < 3; ++i)
            blockAt.push_back(plGet64(&good[32 + 16 + 20 * i]));
    }
    // Finds the entry in the copy that is passed in, so a case can alter its own bytes and leave
    // good as it is.
    uint8_t *entry(Bytes &b, int i) { return &b[32 + 16 + 20 * (size_t)i]; }
};

TEST(PacketLog, ReaderOfDamagedFilesKeepsTheGoodBlocks)
{
    DamageFixture fx;
    // Equal lengths mean the payload is not compressed, so offset 12 + 4 in a block is the
    // record's own size field. The cases below rely on that when they write a record size straight
    // into the file.
    ASSERT_EQ(plGet32(&fx.good[fx.blockAt[0]]), plGet32(&fx.good[fx.blockAt[0] + 4])); // stored raw
    // tags lists what must still be readable. Damage inside block 2 leaves {1, 3}, a broken link
    // to a further index block costs nothing, and an unusable first index leaves nothing. In the
    // case with a stored length of 100, that no longer equals the raw 212, so the random bytes are
    // treated as compressed data and fail to unpack.
    struct Case {
        const char *name;
        std::function<void(Bytes &)> damage;
        std::vector<uint32_t> tags;
    } cases[] = {
        {"intact", [](Bytes &) {}, {1, 2, 3}},
        {"truncated in the last block", [&](Bytes &b) { b.resize(fx.blockAt[2] + 40); }, {1, 2}},
        {"truncated in the index", [](Bytes &b) { b.resize(1000); }, {}},
        {"zero-length record", [&](Bytes &b) { plPut32(&b[fx.blockAt[1] + 12 + 4], 0); }, {1, 3}},
        {"record shorter than 8", [&](Bytes &b) { plPut32(&b[fx.blockAt[1] + 12 + 4], 4); }, {1, 3}},
        {"record past the payload", [&](Bytes &b) { plPut32(&b[fx.blockAt[1] + 12 + 4], 201); }, {1, 3}},
        {"stored length past the block", [&](Bytes &b) { plPut32(&b[fx.blockAt[1]], 5000); }, {1, 3}},
        {"raw length above the buffer", [&](Bytes &b) { plPut32(&b[fx.blockAt[1] + 4], 0x50000); }, {1, 3}},
        {"lengths below the header",
         [&](Bytes &b) { plPut32(&b[fx.blockAt[1]], 3), plPut32(&b[fx.blockAt[1] + 4], 3); },
         {1, 3}},
        {"flipped compressed bytes", [&](Bytes &b) { plPut32(&b[fx.blockAt[1]], 100); }, {1, 3}},
        {"size on disk above the buffer", [&](Bytes &b) { plPut32(fx.entry(b, 1) + 16, 0x50000); }, {1, 3}},
        {"block offset past the end", [&](Bytes &b) { plPut64(fx.entry(b, 1), 1ULL << 40); }, {1, 3}},
        {"block offset near 2^64", [&](Bytes &b) { plPut64(fx.entry(b, 1), ~0ULL - 15); }, {1, 3}},
        {"index chain near 2^64", [](Bytes &b) { plPut64(&b[32 + 8], ~0ULL - 7); }, {1, 2, 3}},
        {"looping index chain", [](Bytes &b) { plPut64(&b[32 + 8], 32); }, {1, 2, 3}},
        {"index chain past the end", [](Bytes &b) { plPut64(&b[32 + 8], 1ULL << 33); }, {1, 2, 3}},
        {"wrong index cookie", [](Bytes &b) { b[32] ^= 0xFF; }, {}},
    };
    for (const Case &c : cases) {
        // Each case starts from the intact bytes, so damage does not add up.
        Bytes b = fx.good;
        c.damage(b);
        writeAll(fx.path, b);
        int rc = -100;
        EXPECT_EQ(readTags(fx.path, &rc), c.tags) << c.name;
        // Skipped blocks do not make the read fail. The starting value of -100 would show up here
        // if the log had not opened at all.
        EXPECT_EQ(rc, 0) << c.name;
    }
    Bytes b = fx.good;
    b[0] ^= 1; // not a packet log at all
    writeAll(fx.path, b);
    // Unlike a bad block, a wrong cookie in the file header makes the open itself fail.
    EXPECT_EQ(readTags(fx.path), std::vector<uint32_t>{0xDEAD});
}

TEST(PacketLog, FullDiskFailsTheFlushWithoutLosingTheFile)
{
    TempDir dir;
    const std::string path = dir.file("log");
    // The size limit holds for the whole process, so it is set in a child. The directory belongs
    // to the parent, which can then read the log without the limit.
    qztest::runIsolated([&] {
        // Going over the limit raises SIGXFSZ, which by default ends the process. When it is
        // ignored, the write fails with an error instead, much as on a full disk.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            // The header and index take 65568 bytes and the first block 216, together 65784, which
            // leaves another 216. The large block needs 0x40000.
            66000, 66000
        }; // room for the header, the index and one small block
        setrlimit(RLIMIT_FSIZE, &limit);
        std::mt19937 rng(5);
        int st = 0;
        packetlogger_t *log = packetlogger_open_file(path.c_str(), 1, 0, &st);
        ASSERT_NE(log, nullptr);
        const Bytes first = randomRecord(1, 200, rng);
        packetlogger_write_packet(log, first.data(), 200);
        EXPECT_EQ(packetlogger_flush(log), 0);
        // Random bytes do not shrink, so the block cannot be compressed into the space that is
        // left.
        const Bytes big = randomRecord(2, 0x40000 - 12, rng);
        // This succeeds because the packet is only buffered; the error appears at the flush.
        EXPECT_EQ(packetlogger_write_packet(log, big.data(), (int)big.size()), 0);
        EXPECT_EQ(packetlogger_flush(log), -6);                           // short write: nothing registered
        // After the failed flush the large packet still fills the buffer. The next write has to
        // flush first and fails in the same way.
        EXPECT_EQ(packetlogger_write_packet(log, first.data(), 200), -6); // no append past the full buffer
        packetlogger_close(log);
    });
    // The failed block got no index entry, so its partial bytes at the end of the file are not
    // seen and the first record still reads.
    EXPECT_EQ(readTags(path), std::vector<uint32_t>{1});
}

// A writer reopening a log whose resume point is not past the header, every index block and
// every data block, inside the file, leaves it byte for byte as it was.
TEST(PacketLog, WriterNeverWritesOverADamagedLog)
{
    DamageFixture fx;
    // A writer resumes at the last block's offset plus its size on disk. For the offset 2^64 - 16
    // that sum wraps: adding 216 gives 200, which lies in the first index block. The writer is
    // stricter than the reader: a file cut off in its last block still reads as {1, 2}, but is not
    // resumed.
    const struct {
        const char *name;
        std::function<void(Bytes &)> damage;
    } cases[] = {
        {"last block offset near 2^64", [&](Bytes &b) { plPut64(fx.entry(b, 2), ~0ULL - 15); }},
        {"last block inside the header", [&](Bytes &b) { plPut64(fx.entry(b, 2), 8); }},
        {"an earlier block past the end", [&](Bytes &b) { plPut64(fx.entry(b, 0), 1ULL << 40); }},
        {"truncated in the last block", [&](Bytes &b) { b.resize(fx.blockAt[2] + 40); }},
        {"index chain near 2^64", [](Bytes &b) { plPut64(&b[32 + 8], ~0ULL - 7); }},
        {"first index block inside the header", [](Bytes &b) { plPut64(&b[8], 8); }},
        {"shorter than a header", [](Bytes &b) { b.resize(20); }},
        {"not a packet log", [](Bytes &b) { b[0] ^= 1; }},
    };
    for (const auto &c : cases) {
        Bytes b = fx.good;
        c.damage(b);
        writeAll(fx.path, b);
        int st = 0;
        packetlogger_t *log = packetlogger_open_file(fx.path.c_str(), 1, 0, &st);
        EXPECT_EQ(log, nullptr) << c.name;
        EXPECT_EQ(st, PL_DAMAGED) << c.name;
        // Reached only if a damaged log was opened after all. Writing a record then makes any
        // overwriting visible in the byte comparison below.
        if (log) {
            // Tag 1 and size 16, low byte first, followed by 8 zero bytes.
            const Bytes r = {1, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            packetlogger_write_packet(log, r.data(), 16);
            packetlogger_close(log);
        }
        EXPECT_TRUE(readAll(fx.path) == b) << c.name;
    }
    // intact, it is resumed
    writeAll(fx.path, fx.good);
    int st = 0;
    packetlogger_t *log = packetlogger_open_file(fx.path.c_str(), 1, 0, &st);
    ASSERT_NE(log, nullptr);
    // Writing goes on right behind the last block, at 66000 + 216.
    EXPECT_EQ(log->nextWrite, fx.blockAt[2] + plGet32(fx.entry(fx.good, 2) + 16));
    packetlogger_close(log);
}

// A log whose creation fails (a full disk) is removed again; once there is room it is made.
TEST(PacketLog, FailedCreationLeavesNoPartialLog)
{
    TempDir dir;
    const std::string path = dir.file("xwstats-20240301");
    qztest::runIsolated([&] {
        signal(SIGXFSZ, SIG_IGN);
        // The 32-byte header fits, so creation gets far enough to leave a file behind before the
        // index block fails.
        struct rlimit limit {
            1000, 1000
        }; // room for the header, not for the index block
        setrlimit(RLIMIT_FSIZE, &limit);
        int st = 0;
        EXPECT_EQ(packetlogger_open_file(path.c_str(), 1, 0, &st), nullptr);
        EXPECT_NE(st, 0);
        struct stat sb {};
        // lstat must fail, meaning that no entry of that name exists.
        EXPECT_NE(lstat(path.c_str(), &sb), 0) << "a partial log is left";
    });
    // Back in the parent the limit does not apply, and the same path now gives a complete new log.
    int st = 0;
    packetlogger_t *log = packetlogger_open_file(path.c_str(), 1, 0, &st);
    ASSERT_NE(log, nullptr);
    packetlogger_close(log);
    EXPECT_EQ(readAll(path).size(), 32u + 65536u);
}

} // namespace
