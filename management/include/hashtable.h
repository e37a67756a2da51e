// Generic chained hash table with a prime-sized bucket array. All entries sit
// on one ordered list, so iteration is cheap and its order defined: buckets in
// the order they first received an entry, newest entry first within a bucket.
#pragma once

#include "qzml_export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t (*hashtable_hash_fn)(const void *key);
typedef int (*hashtable_equal_fn)(const void *a, const void *b); // non-zero when equal
typedef void (*hashtable_release_fn)(void *item);

typedef struct hashtable_link {
    struct hashtable_link *prev;
    struct hashtable_link *next;
} hashtable_link_t;

typedef struct hashtable_entry {
    void *key;
    void *value;
    uint32_t hash;
    hashtable_link_t link;
} hashtable_entry_t;

// An empty bucket has both links at the table's list head.
typedef struct hashtable_bucket {
    hashtable_link_t *first;
    hashtable_link_t *last;
} hashtable_bucket_t;

typedef struct hashtable {
    uint32_t size;
    hashtable_bucket_t *buckets;
    uint32_t sizeIndex;
    hashtable_link_t list;
    hashtable_hash_fn hash;
    hashtable_equal_fn equal;
    hashtable_release_fn keyRelease;   // may be null
    hashtable_release_fn valueRelease; // may be null
} hashtable_t;

typedef hashtable_entry_t *hashtable_iter_t;

QZML_EXPORT int hashtable_init(hashtable_t *table, hashtable_hash_fn hashFn, hashtable_equal_fn equalFn,
                               hashtable_release_fn keyRelease, hashtable_release_fn valueRelease);
QZML_EXPORT void hashtable_close(hashtable_t *table);
// Replaces an existing entry of the key (releasing its old key and value).
QZML_EXPORT int hashtable_set(hashtable_t *table, void *key, void *value);
QZML_EXPORT void *hashtable_get(hashtable_t *table, const void *key);
QZML_EXPORT int hashtable_del(hashtable_t *table, const void *key);
QZML_EXPORT hashtable_iter_t hashtable_iter(hashtable_t *table);
QZML_EXPORT hashtable_iter_t hashtable_iter_next(hashtable_t *table, hashtable_iter_t iter);
QZML_EXPORT void *hashtable_iter_key(hashtable_iter_t iter);
QZML_EXPORT void *hashtable_iter_value(hashtable_iter_t iter);

#ifdef __cplusplus
}
#endif
