// Vector, string hash, diagnostic logger, keyed vector, time series and measurement collection.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "debug_log.h"
#include "keyed_vector.h"
#include "mcollect.h"
#include "murmur3.h"
#include "time_series.h"
#include "vector.h"

namespace {

TEST(Vector, GrowsByDoublingAndWalks)
{
    // A capacity of 0 asks for the default, which the next check pins at 8.
    vector_t *v = vector_init(0, sizeof(int), nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->capacity, 8u);
    uint64_t c = 99;
    EXPECT_EQ(vector_begin(v, &c), nullptr);
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(vector_push_back(v, &i), 0);
    // The ninth element no longer fits in 8 places, so the capacity doubles once, to 16. The sum
    // below is 0 + 1 + ... + 8 = 36.
    EXPECT_EQ(v->capacity, 16u);
    int sum = 0;
    for (void *e = vector_begin(v, &c); e; e = vector_next(v, &c))
        sum += *static_cast<int *>(e);
    EXPECT_EQ(sum, 36);
    EXPECT_EQ(c, 8u); // the end leaves the cursor on the last element
    EXPECT_EQ(vector_erase(v, 0), 0);
    // Erasing moves the later elements down, so index 0 now holds 1.
    EXPECT_EQ(*vectorAt<int>(v, 0), 1);
    vector_destroy(v);
    EXPECT_EQ(vector_init(0, 0, nullptr), nullptr);
    EXPECT_EQ(vector_init(0x40000001, 1, nullptr), nullptr);
}

// The fields are set by hand, since no real vector could grow this far. Doubling 2^62 gives 2^63
// elements of 2^30 bytes each, a byte size far past 64 bits. The push must fail before it copies
// anything, because the real buffer was made for 8 one-byte elements.
TEST(Vector, CapacityOverflowFailsAndKeepsTheVector)
{
    vector_t *v = vector_init(8, 1, nullptr);
    v->elementSize = 0x40000000;
    v->capacity = 1ULL << 62; // full at a capacity whose doubling overflows
    v->count = v->capacity;
    char byte = 0;
    EXPECT_EQ(vector_push_back(v, &byte), -2);
    // Takes back the 2^62 elements the vector claimed but never held, before it is destroyed.
    v->count = 0;
    vector_destroy(v);
}

// The texts cover both paths of the hash, which reads 4-byte blocks and then a tail: "a" to "aaa"
// are tail only, "aaaa" is one block without a tail, and "Hello, world!" is three blocks and one
// byte. The length is passed explicitly, so the four zero bytes count as data.
TEST(Murmur, PublishedVectors)
{
    struct Case {
        std::string text;
        uint32_t seed, hash;
    } cases[] = {{"", 0, 0},
                 {"", 1, 0x514E28B7},
                 {"", 0xFFFFFFFF, 0x81F16F39},
                 {std::string(4, '\0'), 0, 0x2362F9DE},
                 {"a", 0x9747B28C, 0x7FA09EA6},
                 {"aa", 0x9747B28C, 0x5D211726},
                 {"aaa", 0x9747B28C, 0x283E0130},
                 {"aaaa", 0x9747B28C, 0x5A97808A},
                 {"abc", 0, 0xB3DD93FA},
                 {"Hello, world!", 0x9747B28C, 0x24884CBA},
                 {"The quick brown fox jumps over the lazy dog", 0x9747B28C, 0x2FA826CD}};
    for (const Case &c : cases) {
        uint32_t h = 0;
        MurmurHash3_x86_32(c.text.data(), (int)c.text.size(), c.seed, &h);
        EXPECT_EQ(h, c.hash) << c.text;
    }
}

// Global because the sink is a plain function without a context argument. Tests share it, so one
// that checks its content has to clear it first.
std::vector<std::string> captured;
void captureSink(const char *line)
{
    captured.emplace_back(line);
}

TEST(DiagnosticLog, LevelsBaseNameAndCut)
{
    debugLogInit(captureSink);
    captured.clear();
    debugLogPrintf("a/b\\c/file.cpp", 7, 2, "hidden\n");
    debugLogPrintf("a/b\\c/file.cpp", 7, 0, "shown %d\n", 1);
    debugLogPrintf("plain", 8, 1, "%s", std::string(5000, 'x').c_str());
    // The sink is replaced before the checks, because a failing ASSERT leaves the test at once.
    debugLogInit(nullptr);
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_NE(captured[0].find(" file.cpp[7] shown 1\n"), std::string::npos);
    EXPECT_EQ(captured[0][0], 't');
    // The 4095 characters include the line's header, so fewer than that many of the 5000 x's
    // remain.
    EXPECT_EQ(captured[1].size(), 4095u);
}

// The key comes first and the stored element second; the result is negative when the key sorts
// before the element. Comparing instead of subtracting avoids overflow, and memcpy makes no demand
// on alignment.
int compareInt(const void *key, const void *element)
{
    int a, b;
    memcpy(&a, key, sizeof a);
    memcpy(&b, element, sizeof b);
    return a < b ? -1 : a > b;
}
// Merge callback for a key that is already stored. Its nonzero result leaves the stored element as
// it is, yet the insert still returns 0, so the code does not reach the caller.
int keepFirst(void *, const void *, void *)
{
    return -6;
}

// Four 4-byte elements per block, so splits and block deletions happen with few elements.
struct SmallVector {
    keyedvector_t *kv;
    SmallVector()
    {
        // Starts nonzero so that an allocation that never writes the status fails the check.
        int st = 1;
        kv = keyedvector_alloc(4, 16, compareInt, keepFirst, nullptr, nullptr, &st);
        EXPECT_EQ(st, 0);
    }
    ~SmallVector() { keyedvector_destroy(kv); }
    std::vector<int> all()
    {
        std::vector<int> out;
        kv_cursor_t c;
        for (void *e = keyedvector_first(kv, &c); e; e = keyedvector_next(kv, &c))
            out.push_back(*static_cast<int *>(e));
        return out;
    }
    // Only the first blockCount entries belong to blocks in use.
    std::vector<uint32_t> counts() { return std::vector<uint32_t>(kv->counts, kv->counts + kv->blockCount); }
};

// 50 goes past the end of a full block, so it opens a new one and nothing is split: {4, 1}. 25
// belongs at position 2 of the full block, so 10, 20, 25 stay there, 30 and 40 move to a new block
// behind it, and 50 keeps its own: {3, 2, 1}.
TEST(KeyedVector, AppendFillsBlocksAndMiddleInsertSplitsAtThePosition)
{
    SmallVector s;
    for (int v : {10, 20, 30, 40, 50})
        ASSERT_EQ(keyedvector_insert(s.kv, &v, nullptr), 0);
    EXPECT_EQ(s.counts(), (std::vector<uint32_t>{4, 1}));
    const int mid = 25;
    kv_cursor_t at;
    ASSERT_EQ(keyedvector_insert(s.kv, &mid, &at), 0);
    EXPECT_EQ(at.block, 0); // the new element stays in the old block
    EXPECT_EQ(at.pos, 2);
    EXPECT_EQ(s.counts(), (std::vector<uint32_t>{3, 2, 1}));
    EXPECT_EQ(s.all(), (std::vector<int>{10, 20, 25, 30, 40, 50}));
    const int dup = 30;
    EXPECT_EQ(keyedvector_insert(s.kv, &dup, nullptr), 0); // merge kept the first
    EXPECT_EQ(keyedvector_size(s.kv), 6);
    // The size counts each block slot, used or not: a pointer, a 4-byte count and a 16-byte block
    // per slot, on top of a fixed 80.
    EXPECT_EQ(keyedvector_bytes_used(s.kv), 80 + s.kv->blockSlots * (8 + 4 + 16));
}

// Operator 0 is an exact match, 1 at or before the key, 2 at or after, 3 strictly before, 4
// strictly after; the unknown 9 finds nothing. The blocks are {10, 20, 30, 40} and {50, 60}, so 45
// with 2 and 40 with 4 have to cross into the second block.
TEST(KeyedVector, FindOperators)
{
    SmallVector s;
    for (int v : {10, 20, 30, 40, 50, 60})
        keyedvector_insert(s.kv, &v, nullptr);
    struct Case {
        int key, op, want; // want 0: none
    } cases[] = {
        {30, 0, 30}, {35, 0, 0},  {30, 1, 30}, {35, 1, 30}, {5, 1, 0},  {30, 2, 30}, {35, 2, 40},
        {45, 2, 50}, {65, 2, 0},  {30, 3, 20}, {35, 3, 30}, {10, 3, 0}, {30, 4, 40}, {40, 4, 50},
        {60, 4, 0},  {55, 4, 60}, {5, 4, 10},  {65, 3, 60}, {30, 9, 0},
    };
    debugLogInit(captureSink);
    for (const Case &c : cases) {
        kv_cursor_t cur;
        void *e = keyedvector_find_by_key(s.kv, &c.key, c.op, &cur);
        if (c.want == 0) {
            EXPECT_EQ(e, nullptr) << c.key << " op " << c.op;
        } else {
            ASSERT_NE(e, nullptr) << c.key << " op " << c.op;
        }
        // Also runs when nothing was wanted but something was found, so the failure shows which
        // element it was.
        if (e) {
            EXPECT_EQ(*static_cast<int *>(e), c.want) << c.key << " op " << c.op;
        }
    }
    debugLogInit(nullptr);
}

TEST(KeyedVector, RemovalFreesEmptiedBlocksAndKeepsBlockZero)
{
    SmallVector s;
    for (int v = 1; v <= 9; ++v)
        keyedvector_insert(s.kv, &v, nullptr);
    EXPECT_EQ(s.counts(), (std::vector<uint32_t>{4, 4, 1}));
    // Both ends are included: {0, 2} is the element 3 and {2, 0} is the element 9.
    kv_cursor_t first{0, 2}, last{2, 0};
    ASSERT_EQ(keyedvector_remove_range(s.kv, &first, &last), 0); // 3..9 across three blocks
    EXPECT_EQ(s.all(), (std::vector<int>{1, 2}));
    EXPECT_EQ(s.kv->blockCount, 1);
    for (int v = 3; v <= 6; ++v)
        keyedvector_insert(s.kv, &v, nullptr);
    // Block 0 still held 1 and 2, so 3 and 4 fill it and 5 opens the second block. Removing from
    // {0, 1} to {1, 0} then takes 2 to 5 and leaves one element in each block; half-empty blocks
    // are not joined.
    EXPECT_EQ(s.counts(), (std::vector<uint32_t>{4, 2}));
    first = {0, 1};
    last = {1, 0};
    ASSERT_EQ(keyedvector_remove_range(s.kv, &first, &last), 0); // partial first and last blocks
    EXPECT_EQ(s.all(), (std::vector<int>{1, 6}));
    EXPECT_EQ(s.counts(), (std::vector<uint32_t>{1, 1}));
    kv_cursor_t zero{0, 0};
    ASSERT_EQ(keyedvector_remove_at(s.kv, &zero), 0); // the next block becomes block 0
    EXPECT_EQ(s.counts(), (std::vector<uint32_t>{1}));
    // This removes the last element of all. Block 0 stays allocated, so the empty vector still has
    // a block.
    ASSERT_EQ(keyedvector_remove_at(s.kv, &zero), 0);
    EXPECT_EQ(s.kv->blockCount, 1);
    EXPECT_NE(s.kv->blocks[0], nullptr);
    EXPECT_EQ(keyedvector_remove_range(s.kv, nullptr, nullptr), -1);
    kv_cursor_t bad{3, 0};
    EXPECT_EQ(keyedvector_remove_at(s.kv, &bad), -4);
}

// Only 200 keys over 3000 steps make repeated inserts and removals of absent keys common, and the
// fixed seed makes a failure repeatable. The element is nothing but its key, so the model may
// overwrite where the vector keeps the first.
TEST(KeyedVector, RandomOperationsMatchASortedModel)
{
    SmallVector s;
    std::map<int, int> model;
    std::mt19937 rng(7);
    for (int step = 0; step < 3000; ++step) {
        const int key = (int)(rng() % 200);
        if (rng() % 3 != 0) {
            keyedvector_insert(s.kv, &key, nullptr);
            model[key] = key;
        } else if (keyedvector_remove_by_key(s.kv, &key) == 0) {
            ASSERT_EQ(model.erase(key), 1u);
        } else {
            ASSERT_EQ(model.count(key), 0u);
        }
        ASSERT_EQ(keyedvector_size(s.kv), (int)model.size());
        ASSERT_EQ(keyedvector_count_sum(s.kv), (int)model.size());
        // lower_bound gives the first key not less than the one asked for, which is what
        // KV_FIND_AT_OR_AFTER must find.
        auto below = model.lower_bound(key);
        kv_cursor_t c;
        void *e = keyedvector_find_by_key(s.kv, &key, KV_FIND_AT_OR_AFTER, &c);
        ASSERT_EQ(e == nullptr, below == model.end());
        if (e) {
            ASSERT_EQ(*static_cast<int *>(e), below->first);
        }
    }
    std::vector<int> want;
    for (auto &kv : model)
        want.push_back(kv.first);
    EXPECT_EQ(s.all(), want);
}

TEST(TimeSeries, QueueUseWithEqualStampsAndAppendBlocks)
{
    int st = 1;
    timeseries_t *ts = timeseries_alloc(TS_KIND_DOUBLE, &st);
    ASSERT_EQ(st, 0);
    for (int i = 0; i < 43; ++i)
        ASSERT_EQ(timeseries_add_double(ts, 1000 + i * 10, i, 0), 0);
    EXPECT_EQ(ts->entries->blockCount, 2); // 42 and 1 entries
    EXPECT_EQ(ts->entries->counts[0], 42u);
    // The stamps run from 1000 to 1420 in steps of 10, so 1001 is free and the new entry lands
    // second.
    ASSERT_EQ(timeseries_add_double(ts, 1000, 99, 0), 0); // taken: moves 1 microsecond later
    kv_cursor_t c;
    timeseries_entry_t *e = timeseries_first(ts, &c);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->timestamp, 1000);
    e = timeseries_next(ts, &c);
    EXPECT_EQ(e->timestamp, 1001);
    EXPECT_EQ(e->value.dbl, 99);
    // Queue use: always take the oldest out.
    for (int n = 0; n < 44; ++n) {
        // The cursor is fetched again for each removal, since removing shifts the entries. There
        // are 44 of them: 43 from the loop and the moved one.
        ASSERT_NE(timeseries_first(ts, &c), nullptr);
        ASSERT_EQ(keyedvector_remove_at(ts->entries, &c), 0);
    }
    EXPECT_EQ(timeseries_size(ts), 0);
    EXPECT_EQ(ts->entries->blockCount, 1);
    // An int64 is refused by a series of doubles.
    EXPECT_EQ(timeseries_add_int64(ts, 1, 1, 1), -3);
    timeseries_destroy(ts);
}

TEST(TimeSeries, CollisionLimit)
{
    timeseries_t *ts = timeseries_alloc(TS_KIND_INT64, nullptr);
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(timeseries_add_int64(ts, 5000 + i, i, 0), 0);
    // Stamps 5000 to 14999 are taken, so the first free one is 10000 steps away. The search for it
    // gives up with -5.
    EXPECT_EQ(timeseries_add_int64(ts, 5000, 1, 0), -5);
    timeseries_destroy(ts);
}

TEST(TimeSeries, AggregatesSkipBlanks)
{
    timeseries_t *ts = timeseries_alloc(TS_KIND_DOUBLE, nullptr);
    timeseries_add_double(ts, 10, 4, 0);
    timeseries_add_double(ts, 20, kBlankDouble, 0);
    timeseries_add_double(ts, 30, 8, 0);
    timeseries_add_double(ts, 40, DBL_MAX, 0);
    int st = 1;
    // Start and end of 0 mean no bounds. The blank and DBL_MAX are left out, so the average is (4
    // + 8) / 2 = 6.
    EXPECT_EQ(timeseries_average(ts, 0, 0, &st), 6);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(timeseries_max_double(ts, 0, 25, &st), 4);
    // The only entry between 15 and 25 is blank, which gives the no-data status and DBL_MAX as the
    // value.
    EXPECT_EQ(timeseries_average(ts, 15, 25, &st), DBL_MAX);
    EXPECT_EQ(st, -6);
    // Asks for the last one value: DBL_MAX at 40 does not use up the count, so the 8 at 30 is
    // taken.
    EXPECT_EQ(timeseries_average_last(ts, 0, 1, &st), 8);
    EXPECT_EQ(timeseries_count_matching(ts, 0, 0, TS_CMP_ABOVE, 5), 1);
    EXPECT_EQ(timeseries_sum_int64(ts, 0, 0, &st), INT64_MAX);
    EXPECT_EQ(st, -3);
    // Both limits apply: the stamp 25 drops the entries at 10 and 20, then the maximum of one
    // entry drops 30 as well.
    EXPECT_EQ(timeseries_trim(ts, 25, 1), 0);
    EXPECT_EQ(timeseries_size(ts), 1);
    EXPECT_EQ(timeseries_first(ts, nullptr)->timestamp, 40);
    timeseries_destroy(ts);
}

// A blank keeps its offset from the base when the width changes, so its kind survives. An offset
// without a counterpart, such as 9 here, becomes the plain base blank, while ordinary values pass
// through.
TEST(TimeSeries, BlankConversions)
{
    EXPECT_EQ(blankInt64ToInt32(0x7FFFFFFFFFFFFFF2LL), 0x7FFFFFF2);
    EXPECT_EQ(blankInt64ToInt32(0x7FFFFFFFFFFFFFF9LL), 0x7FFFFFF0);
    EXPECT_EQ(blankInt64ToInt32(5), 5);
    EXPECT_EQ(blankDoubleToInt64(kBlankDouble + 3), 0x7FFFFFFFFFFFFFF3LL);
    EXPECT_EQ(blankInt64ToDouble(0x7FFFFFFFFFFFFFF1LL), kBlankDouble + 1);
    EXPECT_EQ(blankInt32ToInt64(0x7FFFFFF3), 0x7FFFFFFFFFFFFFF3LL);
    // Out of range and NaN clamp instead of being undefined.
    EXPECT_EQ(blankDoubleToInt64(std::nan("")), kBlankInt64);
    EXPECT_EQ(blankDoubleToInt64(-1e300), INT64_MIN);
    // Clamps to the largest value below the blanks, so that a number too large is not taken for a
    // missing one.
    EXPECT_EQ(blankDoubleToInt32(1e12), kBlankInt32 - 1);
    EXPECT_EQ(blankDoubleToInt32(-7.9), -7);
}

TEST(Collection, GetOrCreateNeverReplaces)
{
    mcollect_t *mc = mcollect_alloc();
    // Neither of the two results, 0 for created and 1 for found, so a status left unwritten shows.
    int st = -9;
    mcollect_value_t *a = mcollect_add_or_get(mc, "x", MC_DOUBLE, &st);
    EXPECT_EQ(st, 0);
    // The kind asked for is ignored when the name exists, so a caller has to check the kind before
    // using the value.
    mcollect_value_t *b = mcollect_add_or_get(mc, "x", MC_STRING, &st);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(mcollect_kind(b), (uint32_t)MC_DOUBLE);
    mcollect_set_double(mc, "d", 1.5);
    // A setter on an existing name returns the old entry unchanged: 1.5 stays.
    EXPECT_EQ(mcollect_set_double(mc, "d", 2.5)->value.dbl, 1.5);
    EXPECT_EQ(mcollect_set_string(mc, "s", "text")->value.str, std::string("text"));
    mcollect_value_t *ts = mcollect_add_timeseries_double(mc, "t");
    EXPECT_EQ(mcollect_bytes_used(mc, "t"), 16 + timeseries_bytes_used(ts->value.ts));
    EXPECT_EQ(mcollect_bytes_used(mc, "d"), 16);
    EXPECT_EQ(mcollect_remove(mc, "none"), -4);
    mcollect_destroy(mc);

    entitymap_t *map = entitymap_alloc();
    entitymap_holder_t *h = deviceStatsCollectValAdd(map, 3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(deviceStatsCollectValAdd(map, 3), h);
    mcollect_add_timeseries_double(h->collection, "pwr");
    EXPECT_NE(entitymap_get_value(map, 3, "pwr"), nullptr);
    EXPECT_EQ(entitymap_get_value(map, 4, "pwr"), nullptr);
    // Also shows that the failed lookup above did not create entity 4.
    EXPECT_EQ(entitymap_remove(map, 4), -1);
    entitymap_destroy(map);
}

} // namespace
