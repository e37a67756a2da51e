// Pixel formats the driver keeps in surfaces and images, and their plane geometry.
#pragma once

#include <va/va.h>

#include <cstdint>

namespace qzsim::va {

struct FormatRow {
    uint32_t fourcc;
    unsigned rtFormat;
    unsigned bytesPerSample; // plane 0; the chroma plane of NV12/P010 holds pairs, twice as wide
    bool twoPlanes;
    VAImageFormat image;
};

inline constexpr FormatRow kFormats[] = {
    {VA_FOURCC_NV12, VA_RT_FORMAT_YUV420, 1, true, {VA_FOURCC_NV12, VA_LSB_FIRST, 12, 0, 0, 0, 0, 0, {}}},
    {VA_FOURCC_P010, VA_RT_FORMAT_YUV420_10, 2, true, {VA_FOURCC_P010, VA_LSB_FIRST, 24, 0, 0, 0, 0, 0, {}}},
    {VA_FOURCC_BGRX,
     VA_RT_FORMAT_RGB32,
     4,
     false,
     {VA_FOURCC_BGRX, VA_LSB_FIRST, 32, 24, 0x00ff0000, 0x0000ff00, 0x000000ff, 0, {}}},
    {VA_FOURCC_BGRA,
     VA_RT_FORMAT_RGB32,
     4,
     false,
     {VA_FOURCC_BGRA, VA_LSB_FIRST, 32, 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000, {}}},
    {VA_FOURCC_RGBX,
     VA_RT_FORMAT_RGB32,
     4,
     false,
     {VA_FOURCC_RGBX, VA_LSB_FIRST, 32, 24, 0x000000ff, 0x0000ff00, 0x00ff0000, 0, {}}},
    {VA_FOURCC_RGBA,
     VA_RT_FORMAT_RGB32,
     4,
     false,
     {VA_FOURCC_RGBA, VA_LSB_FIRST, 32, 32, 0x000000ff, 0x0000ff00, 0x00ff0000, 0xff000000, {}}},
};

inline const FormatRow *formatOf(uint32_t fourcc)
{
    for (auto &f : kFormats)
        if (f.fourcc == fourcc)
            return &f;
    return nullptr;
}

// Bytes of one row of plane p and its number of rows for a w x h picture.
inline unsigned planeRowBytes(const FormatRow &f, int w, int p)
{
    return f.twoPlanes ? unsigned((w + 1) & ~1) * f.bytesPerSample : unsigned(w) * f.bytesPerSample * (p == 0);
}
inline unsigned planeRows(const FormatRow &, int h, int p)
{
    return p == 0 ? unsigned(h) : unsigned(h + 1) / 2;
}
inline int planeCount(const FormatRow &f)
{
    return f.twoPlanes ? 2 : 1;
}

} // namespace qzsim::va
