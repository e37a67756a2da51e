// Hash table: growth, replacement, deletion inside bucket runs and the
// defined iteration order.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hashtable_private.h"

// Without the sanitizers (which own malloc) the test binary interposes a
// pass-through malloc that can refuse one allocation size on demand.
#if !defined(__SANITIZE_ADDRESS__)
#define QZML_TEST_MALLOC_FAILURE 1
// Drives the hash table with small numbers as keys and checks its lookups, its releases and the
// exact order of iteration. The expected orders follow one rule: a key whose bucket is empty goes
// to the end of the list, any other goes in front of its bucket's run. The fixture's order() and
// bucketsOf() make list and bucket count visible, and its static vectors record what the table
// releases. The malloc defined here can refuse one size, which lets a case make a rehash fail.
extern "C" void *__libc_malloc(size_t size);
// 0 means that nothing is refused.
static size_t refusedAllocationSize = 0;
// This replaces malloc for the whole binary, so while a size is set, any allocation of exactly
// that size fails, whoever asks for it.
extern "C" void *malloc(size_t size)
{
    if (refusedAllocationSize != 0 && size == refusedAllocationSize)
        return nullptr;
    // Calling malloc here would recurse into this function.
    return __libc_malloc(size);
}
#endif

namespace {

// The pointer is only a carrier for the number and must never be dereferenced.
void *key(uintptr_t k)
{
    return reinterpret_cast<void *>(k);
}

// Keys are small numbers stored in the pointers; the fixture counts releases.
class HashtableTest : public ::testing::Test {
protected:
    // The table's callbacks are plain functions without a context argument, so their records have
    // to be static; SetUp empties them for each case.
    static inline std::vector<uintptr_t> releasedKeys;
    static inline std::vector<uintptr_t> releasedValues;
    static inline uint32_t constantHash = 0;

    // With the identity as hash, the bucket is the key modulo the bucket count, which lets the
    // expected orders be worked out by hand: 14 is in bucket 4 of 5 and in bucket 1 of 13.
    static uint32_t identityHash(const void *k) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(k)); }
    static uint32_t flatHash(const void *) { return constantHash; }
    // Non-zero means equal, the opposite of strcmp.
    static int sameKey(const void *a, const void *b) { return a == b; }
    static void releaseKey(void *k) { releasedKeys.push_back(reinterpret_cast<uintptr_t>(k)); }
    static void releaseValue(void *v) { releasedValues.push_back(reinterpret_cast<uintptr_t>(v)); }

    void SetUp() override
    {
        releasedKeys.clear();
        releasedValues.clear();
        ASSERT_EQ(hashtable_init(&table_, identityHash, sameKey, releaseKey, releaseValue), 0);
    }
    void TearDown() override { hashtable_close(&table_); }

    std::vector<uintptr_t> order()
    {
        std::vector<uintptr_t> keys;
        for (hashtable_iter_t it = hashtable_iter(&table_); it; it = hashtable_iter_next(&table_, it))
            keys.push_back(reinterpret_cast<uintptr_t>(hashtable_iter_key(it)));
        return keys;
    }
    // Derives the bucket count from the memory in use: what remains after the table header and the
    // entries is the bucket array.
    uint64_t bucketsOf() const
    {
        return (hashtable_bytes_used(&table_) - sizeof(hashtable_t) -
                table_.size * sizeof(hashtable_entry_t)) /
               sizeof(hashtable_bucket_t);
    }
    void set(uintptr_t k, uintptr_t v) { ASSERT_EQ(hashtable_set(&table_, key(k), key(v)), 0); }

    hashtable_t table_{};
};

TEST_F(HashtableTest, SixthKeyRehashesToThirteenBucketsKeepingAllEntries)
{
    EXPECT_EQ(bucketsOf(), 5u);
    for (uintptr_t k = 1; k <= 5; ++k)
        set(k, k * 10);
    EXPECT_EQ(bucketsOf(), 5u);
    set(6, 60);
    // Five keys fill five buckets without growth; the sixth finds as many entries as buckets and
    // triggers it.
    EXPECT_EQ(bucketsOf(), 13u);
    EXPECT_EQ(table_.size, 6u);
    for (uintptr_t k = 1; k <= 6; ++k)
        EXPECT_EQ(hashtable_get(&table_, key(k)), key(k * 10)) << k;
    // A rehash moves entries, it doesn't replace them, so no release function may run.
    EXPECT_TRUE(releasedKeys.empty());
}

TEST_F(HashtableTest, IterationFollowsBucketFirstUseNewestFirstAcrossARehash)
{
    // Under 5 buckets 14 and 4 share a bucket; under 13 buckets 14, 1 and 27 do.
    for (uintptr_t k : {1, 14, 2, 3, 4})
        set(k, k);
    // 4 joins 14's bucket and goes in front of it; 1, 2 and 3 each opened a bucket and stay in
    // order of arrival.
    EXPECT_EQ(order(), (std::vector<uintptr_t>{1, 4, 14, 2, 3}));
    set(27, 27);
    EXPECT_EQ(bucketsOf(), 13u);
    // The rehash walks 1, 4, 14, 2, 3. Under 13 buckets 14 lands in front of 1, giving 14, 1, 4,
    // 2, 3, and then 27 goes in front of that run.
    EXPECT_EQ(order(), (std::vector<uintptr_t>{27, 14, 1, 4, 2, 3}));
}

#ifdef QZML_TEST_MALLOC_FAILURE
TEST_F(HashtableTest, FailedRehashKeepsTheTableUsable)
{
    for (uintptr_t k = 1; k <= 5; ++k)
        set(k, k);
    refusedAllocationSize = 13 * sizeof(hashtable_bucket_t);
    const int result = hashtable_set(&table_, key(6), key(6));
    // Reset before the first expectation, so that the test framework's own allocations are not
    // affected.
    refusedAllocationSize = 0;
    EXPECT_EQ(result, 0) << "the entry still goes in";
    EXPECT_EQ(bucketsOf(), 5u);
    // Still under 5 buckets, 6 shares the bucket of 1 and therefore comes first.
    EXPECT_EQ(order(), (std::vector<uintptr_t>{6, 1, 2, 3, 4, 5}));
    for (uintptr_t k = 1; k <= 6; ++k)
        EXPECT_EQ(hashtable_get(&table_, key(k)), key(k)) << k;

    set(7, 7); // grows on the next insert
    EXPECT_EQ(bucketsOf(), 13u);
    for (uintptr_t k = 1; k <= 7; ++k)
        EXPECT_EQ(hashtable_get(&table_, key(k)), key(k)) << k;
}
#endif

TEST_F(HashtableTest, ReplacingReleasesOldKeyAndValueOnce)
{
    set(7, 70);
    set(8, 80);
    set(7, 71);
    EXPECT_EQ(table_.size, 2u);
    EXPECT_EQ(hashtable_get(&table_, key(7)), key(71));
    // One item in each list: neither the untouched pair 8/80 nor the new value 71 has been
    // released.
    EXPECT_EQ(releasedKeys, std::vector<uintptr_t>{7});
    EXPECT_EQ(releasedValues, std::vector<uintptr_t>{70});
}

TEST_F(HashtableTest, AbsentKeysAndEmptyTable)
{
    EXPECT_EQ(hashtable_iter(&table_), nullptr);
    EXPECT_EQ(hashtable_get(&table_, key(3)), nullptr);
    EXPECT_EQ(hashtable_del(&table_, key(3)), -1);
    set(3, 0);
    EXPECT_EQ(hashtable_get(&table_, key(3)), nullptr) << "a stored null reads like absence";
    EXPECT_EQ(hashtable_del(&table_, key(4)), -1);
    // Deletion tells the two apart: 0 for a stored null, -1 for an absent key.
    EXPECT_EQ(hashtable_del(&table_, key(3)), 0);
    EXPECT_EQ(hashtable_iter(&table_), nullptr);
}

TEST_F(HashtableTest, ConstantHashIteratesNewestFirstAndDeletesInsideTheRun)
{
    // The hash has to be swapped while the table is empty, because entries are found through the
    // bucket their hash chose at insertion.
    table_.hash = flatHash;
    constantHash = 12345;
    for (uintptr_t k = 1; k <= 5; ++k)
        set(k, k + 100);
    EXPECT_EQ(order(), (std::vector<uintptr_t>{5, 4, 3, 2, 1}));

    // The run's first, a middle entry and its last.
    for (uintptr_t k : {5, 3, 1})
        ASSERT_EQ(hashtable_del(&table_, key(k)), 0) << k;
    EXPECT_EQ(order(), (std::vector<uintptr_t>{4, 2}));
    EXPECT_EQ(releasedValues, (std::vector<uintptr_t>{105, 103, 101}));
    for (uintptr_t k : {4, 2})
        EXPECT_EQ(hashtable_get(&table_, key(k)), key(k + 100)) << k;
    set(9, 109);
    EXPECT_EQ(order(), (std::vector<uintptr_t>{9, 4, 2}));
    EXPECT_EQ(table_.size, 3u);
}

TEST_F(HashtableTest, RehashRebuildsARunFromTheOldListOrder)
{
    table_.hash = flatHash;
    for (uintptr_t k = 1; k <= 5; ++k)
        set(k, k);
    // Re-inserting 5, 4, 3, 2, 1 puts each in front of the run, then 6 goes first.
    set(6, 6);
    EXPECT_EQ(order(), (std::vector<uintptr_t>{6, 1, 2, 3, 4, 5}));
    for (uintptr_t k = 1; k <= 6; ++k)
        EXPECT_EQ(hashtable_get(&table_, key(k)), key(k)) << k;
}

TEST_F(HashtableTest, DeletingTheLastOfSeveralBucketsKeepsOthersReachable)
{
    for (uintptr_t k : {1, 6, 2, 11})
        set(k, k);
    EXPECT_EQ(order(), (std::vector<uintptr_t>{11, 6, 1, 2}));
    // 11, 6 and 1 share bucket 1. When 1 goes, the end of the run has to move back to 6, or the
    // bucket would refer to a freed entry.
    ASSERT_EQ(hashtable_del(&table_, key(1)), 0); // last of its bucket's run
    set(16, 16);
    EXPECT_EQ(order(), (std::vector<uintptr_t>{16, 11, 6, 2}));
    ASSERT_EQ(hashtable_del(&table_, key(2)), 0); // only entry of its bucket
    set(7, 7);
    // 7 belongs to the bucket 2 has just emptied, so it counts as a first use again and goes to
    // the end.
    EXPECT_EQ(order(), (std::vector<uintptr_t>{16, 11, 6, 7}));
}

TEST_F(HashtableTest, ClearAndCloseReleaseEverythingInListOrder)
{
    for (uintptr_t k : {1, 6, 2})
        set(k, k * 10);
    for (uintptr_t k = 10; k < 20; ++k)
        set(k, k * 10);
    const uint64_t buckets = bucketsOf();
    // Taken before the clear, as the releases must follow this order.
    const std::vector<uintptr_t> before = order();
    hashtable_clear(&table_);
    EXPECT_EQ(releasedKeys, before);
    EXPECT_EQ(table_.size, 0u);
    EXPECT_EQ(bucketsOf(), buckets) << "the table never shrinks";
    EXPECT_EQ(hashtable_iter(&table_), nullptr);
    EXPECT_EQ(hashtable_get(&table_, key(6)), nullptr);

    set(6, 66);
    set(2, 22);
    // Drops the keys recorded by the clear, so the next check sees only those released by the
    // close.
    releasedKeys.clear();
    hashtable_close(&table_);
    EXPECT_EQ(releasedKeys, (std::vector<uintptr_t>{6, 2}));
    // TearDown closes the table again, so it needs to be a valid one by then.
    ASSERT_EQ(hashtable_init(&table_, identityHash, sameKey, nullptr, nullptr), 0);
}

TEST(Hashtable, CreatedTableWithoutReleaseFunctionsGrowsLarge)
{
    hashtable_t *table = hashtable_create(
        [](const void *k) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(k) * 2654435761u); },
        [](const void *a, const void *b) { return a == b ? 1 : 0; }, nullptr, nullptr);
    ASSERT_NE(table, nullptr);
    for (uintptr_t k = 1; k <= 5000; ++k)
        ASSERT_EQ(hashtable_set(table, key(k), key(k + 1)), 0);
    EXPECT_EQ(table->size, 5000u);
    // 5000 entries fit into 6151 buckets, so growth stops at this step.
    EXPECT_EQ(table->sizeIndex, 10u) << "6151 buckets";
    for (uintptr_t k = 1; k <= 5000; k += 7)
        ASSERT_EQ(hashtable_get(table, key(k)), key(k + 1));
    for (uintptr_t k = 1; k <= 5000; k += 2)
        ASSERT_EQ(hashtable_del(table, key(k)), 0);
    // The odd keys are gone and the 2500 even ones remain, which leaves hashtable_destroy with a
    // populated table to free.
    EXPECT_EQ(table->size, 2500u);
    hashtable_destroy(table);
}

} // namespace
