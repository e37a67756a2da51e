// Memory layout of the simulated 2D engine's tiled surfaces, shared by the engine, the frame maker
// and the tests: 4x4-pixel tiles, each tile's 16 pixels stored row by row, the tiles of one band
// of four rows laid left to right inside the pitch. A CPU that reads such a buffer as linear sees
// scrambled pixels, so any missing detile shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qzsim::tiling {

constexpr unsigned kTile = 4;

// Byte offset of pixel (x, y) in a surface of `pitch` bytes per row and `cpp` bytes per pixel.
constexpr size_t offset(unsigned x, unsigned y, size_t pitch, unsigned cpp, bool tiled)
{
    if (!tiled)
        return y * pitch + size_t(x) * cpp;
    return (y / kTile) * pitch * kTile + size_t(x / kTile) * kTile * kTile * cpp + (y % kTile) * kTile * cpp +
           (x % kTile) * cpp;
}

// Bytes a rectangle of rows [y, y + h) occupies from the surface start: [first, end).
constexpr size_t rowsBegin(unsigned y, size_t pitch, bool tiled)
{
    return tiled ? (y / kTile) * kTile * pitch : y * pitch;
}
constexpr size_t rowsEnd(unsigned y, unsigned h, size_t pitch, bool tiled)
{
    return tiled ? (y + h + kTile - 1) / kTile * kTile * pitch : (y + h) * pitch;
}

// Copies a w x h rectangle at (x, y) of a surface into a linear buffer of `outPitch` bytes per row.
inline void read(const uint8_t *surface, size_t pitch, unsigned cpp, bool tiled, unsigned x, unsigned y, unsigned w,
                 unsigned h, uint8_t *out, size_t outPitch)
{
    for (unsigned r = 0; r < h; ++r) {
        uint8_t *dst = out + r * outPitch;
        if (!tiled) {
            std::memcpy(dst, surface + offset(x, y + r, pitch, cpp, false), size_t(w) * cpp);
            continue;
        }
        for (unsigned c = 0; c < w;) {
            // Up to the end of this tile's row: kTile - (x + c) % kTile contiguous pixels.
            unsigned run = kTile - (x + c) % kTile;
            if (run > w - c)
                run = w - c;
            std::memcpy(dst + size_t(c) * cpp, surface + offset(x + c, y + r, pitch, cpp, true), size_t(run) * cpp);
            c += run;
        }
    }
}

// The reverse of read(): writes a linear w x h rectangle into the surface at (x, y).
inline void write(uint8_t *surface, size_t pitch, unsigned cpp, bool tiled, unsigned x, unsigned y, unsigned w,
                  unsigned h, const uint8_t *in, size_t inPitch)
{
    for (unsigned r = 0; r < h; ++r) {
        const uint8_t *src = in + r * inPitch;
        if (!tiled) {
            std::memcpy(surface + offset(x, y + r, pitch, cpp, false), src, size_t(w) * cpp);
            continue;
        }
        for (unsigned c = 0; c < w;) {
            unsigned run = kTile - (x + c) % kTile;
            if (run > w - c)
                run = w - c;
            std::memcpy(surface + offset(x + c, y + r, pitch, cpp, true), src + size_t(c) * cpp, size_t(run) * cpp);
            c += run;
        }
    }
}

} // namespace qzsim::tiling
