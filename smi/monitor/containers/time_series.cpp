/*
 * Stores time-stamped values of one kind in a keyed vector ordered by time stamp, and computes
 * sums, extremes, averages and counts over them. The adders check the kind, build an entry and
 * hand it to insertEntry. The functions over a from-to range use walkRange and skip blanks, values
 * at or above a base that carry no number. Strings and blobs are copied on entry and released by
 * freeEntry, which learns the kind from the series passed as the vector's context. The last
 * functions convert numbers between types so that a blank stays a blank.
 */
#include "time_series.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "debug_log.h"
#include "monitor_status.h"
#include "timelib.h"

namespace {

constexpr const char *kSource = "time_series";
constexpr int kMaxInsertAttempts = 10000;
constexpr int kMergeCollision = -3;

// Reads only the first 8 bytes of either side, so the time stamp must stay the entry's first
// member, and a bare time stamp can serve as a key. It compares and does not subtract, since a
// difference could overflow.
int compareEntry(const void *key, const void *element)
{
    int64_t a, b;
    memcpy(&a, key, sizeof a);
    memcpy(&b, element, sizeof b);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Leaves the existing entry alone. keyedvector_insert passes the -3 on and has no -3 of its own,
// so insertEntry can recognise a collision.
int mergeEntry(void *, const void *, void *)
{
    return kMergeCollision;
}

// Numeric entries own no memory; strings and blobs were allocated by their adders.
void freeEntry(void *element, void *context)
{
    auto *ts = static_cast<timeseries_t *>(context);
    auto *e = static_cast<timeseries_entry_t *>(element);
    if (ts && (ts->kind == TS_KIND_STRING || ts->kind == TS_KIND_BLOB))
        free(e->value.ptr);
}

// An equal time stamp moves the entry 1 microsecond later and tries again.
int insertEntry(timeseries_t *ts, timeseries_entry_t entry)
{
    // A time stamp of 0 stands for the current time.
    if (entry.timestamp == 0)
        entry.timestamp = (int64_t)timelib_usecSince1970();
    // With entries at 100 and 101, a new one for 100 collides twice and is stored at 102. After
    // 10000 occupied time stamps in a row the entry is given up.
    for (int attempt = 0; attempt < kMaxInsertAttempts; ++attempt) {
        const int st = keyedvector_insert(ts->entries, &entry, nullptr);
        if (st == 0)
            return 0;
        // Other failures are not retried. The entry was not stored, so its string or blob is still
        // the caller's to free.
        if (st != kMergeCollision) {
            DEBUG_LOG(kSource, 1, "Error %d from keyedvector_insert ts %lld\n", st, (long long)entry.timestamp);
            return kMonDone;
        }
        ++entry.timestamp;
    }
    return kMonDone;
}

// Everything from the base upwards is blank, the special blanks included. Only for numeric kinds:
// in a string or blob entry the value is a pointer.
bool isBlank(const timeseries_t *ts, const timeseries_entry_t *e)
{
    return ts->kind == TS_KIND_INT64 ? e->value.i64 >= kBlankInt64 : e->value.dbl >= kBlankDouble;
}

// Integers beyond 2^53 may be rounded here, which affects averages and threshold tests.
double numberOf(const timeseries_t *ts, const timeseries_entry_t *e)
{
    return ts->kind == TS_KIND_INT64 ? (double)e->value.i64 : e->value.dbl;
}

// Calls visit for every entry from "from" (0: the first) up to "to" (0: the last); status as the aggregates give it.
template <typename Visit>
int walkRange(timeseries_t *ts, int64_t from, int64_t to, Visit visit)
{
    kv_cursor_t c;
    timeseries_entry_t *e = from == 0 ? timeseries_first(ts, &c) : timeseries_find(ts, from, KV_FIND_AT_OR_AFTER, &c);
    for (; e; e = timeseries_next(ts, &c)) {
        // Entries come in time order, so the first one beyond the range ends the walk. An entry
        // exactly at "to" is still visited.
        if (to != 0 && e->timestamp > to)
            break;
        visit(e);
    }
    return 0;
}

// Shared core of sum, minimum and maximum. It returns "none" both on an error and when the range
// holds no number, so callers need the status to tell these apart.
template <typename T, typename Combine>
T aggregate(timeseries_t *ts, int64_t from, int64_t to, int *status, uint32_t kind, T none, bool sum, Combine combine)
{
    int local;
    int *st = status ? status : &local;
    if (!ts) {
        *st = kMonFailed;
        return none;
    }
    if (ts->kind != kind) {
        *st = kMonWrongKind;
        return none;
    }
    bool any = false;
    // A sum starts at zero, an extreme at the first number seen: a maximum started from "none",
    // the largest value of the type, would never change.
    T acc = sum ? T{} : none;
    walkRange(ts, from, to, [&](timeseries_entry_t *e) {
        if (isBlank(ts, e))
            return;
        const T v = kind == TS_KIND_INT64 ? (T)e->value.i64 : (T)e->value.dbl;
        acc = any || sum ? combine(acc, v) : v;
        any = true;
    });
    *st = any ? 0 : kMonNothingStored;
    return any ? acc : none;
}

bool numericKind(const timeseries_t *ts)
{
    return ts->kind == TS_KIND_INT64 || ts->kind == TS_KIND_DOUBLE;
}

// Same offset from the base for the special blanks, the plain blank for every other value at or above it.
template <typename From, typename To>
To convertBlank(From value, From fromBase, To toBase)
{
    // An offset of 2 gives toBase + 2; an offset of 0 or 7 gives toBase.
    const From offset = value - fromBase;
    if (offset >= 1 && offset <= 3)
        return (To)(toBase + (To)offset);
    return toBase;
}

} // namespace

extern "C" {

timeseries_t *timeseries_alloc(int kind, int *status)
{
    int local;
    int *st = status ? status : &local;
    // This test needs the kinds to stay consecutive, from TS_KIND_INT64 to TS_KIND_BLOB.
    if (kind < TS_KIND_INT64 || kind > TS_KIND_BLOB) {
        *st = kMonFailed;
        return nullptr;
    }
    auto *ts = static_cast<timeseries_t *>(calloc(1, sizeof(timeseries_t)));
    if (!ts) {
        *st = kMonMissing;
        return nullptr;
    }
    ts->kind = (uint32_t)kind;
    int kvStatus = 0;
    // Block size 0 selects the vector's default. The series itself is the context, so it must stay
    // at this address as long as the vector exists.
    ts->entries = keyedvector_alloc(sizeof(timeseries_entry_t), 0, compareEntry, mergeEntry, freeEntry, ts, &kvStatus);
    if (!ts->entries) {
        DEBUG_LOG(kSource, 1, "Error %d from keyedvector_alloc\n", kvStatus);
        free(ts);
        *st = kMonMissing;
        return nullptr;
    }
    *st = 0;
    return ts;
}

void timeseries_destroy(timeseries_t *ts)
{
    if (!ts)
        return;
    // The entries go first, because freeEntry still reads the kind from the series.
    keyedvector_destroy(ts->entries);
    free(ts);
}

// The extra number is stored beside the value; the aggregates do not look at it.
int timeseries_add_int64(timeseries_t *ts, int64_t timestamp, int64_t value, int64_t extra)
{
    if (!ts)
        return kMonFailed;
    if (ts->kind != TS_KIND_INT64)
        return kMonWrongKind;
    timeseries_entry_t e{};
    e.timestamp = timestamp;
    e.value.i64 = value;
    e.extra.i64 = extra;
    return insertEntry(ts, e);
}

int timeseries_add_double(timeseries_t *ts, int64_t timestamp, double value, double extra)
{
    if (!ts)
        return kMonFailed;
    if (ts->kind != TS_KIND_DOUBLE)
        return kMonWrongKind;
    timeseries_entry_t e{};
    e.timestamp = timestamp;
    e.value.dbl = value;
    e.extra.dbl = extra;
    return insertEntry(ts, e);
}

// Stores a copy, so the caller keeps its own text. The extra field holds the size with the
// terminator: "abc" gives 4.
int timeseries_add_string(timeseries_t *ts, int64_t timestamp, const char *text)
{
    if (!ts || !text)
        return kMonFailed;
    if (ts->kind != TS_KIND_STRING)
        return kMonWrongKind;
    timeseries_entry_t e{};
    e.timestamp = timestamp;
    if (!(e.value.str = strdup(text)))
        return kMonMissing;
    e.extra.i64 = (int64_t)strlen(text) + 1;
    const int st = insertEntry(ts, e);
    // Nothing was stored, so the copy has no other owner and would leak.
    if (st != 0)
        free(e.value.str);
    return st;
}

// Copies the bytes and keeps their number in the extra field, where a reader finds the length.
// Empty blobs are refused.
int timeseries_add_blob(timeseries_t *ts, int64_t timestamp, const void *data, int size)
{
    if (!ts || !data || size <= 0)
        return kMonFailed;
    if (ts->kind != TS_KIND_BLOB)
        return kMonWrongKind;
    timeseries_entry_t e{};
    e.timestamp = timestamp;
    if (!(e.value.ptr = malloc((size_t)size)))
        return kMonMissing;
    memcpy(e.value.ptr, data, (size_t)size);
    e.extra.i64 = size;
    const int st = insertEntry(ts, e);
    if (st != 0)
        free(e.value.ptr);
    return st;
}

// Fits value and extra to the kind of the series, blanks included, so callers need not know
// whether it holds integers or doubles.
int timeseries_add_any_int64(timeseries_t *ts, int64_t timestamp, int64_t value, int64_t extra)
{
    if (!ts)
        return kMonFailed;
    if (ts->kind == TS_KIND_INT64)
        return timeseries_add_int64(ts, timestamp, value, extra);
    if (ts->kind == TS_KIND_DOUBLE)
        return timeseries_add_double(ts, timestamp, blankInt64ToDouble(value), blankInt64ToDouble(extra));
    return kMonWrongKind;
}

// An integer series loses the fraction: 2.9 is stored as 2.
int timeseries_add_any_double(timeseries_t *ts, int64_t timestamp, double value, double extra)
{
    if (!ts)
        return kMonFailed;
    if (ts->kind == TS_KIND_DOUBLE)
        return timeseries_add_double(ts, timestamp, value, extra);
    if (ts->kind == TS_KIND_INT64)
        return timeseries_add_int64(ts, timestamp, blankDoubleToInt64(value), blankDoubleToInt64(extra));
    return kMonWrongKind;
}

// Adds as unsigned numbers, so an overflow wraps around, where a signed addition would be
// undefined.
int64_t timeseries_sum_int64(timeseries_t *ts, int64_t from, int64_t to, int *status)
{
    return aggregate<int64_t>(ts, from, to, status, TS_KIND_INT64, INT64_MAX, true,
                              [](int64_t a, int64_t b) { return (int64_t)((uint64_t)a + (uint64_t)b); });
}
int64_t timeseries_min_int64(timeseries_t *ts, int64_t from, int64_t to, int *status)
{
    return aggregate<int64_t>(ts, from, to, status, TS_KIND_INT64, INT64_MAX, false,
                              [](int64_t a, int64_t b) { return b < a ? b : a; });
}
int64_t timeseries_max_int64(timeseries_t *ts, int64_t from, int64_t to, int *status)
{
    return aggregate<int64_t>(ts, from, to, status, TS_KIND_INT64, INT64_MAX, false,
                              [](int64_t a, int64_t b) { return b > a ? b : a; });
}
double timeseries_sum_double(timeseries_t *ts, int64_t from, int64_t to, int *status)
{
    return aggregate<double>(ts, from, to, status, TS_KIND_DOUBLE, DBL_MAX, true,
                             [](double a, double b) { return a + b; });
}
double timeseries_min_double(timeseries_t *ts, int64_t from, int64_t to, int *status)
{
    return aggregate<double>(ts, from, to, status, TS_KIND_DOUBLE, DBL_MAX, false,
                             [](double a, double b) { return b < a ? b : a; });
}
double timeseries_max_double(timeseries_t *ts, int64_t from, int64_t to, int *status)
{
    return aggregate<double>(ts, from, to, status, TS_KIND_DOUBLE, DBL_MAX, false,
                             [](double a, double b) { return b > a ? b : a; });
}

// Takes both numeric kinds. Blanks count neither in the sum nor in the divisor: 4, blank, 8 gives
// 6. DBL_MAX stands for "no result", with the reason in the status.
double timeseries_average(timeseries_t *ts, int64_t from, int64_t to, int *status)
{
    int local;
    int *st = status ? status : &local;
    if (!ts) {
        *st = kMonFailed;
        return DBL_MAX;
    }
    if (!numericKind(ts)) {
        *st = kMonWrongKind;
        return DBL_MAX;
    }
    double sum = 0;
    int n = 0;
    walkRange(ts, from, to, [&](timeseries_entry_t *e) {
        if (!isBlank(ts, e)) {
            sum += numberOf(ts, e);
            ++n;
        }
    });
    *st = n ? 0 : kMonNothingStored;
    return n ? sum / n : DBL_MAX;
}

// Goes backwards from "until", or from the newest entry when that is 0, until it has n numbers.
// Blanks do not use up n, and if there are fewer numbers the average is over those found. For 2,
// 4, blank, 8 and n = 2 it is (8 + 4) / 2 = 6.
double timeseries_average_last(timeseries_t *ts, int64_t until, int n, int *status)
{
    int local;
    int *st = status ? status : &local;
    if (!ts || n < 0) {
        *st = kMonFailed;
        return DBL_MAX;
    }
    if (!numericKind(ts)) {
        *st = kMonWrongKind;
        return DBL_MAX;
    }
    if (n == 0) {
        *st = kMonNothingStored;
        return DBL_MAX;
    }
    kv_cursor_t c;
    timeseries_entry_t *e = until == 0 ? timeseries_last(ts, &c) : timeseries_find(ts, until, KV_FIND_AT_OR_BEFORE, &c);
    double sum = 0;
    int counted = 0;
    for (; e && counted < n; e = timeseries_prev(ts, &c)) {
        if (!isBlank(ts, e)) {
            sum += numberOf(ts, e);
            ++counted;
        }
    }
    *st = counted ? 0 : kMonNothingStored;
    return counted ? sum / counted : DBL_MAX;
}

// A null series gives the negative kMonFailed, a string or blob series 0, so callers must test the
// sign before using the result as a count.
int timeseries_count_matching(timeseries_t *ts, int64_t from, int64_t to, int comparison, double threshold)
{
    if (!ts)
        return kMonFailed;
    if (!numericKind(ts))
        return 0;
    int n = 0;
    walkRange(ts, from, to, [&](timeseries_entry_t *e) {
        if (isBlank(ts, e))
            return;
        const double v = numberOf(ts, e);
        bool hit;
        switch (comparison) {
        case TS_CMP_AT_MOST:
            hit = v <= threshold;
            break;
        case TS_CMP_AT_LEAST:
            hit = v >= threshold;
            break;
        case TS_CMP_BELOW:
            hit = v < threshold;
            break;
        case TS_CMP_ABOVE:
            hit = v > threshold;
            break;
        // Any other comparison code tests for equality.
        default:
            hit = v == threshold;
            break;
        }
        n += hit ? 1 : 0;
    });
    return n;
}

// Applies the age limit first, then the size limit to what is left; 0 switches either off. An
// entry exactly at olderThan stays.
int timeseries_trim(timeseries_t *ts, int64_t olderThan, int keepNewest)
{
    if (!ts)
        return kMonFailed;
    kv_cursor_t first, last;
    timeseries_entry_t *e = timeseries_first(ts, &first);
    // Since the first entry is older than the limit, the search for the last one before it finds
    // at least that entry, and both cursors are valid for the removal.
    if (olderThan != 0 && e && e->timestamp < olderThan) {
        timeseries_find(ts, olderThan, KV_FIND_BEFORE, &last);
        const int st = keyedvector_remove_range(ts->entries, &first, &last);
        if (st != 0)
            return st;
    }
    const int size = timeseries_size(ts);
    if (keepNewest > 0 && size > keepNewest) {
        // The cursor is fetched again because the removal above may have shifted the entries.
        timeseries_first(ts, &first);
        // Of 10 entries with 3 to keep, index 10 - 3 - 1 = 6 is the last to go, so 7 are removed.
        keyedvector_find_by_index(ts->entries, size - keepNewest - 1, &last);
        return keyedvector_remove_range(ts->entries, &first, &last);
    }
    return 0;
}

int timeseries_size(const timeseries_t *ts)
{
    return ts ? keyedvector_size(ts->entries) : 0;
}

// The vector's own figure plus a fixed 16. The separately allocated strings and blobs are not
// included.
int64_t timeseries_bytes_used(const timeseries_t *ts)
{
    return ts ? keyedvector_bytes_used(ts->entries) + 16 : 0;
}

timeseries_entry_t *timeseries_first(timeseries_t *ts, kv_cursor_t *cursor)
{
    return ts ? static_cast<timeseries_entry_t *>(keyedvector_first(ts->entries, cursor)) : nullptr;
}
timeseries_entry_t *timeseries_last(timeseries_t *ts, kv_cursor_t *cursor)
{
    return ts ? static_cast<timeseries_entry_t *>(keyedvector_last(ts->entries, cursor)) : nullptr;
}
timeseries_entry_t *timeseries_next(timeseries_t *ts, kv_cursor_t *cursor)
{
    return ts ? static_cast<timeseries_entry_t *>(keyedvector_next(ts->entries, cursor)) : nullptr;
}
timeseries_entry_t *timeseries_prev(timeseries_t *ts, kv_cursor_t *cursor)
{
    return ts ? static_cast<timeseries_entry_t *>(keyedvector_prev(ts->entries, cursor)) : nullptr;
}
// findOp is one of the vector's KV_FIND codes; an unknown one gives null.
timeseries_entry_t *timeseries_find(timeseries_t *ts, int64_t timestamp, int findOp, kv_cursor_t *cursor)
{
    return ts ? static_cast<timeseries_entry_t *>(keyedvector_find_by_key(ts->entries, &timestamp, findOp, cursor))
              : nullptr;
}

// An ordinary value keeps only its low 32 bits: 4294967301 becomes 5.
int32_t blankInt64ToInt32(int64_t v)
{
    return v < kBlankInt64 ? (int32_t)(uint32_t)(uint64_t)v
                           : convertBlank<int64_t, int32_t>(v, kBlankInt64, kBlankInt32);
}
// Special blanks keep their distance from the base: kBlankInt32 + 1 becomes kBlankInt64 + 1.
int64_t blankInt32ToInt64(int32_t v)
{
    return v < kBlankInt32 ? (int64_t)v : convertBlank<int64_t, int64_t>(v, kBlankInt32, kBlankInt64);
}
double blankInt64ToDouble(int64_t v)
{
    return v < kBlankInt64 ? (double)v : convertBlank<int64_t, double>(v, kBlankInt64, kBlankDouble);
}
double blankInt32ToDouble(int32_t v)
{
    return v < kBlankInt32 ? (double)v : convertBlank<int64_t, double>(v, kBlankInt32, kBlankDouble);
}
// Out-of-range values clamp and NaN is the plain blank: a plain cast would be undefined.
int64_t blankDoubleToInt64(double v)
{
    if (std::isnan(v))
        return kBlankInt64;
    // Only the exact offsets 1, 2 and 3 are special blanks. Anything else from the base upwards,
    // infinity included, becomes the plain blank.
    if (v >= kBlankDouble) {
        const double offset = v - kBlankDouble;
        return (offset == 1 || offset == 2 || offset == 3) ? kBlankInt64 + (int64_t)offset : kBlankInt64;
    }
    if (v <= (double)INT64_MIN)
        return INT64_MIN;
    return (int64_t)v;
}
int32_t blankDoubleToInt32(double v)
{
    if (std::isnan(v))
        return kBlankInt32;
    if (v >= kBlankDouble) {
        const double offset = v - kBlankDouble;
        return (offset == 1 || offset == 2 || offset == 3) ? kBlankInt32 + (int32_t)offset : kBlankInt32;
    }
    // A large ordinary number is held one below the blank base, so that it is not taken for a
    // blank later.
    if (v >= (double)kBlankInt32)
        return kBlankInt32 - 1;
    if (v <= (double)INT32_MIN)
        return INT32_MIN;
    // What is left fits the type, and the cast cuts off the fraction: -2.7 becomes -2.
    return (int32_t)v;
}
}
