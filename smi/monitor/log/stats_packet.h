// Stats packet: a 52-byte header and n stat values of 41 bytes, one packet per GPU and cycle.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr uint32_t kStatsMagic = 0xABBCBCABu;
inline constexpr uint32_t kStatsType = 1000;
inline constexpr uint32_t kStatsIgnoredTypeA = 0x100200;
inline constexpr uint32_t kStatsIgnoredTypeB = 0x100300;
inline constexpr uint32_t kStatsHeaderSize = 52;
inline constexpr uint32_t kStatValueSize = 41;
inline constexpr uint32_t kStatNameSize = 32;
inline constexpr uint8_t kStatTypeInt64 = 1;
inline constexpr uint8_t kStatTypeDouble = 2;

// Field offsets inside the header.
inline constexpr uint32_t kStatsOffGpu = 28, kStatsOffTime = 40, kStatsOffCount = 48;

struct StatValue {
    const char *name;
    double value;
};

// The packet's bytes; names longer than 31 characters are cut, every unused byte is zero.
std::vector<uint8_t> buildStatsPacket(uint32_t gpu, int64_t seconds, const std::vector<StatValue> &values);
