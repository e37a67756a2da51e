#include "packet_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "debug_log.h"
#include "timelib.h"

namespace {

constexpr const char *kSource = "packet_logger";
constexpr int kLevel = 2;      // zlib level: speed over size
constexpr uint32_t kSlack = 8; // room for the padding to a multiple of 8

// 13 becomes 16 and 16 stays 16.
uint64_t round8(uint64_t v)
{
    return (v + 7) & ~(uint64_t)7;
}

// [offset, offset + length) lies inside a file of size bytes; no sum can wrap.
bool inside(uint64_t offset, uint64_t length, int64_t size)
{
    return size >= 0 && offset <= (uint64_t)size && length <= (uint64_t)size - offset;
}

// The first 16 bytes of an index block hold the cookie at 0 and the offset of the next index block
// at 8; the entries follow.
uint8_t *entryAt(uint8_t *index, int i)
{
    return index + 16 + (size_t)i * PL_INDEX_ENTRY_SIZE;
}

// One data block as the index sees it: file offset, append times of its oldest and newest record
// in seconds, and size on disk with header and padding. An offset of 0 marks a free entry, which
// works because the file header occupies offset 0.
struct IndexEntry {
    uint64_t offset;
    uint32_t first, last, size;
};

IndexEntry readEntry(const uint8_t *index, int i)
{
    const uint8_t *p = index + 16 + (size_t)i * PL_INDEX_ENTRY_SIZE;
    return IndexEntry{plGet64(p), plGet32(p + 8), plGet32(p + 12), plGet32(p + 16)};
}

// All zeros means no next block and every entry free, so only the cookie has to be set.
void emptyIndexBlock(uint8_t *index)
{
    memset(index, 0, PL_INDEX_BLOCK_SIZE);
    plPut32(index, PL_COOKIE);
}

// Holds the mutex for a scope; when the log does not lock, log_ is null and both ends do nothing.
class LogLock {
public:
    explicit LogLock(packetlogger_t *log) : log_(log->locking ? log : nullptr)
    {
        if (log_)
            pthread_mutex_lock(&log_->lock);
    }
    ~LogLock()
    {
        if (log_)
            pthread_mutex_unlock(&log_->lock);
    }

private:
    packetlogger_t *log_;
};

int64_t fileSize(const packetlogger_t *log)
{
    struct stat st;
    return fstat(log->fd, &st) == 0 ? (int64_t)st.st_size : -1;
}

// The flush itself; the caller holds the lock when locking.
int flushLocked(packetlogger_t *log)
{
    if (log->used == PL_BLOCK_HEADER_SIZE)
        return 0;
    if (log->nextWrite == 0 || log->indexOffset == 0) {
        DEBUG_LOG(kSource, 1, "Unexpected null offsets\n");
        return PL_BAD_STATE;
    }
    int slot = FindFirstFreeIdxInBlock(log->index);
    if (slot < 0) {
        DEBUG_LOG(kSource, 1, "FindFirstFreeIdxInBlock returned %d\n", slot);
        return PL_BAD_STATE;
    }
    if (slot == PL_INDEX_ENTRIES) {
        auto *fresh = static_cast<uint8_t *>(malloc(PL_INDEX_BLOCK_SIZE));
        if (!fresh)
            return PL_BAD_STATE;
        emptyIndexBlock(fresh);
        const uint64_t at = log->nextWrite;
        int st = WriteToFile(log, fresh, PL_INDEX_BLOCK_SIZE, at);
        if (st == 0) {
            plPut64(log->index + 8, at);
            st = WriteToFile(log, log->index, PL_INDEX_BLOCK_SIZE, log->indexOffset);
            if (st != 0)
                plPut64(log->index + 8, 0);
        }
        if (st != 0) {
            DEBUG_LOG(kSource, 1, "packetlogger_write_to_file %d\n", st);
            free(fresh);
            return st;
        }
        memcpy(log->index, fresh, PL_INDEX_BLOCK_SIZE);
        free(fresh);
        log->indexOffset = at;
        log->nextWrite = round8(at + PL_INDEX_BLOCK_SIZE);
        slot = FindFirstFreeIdxInBlock(log->index);
        if (slot != 0) {
            DEBUG_LOG(kSource, 1, "IndexIdx != 0 is %d\n", slot);
            return PL_BAD_STATE;
        }
    }
    const uint32_t raw = log->used - PL_BLOCK_HEADER_SIZE;
    uLongf stored = log->compressCapacity - PL_BLOCK_HEADER_SIZE - kSlack;
    const int zst =
        compress2(log->compressBuffer + PL_BLOCK_HEADER_SIZE, &stored, log->buffer + PL_BLOCK_HEADER_SIZE, raw, kLevel);
    if (zst != Z_OK) {
        DEBUG_LOG(kSource, 1, "compress2() returned %d\n", zst);
        return PL_COMPRESS;
    }
    // A block that does not shrink is stored as it is: equal lengths tell the reader so.
    if (stored >= raw) {
        memcpy(log->compressBuffer + PL_BLOCK_HEADER_SIZE, log->buffer + PL_BLOCK_HEADER_SIZE, raw);
        stored = raw;
    }
    uint8_t *block = log->compressBuffer;
    plPut32(block, (uint32_t)stored + PL_BLOCK_HEADER_SIZE);
    plPut32(block + 4, log->used);
    plPut32(block + 8, 0);
    const uint64_t onDisk = round8(stored + PL_BLOCK_HEADER_SIZE);
    memset(block + PL_BLOCK_HEADER_SIZE + stored, 0, onDisk - stored - PL_BLOCK_HEADER_SIZE);
    DEBUG_LOG(kSource, 8, "COMPRESS uncmpLen %d, cmpLen %d, sizeOnDisk %d\n", (int)raw, (int)stored, (int)onDisk);
    int st = WriteToFile(log, block, onDisk, log->nextWrite);
    if (st != 0) {
        DEBUG_LOG(kSource, 1, "Unexpected st %d from WriteToFile()\n", st);
        return st;
    }
    uint8_t *entry = entryAt(log->index, slot);
    plPut64(entry, log->nextWrite);
    plPut32(entry + 8, log->firstTime);
    plPut32(entry + 12, log->lastTime);
    plPut32(entry + 16, (uint32_t)onDisk);
    st = WriteToFile(log, entry, PL_INDEX_ENTRY_SIZE, log->indexOffset + 16 + (uint64_t)slot * PL_INDEX_ENTRY_SIZE);
    if (st != 0) {
        DEBUG_LOG(kSource, 1, "Unexpected st %d from WriteToFile()\n", st);
        memset(entry, 0, PL_INDEX_ENTRY_SIZE);
        return st;
    }
    log->nextWrite += onDisk;
    log->firstTime = log->lastTime = 0;
    log->used = PL_BLOCK_HEADER_SIZE;
    return 0;
}

// writeParts has checked that the length fits an empty buffer, so one flush makes enough room. The
// flush comes before the first copy, which keeps both parts of a record in one block;
// packetlogger_walk_records depends on that.
int appendLocked(packetlogger_t *log, const void *a, uint32_t aLen, const void *b, uint32_t bLen)
{
    const uint32_t length = aLen + bLen;
    if (log->used + length > log->capacity) {
        const int st = flushLocked(log);
        if (st != 0)
            return st; // nothing is appended past a buffer that could not be emptied
    }
    memcpy(log->buffer + log->used, a, aLen);
    if (bLen)
        memcpy(log->buffer + log->used + aLen, b, bLen);
    log->used += length;
    // The times are those of the append, not a time inside the record. firstTime is set by the
    // first record after a flush, which resets it to 0.
    log->lastTime = (uint32_t)timelib_secSince1970();
    if (log->firstTime == 0)
        log->firstTime = log->lastTime;
    return 0;
}

int writeParts(packetlogger_t *log, const void *a, int aLen, const void *b, int bLen)
{
    if (!log->writeMode)
        return PL_NOT_WRITE_MODE;
    const int64_t length = (int64_t)aLen + bLen;
    const int64_t max = (int64_t)log->capacity - PL_BLOCK_HEADER_SIZE;
    if (!a || aLen < 0 || bLen < 0 || (bLen > 0 && !b) || length < 1)
        return PL_BAD_STATE;
    if (length > max) {
        DEBUG_LOG(kSource, 2, "Packet size %d too big. Max=%d\n", (int)length, (int)max);
        return PL_BAD_STATE;
    }
    LogLock lock(log);
    return appendLocked(log, a, (uint32_t)aLen, b, (uint32_t)bLen);
}

// Opens the file: an existing one without following a link, a new one only when it is absent.
int openFd(const char *path, bool writeMode, bool *created)
{
    *created = false;
    if (!writeMode)
        return open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    const int made = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    *created = made >= 0;
    return made;
}

// Leaves nextWrite unset: packetlogger_open_file runs loadChain afterwards, which derives it from
// the empty index block.
int writeNewFile(packetlogger_t *log)
{
    memset(log->header, 0, sizeof log->header);
    plPut32(log->header, PL_COOKIE);
    plPut32(log->header + 4, PL_VERSION);
    // The offset of the first index block, which is placed right behind the file header.
    plPut64(log->header + 8, PL_HEADER_SIZE);
    int st = WriteToFile(log, log->header, PL_HEADER_SIZE, 0);
    if (st != 0) {
        DEBUG_LOG(kSource, 1, "Error %d while trying to write header\n", st);
        DEBUG_LOG(kSource, 1, "Unexpected error %d from packetlogger_write_header\n", st);
        return st;
    }
    emptyIndexBlock(log->index);
    st = WriteToFile(log, log->index, PL_INDEX_BLOCK_SIZE, PL_HEADER_SIZE);
    if (st != 0)
        DEBUG_LOG(kSource, 1, "Unexpected error %d from writing first idx block\n", st);
    log->indexOffset = PL_HEADER_SIZE;
    return st;
}

// Loads the index chain of an existing file and finds where writing resumes: past the header,
// every index block and every data block, all of which must lie inside the file. -1 when they
// do not: nothing of such a file may be written over.
int loadChain(packetlogger_t *log)
{
    const int64_t size = fileSize(log);
    uint64_t offset = plGet64(log->header + 8);
    if (offset == 0) {
        DEBUG_LOG(kSource, 6, "File is missing first index block\n");
        return PL_FAILED;
    }
    uint64_t previous = 0, resume = PL_HEADER_SIZE;
    while (offset != 0) {
        if (offset <= previous || offset < PL_HEADER_SIZE || !inside(offset, PL_INDEX_BLOCK_SIZE, size))
            return PL_FAILED;
        const int st = ReadFromFile(log, log->index, PL_INDEX_BLOCK_SIZE, offset);
        if (st != 0) {
            DEBUG_LOG(kSource, 1, "Got error %d from ReadFromFile() offset %lld\n", st, (long long)offset);
            return st;
        }
        const int used = FindFirstFreeIdxInBlock(log->index);
        if (used < 0)
            return PL_FAILED;
        resume = std::max(resume, offset + PL_INDEX_BLOCK_SIZE);
        for (int i = 0; i < used; ++i) {
            const IndexEntry e = readEntry(log->index, i);
            if (e.offset < PL_HEADER_SIZE || e.size < PL_BLOCK_HEADER_SIZE || !inside(e.offset, e.size, size))
                return PL_FAILED;
            resume = std::max(resume, e.offset + e.size);
        }
        log->indexOffset = offset;
        previous = offset;
        offset = plGet64(log->index + 8);
    }
    log->nextWrite = round8(resume);
    return 0;
}

// Copes with a half-built log, null buffers and fd -1 included. It drops buffered records, so
// packetlogger_close flushes first.
void freeLog(packetlogger_t *log)
{
    if (log->fd >= 0)
        close(log->fd);
    if (log->locking)
        pthread_mutex_destroy(&log->lock);
    free(log->buffer);
    free(log->compressBuffer);
    free(log->index);
    free(log);
}

// The lower limits keep later subtractions of the header size from wrapping; the upper ones keep
// the payload inside the bytes read and the unpacked data inside compressBuffer.
bool validBlockLengths(uint32_t storedField, uint32_t rawField, uint32_t onDisk, uint32_t capacity)
{
    return storedField >= PL_BLOCK_HEADER_SIZE && rawField >= PL_BLOCK_HEADER_SIZE && storedField <= onDisk &&
           rawField <= capacity;
}

// 0 after the whole transfer; -1 no log, -4 not open; 1 + the bytes moved when it fell short.
int transfer(packetlogger_t *log, void *bytes, size_t length, uint64_t offset, bool write)
{
    if (!log)
        return PL_FAILED;
    if (log->fd < 0)
        return PL_NOT_OPEN;
    auto *p = static_cast<uint8_t *>(bytes);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write ? pwrite(log->fd, p + done, length - done, (off_t)(offset + done))
                                : pread(log->fd, p + done, length - done, (off_t)(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return done == length ? 0 : 1 + (int)done;
}

} // namespace

extern "C" {

int ReadFromFile(packetlogger_t *log, void *bytes, size_t length, uint64_t offset)
{
    const int st = transfer(log, bytes, length, offset, false);
    if (st > 0) {
        DEBUG_LOG(kSource, 5, "%d != %d trying to read from offset %lld of %s\n", st - 1, (int)length,
                  (long long)offset, log->path);
        return PL_SHORT;
    }
    return st;
}

int WriteToFile(packetlogger_t *log, const void *bytes, size_t length, uint64_t offset)
{
    const int st = transfer(log, const_cast<void *>(bytes), length, offset, true);
    if (st > 0) {
        DEBUG_LOG(kSource, 1, "%d != %d trying to write to offset %lld of %s\n", st - 1, (int)length, (long long)offset,
                  log->path);
        return PL_SHORT;
    }
    return st;
}

int ReadHeader(packetlogger_t *log)
{
    return ReadFromFile(log, log->header, PL_HEADER_SIZE, 0);
}

int FindFirstFreeIdxInBlock(const uint8_t *index)
{
    if (plGet32(index) != PL_COOKIE) {
        DEBUG_LOG(kSource, 1, "Block cookie %08X != %08X\n", plGet32(index), PL_COOKIE);
        return PL_FAILED;
    }
    for (int i = 0; i < (int)PL_INDEX_ENTRIES; ++i)
        if (readEntry(index, i).offset == 0)
            return i;
    return PL_INDEX_ENTRIES;
}

packetlogger_t *packetlogger_open_file(const char *path, int writeMode, int locking, int *status)
{
    int local;
    int *st = status ? status : &local;
    *st = 0;
    if (!path || strlen(path) > PL_MAX_PATH) {
        *st = PL_FAILED;
        return nullptr;
    }
    auto *log = static_cast<packetlogger_t *>(calloc(1, sizeof(packetlogger_t)));
    if (!log) {
        *st = PL_OPEN;
        return nullptr;
    }
    log->fd = -1;
    log->locking = locking ? 1 : 0;
    if (log->locking && pthread_mutex_init(&log->lock, nullptr) != 0) {
        free(log);
        *st = PL_OPEN;
        return nullptr;
    }
    log->writeMode = writeMode ? 1 : 0;
    memcpy(log->path, path, strlen(path) + 1);
    log->capacity = PL_BUFFER_CAPACITY;
    log->compressCapacity = (uint32_t)compressBound(PL_BUFFER_CAPACITY) + PL_BLOCK_HEADER_SIZE + kSlack;
    log->buffer = static_cast<uint8_t *>(calloc(1, log->capacity));
    log->compressBuffer = static_cast<uint8_t *>(calloc(1, log->compressCapacity));
    log->index = static_cast<uint8_t *>(calloc(1, PL_INDEX_BLOCK_SIZE));
    log->used = PL_BLOCK_HEADER_SIZE;
    if (!log->buffer || !log->compressBuffer || !log->index) {
        DEBUG_LOG(kSource, 1, "Unable to allocated %d bytes\n", (int)log->compressCapacity);
        freeLog(log);
        *st = PL_OPEN;
        return nullptr;
    }
    bool created = false;
    log->fd = openFd(path, log->writeMode, &created);
    if (log->fd < 0) {
        freeLog(log);
        *st = PL_OPEN;
        return nullptr;
    }
    int inner = ReadHeader(log);
    bool damaged = false;
    if (inner == PL_SHORT && log->writeMode && fileSize(log) == 0) {
        inner = writeNewFile(log);
        // a log that could not be made whole is no log: removed, or emptied again, so a later
        // start of the day can make it
        if (inner != 0 && (created ? unlink(path) : ftruncate(log->fd, 0)) != 0)
            DEBUG_LOG(kSource, 1, "Could not take back the partial log %s\n", path);
    } else if (inner != 0) {
        DEBUG_LOG(kSource, 1, "Unexpected error %d from ReadHeader()\n", inner);
        damaged = inner == PL_SHORT; // shorter than a header
    }
    if (inner == 0 && plGet32(log->header) != PL_COOKIE) {
        DEBUG_LOG(kSource, 1, "Cookie mismatch %08X != %08X. Not packet logger file?", plGet32(log->header), PL_COOKIE);
        inner = PL_FAILED;
        damaged = true;
    }
    if (inner == 0 && plGet32(log->header + 4) != PL_VERSION) {
        DEBUG_LOG(kSource, 1, "Version mismatch %08X != %08X. Incompatible file", plGet32(log->header + 4), PL_VERSION);
        inner = PL_FAILED;
        damaged = true;
    }
    if (inner == 0 && log->writeMode) {
        inner = loadChain(log);
        damaged = inner == PL_FAILED;
    }
    if (inner != 0) {
        DEBUG_LOG(kSource, 1, "Unexpected st %d from packetlogger_open_file\n", inner);
        log->used = PL_BLOCK_HEADER_SIZE; // nothing to flush
        freeLog(log);
        *st = damaged ? PL_DAMAGED : PL_OPEN;
        return nullptr;
    }
    return log;
}

void packetlogger_close(packetlogger_t *log)
{
    if (!log)
        return;
    if (log->writeMode) {
        // The inner scope ends before freeLog, so the mutex is released before it is destroyed.
        LogLock lock(log);
        flushLocked(log);
    }
    freeLog(log);
}

int packetlogger_write_packet(packetlogger_t *log, const void *bytes, int length)
{
    if (!log)
        return PL_BAD_STATE;
    return writeParts(log, bytes, length, nullptr, 0);
}

int packetlogger_write_packet_parts(packetlogger_t *log, const void *first, int firstLength, const void *second,
                                    int secondLength)
{
    if (!log)
        return PL_BAD_STATE;
    return writeParts(log, first, firstLength, second, secondLength);
}

int packetlogger_flush(packetlogger_t *log)
{
    if (!log || !log->writeMode)
        return PL_NOT_WRITE_MODE;
    if (log->used == PL_BLOCK_HEADER_SIZE)
        return 0;
    LogLock lock(log);
    return flushLocked(log);
}

int packetlogger_read_range(packetlogger_t *log, uint32_t begin, uint32_t end, void *context,
                            packetlogger_block_cb callback)
{
    if (!log || !callback)
        return PL_BAD_STATE;
    if (log->writeMode)
        return PL_WRITE_MODE;
    if (plGet32(log->header) != PL_COOKIE) {
        const int st = ReadHeader(log);
        if (st != 0) {
            if (st != PL_SHORT)
                DEBUG_LOG(kSource, 6, "Got %d from ReadHeader()\n", st);
            return 0;
        }
    }
    uint64_t offset = plGet64(log->header + 8);
    if (offset == 0) {
        DEBUG_LOG(kSource, 6, "File is missing first index block\n");
        return 0;
    }
    const int64_t size = fileSize(log);
    uint64_t previous = 0;
    while (offset != 0) {
        // The chain must move forward and stay inside the file, so a damaged one cannot loop.
        if (offset <= previous || !inside(offset, PL_INDEX_BLOCK_SIZE, size)) {
            DEBUG_LOG(kSource, 1, "Bad index block offset %lld\n", (long long)offset);
            return 0;
        }
        const int st = ReadFromFile(log, log->index, PL_INDEX_BLOCK_SIZE, offset);
        if (st != 0) {
            DEBUG_LOG(kSource, 1, "Got error %d from ReadFromFile() offset %lld\n", st, (long long)offset);
            return st;
        }
        const int used = FindFirstFreeIdxInBlock(log->index);
        if (used < 0)
            return 0;
        for (int i = 0; i < used; ++i) {
            const IndexEntry e = readEntry(log->index, i);
            if (begin && e.last < begin)
                continue;
            if (end && e.first > end)
                return 0;
            if (e.size > log->capacity || e.size < PL_BLOCK_HEADER_SIZE || !inside(e.offset, e.size, size)) {
                DEBUG_LOG(kSource, 1, "sizeOnDisk %d > %d\n", (int)e.size, (int)log->capacity);
                continue;
            }
            const int rst = ReadFromFile(log, log->buffer, e.size, e.offset);
            if (rst != 0) {
                DEBUG_LOG(kSource, 1, "Got error %d from ReadFromFile() offset %lld\n", rst, (long long)e.offset);
                return rst;
            }
            const uint32_t storedField = plGet32(log->buffer), rawField = plGet32(log->buffer + 4);
            if (!validBlockLengths(storedField, rawField, e.size, log->capacity)) {
                DEBUG_LOG(kSource, 1, "Damaged block header at offset %lld\n", (long long)e.offset);
                continue;
            }
            const uint32_t raw = rawField - PL_BLOCK_HEADER_SIZE;
            const uint8_t *payload = log->buffer + PL_BLOCK_HEADER_SIZE;
            if (storedField != rawField) {
                uLongf got = log->compressCapacity - PL_BLOCK_HEADER_SIZE;
                DEBUG_LOG(kSource, 8, "UNCOMPRESS uncmpLen %d, cmpLen %d, sizeOnDisk %d\n", (int)raw,
                          (int)(storedField - PL_BLOCK_HEADER_SIZE), (int)e.size);
                const int zst = uncompress(log->compressBuffer + PL_BLOCK_HEADER_SIZE, &got, payload,
                                           storedField - PL_BLOCK_HEADER_SIZE);
                if (zst != Z_OK || got != raw) {
                    DEBUG_LOG(kSource, 1, "uncompress returned %d\n", zst);
                    continue; // only this block is lost
                }
                payload = log->compressBuffer + PL_BLOCK_HEADER_SIZE;
            }
            const int cst = callback(payload, raw, context);
            if (cst != 0)
                return cst;
        }
        previous = offset;
        offset = plGet64(log->index + 8);
    }
    return 0;
}

int packetlogger_write_record(packetlogger_t *log, const void *record)
{
    if (!record)
        return PL_BAD_STATE;
    return packetlogger_write_packet(log, record, (int)plGet32(static_cast<const uint8_t *>(record) + 4));
}

struct WalkContext {
    void *context;
    packetlogger_record_cb callback;
};

// Steps by each record's own length: records of 24 and 16 bytes in a 40-byte payload start at 0
// and 24, and at 40 the walk ends.
int packetlogger_walk_records(const uint8_t *payload, uint32_t length, void *walkContext)
{
    auto *walk = static_cast<WalkContext *>(walkContext);
    uint32_t offset = 0;
    while (offset < length) {
        const uint32_t remaining = length - offset;
        // Fewer than 8 bytes cannot hold the length field, so they count as length 0 and fail the
        // check below.
        const uint32_t recordLength = remaining >= 8 ? plGet32(payload + offset + 4) : 0;
        // A record shorter than its own header or longer than the block ends the block's walk.
        if (recordLength < 8 || recordLength > remaining) {
            DEBUG_LOG(kSource, 1, "Bad record length %u at %u of %u\n", recordLength, offset, length);
            // 0 instead of an error lets packetlogger_read_range go on with the next block.
            return 0;
        }
        const int st = walk->callback(payload + offset, walk->context);
        if (st != 0)
            return st;
        offset += recordLength;
    }
    return 0;
}

int packetlogger_read_records(packetlogger_t *log, uint32_t begin, uint32_t end, void *context,
                              packetlogger_record_cb callback)
{
    if (!callback)
        return PL_BAD_STATE;
    WalkContext walk{context, callback};
    return packetlogger_read_range(log, begin, end, &walk, packetlogger_walk_records);
}
}
