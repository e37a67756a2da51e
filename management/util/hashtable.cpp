// Chained hash table whose buckets are contiguous runs of one ordered list.
#include "hashtable_private.h"

#include <cstddef>
#include <cstdlib>
#include <iterator>

namespace {

// Maps keys to values with caller-supplied hash and equality functions, keeping all entries on one
// circular list whose sentinel is table->list. A bucket holds the first and last link of its run,
// so a lookup walks one run while iteration and release walk the whole list. Insertion and removal
// must therefore keep runs contiguous and bucket ends current. Setting a key drops its old entry,
// grows the bucket array if it is full, then links the new entry. A table must be initialised
// before any other call.
constexpr uint32_t kPrimes[] = {5,        13,       23,        53,        97,        193,
                                389,      769,      1543,      3079,      6151,      12289,
                                24593,    49157,    98317,     196613,    393241,    786433,
                                1572869,  3145739,  6291469,   12582917,  25165843,  50331653,
                                100663319, 201326611, 402653189, 805306457, 1610612741};
constexpr uint32_t kPrimeCount = static_cast<uint32_t>(std::size(kPrimes));

// Must not be given the sentinel, which sits in the table and not inside an entry.
hashtable_entry_t *entryOf(hashtable_link_t *link)
{
    return reinterpret_cast<hashtable_entry_t *>(reinterpret_cast<char *>(link) -
                                                 offsetof(hashtable_entry_t, link));
}

uint32_t bucketCount(const hashtable_t *table)
{
    return kPrimes[table->sizeIndex];
}

// An empty bucket has both ends on the sentinel. The buckets thus store the table's own address,
// so an initialised table must not be copied or moved.
hashtable_bucket_t *allocBuckets(hashtable_t *table, uint32_t count)
{
    auto *buckets = static_cast<hashtable_bucket_t *>(malloc(sizeof(hashtable_bucket_t) * count));
    if (buckets)
        for (uint32_t i = 0; i < count; ++i)
            buckets[i] = {&table->list, &table->list};
    return buckets;
}

// Passing the sentinel as next appends to the list, even an empty one. The old next->prev is used
// twice before the last line overwrites it.
void linkBefore(hashtable_link_t *link, hashtable_link_t *next)
{
    link->next = next;
    link->prev = next->prev;
    next->prev->next = link;
    next->prev = link;
}

void unlinkLink(hashtable_link_t *link)
{
    link->prev->next = link->next;
    link->next->prev = link->prev;
}

// A new bucket's entry goes to the end of the list; otherwise the entry goes
// in front of its bucket's run and becomes its first.
void insertEntry(hashtable_t *table, hashtable_entry_t *entry)
{
    hashtable_bucket_t &bucket = table->buckets[entry->hash % bucketCount(table)];
    if (bucket.first == &table->list) {
        linkBefore(&entry->link, &table->list);
        bucket.first = bucket.last = &entry->link;
    } else {
        // With 5 buckets, hashes 7 and 12 both fall in bucket 2: adding 12 after 7 leaves first on
        // 12 and last still on 7.
        linkBefore(&entry->link, bucket.first);
        bucket.first = &entry->link;
    }
}

hashtable_entry_t *findEntry(hashtable_t *table, const void *key, uint32_t hash)
{
    const hashtable_bucket_t &bucket = table->buckets[hash % bucketCount(table)];
    if (bucket.first == &table->list)
        return nullptr;
    // The end test follows the comparison because last belongs to the run; beyond it lie other
    // buckets' entries or the sentinel.
    for (hashtable_link_t *link = bucket.first;; link = link->next) {
        hashtable_entry_t *entry = entryOf(link);
        // Different hashes can share a bucket, so the stored hash is compared first and spares
        // most calls to equal. Keys that compare equal must hash equally.
        if (entry->hash == hash && table->equal(entry->key, key))
            return entry;
        if (link == bucket.last)
            return nullptr;
    }
}

// A null callback leaves that pointer's memory to the caller. The entry is not unlinked here.
void releaseEntry(hashtable_t *table, hashtable_entry_t *entry)
{
    if (table->keyRelease)
        table->keyRelease(entry->key);
    if (table->valueRelease)
        table->valueRelease(entry->value);
    free(entry);
}

void removeEntry(hashtable_t *table, hashtable_entry_t *entry)
{
    hashtable_bucket_t &bucket = table->buckets[entry->hash % bucketCount(table)];
    hashtable_link_t *link = &entry->link;
    // Bucket ends must leave this link before it is freed; an entry in the middle of a run changes
    // neither end.
    if (bucket.first == link && bucket.last == link) {
        bucket.first = bucket.last = &table->list;
    } else if (bucket.first == link) {
        bucket.first = link->next;
    } else if (bucket.last == link) {
        bucket.last = link->prev;
    }
    unlinkLink(link);
    releaseEntry(table, entry);
    --table->size;
}

// Buckets still point at freed entries afterwards, so the caller has to reset them or free the
// array.
void releaseAll(hashtable_t *table)
{
    hashtable_link_t *link = table->list.next;
    while (link != &table->list) {
        hashtable_link_t *next = link->next;
        releaseEntry(table, entryOf(link));
        link = next;
    }
    table->list.prev = table->list.next = &table->list;
    table->size = 0;
}

// Moves to the next prime. The new array is allocated before the old one is
// given up, so a failed allocation leaves the table whole (only more loaded).
void rehash(hashtable_t *table)
{
    // At the largest prime the table stops growing and its runs just get longer.
    if (table->sizeIndex + 1 >= kPrimeCount)
        return;
    hashtable_bucket_t *buckets = allocBuckets(table, kPrimes[table->sizeIndex + 1]);
    if (!buckets)
        return;
    free(table->buckets);
    table->buckets = buckets;
    // insertEntry takes its modulus from sizeIndex, so this must precede the relinking below.
    ++table->sizeIndex;

    hashtable_link_t *link = table->list.next;
    table->list.prev = table->list.next = &table->list;
    while (link != &table->list) {
        // insertEntry overwrites link->next, so the old successor is saved first. Stored hashes
        // make calling the hash function again unnecessary.
        hashtable_link_t *next = link->next;
        insertEntry(table, entryOf(link));
        link = next;
    }
}

} // namespace

extern "C" {

// Works on storage the caller owns; pair it with hashtable_close, since hashtable_destroy also
// frees the table itself. Returns -1 if the buckets cannot be allocated.
int hashtable_init(hashtable_t *table, hashtable_hash_fn hashFn, hashtable_equal_fn equalFn,
                   hashtable_release_fn keyRelease, hashtable_release_fn valueRelease)
{
    table->size = 0;
    table->sizeIndex = 0;
    table->list.prev = table->list.next = &table->list;
    table->hash = hashFn;
    table->equal = equalFn;
    table->keyRelease = keyRelease;
    table->valueRelease = valueRelease;
    table->buckets = allocBuckets(table, kPrimes[0]);
    return table->buckets ? 0 : -1;
}

hashtable_t *hashtable_create(hashtable_hash_fn hashFn, hashtable_equal_fn equalFn,
                              hashtable_release_fn keyRelease, hashtable_release_fn valueRelease)
{
    auto *table = static_cast<hashtable_t *>(malloc(sizeof(hashtable_t)));
    if (table && hashtable_init(table, hashFn, equalFn, keyRelease, valueRelease) != 0) {
        free(table);
        return nullptr;
    }
    return table;
}

void hashtable_close(hashtable_t *table)
{
    releaseAll(table);
    free(table->buckets);
    table->buckets = nullptr;
}

void hashtable_destroy(hashtable_t *table)
{
    if (!table)
        return;
    hashtable_close(table);
    free(table);
}

// Stores the pointers themselves, without copying; any release callbacks later run on them.
int hashtable_set(hashtable_t *table, void *key, void *value)
{
    const uint32_t hash = table->hash(key);
    if (hashtable_entry_t *old = findEntry(table, key, hash))
        removeEntry(table, old);
    // Growth starts at one entry per bucket: with 5 entries in 5 buckets, the next new key first
    // moves the table to 13. If growth fails, insertion goes on with the old array.
    if (table->size >= bucketCount(table))
        rehash(table);
    auto *entry = static_cast<hashtable_entry_t *>(malloc(sizeof(hashtable_entry_t)));
    if (!entry)
        return -1;
    entry->key = key;
    entry->value = value;
    entry->hash = hash;
    insertEntry(table, entry);
    ++table->size;
    return 0;
}

// Null means either a missing key or a stored null value.
void *hashtable_get(hashtable_t *table, const void *key)
{
    hashtable_entry_t *entry = findEntry(table, key, table->hash(key));
    return entry ? entry->value : nullptr;
}

int hashtable_del(hashtable_t *table, const void *key)
{
    hashtable_entry_t *entry = findEntry(table, key, table->hash(key));
    if (!entry)
        return -1;
    removeEntry(table, entry);
    return 0;
}

// Nothing calls this yet.
void hashtable_clear(hashtable_t *table)
{
    releaseAll(table);
    for (uint32_t i = 0; i < bucketCount(table); ++i)
        table->buckets[i] = {&table->list, &table->list};
}

hashtable_iter_t hashtable_iter(hashtable_t *table)
{
    return table->list.next == &table->list ? nullptr : entryOf(table->list.next);
}

// Reads the current entry's link, so fetch the next iterator before deleting the current key. A
// set that rehashes can reorder the list during a walk.
hashtable_iter_t hashtable_iter_next(hashtable_t *table, hashtable_iter_t iter)
{
    return iter->link.next == &table->list ? nullptr : entryOf(iter->link.next);
}

void *hashtable_iter_key(hashtable_iter_t iter)
{
    return iter->key;
}

void *hashtable_iter_value(hashtable_iter_t iter)
{
    return iter->value;
}

// Nothing calls this yet.
uint64_t hashtable_bytes_used(const hashtable_t *table)
{
    // The casts keep the products in 64 bits even where size_t is 32. Memory behind keys and
    // values is not counted.
    return static_cast<uint64_t>(table->size) * sizeof(hashtable_entry_t) +
           static_cast<uint64_t>(bucketCount(table)) * sizeof(hashtable_bucket_t) +
           sizeof(hashtable_t);
}

} // extern "C"
