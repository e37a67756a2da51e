// What tests call in the shim directly (drmsim.h).
#include "drmsim.h"

#include "shim.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

using namespace qzsim::drm;

extern "C" {

__attribute__((visibility("default"))) void qzsim_drm_get_counts(qzsim_drm_counts *out)
{
    Sim &s = sim();
    std::lock_guard g(s.lock);
    *out = {};
    std::set<const OpenFile *> files;
    for (const auto &[fd, e] : s.fds) {
        if (!files.insert(e.file.get()).second)
            continue;
        out->handles += e.file->handles.size();
        out->va_mappings += e.file->va.size();
        out->contexts += e.file->contexts.size();
    }
    out->files = files.size();
    out->bos = static_cast<uint64_t>(liveBos());
    out->cpu_mappings = s.cpu.size();
    out->submits = s.counters.submits;
    out->executed = s.counters.executed;
    out->faults = s.counters.faults;
    out->pending = s.jobs.size();
    out->engine_ns = s.counters.engineNs;
    out->kernel_ns = s.counters.kernelNs;
}

// Returns the full length without the terminator, even when the copy is cut, so a caller can ask
// with a null buffer first. With size 4, "hello" is stored as "hel" and 5 is returned.
__attribute__((visibility("default"))) size_t qzsim_drm_report(char *buf, size_t size)
{
    Sim &s = sim();
    std::lock_guard g(s.lock);
    std::string text = reportText();
    if (buf && size) {
        size_t n = std::min(size - 1, text.size());
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}

__attribute__((visibility("default"))) int qzsim_drm_make_frame(unsigned width, unsigned height, int tiled,
                                                                const char *source)
{
    // Sides from 1 to 16384 are accepted; 16385 is refused before anything is allocated.
    if (width == 0 || height == 0 || width > 16384 || height > 16384 || !source) {
        errno = EINVAL;
        return -1;
    }
    Sim &s = sim();
    std::lock_guard g(s.lock);
    s.load();
    FrameGeometry geo = frameGeometry(width, height, tiled != 0);
    int fd = ::memfd_create("qzsim-bo", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::ftruncate(fd, static_cast<off_t>(geo.size)) != 0) {
        // Closing may change errno, so the cause of the failed ftruncate is kept across it.
        int err = errno;
        real::close(fd);
        errno = err;
        return -1;
    }
    auto bo = std::make_shared<Bo>(fd, geo.size, "frame");
    uint8_t *mem = bo->memory();
    if (!mem || !fillFrame(mem, geo, source))
        return -1;
    bo->meta.word = geo.tilingWord();
    // The metadata is filed under the memory file's device and inode, which stay the same for
    // every descriptor of that file. The tiling word has to be set before this.
    s.exported[{bo->dev, bo->ino}] = bo->meta;
    char link[64];
    // Opening through /proc gives the caller a separate open file with its own offset and flags on
    // the same memory, which a dup would not. The path names bo->fd, so that descriptor must still
    // be open here.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", bo->fd);
    return real::open(link, O_RDWR | O_CLOEXEC, 0);
}

} // extern "C"
