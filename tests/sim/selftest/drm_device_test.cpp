// The simulated DRM device as libdrm clients see it: nodes, handles, PRIME, the private commands'
// checks, injections, the report, delayed completion, vertical blanks and the KMS framebuffers.
// Runs under `qzsim run drm.board`, one process per test.
#include "drm_util.h"
#include "drmctl.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <drm.h>
#include <drm_fourcc.h>
#include <xf86drmMode.h>

using namespace drmtest;
namespace ctl = qzsim::drm::ctl;

namespace {

// Returns an absolute CLOCK_MONOTONIC time in nanoseconds, not a duration: the wait command
// compares against the clock itself. With 20 ms the result is now + 20000000. The seconds are
// widened to 64 bits before the multiplication.
uint64_t deadlineIn(std::chrono::milliseconds ms)
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec) + uint64_t(ms.count()) * 1000000u;
}

// Passes libdrm's result on unchanged: 0 once the buffer is idle, otherwise a negative errno such
// as -ENOENT for an unknown handle or -ETIME when the deadline passes first.
int waitIdle(int fd, uint32_t handle, uint64_t deadline)
{
    // The record goes to the device as raw bytes, so order and widths matter: two 32-bit words,
    // then a 64-bit deadline at offset 8, 16 bytes with no padding.
    struct {
        uint32_t handle, flags;
        uint64_t deadline;
    } r{handle, 2, deadline};
    return drmCommandWrite(fd, 3, &r, sizeof r);
}

TEST(DrmNodes, AreTheDescribedDeviceForLibdrm)
{
    Fd card("/dev/dri/card0"), render("/dev/dri/renderD128");
    ASSERT_GE(card.get(), 0);
    ASSERT_GE(render.get(), 0);
    struct stat st;
    ASSERT_EQ(::fstat(render, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // 226 is the character device major of DRM on Linux, and render nodes are numbered from 128
    // up, so renderD128 has to be minor 128.
    EXPECT_EQ(major(st.st_rdev), 226u);
    EXPECT_EQ(minor(st.st_rdev), 128u);
    EXPECT_EQ(drmGetNodeTypeFromFd(card), DRM_NODE_PRIMARY);
    EXPECT_EQ(drmGetNodeTypeFromFd(render), DRM_NODE_RENDER);
    drmVersionPtr v = drmGetVersion(render);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v->name, v->name_len), "krt410d");
    drmFreeVersion(v);
    drmDevicePtr dev = nullptr;
    ASSERT_EQ(drmGetDevice2(card, 0, &dev), 0);
    EXPECT_EQ(dev->bustype, DRM_BUS_PCI);
    EXPECT_EQ(dev->businfo.pci->bus, 3);
    EXPECT_EQ(dev->deviceinfo.pci->device_id, 0x2200);
    // The lookup started from the card node, so this also shows that libdrm pairs the two nodes as
    // one device.
    EXPECT_STREQ(dev->nodes[DRM_NODE_RENDER], "/dev/dri/renderD128");
    drmFreeDevice(&dev);
    // By name, as modetest -M finds it; authentication only on the card node.
    int byName = drmOpen("krt410d", nullptr);
    EXPECT_GE(byName, 0);
    drmClose(byName);
    drm_magic_t magic = 0;
    EXPECT_EQ(drmGetMagic(card, &magic), 0);
    EXPECT_EQ(drmAuthMagic(card, magic), 0);
    // Render nodes have no magic authentication, so the request that worked on the card node has
    // to fail here.
    EXPECT_NE(drmGetMagic(render, &magic), 0);
    // Other files stay the kernel's.
    Fd missing("/dev/dri/card9");
    EXPECT_EQ(missing.get(), -1);
    EXPECT_EQ(errno, ENOENT);
    // Descriptor 0 is not a DRM node, so a DRM request on it must fail like on an ordinary file.
    EXPECT_EQ(::ioctl(0, DRM_IOCTL_VERSION, nullptr), -1);
}

TEST(DrmHandles, LowestFreePerFileAndSharedByDuplicates)
{
    Fd a("/dev/dri/card0"), b("/dev/dri/renderD128");
    EXPECT_EQ(createBo(a, 4096), 1u);
    EXPECT_EQ(createBo(a, 4096), 2u);
    EXPECT_EQ(createBo(a, 4096), 3u);
    EXPECT_EQ(createBo(b, 4096), 1u); // its own table
    // Frees the middle of handles 1, 2, 3. Closing it a second time must report EINVAL, and the
    // gap is what the creation through the duplicate then fills.
    drm_gem_close c{2, 0};
    EXPECT_EQ(drmIoctl(a, DRM_IOCTL_GEM_CLOSE, &c), 0);
    EXPECT_EQ(drmIoctl(a, DRM_IOCTL_GEM_CLOSE, &c), -1);
    EXPECT_EQ(errno, EINVAL);
    // A duplicated descriptor refers to the same open file, so it shares the handle table of `a`,
    // where a second open would start a new one at 1.
    Fd dup(::fcntl(a, F_DUPFD_CLOEXEC, 0));
    EXPECT_EQ(createBo(dup, 4096), 2u); // the same open file
    // Handles 1, 2 and 3 of `a` plus handle 1 of `b`; the duplicate adds none of its own.
    EXPECT_EQ(ctl::counts().handles, 4u);
}

TEST(DrmPrime, ExportIsTheMemoryAndImportKnowsItsBuffer)
{
    Fd a("/dev/dri/card0"), b("/dev/dri/renderD128");
    uint32_t h = createBo(a, 8192);
    auto *p = static_cast<uint8_t *>(cpuMap(a, h, 8192));
    ASSERT_NE(p, nullptr);
    // Byte 4100 lies in the second of the two pages, so reading it back later shows that the
    // export covers more than the first page.
    p[4100] = 0x5a;
    TilingRec meta{};
    meta.handle = h;
    // Command 7 works both ways: op 1 stores the word and the `length` bytes of data with the
    // buffer, op 2 reads them back.
    meta.op = 1;
    meta.word = 0x100000020;
    meta.length = 3;
    std::memcpy(meta.data, "abc", 3);
    ASSERT_EQ(command(a, 7, &meta, sizeof meta), 0);

    int fd = -1, rw = -1;
    ASSERT_EQ(drmPrimeHandleToFD(a, h, DRM_CLOEXEC, &fd), 0);
    ASSERT_EQ(drmPrimeHandleToFD(a, h, DRM_CLOEXEC | DRM_RDWR, &rw), 0);
    // The wrappers take over both descriptors, so they are closed even when a later ASSERT leaves
    // the test early.
    Fd ro(fd), writable(rw);
    // Seeking to the end is how a client learns a dma-buf's size. It moves the offset of `ro` to
    // 8192, which the next check relies on to see that `writable` stays at 0.
    EXPECT_EQ(::lseek(ro, 0, SEEK_END), 8192);
    EXPECT_EQ(::lseek(writable, 0, SEEK_CUR), 0); // each export its own offset
    // This export was made without DRM_RDWR, so its descriptor is read-only and a shared writable
    // mapping has to be refused; the read-only one below succeeds.
    EXPECT_EQ(::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0), MAP_FAILED);
    auto *q = static_cast<uint8_t *>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, ro, 0));
    ASSERT_NE(q, MAP_FAILED);
    EXPECT_EQ(q[4100], 0x5a);
    struct dma_buf_sync {
        uint64_t flags;
    } sync{1 | 4};
    EXPECT_EQ(::ioctl(ro, _IOW('b', 0, dma_buf_sync), &sync), 0);

    uint32_t same = 0, other = 0;
    // Importing a buffer into the file that already holds it gives back the existing handle, not a
    // second one.
    EXPECT_EQ(drmPrimeFDToHandle(a, writable, &same), 0);
    EXPECT_EQ(same, h);
    // File `b` meets the buffer for the first time and makes a handle; the other export of the
    // same buffer must then resolve to that same handle.
    ASSERT_EQ(drmPrimeFDToHandle(b, ro, &other), 0);
    EXPECT_EQ(drmPrimeFDToHandle(b, writable, &same), 0);
    EXPECT_EQ(same, other);
    TilingRec got{};
    got.handle = other;
    got.op = 2;
    // The metadata was set through `a` and is read through `b`: it belongs to the buffer, not to a
    // handle or a file.
    ASSERT_EQ(command(b, 7, &got, sizeof got), 0);
    EXPECT_EQ(got.word, 0x100000020u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got.data), got.length), "abc");

    // With every handle gone the exported memory lives on, and an import finds its metadata.
    ::munmap(p, 8192);
    drm_gem_close c1{h, 0}, c2{other, 0};
    ASSERT_EQ(drmIoctl(a, DRM_IOCTL_GEM_CLOSE, &c1), 0);
    ASSERT_EQ(drmIoctl(b, DRM_IOCTL_GEM_CLOSE, &c2), 0);
    // Memory held only by exported descriptors and mappings does not count as a live buffer
    // object, although `q` still reads it on the next line.
    EXPECT_EQ(ctl::counts().bos, 0u);
    EXPECT_EQ(q[4100], 0x5a);
    uint32_t again = 0;
    ASSERT_EQ(drmPrimeFDToHandle(a, ro, &again), 0);
    got.handle = again;
    ASSERT_EQ(command(a, 7, &got, sizeof got), 0);
    EXPECT_EQ(got.word, 0x100000020u);
    ::munmap(q, 8192);

    // Not a buffer of the device.
    int pipeFds[2];
    // Two kinds of foreign descriptor are tried: a pipe, and a memfd, which can be sized and
    // mapped like a buffer but did not come from the device.
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_EQ(drmPrimeFDToHandle(a, pipeFds[0], &again), -1);
    EXPECT_EQ(errno, EINVAL);
    Fd file(::memfd_create("not-a-buffer", MFD_CLOEXEC));
    EXPECT_EQ(drmPrimeFDToHandle(a, file, &again), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(DrmPrime, MadeFramesCarryTheDisplayDriversMetadata)
{
    Fd a("/dev/dri/card0");
    Fd frame(ctl::makeFrame(100, 70, true, "pattern"));
    auto geo = qzsim::drm::frameGeometry(100, 70, true);
    // 100 pixels of 4 bytes need 400 bytes a row, padded to 512; the 70 rows are padded to 128.
    // The size and the tiling word below follow from these padded values.
    EXPECT_EQ(geo.pitch, 512u);
    EXPECT_EQ(geo.rows, 128u);
    EXPECT_EQ(::lseek(frame, 0, SEEK_END), off_t(geo.size));
    uint32_t h = 0;
    ASSERT_EQ(drmPrimeFDToHandle(a, frame, &h), 0);
    TilingRec meta{};
    meta.handle = h;
    meta.op = 2;
    ASSERT_EQ(command(a, 7, &meta, sizeof meta), 0);
    // 512 * 128 / 256 is 256, so the expected word is 0x100000100: bit 32 set, and the frame's
    // size in 256-byte units in the low half.
    EXPECT_EQ(meta.word, uint64_t(1) << 32 | (512 * 128 / 256));
    auto *mem = static_cast<uint8_t *>(::mmap(nullptr, geo.size, PROT_READ, MAP_SHARED, frame, 0));
    ASSERT_NE(mem, MAP_FAILED);
    EXPECT_EQ(qzsim::drm::framePixel(mem, geo, 99, 69), qzsim::drm::sourcePixel("pattern", 99, 69));
    // Word 4 is 16 bytes in. In a linear image it would be pixel (4, 0), and pixel (0, 1) would be
    // at word 128; here a 16-byte run of row 0 is followed by row 1.
    EXPECT_EQ(reinterpret_cast<uint32_t *>(mem)[4], qzsim::drm::sourcePixel("pattern", 0, 1)) << "tiled, not linear";
    ::munmap(mem, geo.size);
}

TEST(DrmCommands, RefuseMalformedRecords)
{
    Fd a("/dev/dri/card0");
    uint32_t h = createBo(a, 16384);
    // Each row spoils one field of the valid record {4096, 4096, 2, 1}, so a refusal can have only
    // that cause.
    struct Case {
        const char *what;
        CreateRec rec;
    } creates[] = {
        {"size 0", {0, 4096, 2, 1}},      {"alignment 3", {4096, 3, 2, 1}}, {"alignment 0", {4096, 0, 2, 1}},
        {"domain 3", {4096, 4096, 3, 1}}, {"layout 0", {4096, 4096, 2, 0}}, {"layout 3", {4096, 4096, 2, 3}},
    };
    for (auto &c : creates)
        EXPECT_EQ(command(a, 1, &c.rec, sizeof c.rec), -EINVAL) << c.what;
    CreateRec ok{4096, 4096, 4, 2};
    EXPECT_EQ(command(a, 1, &ok, 16), -EINVAL) << "short record";
    EXPECT_EQ(drmCommandWrite(a, 1, &ok, sizeof ok), -EINVAL) << "write-only direction";
    // 99 is taken as a buffer handle, and no such handle exists in this file.
    uint64_t off = 99;
    EXPECT_EQ(command(a, 2, &off, sizeof off), -ENOENT);
    uint32_t freeUnknown[4] = {1, 0, 77, 0};
    EXPECT_EQ(command(a, 4, freeUnknown, sizeof freeUnknown), -ENOENT);
    // The unknown handle has to be noticed before waiting: the answer is -ENOENT, not -ETIME after
    // 10 ms.
    EXPECT_EQ(waitIdle(a, 99, deadlineIn(std::chrono::milliseconds(10))), -ENOENT);
    TilingRec big{};
    big.handle = h;
    big.op = 1;
    big.length = 257;
    EXPECT_EQ(command(a, 7, &big, sizeof big), -EINVAL);

    // Submits: context, engine, reserved words, size and handles are checked before the stream.
    uint32_t ctx = newContext(a);
    Stream end;
    end.end();
    SubmitBo listed{h, 1};
    // The stream and the buffer list are good here, so only the context id, one past the one just
    // created, can cause the refusal; the next line does the same with an unlisted handle value.
    EXPECT_EQ(submit(a, ctx + 1, end, {listed}), -ENOENT);
    EXPECT_EQ(submit(a, ctx, end, {SubmitBo{h + 5, 0}}), -ENOENT);
    // Built by hand to reach fields the submit helper does not vary. Each bad value is put right
    // before the next one is tried, so every -EINVAL has a single cause and the last submit
    // passes.
    SubmitRec r{};
    r.ctx = ctx;
    r.engine = 2;
    r.bytes = 4;
    r.words = reinterpret_cast<uintptr_t>(end.words.data());
    EXPECT_EQ(command(a, 5, &r, sizeof r), -EINVAL) << "engine 2";
    r.engine = 3;
    r.bytes = 6;
    EXPECT_EQ(command(a, 5, &r, sizeof r), -EINVAL) << "bytes not whole words";
    r.bytes = 4;
    r.reserved2[1] = 1;
    EXPECT_EQ(command(a, 5, &r, sizeof r), -EINVAL) << "reserved";
    r.reserved2[1] = 0;
    // Flag 2 asks for a fence. It comes back in the record as a new descriptor that the caller
    // owns and must close.
    r.flags = 2;
    ASSERT_EQ(command(a, 5, &r, sizeof r), 0);
    EXPECT_GE(r.fence, 0) << "out-fence";
    ::close(r.fence);
}

TEST(DrmVaSpace, MappingRulesAndReservedRanges)
{
    // Ranges are given as start:size. The first covers everything from 0 up to `base`, the second
    // 1 MiB starting 1 MiB above `base`, which leaves the space between them free for the mappings
    // below.
    ctl::inject("reserved=0:0x10000000000,0x10000100000:0x100000");
    Fd a("/dev/dri/card0");
    uint32_t h = createBo(a, 65536), g = createBo(a, 4096);
    const uint64_t base = 0x10000000000;
    EXPECT_EQ(vaMap(a, h, base + 100, 4096), -EINVAL) << "unaligned";
    // 69632 bytes asked for, but the buffer has 65536: a mapping may not reach past its buffer,
    // even by one page.
    EXPECT_EQ(vaMap(a, h, base, 65536 + 4096), -EINVAL) << "above the buffer";
    EXPECT_EQ(vaMap(a, h, base, 1000), -EINVAL) << "not whole pages";
    // This address is usable in the tests that inject no reserved ranges; here it lies below
    // `base`, inside the first one.
    EXPECT_EQ(vaMap(a, h, 0x8000000000, 4096), -EEXIST) << "reserved";
    ASSERT_EQ(vaMap(a, h, base, 65536), 0);
    // 61440 is 15 * 4096, the last page of the 16 just mapped, so one shared page is enough for a
    // refusal.
    EXPECT_EQ(vaMap(a, g, base + 61440, 4096), -EEXIST) << "overlap";
    EXPECT_EQ(vaMap(a, g, base + 0x100000, 4096), -EEXIST) << "second reserved range";
    // Starts exactly where the first mapping ends: touching is not overlapping.
    ASSERT_EQ(vaMap(a, g, base + 65536, 4096), 0);
    // A mapping goes away whole, named by its own handle, address and size. Both refusals must
    // leave it in place, as the count of 2 further down confirms.
    EXPECT_EQ(vaUnmap(a, h, base, 4096), -EINVAL) << "not the mapping's size";
    EXPECT_EQ(vaUnmap(a, g, base, 65536), -EINVAL) << "not the mapping's handle";

    struct {
        uint64_t start, size;
    } ranges[16] = {};
    // Op 3 lists the reserved ranges into the caller's array, which has 16 entries. Afterwards
    // `size` holds the number of ranges found.
    VaRec list{0, 3, 0, 0, reinterpret_cast<uintptr_t>(ranges), 0, 16};
    ASSERT_EQ(command(a, 6, &list, sizeof list), 0);
    EXPECT_EQ(list.size, 2u);
    EXPECT_EQ(ranges[0].size, base);
    EXPECT_EQ(ranges[1].start, base + 0x100000);

    EXPECT_EQ(ctl::counts().va_mappings, 2u);
    drm_gem_close c{h, 0};
    ASSERT_EQ(drmIoctl(a, DRM_IOCTL_GEM_CLOSE, &c), 0);
    EXPECT_EQ(ctl::counts().va_mappings, 1u) << "closing a handle drops its mappings";
    EXPECT_EQ(vaUnmap(a, g, base + 65536, 4096), 0);
    EXPECT_EQ(ctl::counts().va_mappings, 0u);
}

TEST(DrmInjections, ControlFileTokensTakeEffectAndCountDown)
{
    Fd a("/dev/dri/card0");
    // Created before the injection, so it neither counts towards the `@2` of the creation failure
    // nor gets the poison.
    uint32_t h = createBo(a, 4096);
    uint32_t ctx = newContext(a);
    Stream end;
    end.end();
    // Two submits fail; of the creations only the second.
    ctl::inject("fail=submit:EBUSY:2,create:ENOSPC:1@2 caps=3:0 poison=0xcd meta_len=300");
    EXPECT_EQ(submit(a, ctx, end, {}), -EBUSY);
    EXPECT_EQ(submit(a, ctx, end, {}), -EBUSY);
    // The count of 2 is used up, so the third submit goes through.
    EXPECT_EQ(submit(a, ctx, end, {}), 0);
    // With no room offered, the command only reports how many capability entries there are. The
    // injected list has one, 3:0, in place of the two described ones seen further down.
    uint32_t caps[4] = {0, 0, 0, 0};
    ASSERT_EQ(command(a, 0, caps, 16), 0);
    EXPECT_EQ(caps[1], 1u);
    // The first creation after the injection succeeds, because the failure starts at the second,
    // and it is the one that shows the poison byte.
    uint32_t poisoned = createBo(a, 4096);
    CreateRec r{4096, 4096, 2, 1};
    EXPECT_EQ(command(a, 1, &r, sizeof r), -ENOSPC);
    auto *p = static_cast<uint8_t *>(cpuMap(a, poisoned, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0xcd);
    EXPECT_EQ(p[4095], 0xcd);
    ::munmap(p, 4096);
    TilingRec get{};
    get.handle = h;
    get.op = 2;
    ASSERT_EQ(command(a, 7, &get, sizeof get), 0);
    // The injected length is reported as it is, although storing metadata of 257 bytes is refused:
    // a client can meet a length larger than it could have set.
    EXPECT_EQ(get.length, 300u);

    // A new control file replaces the old injections; the described capabilities return.
    ctl::inject("");
    uint32_t entries[8] = {};
    // The upper half of the first word offers room for 4 entries, the second word is the array's
    // address. The reply puts the real count, 2, in the same upper half and fills pairs: (3, 1)
    // and (7, 2).
    uint64_t rec[2] = {uint64_t(4) << 32, reinterpret_cast<uintptr_t>(entries)};
    ASSERT_EQ(command(a, 0, rec, sizeof rec), 0);
    EXPECT_EQ(rec[0] >> 32, 2u);
    EXPECT_EQ(entries[0], 3u);
    EXPECT_EQ(entries[1], 1u);
    EXPECT_EQ(entries[2], 7u);
    EXPECT_EQ(entries[3], 2u);
    EXPECT_EQ(submit(a, ctx, end, {}), 0);
    // Four submits were made and the two injected failures are among them; only the other two ran.
    EXPECT_EQ(ctl::counts().submits, 4u);
    EXPECT_EQ(ctl::counts().executed, 2u);
}

TEST(DrmReport, ListsLiveObjectsAndFallsToZero)
{
    {
        Fd a("/dev/dri/card0");
        uint32_t h = createBo(a, 4096);
        ASSERT_EQ(vaMap(a, h, 0x8000000000, 4096), 0);
        void *p = cpuMap(a, h, 4096);
        ASSERT_NE(p, nullptr);
        // The context, the handle and the address mapping are left alive on purpose: closing the
        // file at the end of the scope has to drop them. The CPU mapping is separate and is
        // unmapped by hand.
        newContext(a);
        auto c = ctl::counts();
        EXPECT_EQ(c.files, 1u);
        EXPECT_EQ(c.handles, 1u);
        EXPECT_EQ(c.bos, 1u);
        EXPECT_EQ(c.va_mappings, 1u);
        EXPECT_EQ(c.cpu_mappings, 1u);
        EXPECT_EQ(c.contexts, 1u);
        std::string r = ctl::report();
        EXPECT_NE(r.find("handle fd=" + std::to_string(a.get()) + " handle=1 "), std::string::npos) << r;
        EXPECT_NE(r.find("va fd=" + std::to_string(a.get()) + " handle=1 va=0x8000000000 size=0x1000"),
                  std::string::npos)
            << r;
        ::munmap(p, 4096);
    }
    auto c = ctl::counts();
    // The counts are unsigned, so one sum of 0 shows that all six are 0.
    EXPECT_EQ(c.files + c.handles + c.bos + c.va_mappings + c.cpu_mappings + c.contexts, 0u) << ctl::report();
}

// Released buffers keep their memory in the device for the next buffer of that size, cleared;
// none of it is live, a forgotten buffer still shows, and exported memory is never handed on.
TEST(DrmReport, PooledMemoryComesBackClearedAndForgottenBuffersStillShow)
{
    // Kept memory is reused by size, so every buffer in this test has the same 24 pages; a
    // different size would not exercise the reuse.
    constexpr size_t kSize = 24 * 4096;
    auto release = [](int fd, uint32_t h) {
        drm_gem_close c{h, 0};
        EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_GEM_CLOSE, &c), 0);
    };
    {
        Fd a("/dev/dri/card0");
        uint32_t h = createBo(a, kSize);
        auto *p = static_cast<uint8_t *>(cpuMap(a, h, kSize));
        ASSERT_NE(p, nullptr);
        // Leaves a recognisable pattern behind, so that memory handed on without clearing would
        // show in the next buffer.
        std::memset(p, 0x5a, kSize);
        ::munmap(p, kSize);
        release(a, h);
        auto c = ctl::counts();
        EXPECT_EQ(c.handles + c.bos + c.cpu_mappings, 0u) << ctl::report();

        uint32_t again = createBo(a, kSize);
        auto *q = static_cast<uint8_t *>(cpuMap(a, again, kSize));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(std::count(q, q + kSize, 0), static_cast<long>(kSize)) << "reused memory is cleared";
        std::memset(q, 0x77, kSize);
        ::munmap(q, kSize);

        // An exported buffer's memory stays its own after its handle goes.
        int shared = -1;
        uint32_t exported = createBo(a, kSize);
        void *viaDevice = cpuMap(a, exported, kSize);
        ASSERT_NE(viaDevice, nullptr);
        std::memset(viaDevice, 0x33, kSize);
        ::munmap(viaDevice, kSize);
        ASSERT_EQ(drmPrimeHandleToFD(a, exported, DRM_CLOEXEC | DRM_RDWR, &shared), 0);
        Fd dmabuf(shared);
        auto *e = static_cast<uint8_t *>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, dmabuf, 0));
        ASSERT_NE(e, MAP_FAILED);
        release(a, exported);
        // Same size again, right after the exported buffer lost its handle. Had its memory been
        // kept for reuse, the 0x44 written here would appear through `e`, which must still read
        // 0x33.
        uint32_t fresh = createBo(a, kSize);
        auto *f = static_cast<uint8_t *>(cpuMap(a, fresh, kSize));
        ASSERT_NE(f, nullptr);
        std::memset(f, 0x44, kSize);
        EXPECT_EQ(e[0], 0x33);
        EXPECT_EQ(e[kSize - 1], 0x33);
        ::munmap(f, kSize);
        ::munmap(e, kSize);
        // Leaves `again` as the only live handle for the counts that follow.
        release(a, fresh);

        // `again` was never released.
        c = ctl::counts();
        EXPECT_EQ(c.handles, 1u);
        EXPECT_EQ(c.bos, 1u);
        EXPECT_EQ(c.cpu_mappings, 0u);
        std::string r = ctl::report();
        // The search stops after "bo=" because the buffer's number is not known here; size and
        // origin come after it and are looked for separately.
        EXPECT_NE(r.find("handle fd=" + std::to_string(a.get()) + " handle=" + std::to_string(again) +
                         " bo=" + std::string()),
                  std::string::npos)
            << r;
        EXPECT_NE(r.find(" size=" + std::to_string(kSize) + " origin=create"), std::string::npos) << r;
    }
    auto c = ctl::counts();
    EXPECT_EQ(c.files + c.handles + c.bos + c.va_mappings + c.cpu_mappings + c.contexts, 0u) << ctl::report();
}

// A forked child inherits the kept memory, which is its parent's too: it must not hand it on.
TEST(DrmReport, AForkedChildHandsOnNoneOfItsParentsMemory)
{
    constexpr size_t kSize = 40 * 4096;
    Fd a("/dev/dri/card0");
    {
        // Creates and releases one buffer before the fork, so that memory of this size is already
        // kept when the child inherits the parent's state.
        uint32_t h = createBo(a, kSize);
        void *p = cpuMap(a, h, kSize);
        ASSERT_NE(p, nullptr);
        ::munmap(p, kSize);
        drm_gem_close c{h, 0};
        ASSERT_EQ(drmIoctl(a, DRM_IOCTL_GEM_CLOSE, &c), 0);
    }
    // The pipe fixes the order: the child waits in read() until the parent has created and filled
    // its own buffer, so the child's creation comes second.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit, so it runs no destructors or exit handlers of the test
        // process. Codes 2 to 5 tell which step failed.
        char c;
        if (::read(go[0], &c, 1) != 1)
            ::_exit(2);
        CreateRec r{kSize, 4096, 2, 1};
        uint64_t off = 0;
        if (command(a, 1, &r, sizeof r) != 0)
            ::_exit(3);
        // The reply reuses the record: `size` now holds the new handle, which command 2 exchanges
        // in place for the offset to map.
        off = r.size;
        if (command(a, 2, &off, sizeof off) != 0)
            ::_exit(4);
        void *p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, a, static_cast<off_t>(off));
        if (p == MAP_FAILED)
            ::_exit(5);
        std::memset(p, 0x22, kSize);
        ::_exit(0);
    }
    uint32_t mine = createBo(a, kSize);
    auto *m = static_cast<uint8_t *>(cpuMap(a, mine, kSize));
    ASSERT_NE(m, nullptr);
    std::memset(m, 0x11, kSize);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = 0;
    // The child must have finished writing 0x22 before the bytes are counted; were both on the
    // same memory, the count of 0x11 would fall short.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(std::count(m, m + kSize, 0x11), static_cast<long>(kSize));
    ::munmap(m, kSize);
    ::close(go[0]);
    ::close(go[1]);
}

TEST(DrmWait, DelayedCompletionLandsAtItsTime)
{
    Fd a("/dev/dri/card0");
    uint32_t h = createBo(a, 4096);
    ASSERT_EQ(vaMap(a, h, 0x8000000000, 4096), 0);
    auto *p = static_cast<uint32_t *>(cpuMap(a, h, 4096));
    ASSERT_NE(p, nullptr);
    uint32_t ctx = newContext(a);
    // One stream serves both submits. What the test reads back from it is 0x11223344 in the
    // buffer's first word.
    Stream fill;
    fill.reg(0x00c, 0xe0)
        .reg(0x020, 0x11223344)
        .reg(0x054, 0xffffffff)
        .reg(0x074, 0)
        .op(0x54, {0, (1u << 16) | 0x8000, 0, (1u << 16) | 4})
        .end();
    ctl::inject("delay_ms=1000"); // long beside the 20 ms wait, even on a loaded machine
    ASSERT_EQ(submit(a, ctx, fill, {{h, 1}}), 0);
    EXPECT_EQ(p[0], 0u) << "not yet done";
    // Running out of time only ends the wait: the job stays pending, as the next line checks, and
    // still completes later.
    EXPECT_EQ(waitIdle(a, h, deadlineIn(std::chrono::milliseconds(20))), -ETIME);
    EXPECT_EQ(ctl::counts().pending, 1u);
    // The 5 second deadline is an upper bound; the wait succeeds as soon as the delayed job is
    // done, after about one second.
    EXPECT_EQ(waitIdle(a, h, deadlineIn(std::chrono::milliseconds(5000))), 0);
    EXPECT_EQ(p[0], 0x11223344u);
    EXPECT_EQ(ctl::counts().faults, 0u);

    // Taking the mapping away from a job still running is the caller's fault.
    ASSERT_EQ(submit(a, ctx, fill, {{h, 1}}), 0);
    EXPECT_EQ(vaUnmap(a, h, 0x8000000000, 4096), 0);
    EXPECT_EQ(ctl::counts().faults, 1u);
    EXPECT_EQ(ctl::counts().pending, 0u);
    ::munmap(p, 4096);
}

TEST(DrmVblank, ComesEveryPeriodOrNever)
{
    Fd a("/dev/dri/card0");
    drmVBlank v{};
    v.request.type = DRM_VBLANK_RELATIVE;
    v.request.sequence = 1;
    ASSERT_EQ(drmWaitVBlank(a, &v), 0);
    uint32_t first = v.reply.sequence;
    // Request and reply share one union, so the reply has overwritten the type and it must be set
    // again before each wait.
    v.request.type = DRM_VBLANK_RELATIVE;
    v.request.sequence = 4;
    ASSERT_EQ(drmWaitVBlank(a, &v), 0);
    // At least four blanks later (more when this process was held up), each at its 5 ms tick, and
    // not answered before that tick.
    EXPECT_GE(v.reply.sequence, first + 4);
    uint64_t at = uint64_t(v.reply.tval_sec) * 1000000 + uint64_t(v.reply.tval_usec);
    // Blanks lie on a fixed 5000 us grid of the monotonic clock: number 200 would be at exactly
    // 1000000 us, whenever the test started.
    EXPECT_EQ(at, uint64_t(v.reply.sequence) * 5000);
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    EXPECT_GE(uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000, at);
    // The idle third CRTC has no vertical blanks; with none configured a wait gives up busy.
    v.request.type = static_cast<drmVBlankSeqType>(DRM_VBLANK_RELATIVE | (2 << DRM_VBLANK_HIGH_CRTC_SHIFT));
    v.request.sequence = 1;
    // The wait names CRTC index 2 in the high bits of the request type and is refused with EINVAL,
    // unlike the EBUSY below, where the CRTC is valid but no blank arrives within 50 ms.
    EXPECT_NE(drmWaitVBlank(a, &v), 0);
    EXPECT_EQ(errno, EINVAL);
    ctl::inject("vblank_us=0 vblank_timeout_ms=50");
    v.request.type = DRM_VBLANK_RELATIVE;
    EXPECT_NE(drmWaitVBlank(a, &v), 0);
    EXPECT_EQ(errno, EBUSY);
}

TEST(DrmKms, PlanesShowTheDescribedFramebuffersAndFlips)
{
    Fd a("/dev/dri/card0");
    drmModePlaneResPtr none = drmModeGetPlaneResources(a);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count_planes, 0u) << "primary planes need universal planes";
    drmModeFreePlaneResources(none);
    // The capability belongs to this open file, and the plane list has to be read again after
    // setting it.
    ASSERT_EQ(drmSetClientCap(a, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1), 0);
    drmModePlaneResPtr res = drmModeGetPlaneResources(a);
    ASSERT_EQ(res->count_planes, 3u);
    drmModePlanePtr plane = drmModeGetPlane(a, res->planes[1]);
    ASSERT_NE(plane, nullptr);
    auto tiles = ctl::framebuffer("card0", "tiles");
    EXPECT_EQ(plane->fb_id, tiles.id);

    // The tiled framebuffer as a client exports it: pixels at the driver's layout.
    drmModeFB2Ptr fb = drmModeGetFB2(a, plane->fb_id);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->pixel_format, DRM_FORMAT_XRGB8888);
    EXPECT_EQ(fb->pitches[0], tiles.geometry.pitch);
    // Without the modifiers flag the framebuffer does not tell its layout; a client has to take it
    // from the buffer's tiling word, read further down with command 7.
    EXPECT_EQ(fb->flags & DRM_MODE_FB_MODIFIERS, 0u);
    int fd = -1;
    // The handle from the framebuffer query is valid in this file, so it can be exported like a
    // buffer the client made itself.
    ASSERT_EQ(drmPrimeHandleToFD(a, fb->handles[0], DRM_CLOEXEC | DRM_RDWR, &fd), 0);
    Fd dmabuf(fd);
    auto *mem = static_cast<uint8_t *>(::mmap(nullptr, tiles.geometry.size, PROT_READ, MAP_SHARED, dmabuf, 0));
    ASSERT_NE(mem, MAP_FAILED);
    for (unsigned y : {0u, 3u, 4u, 199u})
        for (unsigned x : {0u, 1u, 5u, 299u})
            EXPECT_EQ(qzsim::drm::framePixel(mem, tiles.geometry, x, y), qzsim::drm::sourcePixel("pattern", x, y))
                << x << "," << y;
    TilingRec meta{};
    meta.handle = fb->handles[0];
    meta.op = 2;
    ASSERT_EQ(command(a, 7, &meta, sizeof meta), 0);
    EXPECT_EQ(meta.word, tiles.geometry.tilingWord());
    ::munmap(mem, tiles.geometry.size);
    drmModeFreeFB2(fb);
    drmModeFreePlane(plane);

    // A flip by the test: the first plane shows the spare framebuffer from the next read on.
    ctl::flip("card0", 0, "other");
    plane = drmModeGetPlane(a, res->planes[0]);
    // The flip has to show in both views of the same state, the plane and the CRTC that scans it
    // out.
    EXPECT_EQ(plane->fb_id, ctl::framebuffer("card0", "other").id);
    drmModeFreePlane(plane);
    drmModeCrtcPtr crtc = drmModeGetCrtc(a, 1);
    EXPECT_EQ(crtc->buffer_id, ctl::framebuffer("card0", "other").id);
    drmModeFreeCrtc(crtc);

    // A client that may not have the handles gets none.
    ctl::inject("fb_handles=0");
    // The query itself still succeeds and describes the framebuffer; only the handle is 0, which
    // is never a valid one, so clients must check it before exporting.
    fb = drmModeGetFB2(a, tiles.id);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->handles[0], 0u);
    drmModeFreeFB2(fb);
    drmModeFreePlaneResources(res);
}

// An X screen file (XWD, 32-bit Z pixmap, no colours) of `width` x `height` pixels, all `pixel`,
// written as a new file at `path`.
void writeScreenFile(const std::string &path, uint32_t width, uint32_t height, uint32_t pixel)
{
    // 25 header words, 100 bytes, then the pixels. All are first set to `pixel`, and the next line
    // zeroes the header part.
    std::vector<uint32_t> words(25 + size_t(width) * height, pixel);
    std::fill(words.begin(), words.begin() + 25, 0u);
    // Header fields are big-endian, hence the swap; the pixels stay in host order. By index:
    // header size, pixmap format, width, height, bits per pixel and bytes per line, 2560 for a
    // width of 640.
    for (auto [i, v] : {std::pair{0, 100u}, {2, 2u}, {4, width}, {5, height}, {11, 32u}, {12, width * 4}})
        words[i] = __builtin_bswap32(v);
    // Written under another name and then renamed, so a reader finds either the old file or the
    // complete new one, and the path leads to a different file afterwards.
    const std::string tmp = path + ".new";
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(out.get(), 0);
    ASSERT_EQ(::write(out, words.data(), words.size() * 4), ssize_t(words.size() * 4));
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

// The desktop framebuffer shows its screen file as it is at each read: drawn over in place,
// replaced by another file, replaced by a smaller one (only its part changes).
TEST(DrmKms, ADesktopShowsItsScreenFileAtEveryRead)
{
    Fd a("/dev/dri/card0");
    const auto desk = ctl::framebuffer("card0", "desk");
    const std::string screen = std::string(std::getenv("QZSIM_STATE")) + "/screen.xwd";
    // The file is in place before the injection names it.
    writeScreenFile(screen, 640, 480, 0x11223344);
    ctl::inject("desktop=desk:" + screen);
    Fd file(::open(desk.path.c_str(), O_RDONLY | O_CLOEXEC));
    // Queries the framebuffer through the card node first and reads its memory after that, so each
    // value is the one current at that query. EXPECT is used because ASSERT cannot return from a
    // function with a value.
    auto pixel = [&](unsigned x, unsigned y) {
        drmModeFBPtr fb = drmModeGetFB(a, desk.id);
        EXPECT_NE(fb, nullptr);
        drmModeFreeFB(fb);
        uint32_t v = 0;
        EXPECT_EQ(::pread(file, &v, 4, off_t(y) * desk.geometry.pitch + x * 4), 4);
        return v;
    };
    EXPECT_EQ(pixel(0, 0), 0x11223344u);
    EXPECT_EQ(pixel(639, 479), 0x11223344u);

    {
        // Opened without O_TRUNC, so the same file is changed underneath the device, unlike the
        // rename in writeScreenFile.
        Fd inPlace(::open(screen.c_str(), O_WRONLY | O_CLOEXEC));
        const uint32_t v = 0x55667788;
        // 100 header bytes plus pixel 307199 of 4 bytes is offset 1228896, the last four bytes of
        // the 1228900-byte file.
        ASSERT_EQ(::pwrite(inPlace, &v, 4, 100 + (479 * 640 + 639) * 4), 4);
    }
    EXPECT_EQ(pixel(639, 479), 0x55667788u);
    EXPECT_EQ(pixel(0, 0), 0x11223344u);

    writeScreenFile(screen, 640, 480, 0x99aabbcc);
    EXPECT_EQ(pixel(0, 0), 0x99aabbccu);
    writeScreenFile(screen, 320, 240, 0x01020304);
    EXPECT_EQ(pixel(319, 239), 0x01020304u);
    // Just outside the 320 x 240 picture, so it keeps the colour of the previous, larger one.
    EXPECT_EQ(pixel(320, 240), 0x99aabbccu);
}

TEST(DrmKms, RenderNodesRefuseModeSetting)
{
    Fd r("/dev/dri/renderD128");
    EXPECT_EQ(drmModeGetResources(r), nullptr);
    EXPECT_EQ(errno, EACCES);
}

} // namespace
