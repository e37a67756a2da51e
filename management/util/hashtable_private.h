// Hash-table functions used only inside libqz-ml.
#pragma once

#include "hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares creating a hash table from caller-supplied hash, equality and release callbacks,
// destroying or clearing it, and reading a byte count from it.
hashtable_t *hashtable_create(hashtable_hash_fn hashFn, hashtable_equal_fn equalFn, hashtable_release_fn keyRelease,
                              hashtable_release_fn valueRelease);
void hashtable_destroy(hashtable_t *table);
void hashtable_clear(hashtable_t *table);
uint64_t hashtable_bytes_used(const hashtable_t *table);

#ifdef __cplusplus
}
#endif
