/*
 * Keeps the shared state behind the simulated device: which descriptors are device files, which
 * buffer objects live behind which inode, and what memory outlives its buffer. A released Bo
 * passes its file and mappings to the pool, and later buffers take them back by size or by inode.
 * boOfFd() turns a foreign descriptor into a Bo by trying live objects first, then pooled memory,
 * then reopening the file. Most functions here touch Sim without locking, so they rely on the
 * caller holding Sim::lock; KernelTime takes it itself.
 */
#include "shim.h"

#include "description.h"
#include "fileio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace qzsim::drm {
namespace {

std::atomic<int> gLiveBos{0};
// Every Bo takes a fresh id, even when its memory comes from the pool, so an id names one object
// and not its memory.
std::atomic<uint64_t> gNextBoId{1};
std::atomic<unsigned> gGeneration{0};

} // namespace

Sim &sim()
{
    // Never destroyed: descriptors may be closed by exit handlers after static destructors ran.
    static Sim *s = new Sim;
    return *s;
}

uint64_t nowNs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

KernelTime::KernelTime()
{
    Sim &s = sim();
    std::lock_guard g(s.lock);
    engine_ = s.counters.engineNs;
    start_ = nowNs();
}

KernelTime::~KernelTime()
{
    Sim &s = sim();
    std::lock_guard g(s.lock);
    // Engine time that passed during the call is subtracted: with 900 ns elapsed and engineNs
    // grown by 600, kernelNs gains 300.
    s.counters.kernelNs += nowNs() - start_ - (s.counters.engineNs - engine_);
}

int liveBos()
{
    return gLiveBos.load();
}

// Goes through the real entry points so the shim's own munmap and close are not entered. The final
// reset makes a second release harmless. Memory has no destructor and is copied freely, so exactly
// one copy may ever be released.
void Memory::release()
{
    if (mem)
        real::munmap(mem, size);
    if (view)
        real::munmap(view, viewLen);
    if (fd >= 0)
        real::close(fd);
    *this = Memory{};
}

namespace {

// What the pool keeps at most; the oldest goes first.
constexpr size_t kPoolEntries = 32;
constexpr uint64_t kPoolBytes = uint64_t(256) << 20; // a 4K download's buffers, several times

} // namespace

// Ownership moves to the caller: the entry is erased without releasing it. Sizes must match
// exactly, and the bytes still hold the old contents.
std::optional<Memory> MemoryPool::bySize(uint64_t size)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->reusable && it->m.size == size) {
            Memory m = it->m;
            bytes_ -= m.size;
            entries_.erase(it);
            return m;
        }
    return std::nullopt;
}

std::optional<Memory> MemoryPool::byInode(dev_t dev, ino_t ino, uint64_t size)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (!it->reusable && it->m.dev == dev && it->m.ino == ino) {
            Memory m = it->m;
            bytes_ -= m.size;
            entries_.erase(it);
            // An inode match with another size means the file was resized, so the old mappings no
            // longer fit it. They are released and the caller has to open the file anew.
            if (m.size == size)
                return m;
            m.release();
            return std::nullopt;
        }
    return std::nullopt;
}

void MemoryPool::dropAll()
{
    for (Entry &e : entries_)
        e.m.release();
    entries_.clear();
    bytes_ = 0;
}

void newGeneration()
{
    // The generation rises before anything else is released, so buffers inherited across the fork
    // compare as older in ~Bo() and their memory is never offered for reuse by size. Unmapping and
    // closing in the child leaves the parent's own mappings and descriptors alone.
    ++gGeneration;
    sim().pool.dropAll();
}

void MemoryPool::keep(Memory m, bool reusable)
{
    // Memory never mapped is cheap to make again; kept memory holds its file open, so its inode
    // stays this object's.
    if (!m.mem && !m.view) {
        m.release();
        return;
    }
    bytes_ += m.size;
    entries_.push_front({m, reusable});
    // Evicts from the back, the oldest end, until both limits hold. A single buffer above 256 MiB
    // pushes out all older entries and then itself, which is why the loop also tests for empty.
    while (!entries_.empty() && (entries_.size() > kPoolEntries || bytes_ > kPoolBytes)) {
        bytes_ -= entries_.back().m.size;
        entries_.back().m.release();
        entries_.pop_back();
    }
}

// Takes ownership of the descriptor. If fstat fails, dev and ino stay 0.
Bo::Bo(int fd_, uint64_t size_, std::string origin_)
    : id(gNextBoId++), generation(gGeneration), origin(std::move(origin_))
{
    fd = fd_;
    size = size_;
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        dev = st.st_dev;
        ino = st.st_ino;
    }
    ++gLiveBos;
}

Bo::Bo(Memory m, std::string origin_) : Memory(m), id(gNextBoId++), generation(gGeneration), origin(std::move(origin_))
{
    ++gLiveBos;
}

Bo::~Bo()
{
    --gLiveBos;
    Sim &s = sim();
    // A created buffer nobody else can reach is reused; the memory of others only by themselves.
    const bool reusable = origin == "create" && generation == gGeneration && !s.exported.count({dev, ino});
    // Must run before keep(), which copies the Memory part: a view still in the client's hands
    // would otherwise be unmapped later by the pool.
    if (viewOut) // unmapped behind our back: the client's now
        view = nullptr, viewLen = 0, viewOut = false;
    s.pool.keep(static_cast<Memory &>(*this), reusable);
}

uint8_t *Bo::memory()
{
    if (!mem) {
        // Shared, so what the engine writes is visible through client mappings of the same file. A
        // failure leaves mem null, and the next call tries again.
        void *p = real::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (p == MAP_FAILED)
            return nullptr;
        mem = static_cast<uint8_t *>(p);
    }
    return mem;
}

void *Bo::clientMap(void *addr, size_t len, int prot, int flags)
{
    // Only a request with no address hint and no flags beyond MAP_SHARED and MAP_POPULATE can use
    // the kept view, since anything else asks for a mapping the view may not match.
    const bool plain = !addr && (flags & ~MAP_POPULATE) == MAP_SHARED;
    if (plain && view && !viewOut && viewLen == len && prot == (PROT_READ | PROT_WRITE)) {
        viewOut = true;
        return view;
    }
    // Also reached when the view is already handed out: a second mapping is then made but not
    // remembered, so its munmap is a real one.
    void *p = real::mmap(addr, len, prot, plain ? flags | MAP_POPULATE : flags, fd, 0);
    if (p != MAP_FAILED && plain && !view && prot == (PROT_READ | PROT_WRITE)) {
        view = p;
        viewLen = len;
        viewOut = true;
    }
    return p;
}

bool Bo::clientUnmap(void *addr, size_t len)
{
    if (!view)
        return false;
    if (addr == view && len == viewLen && viewOut) {
        // Kept mapped for the next mmap(), as a board's aperture stays: changing its protection
        // would cost as much as mapping it again.
        viewOut = false;
        return true;
    }
    const auto a = reinterpret_cast<uintptr_t>(addr), v = reinterpret_cast<uintptr_t>(view);
    // Half-open ranges overlap when each starts before the other ends. With a view at 0x1000 of
    // length 0x2000, unmapping 0x1000 bytes at 0x2000 touches it, while unmapping at 0x3000 does
    // not.
    if (a < v + viewLen && v < a + len)
        view = nullptr, viewLen = 0, viewOut = false; // the real munmap takes it
    return false;
}

OpenFile::~OpenFile()
{
    // Goes through dropHandle() rather than clearing the map, so metadata of exported buffers is
    // saved here too.
    while (!handles.empty())
        dropHandle(handles.begin()->first);
}

uint32_t OpenFile::addHandle(const BoRef &bo)
{
    // Relies on the map's ascending order: with handles 1, 2 and 4 in use the walk stops at 4 and
    // returns 3. Handle 0 is never given out.
    uint32_t h = 1;
    for (const auto &[k, v] : handles) {
        if (k != h)
            break;
        ++h;
    }
    handles[h] = bo;
    return h;
}

Bo *OpenFile::bo(uint32_t handle) const
{
    auto it = handles.find(handle);
    return it == handles.end() ? nullptr : it->second.get();
}

void OpenFile::dropHandle(uint32_t handle)
{
    auto it = handles.find(handle);
    if (it == handles.end())
        return;
    // This copy keeps the buffer alive through the steps below. GPU mappings hold references too,
    // so they must go before use_count() is read; a count of 1 then means this copy is the last
    // owner.
    BoRef bo = it->second;
    handles.erase(it);
    for (auto v = va.begin(); v != va.end();)
        v = v->second.handle == handle ? va.erase(v) : std::next(v);
    auto p = prime.find(bo.get());
    if (p != prime.end() && p->second == handle)
        prime.erase(p);
    // Keep what an importer of a still-exported buffer must find again.
    if (bo.use_count() == 1 && sim().exported.count({bo->dev, bo->ino}))
        sim().exported[{bo->dev, bo->ino}] = bo->meta;
}

void Sim::load()
{
    if (loaded)
        return;
    // Set before the work, so a failed load is not retried. If reading the descriptions throws,
    // cards stays empty while injections and tracing are still set up.
    loaded = true;
    if (const char *s = std::getenv("QZSIM_STATE"))
        state = s;
    std::string dir = drmStateDir(state);
    if (!state.empty()) {
        try {
            std::vector<std::string> paths;
            if (auto list = readFileAt(AT_FDCWD, dir + "/descriptions")) {
                std::istringstream in(*list);
                for (std::string line; std::getline(in, line);)
                    if (!line.empty())
                        paths.push_back(line);
            }
            cards = buildCards(loadDescriptions(paths));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "qzsim-drm: %s\n", e.what());
        }
    }
    inject.init(state.empty() ? std::string() : dir + "/control");
    const char *t = std::getenv("QZSIM_DRM_TRACE");
    // A non-empty environment variable wins, then the state directory's trace file; with neither,
    // traceFd stays -1 and trace() does nothing.
    std::string tracePath = t && *t ? t : state.empty() ? std::string() : dir + "/trace";
    if (!tracePath.empty())
        traceFd = real::open(tracePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

const Card *Sim::cardForMinor(unsigned minor, bool &render) const
{
    for (const auto &c : cards) {
        if (c.minor == minor) {
            render = false;
            return &c;
        }
        // A negative renderMinor matches nothing. The test comes first because the cast would turn
        // it into a large unsigned number.
        if (c.renderMinor >= 0 && unsigned(c.renderMinor) == minor) {
            render = true;
            return &c;
        }
    }
    return nullptr;
}

std::string Sim::scanoutPath(const Card &c) const
{
    return scanoutFile(state, c);
}

FileRef fileOf(int fd)
{
    Sim &s = sim();
    auto it = s.fds.find(fd);
    if (it == s.fds.end())
        return nullptr;
    // A descriptor closed behind our back (close_range, a raw system call) may now be another file.
    struct stat st;
    // Erasing the entry drops its reference to the open file, which may destroy it along with its
    // handles.
    if (::fstat(fd, &st) != 0 || st.st_rdev != it->second.rdev || st.st_ino != it->second.ino) {
        s.fds.erase(it);
        return nullptr;
    }
    return it->second.file;
}

BoRef boOfFd(int fd, bool &known)
{
    Sim &s = sim();
    known = false;
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    auto key = std::make_pair(st.st_dev, st.st_ino);
    // The map holds weak references, so an entry can outlive its buffer; an expired one falls
    // through and is replaced at the end.
    if (auto it = s.bos.find(key); it != s.bos.end()) {
        if (BoRef bo = it->second.lock()) {
            known = true;
            return bo;
        }
    }
    // Not live here: a buffer exported earlier, one made by another process, or a framebuffer file.
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 0)
        return nullptr;
    target[n] = '\0';
    std::string_view t(target, size_t(n));
    bool ours = t.starts_with("/memfd:qzsim-bo") ||
                (!s.state.empty() && t.starts_with(drmStateDir(s.state) + "/") && t.find("/fb.") != t.npos);
    if (!ours && !s.exported.count(key))
        return nullptr;
    known = true;
    BoRef bo;
    if (auto kept = s.pool.byInode(st.st_dev, st.st_ino, uint64_t(st.st_size))) {
        bo = std::make_shared<Bo>(*kept, "import");
    } else {
        // Opening through /proc gives the Bo a descriptor of its own, independent of the caller's
        // closing theirs. With the read-only fallback, memory() returns null, because a shared
        // writable mapping needs a writable descriptor.
        int own = real::open(link, O_RDWR | O_CLOEXEC, 0);
        if (own < 0)
            own = real::open(link, O_RDONLY | O_CLOEXEC, 0);
        if (own < 0)
            return nullptr;
        bo = std::make_shared<Bo>(own, uint64_t(st.st_size), "import");
    }
    if (auto e = s.exported.find(key); e != s.exported.end())
        bo->meta = e->second;
    // A framebuffer carries the metadata its display driver set.
    for (const auto &c : s.cards)
        for (const auto &fb : c.framebuffers)
            if (t == fbFile(s.state, c, fb)) {
                bo->meta.word = fb.geometry.tilingWord();
                bo->origin = "fb:" + fb.name;
            }
    s.bos[key] = bo;
    return bo;
}

void trace(const std::string &line)
{
    Sim &s = sim();
    if (s.traceFd < 0)
        return;
    // Line and newline go out in one write to a descriptor opened for appending, so each record
    // lands at the current end of the file.
    std::string l = line + "\n";
    (void)!::write(s.traceFd, l.data(), l.size());
}

void fault(const std::string &what)
{
    Sim &s = sim();
    ++s.counters.faults;
    std::fprintf(stderr, "qzsim-drm: fault: %s\n", what.c_str());
    trace("fault " + what);
}

std::string reportText()
{
    Sim &s = sim();
    std::set<const OpenFile *> files;
    size_t handles = 0, va = 0, contexts = 0;
    std::ostringstream detail;
    for (const auto &[fd, e] : s.fds) {
        // Duplicated descriptors share one OpenFile. If 5 and 6 do, its handles are counted once
        // and listed under fd 5, the lowest.
        if (!files.insert(e.file.get()).second)
            continue;
        handles += e.file->handles.size();
        va += e.file->va.size();
        contexts += e.file->contexts.size();
        for (const auto &[h, bo] : e.file->handles)
            detail << "handle fd=" << fd << " handle=" << h << " bo=" << bo->id << " size=" << bo->size
                   << " origin=" << bo->origin << "\n";
        for (const auto &[addr, m] : e.file->va)
            detail << "va fd=" << fd << " handle=" << m.handle << " va=0x" << std::hex << addr << " size=0x" << m.size
                   << std::dec << "\n";
    }
    for (const auto &[addr, m] : s.cpu)
        detail << "cpu addr=0x" << std::hex << addr << " size=0x" << m.len << std::dec << " bo=" << m.bo->id << "\n";
    std::ostringstream out;
    out << "files " << files.size() << "\nhandles " << handles << "\nbos " << liveBos() << "\nva_mappings " << va
        << "\ncpu_mappings " << s.cpu.size() << "\ncontexts " << contexts << "\nsubmits " << s.counters.submits
        << "\nexecuted " << s.counters.executed << "\nfaults " << s.counters.faults << "\npending " << s.jobs.size()
        << "\n"
        << detail.str();
    return out.str();
}

} // namespace qzsim::drm
