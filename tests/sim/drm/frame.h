// Frames of the simulated device: the surface sizing rule of the board's kernel driver (which its
// display driver and the 2D engine share), and the pixel sources a description can name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qzsim::drm {

struct FrameGeometry {
    unsigned width = 0, height = 0, cpp = 4;
    bool tiled = false;
    uint32_t pitch = 0;    // bytes per row: 64-pixel rows rounded up to 256 bytes
    uint32_t rows = 0;     // allocated rows: 64-row aligned when tiled
    uint64_t main = 0;     // pitch * rows
    uint64_t tsOffset = 0; // tile-status area after the main surface (tiled only)
    uint64_t tsSize = 0;
    uint64_t size = 0; // bytes of the buffer object
    // The tiling-metadata word the display driver records for the buffer.
    uint64_t tilingWord() const { return tiled ? (tsOffset / 256) | (uint64_t(1) << 32) : 0; }
};

FrameGeometry frameGeometry(unsigned width, unsigned height, bool tiled, unsigned cpp = 4);

// Pixel (x, y) of a source: "pattern" codes the position (B = x & 0xff, G = y & 0xff,
// R = (x >> 8) | (y >> 8) << 4, A = 0xff); "solid:0xAARRGGBB" is one colour. ppm sources are
// read by fillFrame. Pixels are 32-bit values as stored (little endian: B, G, R, A).
uint32_t sourcePixel(std::string_view source, unsigned x, unsigned y);

// Writes a source into frame memory laid out by `g`; false (errno set) when a ppm cannot be read.
bool fillFrame(uint8_t *mem, const FrameGeometry &g, std::string_view source);

// Reads pixel (x, y) of a frame, detiling when needed.
uint32_t framePixel(const uint8_t *mem, const FrameGeometry &g, unsigned x, unsigned y);

} // namespace qzsim::drm
