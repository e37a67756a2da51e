/*
 * Works out the memory layout of a frame, paints a source into it and reads single pixels back.
 * The FrameGeometry from frameGeometry() ties these together: fillFrame() and framePixel() must
 * get the one the memory was allocated for. fillFrame() builds linear rows from a ppm or
 * sourcePixel() and leaves the tiling to tiling::write().
 */
#include "frame.h"

#include "tiling.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace qzsim::drm {
namespace {

constexpr uint64_t roundUp(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

// Binary P6 with maxval 255; the pixels as B, G, R, 0xff words, row-major.
bool loadPpm(const std::string &path, unsigned &w, unsigned &h, std::vector<uint32_t> &px)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    unsigned maxval = 0;
    // A missing file or a header with comment lines also ends up here, because the extraction
    // fails.
    if (!(in >> magic >> w >> h >> maxval) || magic != "P6" || maxval != 255 || w == 0 || h == 0 || w > 16384 ||
        h > 16384) {
        errno = EINVAL;
        return false;
    }
    // Skips the single whitespace byte between the header and the pixels.
    in.get();
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    if (!in.read(reinterpret_cast<char *>(rgb.data()), std::streamsize(rgb.size()))) {
        errno = EINVAL;
        return false;
    }
    px.resize(size_t(w) * h);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = 0xff000000u | uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
    return true;
}

} // namespace

FrameGeometry frameGeometry(unsigned width, unsigned height, bool tiled, unsigned cpp)
{
    FrameGeometry g;
    g.width = width;
    g.height = height;
    g.cpp = cpp;
    g.tiled = tiled;
    g.pitch = static_cast<uint32_t>(roundUp(roundUp(width, 64) * cpp, 256));
    g.rows = static_cast<uint32_t>(tiled ? roundUp(height, 64) : height);
    g.main = uint64_t(g.pitch) * g.rows;
    if (tiled) {
        g.tsOffset = g.main;
        // For 1920x1080 tiled at 4 bytes: pitch 7680, 1088 rows, main 8355840, so 16320 + 128 =
        // 16448 bytes here.
        g.tsSize = roundUp(g.main / 512, 64) + 128;
    }
    uint64_t total = g.main + g.tsSize;
    // Up to 1 MiB rounds to 4 KiB pages, above that to 2 MiB; the example's 8372288 becomes
    // 8388608.
    g.size = total <= (1u << 20) ? roundUp(total, 4096) : roundUp(total, 2u << 20);
    return g;
}

uint32_t sourcePixel(std::string_view source, unsigned x, unsigned y)
{
    if (source.starts_with("solid:"))
        return static_cast<uint32_t>(std::strtoul(std::string(source.substr(6)).c_str(), nullptr, 0));
    // Any other source name gets the pattern. (300, 600) gives 0xff21582c; values are unique while
    // x and y stay below 4096.
    return 0xff000000u | ((x >> 8 | (y >> 8) << 4) & 0xff) << 16 | (y & 0xff) << 8 | (x & 0xff);
}

bool fillFrame(uint8_t *mem, const FrameGeometry &g, std::string_view source)
{
    std::vector<uint32_t> row(g.width);
    std::vector<uint32_t> ppm;
    unsigned pw = 0, ph = 0;
    if (source.starts_with("ppm:") && !loadPpm(std::string(source.substr(4)), pw, ph, ppm))
        return false;
    for (unsigned y = 0; y < g.height; ++y) {
        for (unsigned x = 0; x < g.width; ++x) {
            // The image is not scaled: it sits at the top left, cropped or surrounded by zero
            // pixels.
            if (!ppm.empty())
                row[x] = x < pw && y < ph ? ppm[size_t(y) * pw + x] : 0;
            else
                row[x] = sourcePixel(source, x, y);
        }
        tiling::write(mem, g.pitch, 4, g.tiled, 0, y, g.width, 1, reinterpret_cast<const uint8_t *>(row.data()),
                      size_t(g.width) * 4);
    }
    return true;
}

uint32_t framePixel(const uint8_t *mem, const FrameGeometry &g, unsigned x, unsigned y)
{
    uint32_t v;
    std::memcpy(&v, mem + tiling::offset(x, y, g.pitch, g.cpp, g.tiled), sizeof v);
    return v;
}

} // namespace qzsim::drm
