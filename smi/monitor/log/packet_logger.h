// Packet log: a 32-byte header, a chain of 64 KiB index blocks and zlib-compressed data blocks,
// each holding the packets buffered between two flushes. All fields are little-endian.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

extern "C" {

enum : uint32_t {
    PL_COOKIE = 0xA3B94392u,
    PL_VERSION = 0x00010001u,
    PL_HEADER_SIZE = 32,
    PL_INDEX_BLOCK_SIZE = 65536,
    PL_INDEX_ENTRIES = 3276,
    PL_INDEX_ENTRY_SIZE = 20,
    PL_BLOCK_HEADER_SIZE = 12,
    PL_BUFFER_CAPACITY = 0x40000,
    PL_MAX_PATH = 255,
};

// Status codes of the packet log: 0 or one of these.
enum PacketLogStatus : int {
    PL_FAILED = -1,         // no log or path, a bad cursor into the file's structure
    PL_NOT_OPEN = -4,       // the file is not open
    PL_SHORT = -6,          // a read or write moved fewer bytes
    PL_NOT_WRITE_MODE = -7, // a write to a log opened for reading
    PL_BAD_STATE = -8,      // a bad argument, size or index state
    PL_WRITE_MODE = -9,     // a read of a log opened for writing
    PL_COMPRESS = -10,      // the compression failed
    PL_OPEN = -11,          // the log could not be opened or made
    // an existing file that is no intact packet log: a writer leaves it as it is
    PL_DAMAGED = -12,
};

struct packetlogger_t {
    int fd;
    int locking;
    pthread_mutex_t lock;
    int writeMode;
    char path[PL_MAX_PATH + 1];
    uint8_t header[PL_HEADER_SIZE];
    uint32_t used; // bytes in the packet buffer, the 12-byte room for a block header included
    uint32_t capacity;
    uint8_t *buffer;
    uint32_t reserved;
    uint32_t compressCapacity;
    uint8_t *compressBuffer;
    uint64_t nextWrite;
    uint64_t indexOffset;
    uint8_t *index; // copy of the current index block
    uint32_t firstTime, lastTime;
};

typedef int (*packetlogger_block_cb)(const uint8_t *payload, uint32_t length, void *context);
typedef int (*packetlogger_record_cb)(const uint8_t *record, void *context);

packetlogger_t *packetlogger_open_file(const char *path, int writeMode, int locking, int *status);
void packetlogger_close(packetlogger_t *log);
int packetlogger_write_packet(packetlogger_t *log, const void *bytes, int length);
int packetlogger_write_packet_parts(packetlogger_t *log, const void *first, int firstLength, const void *second,
                                    int secondLength);
int packetlogger_flush(packetlogger_t *log);
int packetlogger_read_range(packetlogger_t *log, uint32_t begin, uint32_t end, void *context,
                            packetlogger_block_cb callback);
int packetlogger_write_record(packetlogger_t *log, const void *record);
int packetlogger_read_records(packetlogger_t *log, uint32_t begin, uint32_t end, void *context,
                              packetlogger_record_cb callback);
int packetlogger_walk_records(const uint8_t *payload, uint32_t length, void *walkContext);

int ReadFromFile(packetlogger_t *log, void *bytes, size_t length, uint64_t offset);
int WriteToFile(packetlogger_t *log, const void *bytes, size_t length, uint64_t offset);
int ReadHeader(packetlogger_t *log);
int FindFirstFreeIdxInBlock(const uint8_t *indexBlock);
}

// Little-endian field access at a byte offset.
inline uint32_t plGet32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t plGet64(const uint8_t *p)
{
    return (uint64_t)plGet32(p) | (uint64_t)plGet32(p + 4) << 32;
}
inline void plPut32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}
inline void plPut64(uint8_t *p, uint64_t v)
{
    plPut32(p, (uint32_t)v);
    plPut32(p + 4, (uint32_t)(v >> 32));
}
