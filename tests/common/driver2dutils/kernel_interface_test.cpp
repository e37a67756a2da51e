// The kernel-driver interface against the simulated device: the command wrappers and their
// errors, buffer sizing and set-up, shared handle records, descriptor 0, undoing failed set-ups.
#include "device_fixture.h"
#include "krt410d_vamgr.h"
#include "syslog_lines.h"

#include <gtest/gtest.h>
#include <xf86drm.h>

#include <cerrno>
#include <string>

namespace {

using qztest::DeviceTest;
namespace drmctl = qzsim::drm::ctl;

// Size the device holds for a handle of this process, from the report ("handle=N ... size=S").
uint64_t handleSize(uint32_t handle)
{
    const std::string r = drmctl::report();
    // The spaces on both sides make the match exact: for handle 1, a bare "handle=1" would also
    // hit handle 12. A handle missing from the report yields 0.
    const std::string key = " handle=" + std::to_string(handle) + " ";
    const size_t at = r.find(key);
    if (at == std::string::npos)
        return 0;
    // Searching from the match finds this handle's size field and not that of an object listed
    // earlier; stoull then stops at the first character after the digits.
    const size_t size = r.find("size=", at);
    return std::stoull(r.substr(size + 5));
}

TEST_F(DeviceTest, BufferSizing)
{
    const struct Case {
        const char *name;
        int width, height, bpp;
        uint32_t flags;
        uint32_t pitch, tileMode;
        uint64_t tsOffset, tsSize, layer, alignment;
    } cases[] = {
        {"1920x1080 tiled", 1920, 1080, 32, KRT410D_USAGE_SCANOUT, 7680, 1, 8355840, 16448, 8388608, 2 << 20},
        {"64x64 linear readback", 64, 64, 32, KRT410D_USAGE_READBACK, 256, 0, 0, 0, 16384, 256},
        {"100x10 linear: rows of 64 pixels at 256 bytes", 100, 10, 32, KRT410D_FLAG_LINEAR, 512, 0, 0, 0, 8192, 256},
        {"16 bpp scanout is linear", 1366, 768, 16, KRT410D_USAGE_SCANOUT, 2816, 0, 0, 0, 4 << 20, 2 << 20},
        {"small tiled", 64, 16, 32, 0, 256, 1, 16384, 192, 20480, 256},
    };
    // In the first case 1920 pixels * 4 = 7680 bytes per row, 1080 rows round up to 1088, and 7680
    // * 1088 = 8355840 is where the tile status starts. With its 16448 bytes that makes 8372288,
    // rounded up to 8 MiB. In the small tiled case 16 rows become 64, so the tile status starts at
    // 256 * 64 = 16384.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        krt410d_buffer *b = newBuffer(c.width, c.height, c.flags, c.bpp);
        ASSERT_NE(b, nullptr);
        // For the 16 bpp case 1366 pixels round up to 1408, which at 2 bytes each gives a pitch of
        // 2816; 768 rows then take 2162688 bytes, rounded up to 4 MiB.
        EXPECT_EQ(b->pitch, c.pitch);
        EXPECT_EQ(b->tile_mode, c.tileMode);
        EXPECT_EQ(b->ts_offset, c.tsOffset);
        EXPECT_EQ(b->ts_size, c.tsSize);
        EXPECT_EQ(b->layer_size, c.layer);
        EXPECT_EQ(b->alignment, c.alignment);
        EXPECT_EQ(b->gpu_va % c.alignment, 0u);
        EXPECT_GE(b->gpu_va, KRT410D_VA_WINDOW_BASE);
        EXPECT_EQ(b->owner, 1u);
        EXPECT_EQ(b->refcount, 1u);
        ASSERT_NE(b->bo, nullptr);
        EXPECT_EQ(handleSize(b->bo->handle), c.layer);
        // the tiling word the device keeps for the object
        drm_krt410d_tiling meta{};
        meta.handle = b->bo->handle;
        ASSERT_EQ(drm_krt410d_bo_get_metadata(fd_, &meta), 0);
        // Bit 32 marks a tiled object and the low part is the tile status offset in units of 256
        // bytes, 8355840 / 256 = 32640 in the first case. A linear object stores 0.
        EXPECT_EQ(meta.tiling, c.tileMode ? (c.tsOffset / 256 | 1ull << 32) : 0u);
        release(b);
        EXPECT_EQ(b, nullptr);
    }
}

TEST_F(DeviceTest, NewTiledBuffersHaveTheirTileStatusCleared)
{
    // New memory starts out as 205 instead of zero, so zeros in the tile status must come from the
    // set-up, and bytes still at 205 show what it left alone.
    drmctl::inject("poison=205");
    krt410d_buffer *b = newBuffer(256, 64, KRT410D_USAGE_SCANOUT);
    ASSERT_NE(b, nullptr);
    const auto *mem = static_cast<const uint8_t *>(krt410d_buffer_map(fd_, b));
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(krt410d_buffer_map(fd_, b), mem) << "the mapping is kept";
    for (uint64_t i = 0; i < b->ts_size; ++i)
        ASSERT_EQ(mem[b->ts_offset + i], 0) << "tile status byte " << i;
    EXPECT_EQ(mem[0], 205);
    EXPECT_EQ(mem[b->ts_offset - 1], 205);
    EXPECT_EQ(mem[b->ts_offset + b->ts_size], 205) << "nothing past the tile status";
    release(b);
}

TEST_F(DeviceTest, ImportsOfOneObjectShareOneHandleRecord)
{
    const int frame = drmctl::makeFrame(320, 200, true);
    ASSERT_GE(frame, 0);
    krt410d_buffer *a = krt410d_drm_buffer_from_fd(screen_, frame, 320, 200, 32);
    krt410d_buffer *b = krt410d_drm_buffer_from_fd(screen_, frame, 320, 200, 32);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Importing one object twice on the same device descriptor yields the same handle, so both
    // buffers must share one counted record. Otherwise releasing a would close the handle that b
    // still uses.
    EXPECT_EQ(a->bo, b->bo);
    EXPECT_EQ(a->bo->refcount, 2u);
    EXPECT_EQ(a->tile_mode, 1u);
    EXPECT_NE(a->gpu_va, b->gpu_va) << "each descriptor has its own GPU mapping";
    const uint32_t handle = a->bo->handle;
    release(a);
    EXPECT_EQ(drmctl::counts().handles, 1u) << "still used by the second descriptor";
    EXPECT_EQ(b->bo->handle, handle);
    release(b);
    EXPECT_EQ(drmctl::counts().handles, 0u);
    close(frame);
}

TEST_F(DeviceTest, DescriptorReferencesAndNoRecordBuffers)
{
    krt410d_buffer *b = newBuffer(64, 64, KRT410D_FLAG_LINEAR);
    ASSERT_NE(b, nullptr);
    // Raised by hand to stand for a second holder. The pointer given to release() is cleared when
    // the last reference goes, so the first call leaves alias unchanged.
    ++b->refcount;
    krt410d_buffer *alias = b;
    release(alias);
    EXPECT_EQ(alias, b) << "a second reference only lowers the count";
    EXPECT_EQ(b->refcount, 1u);
    release(b);

    // without a handle record the descriptor cannot be CPU-mapped and does not close the handle
    krt410d_buffer *bare = newBuffer(64, 64, KRT410D_FLAG_LINEAR | KRT410D_FLAG_NO_HANDLE_RECORD);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->bo, nullptr);
    EXPECT_EQ(krt410d_buffer_map(fd_, bare), nullptr);
    // Read before release(), after which the descriptor must not be touched. The test frees the
    // handle itself below, or TearDown() would count it as left open.
    const uint32_t handle = bare->metadata.handle;
    release(bare);
    EXPECT_EQ(drmctl::counts().va_mappings, 0u);
    EXPECT_EQ(drm_krt410d_bo_free(fd_, handle), 0);
}

TEST_F(DeviceTest, FailedSetUpsLeaveNothingBehind)
{
    const qzsim_drm_counts before = drmctl::counts();
    const struct Case {
        const char *injection;
        bool tiledImport;
    } cases[] = {
        {"fail=create:ENOMEM:1", false},
        {"fail=meta_set:EIO:1", false},
        {"fail=va_map:ENOSPC:1001", false}, // every retry refused
        {"fail=va_map:ENOSPC:1001", true},  // an owned import is closed again
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.injection);
        const int frame = c.tiledImport ? drmctl::makeFrame(64, 64, true) : -1;
        drmctl::inject(c.injection);
        krt410d_buffer *b = c.tiledImport ? krt410d_drm_buffer_from_fd(screen_, frame, 64, 64, 32)
                                          : newBuffer(128, 64, KRT410D_USAGE_SCANOUT);
        drmctl::inject("");
        EXPECT_EQ(b, nullptr);
        const qzsim_drm_counts now = drmctl::counts();
        EXPECT_EQ(now.handles, before.handles);
        EXPECT_EQ(now.va_mappings, before.va_mappings);
        if (frame >= 0)
            close(frame);
    }
    // the address manager still hands out addresses after all that
    krt410d_buffer *b = newBuffer(64, 64, KRT410D_FLAG_LINEAR);
    ASSERT_NE(b, nullptr);
    release(b);
}

TEST_F(DeviceTest, RefusedMappingsAreRetriedWithFreshAddresses)
{
    drmctl::inject("fail=va_map:ENOSPC:5");
    krt410d_buffer *b = newBuffer(64, 64, KRT410D_FLAG_LINEAR);
    drmctl::inject("");
    ASSERT_NE(b, nullptr);
    // the five refused ranges wait in the deferred list
    drm_krt410d_va_range deferred[8];
    EXPECT_EQ(drm_krt410d_vamgr_ranges(screen_->pool->vamgr, 1, deferred, 8), 1u);
    EXPECT_EQ(deferred[0].size, 5u * 16384);
    EXPECT_EQ(b->gpu_va, deferred[0].start + deferred[0].size);
    release(b);
}

TEST_F(DeviceTest, ImportWithAnOverlongMetadataLengthGoesOnLinear)
{
    const int frame = drmctl::makeFrame(64, 64, true);
    ASSERT_GE(frame, 0);
    drmctl::inject("meta_len=300");
    uint32_t handle = 0;
    // The library's own import below gets the same handle for the same object, so release(b)
    // closes it and the test frees nothing itself.
    ASSERT_EQ(drmPrimeFDToHandle(fd_, frame, &handle), 0);
    drm_krt410d_tiling meta{};
    meta.handle = handle;
    EXPECT_EQ(drm_krt410d_bo_get_metadata(fd_, &meta), -EINVAL);
    krt410d_buffer *b = krt410d_drm_buffer_from_fd(screen_, frame, 64, 64, 32);
    drmctl::inject("");
    ASSERT_NE(b, nullptr);
    // The wrapper reports the bad length as an error, yet the import succeeds and falls back to
    // linear although the frame was made tiled.
    EXPECT_EQ(b->tile_mode, 0u);
    release(b);
    close(frame);
}

TEST_F(DeviceTest, CommandWrappersRefuseBadArguments)
{
    uint32_t handle = 0, id = 0;
    EXPECT_EQ(drm_krt410d_bo_new(-1, 2, 1, 4096, 256, &handle), -EINVAL);
    EXPECT_EQ(drm_krt410d_bo_new(fd_, 2, 1, 0, 256, &handle), -EINVAL);
    EXPECT_EQ(drm_krt410d_bo_new(fd_, 2, 1, 4096, 256, nullptr), -EINVAL);
    EXPECT_EQ(drm_krt410d_ctx_new(-1, &id), -EINVAL);
    EXPECT_EQ(drm_krt410d_ctx_new(fd_, nullptr), -EINVAL);
    // A negative descriptor comes back unchanged here, whereas drm_krt410d_ctx_new answers it with
    // -EINVAL.
    EXPECT_EQ(drm_krt410d_ctx_free(-5, 1), -5);
    EXPECT_EQ(drm_krt410d_bo_mmap(fd_, 12345, 4096), nullptr);
    EXPECT_LT(drm_krt410d_bo_free(fd_, 12345), 0);
    EXPECT_LT(drm_krt410d_bo_wait(fd_, 12345, 10), 0);
    EXPECT_LT(drm_krt410d_bo_va_unmap(fd_, 12345, KRT410D_VA_WINDOW_BASE, 4096), 0);

    // the kernel's errors come back as negative errno values
    drmctl::inject("fail=create:ENOSPC:1 fail=ctx:EPERM:1");
    EXPECT_EQ(drm_krt410d_bo_new(fd_, 2, 1, 4096, 256, &handle), -ENOSPC);
    EXPECT_EQ(drm_krt410d_ctx_new(fd_, &id), -EPERM);
    drmctl::inject("");

    // created objects come lowest first and close cleanly
    uint32_t h1 = 0, h2 = 0;
    ASSERT_EQ(drm_krt410d_bo_new(fd_, 4, 1, 4096, 256, &h1), 0);
    ASSERT_EQ(drm_krt410d_bo_new(fd_, 4, 1, 4096, 256, &h2), 0);
    EXPECT_NE(h1, h2);
    void *p = drm_krt410d_bo_mmap(fd_, h1, 4096);
    ASSERT_NE(p, nullptr);
    static_cast<uint8_t *>(p)[0] = 1;
    EXPECT_EQ(drm_krt410d_bo_unmap(p, 4096), 0);
    EXPECT_EQ(drm_krt410d_bo_free(fd_, h1), 0);
    EXPECT_EQ(drm_krt410d_bo_free(fd_, h2), 0);
}

TEST_F(DeviceTest, SubmitsRetryABusyEngineAndSkipEmptyStreams)
{
    krt410d_buffer *b = newBuffer(64, 64, KRT410D_FLAG_LINEAR);
    ASSERT_NE(b, nullptr);
    const uint64_t submits = drmctl::counts().submits;
    EXPECT_EQ(flush(), 0);
    EXPECT_EQ(drmctl::counts().submits, submits) << "an empty stream makes no kernel call";

    krt410d_solid_param fill{screen_->pool, b, 32, 0, 0, 8, 8, 0xff00ff00u, ~0u, KRT410D_GXcopy, 0};
    ASSERT_EQ(krt410d_2d_fillrect(&fill), 0);
    drmctl::inject("fail=submit:EBUSY:3");
    const uint64_t executed = drmctl::counts().executed;
    EXPECT_EQ(flush(), 0);
    drmctl::inject("");
    EXPECT_EQ(drmctl::counts().submits, submits + 4);
    EXPECT_EQ(drmctl::counts().executed, executed + 1);
    EXPECT_EQ(screen_->pool->cs->used, 0u) << "emptied after the submit";

    // a refused submit keeps the stream, as the caller may try again
    ASSERT_EQ(krt410d_2d_fillrect(&fill), 0);
    drmctl::inject("fail=submit:EINVAL:1");
    EXPECT_EQ(flush(), -EINVAL);
    drmctl::inject("");
    EXPECT_NE(screen_->pool->cs->used, 0u);
    EXPECT_EQ(flush(), 0);

    // an engine that never frees up ends the retries with its answer, the stream kept
    ASSERT_EQ(krt410d_2d_fillrect(&fill), 0);
    drmctl::inject("fail=submit:EBUSY");
    const uint64_t before = drmctl::counts().submits;
    EXPECT_EQ(flush(), -EBUSY);
    drmctl::inject("");
    EXPECT_EQ(drmctl::counts().submits, before + 1001);
    EXPECT_NE(screen_->pool->cs->used, 0u);
    EXPECT_EQ(flush(), 0);
    release(b);
}

TEST_F(DeviceTest, WaitReportsTheKernelsAnswer)
{
    krt410d_buffer *b = newBuffer(64, 64, KRT410D_FLAG_LINEAR);
    ASSERT_NE(b, nullptr);
    krt410d_solid_param fill{screen_->pool, b, 32, 0, 0, 8, 8, 0, ~0u, KRT410D_GXcopy, 0};
    ASSERT_EQ(krt410d_2d_fillrect(&fill), 0);
    drmctl::inject("delay_ms=300");
    // No flush() comes first, so the wait also has to submit the fill. With the work delayed by
    // 300 ms, a limit of 20 runs out and one of 5000 does not; the timeout must leave the second
    // wait able to succeed.
    EXPECT_NE(krt410d_exa_wait_bo(screen_, b->bo->handle, 20), 0);
    EXPECT_EQ(krt410d_exa_wait_bo(screen_, b->bo->handle, 5000), 0);
    drmctl::inject("");
    release(b);
}

class NoScreen : public DeviceTest {
protected:
    // Set in the constructor because SetUp() reads the flag right after construction. A test that
    // leaves screen_ null makes TearDown() pass null to krt410d_screen_close.
    NoScreen() { startScreen_ = false; }
};

TEST_F(NoScreen, DescriptorZeroIsAValidDescriptor)
{
    // a process started with standard input closed gets descriptor 0 for the device
    ASSERT_EQ(dup2(fd_, 0), 0);
    // Descriptor 0 now refers to the device as well, so the old number is closed and fd_ becomes 0
    // for the base class to use and close. A test such as fd > 0 inside the library would make the
    // set-up below fail.
    close(fd_);
    fd_ = 0;
    ASSERT_EQ(krt410d_screen_init(&screen_, 0), 0);
    krt410d_buffer *b = newBuffer(128, 64, KRT410D_USAGE_SCANOUT);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(drmctl::counts().handles, 1u);
    release(b);
    EXPECT_EQ(drmctl::counts().handles, 0u);
    EXPECT_EQ(drmctl::counts().va_mappings, 0u);
}

TEST_F(NoScreen, InitialisationNeedsThe2DEngine)
{
    const struct Case {
        const char *injection;
        bool ok;
        int selector;
    } cases[] = {
        {"caps=3:1,7:2", true, 2},
        {"caps=3:1,7:4", true, 3},
        {"caps=7:8", true, 4},
        {"caps=3:1", true, 1},
        {"caps=3:0,7:2", false, 0},
        {"caps=7:0", false, 0},
        {"fail=caps:EIO:1", false, 0},
        {"fail=ctx:ENOMEM:1", false, 0},
        {"fail=va_list:EIO:1", false, 0},
        {"reserved=0:0x10000000000", false, 0}, // no address below 2^40 is left
    };
    // The selector rises by one each time the cluster count doubles: 2, 4 and 8 clusters give 2, 3
    // and 4, and without a 7 entry it is 1. A missing 3 entry is accepted, while 3:0 or 7:0 makes
    // the set-up fail.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.injection);
        drmctl::inject(c.injection);
        krt410d_screen *s = nullptr;
        EXPECT_EQ(krt410d_screen_init(&s, fd_), c.ok ? 0 : -1);
        drmctl::inject("");
        if (c.ok) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->pool->selector, c.selector);
        }
        krt410d_screen_close(s);
        // Checked on each pass, so a context left behind by a failed set-up shows up under the
        // injection that caused it.
        EXPECT_EQ(drmctl::counts().contexts, 0u);
    }
    EXPECT_TRUE(qztest::syslogHas("No G2D Device!"));
    EXPECT_TRUE(qztest::syslogHas("krt410d_init_cmdpool failed"));
    EXPECT_TRUE(qztest::syslogHas("krt410d_screen_init success"));
}

} // namespace
