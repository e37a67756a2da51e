// MurmurHash3, the string hash of the monitoring engine's tables.
#pragma once

#include <cstdint>

extern "C" {
void MurmurHash3_x86_32(const void *key, int len, uint32_t seed, void *out);
void MurmurHash3_x86_128(const void *key, int len, uint32_t seed, void *out);
void MurmurHash3_x64_128(const void *key, int len, uint32_t seed, void *out);
}

// A text without its terminator, seed 0.
uint32_t murmurText(const char *text);
