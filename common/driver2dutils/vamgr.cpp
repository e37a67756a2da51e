// GPU virtual-address manager. Both lists are address-ordered maps start -> size with
// adjacent ranges merged; freed ranges wait in the deferred list until the free list runs dry.
#include "krt410d_vamgr.h"
#include "sizes.h"

#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>
#include <new>

using krt410d::pageSize;
using krt410d::roundUp;

namespace {

using RangeMap = std::map<uint64_t, uint64_t>;

// Inserts [start, start + size), merging with the range below, above, or both.
void mergeInsert(RangeMap &list, uint64_t start, uint64_t size)
{
    // First range at or above start, so only it and its predecessor can touch the new one. The
    // caller must pass a range that overlaps neither. With 0x1000 and 0x3000 listed, each 0x1000
    // long, inserting 0x2000 of the same length grows the lower range to 0x2000, then to 0x3000,
    // and erases the upper.
    auto next = list.lower_bound(start);
    if (next != list.begin()) {
        auto below = std::prev(next);
        if (below->first + below->second == start) {
            below->second += size;
            if (next != list.end() && below->first + below->second == next->first) {
                below->second += next->second;
                list.erase(next);
            }
            return;
        }
    }
    if (next != list.end() && start + size == next->first) {
        // The merged range starts lower and a map key cannot change, so the entry is replaced. Its
        // size has to be read before erase invalidates the iterator.
        const uint64_t grown = size + next->second;
        list.erase(next);
        list.emplace(start, grown);
        return;
    }
    list.emplace(start, size);
}

// Listed ranges are disjoint, so checking the nearest one on each side is enough. Ranges that
// merely touch do not count: one ending at 0x2000 leaves 0x2000 itself available.
bool overlaps(const RangeMap &list, uint64_t start, uint64_t size)
{
    auto next = list.lower_bound(start);
    if (next != list.end() && next->first < start + size)
        return true;
    if (next != list.begin()) {
        auto below = std::prev(next);
        if (below->first + below->second > start)
            return true;
    }
    return false;
}

} // namespace

struct drm_krt410d_vamgr {
    // The page size, set once at init and then only read, so it is used without the lock.
    uint64_t min_alignment;

    uint64_t alignmentOf(uint64_t requested) const { return requested > min_alignment ? requested : min_alignment; }
    RangeMap free_list;
    RangeMap deferred;
    // Guards both lists; take and mergeInsert expect it to be held once the manager is shared.
    std::mutex lock;

    // 0 when nothing fits.
    uint64_t take(uint64_t size, uint64_t align, uint64_t fixed)
    {
        // First fit in address order. A nonzero fixed asks for exactly that address.
        for (auto it = free_list.begin(); it != free_list.end(); ++it) {
            const uint64_t start = it->first, len = it->second;
            uint64_t pad;
            if (fixed) {
                // Starts only increase from here, so no later range can contain fixed.
                if (start > fixed)
                    break;
                if (start + len < fixed + size)
                    continue;
                pad = fixed - start;
            } else {
                // The outer modulo turns a full step into 0 when start is already aligned. For
                // start 0x3000 and alignment 0x4000 the pad is 0x1000; taking 0x4000 bytes from a
                // length of 0x10000 returns 0x4000 and leaves 0x3000 (0x1000 long) and 0x8000
                // (0xB000 long).
                pad = (align - start % align) % align;
                if (len < size + pad)
                    continue;
            }
            // Erase comes first because the front remainder reuses the same key, and emplace does
            // nothing when the key exists.
            free_list.erase(it);
            if (pad > 0)
                free_list.emplace(start, pad);
            if (len > pad + size)
                free_list.emplace(start + pad + size, len - pad - size);
            return start + pad;
        }
        return 0;
    }
};

uint64_t drm_krt410d_drm_vamgr_alloc(drm_krt410d_vamgr *mgr, uint64_t size, uint64_t alignment, uint64_t fixed)
{
    if (!mgr || size == 0)
        return 0;
    const uint64_t a = mgr->alignmentOf(alignment);
    // A fixed of 0 passes this test and means any address.
    if (fixed % a != 0)
        return 0;
    const uint64_t s = roundUp(size, a);
    std::lock_guard<std::mutex> guard(mgr->lock);
    try {
        uint64_t va = mgr->take(s, a, fixed);
        // Freed addresses return to use only here, after the free list has failed the request.
        // Merging them in can also join neighbours into a range large enough for the second try.
        if (va == 0 && !mgr->deferred.empty()) {
            for (const auto &[start, len] : mgr->deferred)
                mergeInsert(mgr->free_list, start, len);
            mgr->deferred.clear();
            va = mgr->take(s, a, fixed);
        }
        return va;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

uint64_t drm_krt410d_drm_vamgr_free(drm_krt410d_vamgr *mgr, uint64_t address, uint64_t size, uint64_t alignment)
{
    if (!mgr || address == 0)
        return 0;
    const uint64_t a = mgr->alignmentOf(alignment);
    // The misalignment remainder is the only nonzero result; ignored frees return 0 like
    // successful ones.
    if (address % a != 0)
        return address % a;
    // Must repeat the rounding done at allocation, so pass the same size and alignment. With
    // 4096-byte pages, 5000 bytes allocated at alignment 65536 occupy 65536, but freeing them with
    // alignment 0 would give back just 8192.
    const uint64_t s = roundUp(size, a);
    std::lock_guard<std::mutex> guard(mgr->lock);
    // A range that is already free or deferred (a second free) must not be handed out twice.
    if (s == 0 || overlaps(mgr->deferred, address, s) || overlaps(mgr->free_list, address, s))
        return 0;
    try {
        mergeInsert(mgr->deferred, address, s);
    } catch (const std::bad_alloc &) {
        // the range is dropped
    }
    return 0;
}

int drm_krt410d_vamgr_init_ranges(const drm_krt410d_va_range *reserved, uint32_t count, drm_krt410d_vamgr **out)
{
    if (!out || (count && !reserved))
        return -EINVAL;
    auto *mgr = new (std::nothrow) drm_krt410d_vamgr;
    if (!mgr)
        return -ENOMEM;
    mgr->min_alignment = pageSize();
    uint64_t base = KRT410D_VA_WINDOW_BASE;
    for (uint32_t i = 0; i < count; ++i)
        if (reserved[i].start == 0 && reserved[i].size > base)
            base = reserved[i].size;
    // Addresses past 40 bits cannot be encoded in a command word.
    uint64_t end = base + KRT410D_VA_WINDOW_SIZE;
    if (end > KRT410D_VA_LIMIT || end < base)
        end = KRT410D_VA_LIMIT;
    if (end <= base) {
        delete mgr;
        return -1;
    }
    try {
        mgr->free_list.emplace(base, end - base);
    } catch (const std::bad_alloc &) {
        delete mgr;
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t rs = reserved[i].start, re = rs + reserved[i].size;
        if (rs == 0 || re <= base || rs >= end)
            continue;
        const uint64_t from = rs > base ? rs : base, to = re < end ? re : end;
        if (drm_krt410d_drm_vamgr_alloc(mgr, to - from, 4096, from) == 0) {
            delete mgr;
            return -1;
        }
    }
    *out = mgr;
    return 0;
}

void drm_krt410d_vamgr_destroy(drm_krt410d_vamgr *mgr)
{
    // Takes no lock, so no other thread may still be using the manager.
    delete mgr;
}

uint32_t drm_krt410d_vamgr_ranges(drm_krt410d_vamgr *mgr, int list, drm_krt410d_va_range *out, uint32_t capacity)
{
    if (!mgr)
        return 0;
    std::lock_guard<std::mutex> guard(mgr->lock);
    const RangeMap &m = list == 0 ? mgr->free_list : mgr->deferred;
    uint32_t n = 0;
    for (const auto &[start, len] : m) {
        if (out && n < capacity)
            out[n] = {start, len};
        // Counts past capacity too, so a null out gives the number of entries needed.
        ++n;
    }
    return n;
}
