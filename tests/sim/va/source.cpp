// Reading a source surface as planar 4:2:0: NV12 copied, RGB blended with its subpictures and
// converted; reads of an imported buffer stay inside its declared data size.
#include <algorithm>
#include <cstring>

#include "colour.h"
#include "driver.h"
#include "formats.h"
#include "tiling.h"

namespace qzsim::va {
namespace {

// A picture of 32-bit RGB pixels (w x h) sampled from the surface, edges replicated.
std::vector<colour::Rgb> readRgb(Surface &s, int w, int h)
{
    colour::Order o{};
    colour::orderOf(s.fourcc, o);
    std::vector<colour::Rgb> px(size_t(w) * h, colour::Rgb{0, 0, 0});
    // A tiled import is read from its start; its region begins at the pixel the offset names.
    const Import *tiled = s.import && s.import->tiled && s.pitch ? s.import.get() : nullptr;
    const uint8_t *base = tiled ? tiled->map : s.data();
    size_t limit = tiled ? std::min(tiled->dataSize, tiled->mapSize) : s.readable();
    unsigned x0 = tiled ? tiled->offset % s.pitch / 4 : 0, y0 = tiled ? tiled->offset / s.pitch : 0;
    for (int y = 0; y < h; ++y) {
        int sy = std::min(y, s.height - 1);
        size_t row = size_t(sy) * s.pitch;
        for (int x = 0; x < w; ++x) {
            int sx = std::min(x, s.width - 1);
            size_t at =
                tiled ? tiling::offset(x0 + unsigned(sx), y0 + unsigned(sy), s.pitch, 4, true) : row + size_t(sx) * 4;
            if (at + 4 > limit)
                continue; // beyond what the client declared: black
            const uint8_t *p = base + at;
            px[size_t(y) * w + x] = {p[o.r], p[o.g], p[o.b]};
        }
    }
    return px;
}

// Blends each associated subpicture (straight alpha, times the global alpha) at its destination.
void blendSubpictures(Driver &d, Surface &s, std::vector<colour::Rgb> &px, int w, int h)
{
    for (const Association &a : s.subpictures) {
        Subpicture *sp = d.subpictures.find(a.subpicture);
        Image *img = sp ? d.images.find(sp->image) : nullptr;
        Buffer *buf = img ? d.buffers.find(img->image.buf) : nullptr;
        colour::Order o{};
        if (!buf || !colour::orderOf(img->image.format.fourcc, o))
            continue;
        const VAImage &im = img->image;
        int ga = int(sp->globalAlpha * 255.0f + 0.5f);
        for (int y = 0; y < a.dst.height; ++y) {
            int dy = a.dst.y + y;
            if (dy < 0 || dy >= h || dy >= s.height)
                continue;
            int sy = a.src.y + y * a.src.height / a.dst.height;
            for (int x = 0; x < a.dst.width; ++x) {
                int dx = a.dst.x + x;
                if (dx < 0 || dx >= w || dx >= s.width)
                    continue;
                int sx = a.src.x + x * a.src.width / a.dst.width;
                size_t at = im.offsets[0] + size_t(sy) * im.pitches[0] + size_t(sx) * 4;
                if (at + 4 > im.data_size)
                    continue;
                const uint8_t *p = buf->bytes() + at;
                int alpha = p[3] * ga / 255;
                colour::Rgb &t = px[size_t(dy) * w + dx];
                t.r = (t.r * (255 - alpha) + p[o.r] * alpha + 127) / 255;
                t.g = (t.g * (255 - alpha) + p[o.g] * alpha + 127) / 255;
                t.b = (t.b * (255 - alpha) + p[o.b] * alpha + 127) / 255;
            }
        }
    }
}

// A sample of `from` bits at `to` bits.
inline unsigned rescale(unsigned v, int from, int to)
{
    return to >= from ? v << (to - from) : v >> (from - to);
}

template <typename S>
void readNv12(Surface &s, int w, int h, Planes420<S> &out)
{
    const uint8_t *base = s.data();
    size_t limit = s.readable();
    bool wide = s.fourcc == VA_FOURCC_P010; // 10 bits in the high bits of 16
    size_t bps = wide ? 2 : 1;
    const int from = wide ? 10 : 8, to = out.depth;
    // One output row of n samples from a source row of `count` samples `stride` bytes apart;
    // samples beyond the readable bytes take `missing`.
    auto readRow = [&](size_t at, int count, size_t stride, int n, S *dst, int missing) {
        bool whole = at + size_t(count - 1) * stride + bps <= limit;
        if (whole && !wide) {
            // Whole 8-bit rows: a copy, or plain loops of a fixed stride the compiler vectorises.
            const int inside = std::min(n, count);
            const uint8_t *row = base + at;
            const int shift = to - 8;
            if (stride == 1 && shift == 0)
                std::copy(row, row + inside, dst);
            else if (stride == 1)
                for (int x = 0; x < inside; ++x)
                    dst[x] = S(row[x] << shift);
            else if (shift == 0)
                for (int x = 0; x < inside; ++x)
                    dst[x] = S(row[2 * x]);
            else
                for (int x = 0; x < inside; ++x)
                    dst[x] = S(rescale(row[2 * x], 8, to));
            std::fill(dst + inside, dst + n, dst[inside - 1]);
            return;
        }
        for (int x = 0; x < n; ++x) {
            size_t p = at + size_t(std::min(x, count - 1)) * stride;
            if (!whole && p + bps > limit)
                dst[x] = S(missing);
            else
                dst[x] = S(rescale(wide ? unsigned(base[p] | base[p + 1] << 8) >> 6 : base[p], from, to));
        }
    };
    int black = 16 << (to - 8), grey = 1 << (to - 1);
    for (int y = 0; y < h; ++y)
        readRow(size_t(std::min(y, s.height - 1)) * s.pitch, s.width, bps, w, &out.y[size_t(y) * w], black);
    int cw = (s.width + 1) / 2, ch = (s.height + 1) / 2;
    for (int y = 0; y < h / 2; ++y) {
        size_t at = s.uvOffset + size_t(std::min(y, ch - 1)) * s.pitch;
        readRow(at, cw, 2 * bps, w / 2, &out.u[size_t(y) * (w / 2)], grey);
        readRow(at + bps, cw, 2 * bps, w / 2, &out.v[size_t(y) * (w / 2)], grey);
    }
}

template <typename S>
void readSource(Driver &d, Surface &s, int w, int h, int depth, Planes420<S> &out)
{
    out.reshape(w, h, depth);
    if (s.rtFormat != VA_RT_FORMAT_RGB32) {
        readNv12(s, w, h, out);
        return;
    }
    std::vector<colour::Rgb> px = readRgb(s, w, h);
    blendSubpictures(d, s, px, w, h);
    colour::toYuv420(
        w, h, [&](int x, int y) { return px[size_t(y) * w + x]; }, out.y.data(), out.u.data(), out.v.data());
    if (depth != 8)
        for (auto *plane : {&out.y, &out.u, &out.v})
            for (S &v : *plane)
                v = S(rescale(v, 8, depth));
}

} // namespace

void readSourcePicture(Driver &d, Surface &s, int w, int h, int depth, Yuv8 &out)
{
    readSource(d, s, w, h, depth, out);
}

void readSourcePicture(Driver &d, Surface &s, int w, int h, int depth, Yuv16 &out)
{
    readSource(d, s, w, h, depth, out);
}

void writeNv12(Surface &s, const Yuv8 &pic)
{
    uint8_t *base = s.memory.data();
    for (int y = 0; y < s.height; ++y)
        std::copy_n(&pic.y[size_t(y) * pic.width], s.width, base + size_t(y) * s.pitch);
    for (int y = 0; y < (s.height + 1) / 2; ++y)
        for (int x = 0; x < (s.width + 1) / 2; ++x) {
            uint8_t *p = base + s.uvOffset + size_t(y) * s.pitch + size_t(x) * 2;
            p[0] = pic.u[size_t(y) * (pic.width / 2) + x];
            p[1] = pic.v[size_t(y) * (pic.width / 2) + x];
        }
}

} // namespace qzsim::va
