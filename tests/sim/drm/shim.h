// Inside of the DRM shim: buffer objects, open device files and the process-wide state. One
// recursive mutex guards everything; calls that sleep (vertical blanks, waits) release it first.
#pragma once

#include "inject.h"
#include "kms_model.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qzsim::drm {

// The libc entry points the shim stands in front of.
namespace real {
int open(const char *path, int flags, mode_t mode);
int openat(int dirfd, const char *path, int flags, mode_t mode);
int close(int fd);
int ioctl(int fd, unsigned long request, void *arg);
void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);
int munmap(void *addr, size_t len);
int dup(int fd);
int dup3(int fd, int newfd, int flags);
int fcntl(int fd, int cmd, long arg);
} // namespace real

struct Metadata {
    uint64_t word = 0;
    uint32_t length = 0;
    std::array<uint8_t, 256> data{};
};

// The memory of a buffer object: its file, the engine's mapping and one read-write client
// mapping (`view`) kept between a client's munmap() and its next mmap().
struct Memory {
    int fd = -1; // memfd, or the framebuffer file
    uint64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    uint8_t *mem = nullptr;
    void *view = nullptr;
    size_t viewLen = 0;
    bool viewOut = false; // handed to the client now

    void release(); // unmaps and closes
};

// Buffer memory as a board keeps it: the memory of released buffer objects is kept, created ones
// by size (handed to the next buffer of that size, cleared), others (imports, frames) by inode
// (found again when that object is imported again). Kept memory is no live buffer object.
class MemoryPool {
public:
    std::optional<Memory> bySize(uint64_t size);
    std::optional<Memory> byInode(dev_t dev, ino_t ino, uint64_t size);
    void keep(Memory m, bool reusable);
    // In a forked child: the kept memory is the parent's too, so none of it is handed on.
    void dropAll();

private:
    struct Entry {
        Memory m;
        bool reusable;
    };
    std::list<Entry> entries_; // newest first
    uint64_t bytes_ = 0;
};

struct Bo : Memory {
    Bo(int fd, uint64_t size, std::string origin);
    Bo(Memory m, std::string origin);
    ~Bo();
    Bo(const Bo &) = delete;
    Bo &operator=(const Bo &) = delete;
    uint8_t *memory(); // the engine's own mapping, made on first use
    // A client's mmap() of the whole buffer: the kept view when it fits, else a new mapping.
    void *clientMap(void *addr, size_t len, int prot, int flags);
    // A client's munmap() of [addr, addr + len) touching this buffer's mappings: true when that
    // was the view, which stays mapped and needs no real munmap.
    bool clientUnmap(void *addr, size_t len);

    uint64_t id;
    unsigned generation;             // of the process that made it (a forked child's memory is shared)
    uint32_t domain = 0, layout = 0; // as created (0 for imports and framebuffers)
    Metadata meta;
    std::string origin; // "create", "fb:<name>", "import"
};
using BoRef = std::shared_ptr<Bo>;

struct VaMapping {
    uint64_t size;
    uint32_t handle;
    BoRef bo;
};

struct OpenFile {
    const Card *card = nullptr;
    bool render = false;
    dev_t rdev = 0;
    std::map<uint32_t, BoRef> handles;
    std::map<const Bo *, uint32_t> prime; // handle a PRIME import of the buffer gives back
    std::map<uint64_t, VaMapping> va;     // by GPU address
    std::set<uint32_t> contexts;
    bool universalPlanes = false;
    uint32_t magic = 0;

    OpenFile() = default;
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    ~OpenFile();
    uint32_t addHandle(const BoRef &bo); // lowest free handle
    Bo *bo(uint32_t handle) const;
    void dropHandle(uint32_t handle); // with its GPU mappings and PRIME entry
};
using FileRef = std::shared_ptr<OpenFile>;

struct FdEntry {
    FileRef file;
    dev_t rdev;
    ino_t ino;
};

struct CpuMapping {
    size_t len;
    BoRef bo;
};

struct Counters {
    uint64_t submits = 0, executed = 0, faults = 0, engineNs = 0, kernelNs = 0;
};

// A submitted job whose completion is delayed: its operations run when it falls due.
struct Job {
    uint64_t due; // CLOCK_MONOTONIC ns; UINT64_MAX never
    std::vector<BoRef> bos;
    std::shared_ptr<void> work; // the engine's resolved operations
};

struct Sim {
    std::recursive_mutex lock;
    bool loaded = false;
    std::string state; // $QZSIM_STATE ("" outside a run)
    std::vector<Card> cards;
    std::map<int, FdEntry> fds;
    std::map<uintptr_t, CpuMapping> cpu;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Bo>> bos; // by the inode of its memory
    std::map<std::pair<dev_t, ino_t>, Metadata> exported;     // metadata of exported buffers no handle holds
    std::deque<Job> jobs;
    Injections inject;
    MemoryPool pool;
    Counters counters;
    int traceFd = -1;

    void load(); // cards and injections, once
    const Card *cardForMinor(unsigned minor, bool &render) const;
    std::string scanoutPath(const Card &c) const;
};

Sim &sim();
// Counts forks into children: buffers of an earlier generation share memory with the parent.
void newGeneration();
uint64_t nowNs();

// Counts the time of one call into the simulated kernel, the engine's share apart.
class KernelTime {
public:
    KernelTime();
    ~KernelTime();
    KernelTime(const KernelTime &) = delete;
    KernelTime &operator=(const KernelTime &) = delete;

private:
    uint64_t start_, engine_;
};
int liveBos();

// Open file of a descriptor (nullptr when it is not a device file); drops stale entries.
FileRef fileOf(int fd);
// The buffer object whose memory a descriptor holds (exported buffers, framebuffers), or nullptr;
// `known` tells whether it is a buffer of the device at all.
BoRef boOfFd(int fd, bool &known);

void trace(const std::string &line);
void fault(const std::string &what);

// ioctl handlers: 0 or a positive errno.
int privateCommand(OpenFile &f, unsigned nr, unsigned long request, void *arg);
int standardIoctl(int fd, OpenFile &f, unsigned long request, void *arg, bool &handled);
int kmsIoctl(OpenFile &f, unsigned long request, void *arg, bool &handled);
int dumbIoctl(OpenFile &f, unsigned long request, void *arg, bool &handled);
// The X desktop shown by a framebuffer (injection `desktop=`), copied into its file.
void refreshDesktop(const Card &c, const Framebuffer &fb);
void refreshDesktops(const Card &c);
// Runs the jobs that fell due (all of those touching `bo` when forced, counting early ones as faults).
void runDueJobs(const Bo *forced = nullptr, const char *why = nullptr);

std::string reportText();

} // namespace qzsim::drm
