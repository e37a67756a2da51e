// Time series: 24-byte entries ordered by a 64-bit time stamp in microseconds, over a keyed vector.
#pragma once

#include <cstdint>

#include "keyed_vector.h"

extern "C" {

// The kind is fixed at allocation and decides which union members of the entries are valid.
// timeseries_alloc checks it as a range from first to last, so the values must stay contiguous.
enum { TS_KIND_INT64 = 1, TS_KIND_DOUBLE = 2, TS_KIND_STRING = 3, TS_KIND_BLOB = 4 };

struct timeseries_entry_t {
    // Must remain the first field, because the ordering function reads the key from the start of
    // the entry.
    int64_t timestamp;
    union {
        int64_t i64;
        double dbl;
        char *str;
        void *ptr;
    } value;
    // A second number for the numeric kinds; for text and blobs i64 holds the size in bytes of the
    // value.
    union {
        int64_t i64;
        double dbl;
    } extra;
};
static_assert(sizeof(timeseries_entry_t) == 24, "time-series entries are 24 bytes");

struct timeseries_t {
    uint32_t kind;
    uint32_t reserved;
    // Owned by the series and released with it.
    keyedvector_t *entries;
};

// Codes for timeseries_count_matching.
enum { TS_CMP_AT_MOST = 1, TS_CMP_AT_LEAST = 2, TS_CMP_BELOW = 3, TS_CMP_ABOVE = 4 };

timeseries_t *timeseries_alloc(int kind, int *status);
void timeseries_destroy(timeseries_t *ts);
// The adders return 0, -1 for bad arguments, -3 for a series of another kind, -5 for a failed
// insert and, where they copy data, -2 when memory runs out.
int timeseries_add_int64(timeseries_t *ts, int64_t timestamp, int64_t value, int64_t extra);
int timeseries_add_double(timeseries_t *ts, int64_t timestamp, double value, double extra);
int timeseries_add_string(timeseries_t *ts, int64_t timestamp, const char *text);
int timeseries_add_blob(timeseries_t *ts, int64_t timestamp, const void *data, int size);
int timeseries_add_any_int64(timeseries_t *ts, int64_t timestamp, int64_t value, int64_t extra);
int timeseries_add_any_double(timeseries_t *ts, int64_t timestamp, double value, double extra);
// Ranges are in microseconds, and 0 leaves that end open.
int64_t timeseries_sum_int64(timeseries_t *ts, int64_t from, int64_t to, int *status);
int64_t timeseries_min_int64(timeseries_t *ts, int64_t from, int64_t to, int *status);
int64_t timeseries_max_int64(timeseries_t *ts, int64_t from, int64_t to, int *status);
double timeseries_sum_double(timeseries_t *ts, int64_t from, int64_t to, int *status);
double timeseries_min_double(timeseries_t *ts, int64_t from, int64_t to, int *status);
double timeseries_max_double(timeseries_t *ts, int64_t from, int64_t to, int *status);
double timeseries_average(timeseries_t *ts, int64_t from, int64_t to, int *status);
double timeseries_average_last(timeseries_t *ts, int64_t until, int n, int *status);
int timeseries_count_matching(timeseries_t *ts, int64_t from, int64_t to, int comparison, double threshold);
int timeseries_trim(timeseries_t *ts, int64_t olderThan, int keepNewest);
int timeseries_size(const timeseries_t *ts);
int64_t timeseries_bytes_used(const timeseries_t *ts);
timeseries_entry_t *timeseries_first(timeseries_t *ts, kv_cursor_t *cursor);
timeseries_entry_t *timeseries_last(timeseries_t *ts, kv_cursor_t *cursor);
timeseries_entry_t *timeseries_next(timeseries_t *ts, kv_cursor_t *cursor);
timeseries_entry_t *timeseries_prev(timeseries_t *ts, kv_cursor_t *cursor);
timeseries_entry_t *timeseries_find(timeseries_t *ts, int64_t timestamp, int findOp, kv_cursor_t *cursor);

int32_t blankInt64ToInt32(int64_t value);
int64_t blankInt32ToInt64(int32_t value);
double blankInt64ToDouble(int64_t value);
int64_t blankDoubleToInt64(double value);
int32_t blankDoubleToInt32(double value);
double blankInt32ToDouble(int32_t value);
}

// Base of the int64 blanks: this value and the 15 above it are not usable as measurements.
inline constexpr int64_t kBlankInt64 = 0x7FFFFFFFFFFFFFF0LL;
inline constexpr int32_t kBlankInt32 = 0x7FFFFFF0;
// Doubles of this size still represent whole numbers exactly, so base + 1 to base + 3 remain
// distinct.
inline constexpr double kBlankDouble = 140737488355328.0; // 2^47
