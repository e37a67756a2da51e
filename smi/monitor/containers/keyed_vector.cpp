/*
 * Keeps fixed-size elements sorted by key in a table of heap blocks, each with its own fill count.
 * Lookups and inserts search the first elements of the blocks through WhichBlock, then search
 * inside that one block. An insert into a full block splits it, and a removal that empties a block
 * drops it from the table. At least one block stays allocated, and only a lone block may be empty,
 * because the searches read the first element of each block they probe. Elements move as raw
 * bytes, so a returned pointer or cursor holds only until the next insert or removal.
 */
#include "keyed_vector.h"

#include <cstdlib>
#include <cstring>

#include "debug_log.h"
#include "monitor_status.h"

namespace {

constexpr const char *kSource = "keyed_vector";
constexpr int kDefaultBlockSize = 1024;
constexpr int kInitialSlots = 4;

// The division rounds down and the rest of the block stays unused: 24-byte elements in a 1024-byte
// block give 42.
int perBlock(const keyedvector_t *kv)
{
    return kv->blockSize / kv->elementSize;
}

// Does no range check. A position equal to the block's count is also passed, as the place for a
// new element or the start of an empty move.
uint8_t *elementAt(const keyedvector_t *kv, int block, int pos)
{
    return kv->blocks[block] + (size_t)pos * (size_t)kv->elementSize;
}

// The block is checked before its count is read. The negative marks -1, -2 and -3 that failed
// searches and steps leave in a cursor are refused here.
bool cursorValid(const keyedvector_t *kv, const kv_cursor_t *c)
{
    return c && c->block >= 0 && c->pos >= 0 && c->block < kv->blockCount && (uint32_t)c->pos < kv->counts[c->block];
}

void setCursor(kv_cursor_t *c, int block, int pos)
{
    if (c)
        *c = kv_cursor_t{block, pos};
}

// Both tables are allocated before either replaces the old one, so their lengths always agree.
int growBlocks(keyedvector_t *kv)
{
    // The table doubles, from 4 slots to 8, then 16. A size that no longer fits an int is reported
    // like a lack of memory.
    int slots;
    if (__builtin_mul_overflow(kv->blockSlots, 2, &slots))
        return kMonMissing;
    auto *blocks = static_cast<uint8_t **>(calloc((size_t)slots, sizeof(uint8_t *)));
    auto *counts = static_cast<uint32_t *>(calloc((size_t)slots, sizeof(uint32_t)));
    if (!blocks || !counts) {
        free(blocks);
        free(counts);
        return kMonMissing;
    }
    memcpy(blocks, kv->blocks, (size_t)kv->blockSlots * sizeof(uint8_t *));
    memcpy(counts, kv->counts, (size_t)kv->blockSlots * sizeof(uint32_t));
    free(kv->blocks);
    free(kv->counts);
    kv->blocks = blocks;
    kv->counts = counts;
    kv->blockSlots = slots;
    return 0;
}

// Both ends are inclusive; an empty block is passed as 0 to -1 and nothing happens. Only the
// callback runs here: bytes, counts and total are left to the caller.
void freeElements(keyedvector_t *kv, int block, int from, int to)
{
    if (!kv->free)
        return;
    for (int i = from; i <= to; ++i)
        kv->free(elementAt(kv, block, i), kv->context);
}

} // namespace

extern "C" {

// Gives null with kMonFailed for bad arguments and with kMonMissing for lack of memory. The
// context is kept as a bare pointer for merge and free, so it must outlive the vector. The free
// callback may be null when elements own nothing.
keyedvector_t *keyedvector_alloc(int elementSize, int blockSize, kv_compare_t compare, kv_merge_t merge,
                                 kv_free_t free_, void *context, int *status)
{
    if (!status)
        return nullptr;
    *status = 0;
    if (blockSize == 0)
        blockSize = kDefaultBlockSize;
    // An element must fit into a block, otherwise perBlock would be 0 and no insert could find
    // room.
    if (!compare || !merge || blockSize < 0 || elementSize < 1 || elementSize > blockSize) {
        *status = kMonFailed;
        return nullptr;
    }
    auto *kv = static_cast<keyedvector_t *>(calloc(1, sizeof(keyedvector_t)));
    if (kv) {
        kv->blocks = static_cast<uint8_t **>(calloc(kInitialSlots, sizeof(uint8_t *)));
        kv->counts = static_cast<uint32_t *>(calloc(kInitialSlots, sizeof(uint32_t)));
        if (kv->blocks)
            kv->blocks[0] = static_cast<uint8_t *>(malloc((size_t)blockSize));
    }
    // One check covers the four allocations. calloc left the pointers that were not reached null,
    // so the cleanup can free them as they are.
    if (!kv || !kv->blocks || !kv->counts || !kv->blocks[0]) {
        if (kv) {
            if (kv->blocks)
                free(kv->blocks[0]);
            free(kv->blocks);
            free(kv->counts);
            free(kv);
        }
        *status = kMonMissing;
        return nullptr;
    }
    kv->blockSize = blockSize;
    kv->blockCount = 1;
    kv->blockSlots = kInitialSlots;
    kv->elementSize = elementSize;
    kv->context = context;
    kv->compare = compare;
    kv->merge = merge;
    kv->free = free_;
    return kv;
}

void keyedvector_destroy(keyedvector_t *kv)
{
    if (!kv)
        return;
    for (int b = 0; b < kv->blockCount; ++b) {
        if (kv->blocks[b])
            freeElements(kv, b, 0, (int)kv->counts[b] - 1);
        free(kv->blocks[b]);
    }
    free(kv->blocks);
    free(kv->counts);
    free(kv);
}

// Finds the last block whose first element is not greater than the key; a key below all of them
// gets block 0. With first keys 10, 20 and 30, key 25 probes 20, then 30, and ends with hi at 1. A
// negative result is an error, so callers must test the sign before indexing.
int WhichBlock(keyedvector_t *kv, const void *key)
{
    // A lone block is returned unprobed, since it may be empty. Among several blocks an empty one
    // means a damaged table.
    if (kv->blockCount < 2)
        return 0;
    int lo = 0, hi = kv->blockCount - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        if (kv->counts[mid] == 0 || !kv->blocks[mid]) {
            DEBUG_LOG(kSource, 1, "Unexpected empty block %d (%p)\n", mid, (void *)kv->blocks[mid]);
            return kMonDone;
        }
        const int c = kv->compare(key, elementAt(kv, mid, 0));
        if (c == 0)
            return mid;
        if (c > 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return hi < 0 ? 0 : hi;
}

// Steps within the block, then to the start of the next one. At the end the cursor becomes -3, -3,
// and its negative block makes a further call return null.
void *keyedvector_next(keyedvector_t *kv, kv_cursor_t *c)
{
    if (!kv || !c || c->block < 0 || c->block >= kv->blockCount)
        return nullptr;
    int b = c->block, i = c->pos + 1;
    if (i < 0 || (uint32_t)i >= kv->counts[b]) {
        ++b;
        i = 0;
    }
    if (b >= kv->blockCount || kv->counts[b] == 0) {
        setCursor(c, -3, -3);
        return nullptr;
    }
    setCursor(c, b, i);
    return elementAt(kv, b, i);
}

// Mirrors keyedvector_next and marks the start with -2, -2. The position may lie just past the
// block's end, because keyedvector_find_by_key passes an insertion point that can equal the count.
void *keyedvector_prev(keyedvector_t *kv, kv_cursor_t *c)
{
    if (!kv || !c || c->block < 0 || c->block >= kv->blockCount)
        return nullptr;
    int b = c->block, i = c->pos - 1;
    // A removal can leave a cursor further past the end; it is pulled back to the last element.
    if (i > (int)kv->counts[b] - 1)
        i = (int)kv->counts[b] - 1;
    if (i < 0) {
        --b;
        if (b < 0) {
            setCursor(c, -2, -2);
            return nullptr;
        }
        if (kv->counts[b] == 0) {
            DEBUG_LOG(kSource, 1, "Unexpected empty block at blockIndex %d\n", b);
            return nullptr;
        }
        i = (int)kv->counts[b] - 1;
    }
    setCursor(c, b, i);
    return elementAt(kv, b, i);
}

// An exact hit serves all five operators, with one step back or forward for the two strict ones.
// On a miss the neighbours follow from the insertion point. A failed exact search leaves the
// cursor at -1, -1.
void *keyedvector_find_by_key(keyedvector_t *kv, const void *key, int op, kv_cursor_t *cursor)
{
    kv_cursor_t local;
    kv_cursor_t *c = cursor ? cursor : &local;
    setCursor(c, -1, -1);
    if (!kv || !key || kv->blockCount == 0 || !kv->blocks || !kv->blocks[0])
        return nullptr;
    if (op < KV_FIND_EXACT || op > KV_FIND_AFTER) {
        DEBUG_LOG(kSource, 1, "Unknown findOp: %d\n", op);
        return nullptr;
    }
    const int b = WhichBlock(kv, key);
    if (b < 0) {
        DEBUG_LOG(kSource, 1, "Error %d from WhichBlock()\n", b);
        return nullptr;
    }
    int lo = 0, hi = (int)kv->counts[b] - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int cmp = kv->compare(key, elementAt(kv, b, mid));
        if (cmp == 0) {
            setCursor(c, b, mid);
            if (op == KV_FIND_BEFORE)
                return keyedvector_prev(kv, c);
            if (op == KV_FIND_AFTER)
                return keyedvector_next(kv, c);
            return elementAt(kv, b, mid);
        }
        if (cmp > 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    if (op == KV_FIND_EXACT)
        return nullptr;
    // With 10, 20, 30 in the block and key 25, lo is 2: one step back gives 20, and the element at
    // lo is 30. Key 35 gives lo 3, past the end, so the element after it is the first of the next
    // block.
    setCursor(c, b, lo);
    if (op == KV_FIND_AT_OR_BEFORE || op == KV_FIND_BEFORE)
        return keyedvector_prev(kv, c);
    if ((uint32_t)lo < kv->counts[b])
        return elementAt(kv, b, lo);
    return keyedvector_next(kv, c);
}

// Walks the blocks and subtracts their counts, so the cost grows with the number of blocks. With
// counts 3 and 4, position 5 becomes position 2 in block 1.
void *keyedvector_find_by_index(keyedvector_t *kv, int position, kv_cursor_t *cursor)
{
    setCursor(cursor, -1, -1);
    if (!kv || position < 0)
        return nullptr;
    for (int b = 0; b < kv->blockCount; ++b) {
        if ((uint32_t)position < kv->counts[b]) {
            setCursor(cursor, b, position);
            return elementAt(kv, b, position);
        }
        position -= (int)kv->counts[b];
    }
    return nullptr;
}

void *keyedvector_first(keyedvector_t *kv, kv_cursor_t *cursor)
{
    setCursor(cursor, -1, -1);
    if (!kv || kv->total == 0 || kv->counts[0] == 0)
        return nullptr;
    setCursor(cursor, 0, 0);
    return elementAt(kv, 0, 0);
}

void *keyedvector_last(keyedvector_t *kv, kv_cursor_t *cursor)
{
    setCursor(cursor, -1, -1);
    if (!kv || kv->total == 0)
        return nullptr;
    const int b = kv->blockCount - 1;
    if (kv->counts[b] == 0)
        return nullptr;
    setCursor(cursor, b, (int)kv->counts[b] - 1);
    return elementAt(kv, b, (int)kv->counts[b] - 1);
}

// Copies the element to its sorted place. A key already present goes to the merge callback and
// nothing is inserted. A negative result may be the callback's own, so it needs codes that differ
// from those returned here.
int keyedvector_insert(keyedvector_t *kv, const void *element, kv_cursor_t *cursor)
{
    if (!kv || !element)
        return kMonFailed;
    int b, pos;
    kv_cursor_t lastAt;
    void *last = keyedvector_last(kv, &lastAt);
    // Elements arriving in ascending order are appended after one comparison, without the two
    // searches.
    if (last && kv->compare(element, last) > 0) {
        b = lastAt.block;
        pos = lastAt.pos + 1;
    } else {
        b = WhichBlock(kv, element);
        if (b < 0)
            return b;
        if (!kv->blocks[b])
            return kMonDone;
        int lo = 0, hi = (int)kv->counts[b] - 1;
        while (lo <= hi) {
            const int mid = (lo + hi) / 2;
            const int cmp = kv->compare(element, elementAt(kv, b, mid));
            if (cmp == 0) {
                // The cursor names the existing element whatever merge returns. KV_MERGE_IGNORED
                // and positive results count as success.
                setCursor(cursor, b, mid);
                const int r = kv->merge(elementAt(kv, b, mid), element, kv->context);
                return (r < 0 && r != KV_MERGE_IGNORED) ? r : 0;
            }
            if (cmp > 0)
                lo = mid + 1;
            else
                hi = mid - 1;
        }
        pos = lo;
    }
    const size_t es = (size_t)kv->elementSize;
    const int count = (int)kv->counts[b];
    if (count < perBlock(kv)) {
        memmove(elementAt(kv, b, pos + 1), elementAt(kv, b, pos), (size_t)(count - pos) * es);
        memcpy(elementAt(kv, b, pos), element, es);
        ++kv->counts[b];
        ++kv->total;
        setCursor(cursor, b, pos);
        return 0;
    }
    // Both allocations come before any change to elements or counts, so a failure leaves the
    // contents as they were.
    if (kv->blockCount == kv->blockSlots && growBlocks(kv) != 0)
        return kMonMissing;
    auto *fresh = static_cast<uint8_t *>(malloc((size_t)kv->blockSize));
    if (!fresh)
        return kMonMissing;
    // Moving the later table entries up frees slot b + 1 and keeps the blocks in key order.
    memmove(&kv->blocks[b + 2], &kv->blocks[b + 1], (size_t)(kv->blockCount - b - 1) * sizeof(uint8_t *));
    memmove(&kv->counts[b + 2], &kv->counts[b + 1], (size_t)(kv->blockCount - b - 1) * sizeof(uint32_t));
    kv->blocks[b + 1] = fresh;
    kv->counts[b + 1] = 0;
    ++kv->blockCount;
    if (pos == count) {
        memcpy(fresh, element, es);
        kv->counts[b + 1] = 1;
        setCursor(cursor, b + 1, 0);
    } else {
        // The tail from pos on moves to the new block and the element takes the freed place. A
        // full block of 4 split at pos 1 ends with 2 elements, the new block with 3.
        const int moved = count - pos;
        memcpy(fresh, elementAt(kv, b, pos), (size_t)moved * es);
        kv->counts[b + 1] = (uint32_t)moved;
        memcpy(elementAt(kv, b, pos), element, es);
        kv->counts[b] = (uint32_t)pos + 1;
        setCursor(cursor, b, pos);
    }
    ++kv->total;
    return 0;
}

// Drops blocks f to l, both inclusive, and lowers the total by their counts. The free callback is
// not run, so callers must release the elements first. With 5 blocks, deleting 1 to 2 moves blocks
// 3 and 4 down to 1 and 2.
int DeleteBlockRange(keyedvector_t *kv, int f, int l)
{
    if (!kv || f < 0 || f > l || l >= kv->blockCount) {
        DEBUG_LOG(kSource, 1, "DeleteBlockRange() Bad startBlockIdx %d or endBlockIdx %d. kv->Nblocks %d\n", f, l,
                  kv ? kv->blockCount : 0);
        return kMonFailed;
    }
    // Deleting the whole table keeps block 0, allocated and empty, because searches and inserts
    // rely on a first block.
    const bool keepFirst = f == 0 && l == kv->blockCount - 1;
    for (int b = f; b <= l; ++b) {
        kv->total -= (int)kv->counts[b];
        kv->counts[b] = 0;
        if (!kv->blocks[b])
            DEBUG_LOG(kSource, 1, "Unexpected null block at %d\n", b);
        if (b == 0 && keepFirst)
            continue;
        free(kv->blocks[b]);
        kv->blocks[b] = nullptr;
    }
    const int from = keepFirst ? 1 : f;
    const int behind = kv->blockCount - l - 1;
    memmove(&kv->blocks[from], &kv->blocks[l + 1], (size_t)behind * sizeof(uint8_t *));
    memmove(&kv->counts[from], &kv->counts[l + 1], (size_t)behind * sizeof(uint32_t));
    kv->blockCount = from + behind;
    // The slots behind the new end still hold copies of pointers now listed lower down, so they
    // are cleared.
    for (int b = kv->blockCount; b < kv->blockSlots; ++b) {
        kv->blocks[b] = nullptr;
        kv->counts[b] = 0;
    }
    return 0;
}

// The callback sees the element before the move overwrites it. The cursor is not updated: it then
// names the element that slid into the gap, if there is one, and a following keyedvector_next
// would pass over that one.
int keyedvector_remove_at(keyedvector_t *kv, kv_cursor_t *c)
{
    if (!kv || !c)
        return kMonFailed;
    if (!cursorValid(kv, c))
        return kMonNoElement;
    const int b = c->block, pos = c->pos;
    if (!kv->blocks[b])
        return kMonDone;
    freeElements(kv, b, pos, pos);
    const int count = (int)kv->counts[b];
    memmove(elementAt(kv, b, pos), elementAt(kv, b, pos + 1), (size_t)(count - pos - 1) * (size_t)kv->elementSize);
    --kv->counts[b];
    --kv->total;
    if (kv->counts[b] == 0 && kv->blockCount > 1)
        return DeleteBlockRange(kv, b, b);
    return 0;
}

// Both ends are inclusive, and a null cursor stands for that end of the vector. An empty vector
// gives kMonFailed, because its end cursors are -1, -1.
int keyedvector_remove_range(keyedvector_t *kv, const kv_cursor_t *first, const kv_cursor_t *last)
{
    if (!kv)
        return kMonFailed;
    kv_cursor_t f, l;
    if (first)
        f = *first;
    else
        keyedvector_first(kv, &f);
    if (last)
        l = *last;
    else
        keyedvector_last(kv, &l);
    if (!cursorValid(kv, &f) || !cursorValid(kv, &l) || f.block > l.block || (f.block == l.block && f.pos > l.pos))
        return kMonFailed;
    // The callbacks run before any bytes move, while both cursors still name the right elements.
    for (int b = f.block; b <= l.block; ++b)
        freeElements(kv, b, b == f.block ? f.pos : 0, b == l.block ? l.pos : (int)kv->counts[b] - 1);
    const size_t es = (size_t)kv->elementSize;
    int delFrom, delTo;
    if (f.block == l.block) {
        const int b = f.block, count = (int)kv->counts[b];
        if (f.pos == 0 && l.pos == count - 1) {
            delFrom = delTo = b;
        } else {
            memmove(elementAt(kv, b, f.pos), elementAt(kv, b, l.pos + 1), (size_t)(count - l.pos - 1) * es);
            kv->counts[b] -= (uint32_t)(l.pos - f.pos + 1);
            kv->total -= l.pos - f.pos + 1;
            return 0;
        }
    } else {
        // The last block is trimmed at its front, the first at its back, and whole blocks go at
        // the end because deleting shifts block numbers. With three blocks of 4, removing (0,2) to
        // (2,1) keeps 2 elements on each side and deletes block 1: the total falls from 12 to 4.
        const int lastCount = (int)kv->counts[l.block];
        if (l.pos == lastCount - 1) {
            delTo = l.block;
        } else {
            memmove(elementAt(kv, l.block, 0), elementAt(kv, l.block, l.pos + 1), (size_t)(lastCount - l.pos - 1) * es);
            kv->counts[l.block] -= (uint32_t)(l.pos + 1);
            kv->total -= l.pos + 1;
            delTo = l.block - 1;
        }
        if (f.pos == 0) {
            delFrom = f.block;
        } else {
            kv->total -= (int)kv->counts[f.block] - f.pos;
            kv->counts[f.block] = (uint32_t)f.pos;
            delFrom = f.block + 1;
        }
        // Two neighbouring blocks that both keep elements leave no whole block to delete.
        if (delFrom > delTo)
            return 0;
    }
    const int st = DeleteBlockRange(kv, delFrom, delTo);
    if (st != 0)
        DEBUG_LOG(kSource, 1, "Unexpected st %d from keyedvector_delete_block_range %d %d\n", st, delFrom, delTo);
    return st;
}

int keyedvector_remove_by_key(keyedvector_t *kv, const void *key)
{
    kv_cursor_t c;
    if (!keyedvector_find_by_key(kv, key, KV_FIND_EXACT, &c))
        return kMonNoElement;
    return keyedvector_remove_at(kv, &c);
}

// Block 0 and the grown table stay allocated, ready for the next inserts.
void keyedvector_clear(keyedvector_t *kv)
{
    if (!kv)
        return;
    for (int b = 0; b < kv->blockCount; ++b) {
        freeElements(kv, b, 0, (int)kv->counts[b] - 1);
        if (b > 0) {
            free(kv->blocks[b]);
            kv->blocks[b] = nullptr;
        }
        kv->counts[b] = 0;
    }
    kv->blockCount = 1;
    kv->total = 0;
}

int keyedvector_size(const keyedvector_t *kv)
{
    return kv ? kv->total : 0;
}

// Adds up the block counts anew, which gives a cross-check of the running total.
int keyedvector_count_sum(const keyedvector_t *kv)
{
    int sum = 0;
    for (int b = 0; kv && b < kv->blockCount; ++b)
        sum += (int)kv->counts[b];
    return sum;
}

// Counts a full block for every slot, used or not, so the figure changes only when the table
// grows. A fresh vector with 1024-byte blocks gives 80 + 32 + 16 + 4096 = 4224.
int64_t keyedvector_bytes_used(const keyedvector_t *kv)
{
    if (!kv)
        return 0;
    int64_t bytes = 80;
    if (kv->blocks)
        bytes += 8LL * kv->blockSlots;
    if (kv->counts)
        bytes += 4LL * kv->blockSlots;
    return bytes + (int64_t)kv->blockSize * kv->blockSlots;
}
}
