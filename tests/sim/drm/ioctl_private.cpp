// The board's eight private commands.
#include "engine.h"
#include "private_records.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qzsim::drm {
namespace {

using namespace wire;

// Buffer sizes are rounded up to this unit, and GPU mappings must start and end on a multiple of
// it.
constexpr uint64_t kPage = 4096;

bool powerOfTwo(uint64_t v)
{
    // Zero needs its own test, since 0 & (0 - 1) is 0 as well. 4096 & 4095 gives 0 and passes; 6 &
    // 5 gives 4 and fails.
    return v && !(v & (v - 1));
}

std::vector<std::pair<uint32_t, uint32_t>> capList(const OpenFile &f)
{
    // An injected list replaces the card's own as a whole; the two are not merged.
    if (auto c = sim().inject.get(&Layer::caps))
        return *c;
    std::vector<std::pair<uint32_t, uint32_t>> out;
    parseCaps(f.card->caps, out);
    return out;
}

int caps(OpenFile &f, CapsRec *r)
{
    if (r->reserved)
        return EINVAL;
    if (int err = sim().inject.take("caps"))
        return err;
    auto list = capList(f);
    // Works in one call or two: with entries 0 the caller only learns the length. Otherwise at
    // most count pairs are written, yet the full length goes back, so a list of 5 with room for 3
    // writes 3 pairs and returns 5.
    if (r->entries) {
        auto *out = reinterpret_cast<uint32_t *>(r->entries);
        for (size_t i = 0; i < list.size() && i < r->count; ++i) {
            out[2 * i] = list[i].first;
            out[2 * i + 1] = list[i].second;
        }
    }
    r->count = static_cast<uint32_t>(list.size());
    return 0;
}

int createBo(OpenFile &f, CreateRec *r)
{
    Sim &s = sim();
    // The size is capped at 2^34 bytes before it is rounded, so the sum below cannot overflow.
    if (r->size == 0 || r->size > (uint64_t(1) << 34) || !powerOfTwo(r->alignment) ||
        (r->domain != 2 && r->domain != 4) || (r->layout != 1 && r->layout != 2))
        return EINVAL;
    if (int err = s.inject.take("create"))
        return err;
    // Rounds up to whole pages: 5000 becomes (5000 + 4095) / 4096 = 2 pages, or 8192 bytes. The
    // pool is searched by this rounded size.
    uint64_t size = (r->size + kPage - 1) / kPage * kPage;
    BoRef bo;
    auto poison = s.inject.get(&Layer::poison);
    if (auto kept = s.pool.bySize(size)) {
        // Memory of a released buffer, cleared as the kernel clears a new one.
        bo = std::make_shared<Bo>(*kept, "create");
        uint8_t *m = bo->memory();
        if (!m)
            return ENOMEM;
        std::memset(m, poison.value_or(0), size);
    } else {
        int fd = ::memfd_create("qzsim-bo", MFD_CLOEXEC);
        if (fd < 0)
            return errno;
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            // Saved first, because close may change errno.
            int err = errno;
            real::close(fd);
            return err;
        }
        bo = std::make_shared<Bo>(fd, size, "create");
        // A fresh memfd already reads as zeros, so it is only written when a poison byte is
        // injected.
        if (poison) {
            if (uint8_t *m = bo->memory())
                std::memset(m, *poison, size);
        }
    }
    bo->domain = r->domain;
    bo->layout = r->layout;
    // Keyed by the memory file's device and inode, the same pair under which a PRIME export
    // records the metadata.
    s.bos[{bo->dev, bo->ino}] = bo;
    // The record has no separate output field: the new handle goes back in size, overwriting the
    // requested size.
    r->size = f.addHandle(bo);
    return 0;
}

int mmapOffset(OpenFile &f, MmapRec *r)
{
    if (int err = sim().inject.take("mmap_offset"))
        return err;
    Bo *bo = f.bo(static_cast<uint32_t>(r->handleOrOffset));
    if (!bo)
        return ENOENT;
    // The offset is a token, not a position in memory: buffer id 5 gives 0x500000000. The mmap
    // wrapper compares it with id << 32 for each handle of the same open file, so both places must
    // use the same shift.
    r->handleOrOffset = bo->id << 32;
    return 0;
}

bool overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn)
{
    // Half-open ranges, so neighbours do not collide: 0x1000+0x1000 and 0x2000+0x1000 fail the
    // second test, as 0x2000 < 0x2000 is false.
    return a < b + bn && b < a + an;
}

std::vector<std::pair<uint64_t, uint64_t>> reservedRanges()
{
    return sim().inject.get(&Layer::reserved).value_or(std::vector<std::pair<uint64_t, uint64_t>>{});
}

int gpuVa(OpenFile &f, VaRec *r)
{
    Sim &s = sim();
    switch (r->op) {
    case 1: {
        if (r->flags != 3 && r->flags != 1)
            return EINVAL;
        auto it = f.handles.find(r->handle);
        if (it == f.handles.end())
            return ENOENT;
        // The last test catches a sum that wraps: va 2^64 - 4096 with size 4096 adds up to 0,
        // which passes the 2^48 limit but is below va. The size is held against the buffer's
        // rounded size.
        if (r->va % kPage || r->size == 0 || r->size % kPage || r->offset || r->size > it->second->size ||
            r->va + r->size > (uint64_t(1) << 48) || r->va + r->size < r->va)
            return EINVAL;
        if (int err = s.inject.take("va_map"))
            return err;
        for (const auto &[va, m] : f.va)
            if (overlaps(r->va, r->size, va, m.size))
                return EEXIST;
        for (const auto &[start, size] : reservedRanges())
            if (overlaps(r->va, r->size, start, size))
                return EEXIST;
        // The mapping takes its own reference to the buffer, next to the one in the handle table.
        f.va[r->va] = VaMapping{r->size, r->handle, it->second};
        return 0;
    }
    case 2: {
        if (int err = s.inject.take("va_unmap"))
            return err;
        auto it = f.va.find(r->va);
        // Only a whole mapping can be removed: start, handle and size must all match what was
        // mapped.
        if (it == f.va.end() || it->second.handle != r->handle || it->second.size != r->size)
            return EINVAL;
        // Must come before the erase, so that queued work on this buffer runs while the mapping is
        // still there. Work that was not yet due is reported as a fault.
        runDueJobs(it->second.bo.get(), "GPU mapping removed while the engine still uses it");
        f.va.erase(r->va);
        return 0;
    }
    case 3: {
        if (int err = s.inject.take("va_list"))
            return err;
        auto ranges = reservedRanges();
        auto *out = reinterpret_cast<VaRange *>(r->va);
        // Here va is the caller's output array and size its capacity. A null array just asks for
        // the number of ranges.
        for (size_t i = 0; out && i < ranges.size() && i < r->size; ++i)
            out[i] = VaRange{ranges[i].first, ranges[i].second};
        r->size = ranges.size();
        return 0;
    }
    default:
        return EINVAL;
    }
}

int tiling(OpenFile &f, TilingRec *r)
{
    Sim &s = sim();
    Bo *bo = f.bo(r->handle);
    if (!bo)
        return ENOENT;
    if (r->op == 1) {
        if (int err = s.inject.take("meta_set"))
            return err;
        // Checked before anything is stored, so a refused call leaves the old metadata whole.
        if (r->length > 256)
            return EINVAL;
        bo->meta.word = r->word;
        bo->meta.length = r->length;
        std::memcpy(bo->meta.data.data(), r->data, r->length);
        // An exported buffer has a second copy of its metadata; it is refreshed here so that it
        // does not keep the state from the time of the export.
        if (auto e = s.exported.find({bo->dev, bo->ino}); e != s.exported.end())
            e->second = bo->meta;
        return 0;
    }
    if (r->op == 2) {
        if (int err = s.inject.take("meta_get"))
            return err;
        r->word = bo->meta.word;
        r->length = bo->meta.length;
        std::memcpy(r->data, bo->meta.data.data(), sizeof r->data);
        // Changes only the length that is reported; the data and the stored metadata stay as they
        // are.
        if (auto len = s.inject.get(&Layer::metaLength))
            r->length = *len;
        return 0;
    }
    return EINVAL;
}

int context(OpenFile &f, ContextRec *r)
{
    if (int err = sim().inject.take("ctx"))
        return err;
    if (r->op == 0) {
        // Takes the lowest free id from 1, so ids are reused: with 1 and 3 in use the next is 2.
        // Id 0 is never handed out.
        uint32_t id = 1;
        while (f.contexts.count(id))
            ++id;
        f.contexts.insert(id);
        r->id = id;
        return 0;
    }
    if (r->op == 1)
        return f.contexts.erase(r->id) ? 0 : ENOENT;
    return EINVAL;
}

uint64_t delayNs()
{
    auto d = sim().inject.get(&Layer::delayMs);
    if (!d || *d == 0)
        return 0;
    // UINT64_MAX stands for "never" and is passed through, as multiplying it would wrap. Otherwise
    // 5 ms becomes 5000000 ns.
    return *d == UINT64_MAX ? UINT64_MAX : *d * 1000000u;
}

int submit(OpenFile &f, SubmitRec *r)
{
    Sim &s = sim();
    // Counts every attempt, also refused ones; executed below counts only streams that were
    // accepted, whether they run now or later.
    ++s.counters.submits;
    if (!f.contexts.count(r->ctx))
        return ENOENT;
    if (r->engine != 3 || r->reserved0 || r->reserved1 || r->reserved2[0] || r->reserved2[1] || r->reserved2[2] ||
        (r->flags & ~3u) || r->bytes % 4 || r->bytes == 0 || r->bytes > (1u << 24) || r->boCount > 65536)
        return EINVAL;
    if (int err = s.inject.take("submit"))
        return err;
    std::vector<ListedBo> list;
    auto *entries = reinterpret_cast<const SubmitBo *>(r->bos);
    for (uint32_t i = 0; i < r->boCount; ++i) {
        auto it = f.handles.find(entries[i].handle);
        if (it == f.handles.end())
            return ENOENT;
        // Holds a reference to each buffer, which a deferred job takes over, so the memory
        // outlives a handle closed in the meantime.
        list.push_back({it->second, entries[i].handle, entries[i].write != 0});
    }
    std::shared_ptr<Work> work;
    // Done at submit time even when the run is delayed, so an error in the stream is returned to
    // the caller. The length is passed in 32-bit words.
    if (int err = prepareStream(f, reinterpret_cast<const uint32_t *>(r->words), r->bytes / 4, list, work))
        return err;
    if (r->flags & 2) {
        // Created with a count of 1, so the descriptor polls readable from the start.
        int fence = ::eventfd(1, EFD_CLOEXEC);
        if (fence < 0)
            return errno;
        r->fence = fence;
    }
    ++s.counters.executed;
    uint64_t delay = delayNs();
    if (delay == 0) {
        runStream(*work);
        return 0;
    }
    Job job;
    // A job with the largest due time is not reached by the clock; it runs when something forces
    // it.
    job.due = delay == UINT64_MAX ? UINT64_MAX : nowNs() + delay;
    for (const auto &l : list)
        job.bos.push_back(l.bo);
    job.work = std::static_pointer_cast<void>(work);
    s.jobs.push_back(std::move(job));
    return 0;
}

bool touches(const Job &j, const Bo *bo)
{
    for (const auto &b : j.bos)
        if (b.get() == bo)
            return true;
    return false;
}

// Waits outside the lock for the jobs on a buffer, up to the deadline.
int waitIdle(OpenFile &f, WaitRec *r)
{
    Sim &s = sim();
    std::unique_lock g(s.lock);
    if (int err = s.inject.take("wait"))
        return err;
    Bo *bo = f.bo(r->handle);
    if (!bo)
        return ENOENT;
    // The lock is dropped while sleeping, and another thread may close the handle then. This
    // reference keeps bo valid for the next round.
    BoRef keep = f.handles[r->handle];
    for (;;) {
        // Worked out anew each round, since the job list can change while the lock is free. The
        // latest due time counts; 0 means no job uses the buffer.
        uint64_t due = 0;
        for (const auto &j : s.jobs)
            if (touches(j, bo))
                due = std::max(due, j.due);
        uint64_t now = nowNs();
        if (due == 0 || due <= now) {
            runDueJobs();
            return 0;
        }
        // Tested after the due time, so a wait whose jobs are finished succeeds even when its
        // deadline has passed.
        if (r->deadline <= now)
            return ETIME;
        uint64_t until = std::min(due, uint64_t(r->deadline));
        g.unlock();
        // Sleeps at most 50 ms at a time, so a job that was forced to run early is noticed soon.
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(until - now, 50000000)));
        g.lock();
    }
}

} // namespace

// Runs each job whose time has come, and also those that touch the forced buffer, due or not. With
// a reason given, an early run is reported as a fault; a null reason runs it silently.
void runDueJobs(const Bo *forced, const char *why)
{
    Sim &s = sim();
    uint64_t now = nowNs();
    for (auto it = s.jobs.begin(); it != s.jobs.end();) {
        bool due = it->due <= now;
        if (!due && !(forced && touches(*it, forced))) {
            ++it;
            continue;
        }
        if (!due && why)
            fault(why);
        // Taken off the list before it runs, so the list no longer holds it while the stream
        // executes. The scan then restarts from the front instead of relying on the old position.
        Job job = std::move(*it);
        it = s.jobs.erase(it);
        runStream(*std::static_pointer_cast<Work>(job.work));
        it = s.jobs.begin();
    }
}

int privateCommand(OpenFile &f, unsigned nr, unsigned long request, void *arg)
{
    if (nr >= Count)
        return EINVAL;
    const CommandShape &shape = kShapes[nr];
    unsigned dir = _IOC_DIR(request);
    // The request must match the table in size and direction before arg is cast to a record type.
    if (_IOC_SIZE(request) != shape.size || dir != (shape.readBack ? (_IOC_READ | _IOC_WRITE) : _IOC_WRITE) || !arg)
        return EINVAL;
    // Called before the guard below: the mutex is recursive, so a second hold here would keep it
    // locked while waitIdle sleeps.
    if (nr == WaitIdle)
        return waitIdle(f, static_cast<WaitRec *>(arg));
    std::lock_guard g(sim().lock);
    switch (nr) {
    case Caps:
        return caps(f, static_cast<CapsRec *>(arg));
    case CreateBo:
        return createBo(f, static_cast<CreateRec *>(arg));
    case MmapOffset:
        return mmapOffset(f, static_cast<MmapRec *>(arg));
    case WaitIdle:
        break;
    case Context:
        return context(f, static_cast<ContextRec *>(arg));
    case Submit:
        return submit(f, static_cast<SubmitRec *>(arg));
    case GpuVa:
        return gpuVa(f, static_cast<VaRec *>(arg));
    case Tiling:
        return tiling(f, static_cast<TilingRec *>(arg));
    }
    return EINVAL;
}

} // namespace qzsim::drm
