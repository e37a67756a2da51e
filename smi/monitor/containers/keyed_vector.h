// Sorted sequence of fixed-size elements in fixed-size blocks, with a block table, binary search
// over and inside the blocks, five find operators, cursors, splitting inserts and range removal.
#pragma once

#include <cstdint>

extern "C" {

// The key is read from the start of an element: callers pass an element or a key of that type.
typedef int (*kv_compare_t)(const void *key, const void *element);
typedef int (*kv_merge_t)(void *existing, const void *added, void *context);
typedef void (*kv_free_t)(void *element, void *context);

enum { KV_FIND_EXACT = 0, KV_FIND_AT_OR_BEFORE = 1, KV_FIND_AT_OR_AFTER = 2, KV_FIND_BEFORE = 3, KV_FIND_AFTER = 4 };

// Merge result that an insert does not pass on.
enum { KV_MERGE_IGNORED = -6 };

struct kv_cursor_t {
    int32_t block;
    int32_t pos;
};

struct keyedvector_t {
    int32_t blockSize;
    int32_t blockCount;
    int32_t blockSlots;
    uint8_t **blocks;
    uint32_t *counts;
    int32_t elementSize;
    void *context;
    int32_t total;
    kv_compare_t compare;
    kv_merge_t merge;
    kv_free_t free;
};

keyedvector_t *keyedvector_alloc(int elementSize, int blockSize, kv_compare_t compare, kv_merge_t merge, kv_free_t free,
                                 void *context, int *status);
void keyedvector_destroy(keyedvector_t *kv);
int keyedvector_insert(keyedvector_t *kv, const void *element, kv_cursor_t *cursor);
void *keyedvector_find_by_key(keyedvector_t *kv, const void *key, int findOp, kv_cursor_t *cursor);
void *keyedvector_find_by_index(keyedvector_t *kv, int position, kv_cursor_t *cursor);
void *keyedvector_first(keyedvector_t *kv, kv_cursor_t *cursor);
void *keyedvector_last(keyedvector_t *kv, kv_cursor_t *cursor);
void *keyedvector_next(keyedvector_t *kv, kv_cursor_t *cursor);
void *keyedvector_prev(keyedvector_t *kv, kv_cursor_t *cursor);
int keyedvector_remove_at(keyedvector_t *kv, kv_cursor_t *cursor);
int keyedvector_remove_range(keyedvector_t *kv, const kv_cursor_t *first, const kv_cursor_t *last);
int keyedvector_remove_by_key(keyedvector_t *kv, const void *key);
void keyedvector_clear(keyedvector_t *kv);
int keyedvector_size(const keyedvector_t *kv);
int keyedvector_count_sum(const keyedvector_t *kv);
int64_t keyedvector_bytes_used(const keyedvector_t *kv);
int WhichBlock(keyedvector_t *kv, const void *key);
int DeleteBlockRange(keyedvector_t *kv, int firstBlock, int lastBlock);
}
