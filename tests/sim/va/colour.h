// The one RGB to YUV 4:2:0 conversion of the simulated driver (BT.601, limited range, integer).
// Tests include this header to compute what a decoder must give back.
#pragma once

#include <cstdint>

namespace qzsim::va::colour {

struct Rgb {
    int r, g, b;
};

inline uint8_t lumaOf(Rgb p)
{
    return uint8_t(((66 * p.r + 129 * p.g + 25 * p.b + 128) >> 8) + 16);
}

// Chroma of a 2x2 block from the sums of its four pixels.
inline uint8_t cbOf(Rgb sum4)
{
    int r = (sum4.r + 2) >> 2, g = (sum4.g + 2) >> 2, b = (sum4.b + 2) >> 2;
    return uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}

inline uint8_t crOf(Rgb sum4)
{
    int r = (sum4.r + 2) >> 2, g = (sum4.g + 2) >> 2, b = (sum4.b + 2) >> 2;
    return uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Byte positions of R, G, B within a 32-bit pixel of the VA fourcc (BGRX, BGRA, RGBX, RGBA).
struct Order {
    int r, g, b;
};

inline bool orderOf(uint32_t fourcc, Order &o)
{
    switch (fourcc) {
    case 0x58524742: // BGRX
    case 0x41524742: // BGRA
        o = {2, 1, 0};
        return true;
    case 0x58424752: // RGBX
    case 0x41424752: // RGBA
        o = {0, 1, 2};
        return true;
    default:
        return false;
    }
}

// Converts a w x h picture of 32-bit pixels (w, h even) into planar 4:2:0.
template <class PixelAt, class Sample>
void toYuv420(int w, int h, PixelAt at, Sample *y, Sample *u, Sample *v)
{
    for (int row = 0; row < h; row += 2)
        for (int col = 0; col < w; col += 2) {
            Rgb sum{0, 0, 0};
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    Rgb p = at(col + dx, row + dy);
                    y[size_t(row + dy) * w + col + dx] = lumaOf(p);
                    sum.r += p.r;
                    sum.g += p.g;
                    sum.b += p.b;
                }
            u[size_t(row / 2) * (w / 2) + col / 2] = cbOf(sum);
            v[size_t(row / 2) * (w / 2) + col / 2] = crOf(sum);
        }
}

} // namespace qzsim::va::colour
