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

namespace detail {

template <unsigned Bytes, bool ToSurface>
inline void move(uint8_t *tile, uint8_t *lin)
{
    if (ToSurface)
        std::memcpy(tile, lin, Bytes);
    else
        std::memcpy(lin, tile, Bytes);
}

template <bool ToSurface>
inline void move(uint8_t *tile, uint8_t *lin, size_t bytes)
{
    if (ToSurface)
        std::memcpy(tile, lin, bytes);
    else
        std::memcpy(lin, tile, bytes);
}

// One row of a rectangle between a tiled surface and a linear line: a partial tile row at each
// end, fixed-size copies of whole tile rows between them.
template <unsigned Cpp, bool ToSurface>
inline void tiledRow(uint8_t *surface, size_t pitch, unsigned x, unsigned y, unsigned w, uint8_t *line)
{
    constexpr size_t kTileBytes = kTile * kTile * Cpp, kRowBytes = kTile * Cpp;
    uint8_t *tile = surface + offset(x / kTile * kTile, y, pitch, Cpp, true);
    unsigned c = 0;
    if (unsigned in = x % kTile) {
        c = kTile - in < w ? kTile - in : w;
        move<ToSurface>(tile + in * Cpp, line, size_t(c) * Cpp);
        tile += kTileBytes;
    }
    for (; c + kTile <= w; c += kTile, tile += kTileBytes)
        move<kRowBytes, ToSurface>(tile, line + size_t(c) * Cpp);
    if (c < w)
        move<ToSurface>(tile, line + size_t(c) * Cpp, size_t(w - c) * Cpp);
}

template <bool ToSurface>
inline void transfer(uint8_t *surface, size_t pitch, unsigned cpp, bool tiled, unsigned x, unsigned y, unsigned w,
                     unsigned h, uint8_t *lin, size_t linPitch)
{
    if (!tiled) {
        for (unsigned r = 0; r < h; ++r) {
            uint8_t *row = surface + offset(x, y + r, pitch, cpp, false);
            move<ToSurface>(row, lin + r * linPitch, size_t(w) * cpp);
        }
        return;
    }
    for (unsigned r = 0; r < h; ++r) {
        uint8_t *line = lin + r * linPitch;
        switch (cpp) {
        case 4:
            tiledRow<4, ToSurface>(surface, pitch, x, y + r, w, line);
            break;
        case 2:
            tiledRow<2, ToSurface>(surface, pitch, x, y + r, w, line);
            break;
        default:
            tiledRow<1, ToSurface>(surface, pitch, x, y + r, w, line);
            break;
        }
    }
}

} // namespace detail

// Copies a w x h rectangle at (x, y) of a surface into a linear buffer of `outPitch` bytes per row.
inline void read(const uint8_t *surface, size_t pitch, unsigned cpp, bool tiled, unsigned x, unsigned y, unsigned w,
                 unsigned h, uint8_t *out, size_t outPitch)
{
    detail::transfer<false>(const_cast<uint8_t *>(surface), pitch, cpp, tiled, x, y, w, h, out, outPitch);
}

// The reverse of read(): writes a linear w x h rectangle into the surface at (x, y).
inline void write(uint8_t *surface, size_t pitch, unsigned cpp, bool tiled, unsigned x, unsigned y, unsigned w,
                  unsigned h, const uint8_t *in, size_t inPitch)
{
    detail::transfer<true>(surface, pitch, cpp, tiled, x, y, w, h, const_cast<uint8_t *>(in), inPitch);
}

} // namespace qzsim::tiling
