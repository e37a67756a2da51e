// Small helpers of qzfbc_test: environment, clock, files, sleeping and the library loader.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 after copying the variable's value into buffer (cut at len - 1 characters), 0 when unset.
int _getEnv(const char *name, char *buffer, size_t len);
void _get_time_us(uint64_t *out);
uint64_t _time_diff_ms(uint64_t start, uint64_t end);
uint64_t _get_file_size(const char *path);
void _sleep_ms(uint32_t ms);
void *_load_library(const char *path);
void *_get_symbol(void *library, const char *name);
void _unload_library(void *library);
