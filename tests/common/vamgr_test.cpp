// The GPU address manager as table-driven sequences: each row is one call and what it gives,
// optionally followed by the free and deferred lists it leaves.
#include "krt410d_vamgr.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

// found by argument lookup, next to the record
static bool operator==(const drm_krt410d_va_range &a, const drm_krt410d_va_range &b)
{
    return a.start == b.start && a.size == b.size;
}

static void PrintTo(const drm_krt410d_va_range &r, std::ostream *os)
{
    *os << std::hex << "[0x" << r.start << ", +0x" << r.size << ")";
}

namespace {

constexpr uint64_t kBase = KRT410D_VA_WINDOW_BASE;
constexpr uint64_t kSize = KRT410D_VA_WINDOW_SIZE;
constexpr uint64_t kMiB = 1ull << 20;

using Ranges = std::vector<drm_krt410d_va_range>;

enum class Op { Alloc, Free };

struct Step {
    Op op;
    uint64_t address; // fixed address for Alloc
    uint64_t size;
    uint64_t alignment;
    uint64_t expect; // address from Alloc, result of Free
    std::optional<Ranges> free_list = std::nullopt;
    std::optional<Ranges> deferred = std::nullopt;
};

Ranges list(drm_krt410d_vamgr *m, int which)
{
    Ranges out(drm_krt410d_vamgr_ranges(m, which, nullptr, 0));
    drm_krt410d_vamgr_ranges(m, which, out.data(), static_cast<uint32_t>(out.size()));
    return out;
}

void run(const Ranges &reserved, const std::vector<Step> &steps)
{
    drm_krt410d_vamgr *m = nullptr;
    ASSERT_EQ(drm_krt410d_vamgr_init_ranges(reserved.data(), static_cast<uint32_t>(reserved.size()), &m), 0);
    int row = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("row " + std::to_string(row++));
        if (s.op == Op::Alloc) {
            EXPECT_EQ(drm_krt410d_drm_vamgr_alloc(m, s.size, s.alignment, s.address), s.expect);
        } else {
            EXPECT_EQ(drm_krt410d_drm_vamgr_free(m, s.address, s.size, s.alignment), s.expect);
        }
        if (s.free_list) {
            EXPECT_EQ(list(m, 0), *s.free_list);
        }
        if (s.deferred) {
            EXPECT_EQ(list(m, 1), *s.deferred);
        }
    }
    drm_krt410d_vamgr_destroy(m);
}

Step alloc(uint64_t size, uint64_t expect, uint64_t alignment = 0, uint64_t fixed = 0)
{
    return {Op::Alloc, fixed, size, alignment, expect};
}

Step release(uint64_t address, uint64_t size, uint64_t expect = 0, uint64_t alignment = 0)
{
    return {Op::Free, address, size, alignment, expect};
}

template <typename S>
S with(S s, std::optional<Ranges> free_list, std::optional<Ranges> deferred = std::nullopt)
{
    s.free_list = std::move(free_list);
    s.deferred = std::move(deferred);
    return s;
}

TEST(VaManager, FirstFitDeferredReuseAndMerging)
{
    run({}, {
                with(alloc(4096, kBase), Ranges{{kBase + 4096, kSize - 4096}}),
                alloc(4096, kBase + 4096),
                alloc(100, kBase + 8192), // rounded up to the page
                alloc(4096, kBase + 12288),
                // freed ranges wait; neighbours merge below, above and on both sides
                with(release(kBase, 4096), std::nullopt, Ranges{{kBase, 4096}}),
                with(release(kBase + 8192, 4096), std::nullopt, Ranges{{kBase, 4096}, {kBase + 8192, 4096}}),
                with(release(kBase + 4096, 4096), std::nullopt, Ranges{{kBase, 12288}}),
                // a second free of a deferred range is ignored
                with(release(kBase + 4096, 4096), std::nullopt, Ranges{{kBase, 12288}}),
                // not reused while fresh room remains
                alloc(4096, kBase + 16384),
                // the rest of the window, then exhaustion brings the deferred ranges back
                with(alloc(kSize - 20480, kBase + 20480), Ranges{}),
                with(alloc(8192, kBase), Ranges{{kBase + 8192, 4096}}, Ranges{}),
                alloc(8192, 0),
                alloc(4096, kBase + 8192),
                alloc(4096, 0),
            });
}

TEST(VaManager, AlignmentPaddingFixedAddressesAndRefusals)
{
    // A reserved page at the window's base leaves a free range 4096 bytes past a 2 MiB boundary.
    run({{kBase, 4096}},
        {
            with(alloc(2 * kMiB, kBase + 2 * kMiB, 2 * kMiB),
                 Ranges{{kBase + 4096, 2 * kMiB - 4096}, {kBase + 4 * kMiB, kSize - 4 * kMiB}}),
            alloc(4096, 0, 0, kBase + 100), // unaligned fixed address
            alloc(4096, 0, 0, kBase),       // reserved
            alloc(8192, kBase + 8192, 0, kBase + 8192),
            alloc(4096, kBase + 4096),
            release(kBase + 5, 4096, 5), // unaligned free: its remainder, nothing freed
            with(release(0, 4096), std::nullopt, Ranges{}),
            release(kBase + 2 * kMiB, 2 * kMiB, 2 * kMiB, 4 * kMiB), // unaligned to 4 MiB
            with(release(kBase + 2 * kMiB, 2 * kMiB, 0, 2 * kMiB), std::nullopt, Ranges{{kBase + 2 * kMiB, 2 * kMiB}}),
        });
}

TEST(VaManager, ReservedRangesShapeTheWindow)
{
    // a range from 0 raises the base; the window is cut at the 40 bits the command words carry
    run({{0, 0xF000000000}}, {with(alloc(4096, 0xF000000000), Ranges{{0xF000000000 + 4096, 0x1000000000 - 4096}})});
    // ranges inside the window are carved out, those outside ignored
    run({{kBase + kMiB, kMiB}, {0x100, 0x1000}, {kBase + kSize, kMiB}},
        {with(alloc(4096, kBase), Ranges{{kBase + 4096, kMiB - 4096}, {kBase + 2 * kMiB, kSize - 2 * kMiB}})});
    // a range that straddles the window's start is carved from the start
    run({{kBase - 4096, 8192}}, {alloc(4096, kBase + 4096)});
}

TEST(VaManager, InitialisationFailures)
{
    drm_krt410d_vamgr *m = nullptr;
    // reserved up to 1 TiB: nothing of the window stays below 2^40
    const drm_krt410d_va_range high[] = {{0, 0x10000000000}};
    EXPECT_EQ(drm_krt410d_vamgr_init_ranges(high, 1, &m), -1);
    // overlapping reserved ranges cannot both be carved
    const drm_krt410d_va_range overlapping[] = {{kBase, 2 * 4096}, {kBase + 4096, 4096}};
    EXPECT_EQ(drm_krt410d_vamgr_init_ranges(overlapping, 2, &m), -1);
    EXPECT_EQ(m, nullptr);
}

} // namespace
