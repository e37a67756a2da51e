// An X desktop as the scan-out: a framebuffer shows the screen an Xvfb keeps in its -fbdir file
// (an XWD image), copied in whenever a framebuffer is read for export and at vertical blanks.
#include "shim.h"

#include "tiling.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace qzsim::drm {
namespace {

// XWD file header: 25 big-endian 32-bit words.
enum XwdWord {
    kHeaderSize = 0,
    kPixmapFormat = 2,
    kWidth = 4,
    kHeight = 5,
    kBitsPerPixel = 11,
    kBytesPerLine = 12,
    kColours = 19,
    kWords = 25
};
constexpr uint32_t kZPixmap = 2;
constexpr size_t kXwdColourSize = 12;

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The last file mapped for reading and the last for writing, kept while the path names the same
// file (inode and size): the desktop is copied at every framebuffer read and vertical blank, and
// mapping both files anew each time would cost a page fault per page, many times the copy itself.
struct Mapped {
    std::string path;
    uint8_t *mem = nullptr;
    size_t len = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Callers hold the sim's lock.
const Mapped *mapFile(const std::string &path, int flags)
{
    static auto &maps = *new std::map<int, Mapped>;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0)
        return nullptr;
    Mapped &m = maps[flags];
    if (m.mem && m.path == path && m.dev == st.st_dev && m.ino == st.st_ino && m.len == static_cast<size_t>(st.st_size))
        return &m;
    if (m.mem)
        real::munmap(m.mem, m.len);
    m = Mapped{};
    int fd = real::open(path.c_str(), flags | O_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    bool ok = ::fstat(fd, &st) == 0 && st.st_size > 0;
    if (ok) {
        int prot = (flags & O_ACCMODE) == O_RDWR ? PROT_READ | PROT_WRITE : PROT_READ;
        void *p = real::mmap(nullptr, static_cast<size_t>(st.st_size), prot, MAP_SHARED, fd, 0);
        ok = p != MAP_FAILED;
        if (ok)
            m = Mapped{path, static_cast<uint8_t *>(p), static_cast<size_t>(st.st_size), st.st_dev, st.st_ino};
    }
    real::close(fd);
    return ok ? &m : nullptr;
}

} // namespace

void refreshDesktop(const Card &c, const Framebuffer &fb)
{
    Sim &s = sim();
    auto desktop = s.inject.get(&Layer::desktop);
    if (!desktop || desktop->first != fb.name)
        return;
    const Mapped *xwd = mapFile(desktop->second, O_RDONLY);
    if (!xwd || xwd->len < kWords * 4)
        return;
    auto word = [&](int i) { return be32(xwd->mem + 4 * i); };
    const uint64_t offset = uint64_t(word(kHeaderSize)) + uint64_t(word(kColours)) * kXwdColourSize;
    const uint32_t w = word(kWidth), h = word(kHeight), bpl = word(kBytesPerLine);
    if (word(kPixmapFormat) != kZPixmap || word(kBitsPerPixel) != 32 || bpl < uint64_t(w) * 4 ||
        offset + uint64_t(bpl) * h > xwd->len)
        return;
    const Mapped *frame = mapFile(fbFile(s.state, c, fb), O_RDWR);
    if (!frame || frame->len < fb.geometry.main)
        return;
    const unsigned cw = std::min(w, fb.geometry.width), ch = std::min(h, fb.geometry.height);
    tiling::write(frame->mem, fb.geometry.pitch, 4, fb.geometry.tiled, 0, 0, cw, ch, xwd->mem + offset, bpl);
}

void refreshDesktops(const Card &c)
{
    if (!sim().inject.get(&Layer::desktop))
        return;
    for (const auto &fb : c.framebuffers)
        refreshDesktop(c, fb);
}

} // namespace qzsim::drm
