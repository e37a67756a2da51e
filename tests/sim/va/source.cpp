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

// A sample of `from` bits at `to` bits.
inline unsigned rescale(unsigned v, int from, int to)
{
    return to >= from ? v << (to - from) : v >> (from - to);
}

// Rows of the surface's 32-bit RGB pixels, as wide as the picture (edges replicated, bytes beyond
// what the client declared black), with the subpictures blended in. Rows come one at a time in
// order; a tiled import is detiled a band of tile rows at a time into scratch lines kept across
// frames.
class RgbRows {
public:
    RgbRows(Driver &d, Surface &s, int w) : d_(d), s_(s), w_(w)
    {
        tiled_ = s.import && s.import->tiled && s.pitch;
        base_ = tiled_ ? s.import->map : s.data();
        limit_ = tiled_ ? std::min(s.import->dataSize, s.import->mapSize) : s.readable();
        x0_ = tiled_ ? s.import->offset % s.pitch / 4 : 0;
        y0_ = tiled_ ? s.import->offset / s.pitch : 0;
        inside_ = std::min(w, s.width);
        size_t lineBytes = 2 * size_t(w) * 4; // two lines: a row pair is converted together
        if (tiled_) {
            // Whole tiles, from the one holding the region's first column to the one holding its last.
            tileX0_ = x0_ / tiling::kTile;
            tiles_ = (x0_ + unsigned(s.width) - 1) / tiling::kTile - tileX0_ + 1;
            bandPitch_ = size_t(tiles_) * tiling::kTile * 4;
            lineBytes += 2 * tiling::kTile * bandPitch_; // two bands: a row pair may straddle them
        }
        lines().resize(std::max(lines().size(), lineBytes));
    }

    // Row y of the picture: w pixels, in the surface's byte order.
    const uint8_t *row(int y)
    {
        int sy = std::min(y, s_.height - 1);
        uint8_t *line = lines().data() + size_t(y & 1) * w_ * 4;
        const uint8_t *src = tiled_ ? detiled(y0_ + unsigned(sy)) : linear(sy, line);
        if (src != line && (inside_ < w_ || (!s_.subpictures.empty() && y < s_.height))) {
            std::memcpy(line, src, size_t(inside_) * 4);
            src = line;
        }
        if (src == line) {
            uint32_t last;
            std::memcpy(&last, line + size_t(inside_ - 1) * 4, 4);
            for (int x = inside_; x < w_; ++x)
                std::memcpy(line + size_t(x) * 4, &last, 4);
            if (y < s_.height)
                blend(y, line);
        }
        return src;
    }

private:
    // Kept by the driver across frames; every entry holds the driver's lock, so one is enough.
    std::vector<uint8_t> &lines() { return d_.rgbLines; }

    // Pixels of a linear row: the source itself when it is whole, else copied with black past the end.
    const uint8_t *linear(int sy, uint8_t *line)
    {
        size_t at = size_t(sy) * s_.pitch, want = size_t(inside_) * 4;
        if (at + want <= limit_)
            return base_ + at;
        size_t have = limit_ > at ? (limit_ - at) / 4 * 4 : 0;
        if (have) // an empty surface has no memory at all
            std::memcpy(line, base_ + at, have);
        std::memset(line + have, 0, want - have);
        return line;
    }

    // Source row r of a tiled import: its band of four rows detiled once, tile by tile.
    const uint8_t *detiled(unsigned r)
    {
        unsigned band = r / tiling::kTile;
        uint8_t *bandLines = lines().data() + 2 * size_t(w_) * 4 + (band & 1) * tiling::kTile * bandPitch_;
        if (band != band_) {
            band_ = band;
            constexpr size_t kRow = tiling::kTile * 4, kTileBytes = tiling::kTile * kRow;
            size_t start = size_t(band) * tiling::kTile * s_.pitch + size_t(tileX0_) * kTileBytes;
            bool whole = start + size_t(tiles_) * kTileBytes <= limit_;
            for (unsigned t = 0; t < tiles_; ++t)
                for (unsigned ry = 0; ry < tiling::kTile; ++ry) {
                    size_t at = start + t * kTileBytes + ry * kRow;
                    uint8_t *to = bandLines + ry * bandPitch_ + t * kRow;
                    if (whole || at + kRow <= limit_)
                        std::memcpy(to, base_ + at, kRow);
                    else
                        for (unsigned c = 0; c < kRow; c += 4) // the declared end inside this tile row
                            for (unsigned b = 0; b < 4; ++b)
                                to[c + b] = at + c + 4 <= limit_ ? base_[at + c + b] : 0;
                }
        }
        return bandLines + (r % tiling::kTile) * bandPitch_ + size_t(x0_ - tileX0_ * tiling::kTile) * 4;
    }

    // Blends each associated subpicture (straight alpha, times the global alpha) into row y.
    void blend(int y, uint8_t *line)
    {
        colour::Order o{};
        colour::orderOf(s_.fourcc, o);
        for (const Association &a : s_.subpictures) {
            Subpicture *sp = d_.subpictures.find(a.subpicture);
            Image *img = sp ? d_.images.find(sp->image) : nullptr;
            Buffer *buf = img ? d_.buffers.find(img->image.buf) : nullptr;
            colour::Order so{};
            int row = y - a.dst.y;
            if (!buf || !colour::orderOf(img->image.format.fourcc, so) || row < 0 || row >= a.dst.height)
                continue;
            const VAImage &im = img->image;
            int ga = int(sp->globalAlpha * 255.0f + 0.5f);
            int sy = a.src.y + row * a.src.height / a.dst.height;
            int from = std::max(0, -a.dst.x), to = std::min<int>(a.dst.width, inside_ - a.dst.x);
            for (int x = from; x < to; ++x) {
                int sx = a.src.x + x * a.src.width / a.dst.width;
                size_t at = im.offsets[0] + size_t(sy) * im.pitches[0] + size_t(sx) * 4;
                if (at + 4 > im.data_size)
                    continue;
                const uint8_t *p = buf->bytes() + at;
                int alpha = p[3] * ga / 255;
                uint8_t *t = line + size_t(a.dst.x + x) * 4;
                t[o.r] = uint8_t((t[o.r] * (255 - alpha) + p[so.r] * alpha + 127) / 255);
                t[o.g] = uint8_t((t[o.g] * (255 - alpha) + p[so.g] * alpha + 127) / 255);
                t[o.b] = uint8_t((t[o.b] * (255 - alpha) + p[so.b] * alpha + 127) / 255);
            }
        }
    }

    Driver &d_;
    Surface &s_;
    int w_, inside_;
    bool tiled_;
    const uint8_t *base_;
    size_t limit_;
    unsigned x0_, y0_;
    unsigned tileX0_ = 0, tiles_ = 0, band_ = ~0u;
    size_t bandPitch_ = 0;
};

// Two rows of pixels (R, G, B at byte R, G, B of each) into two luma rows and one chroma row.
template <int R, int G, int B, typename S>
void convertRows(const uint8_t *a, const uint8_t *b, int w, S *y0, S *y1, S *u, S *v)
{
    auto luma = [&](const uint8_t *p, S *out) {
        for (int x = 0; x < w; ++x) {
            const uint8_t *q = p + 4 * x;
            out[x] = colour::lumaOf({q[R], q[G], q[B]});
        }
    };
    luma(a, y0);
    luma(b, y1);
    for (int x = 0; x < w / 2; ++x) {
        const uint8_t *p = a + 8 * x, *q = b + 8 * x;
        colour::Rgb sum{p[R] + p[4 + R] + q[R] + q[4 + R], p[G] + p[4 + G] + q[G] + q[4 + G],
                        p[B] + p[4 + B] + q[B] + q[4 + B]};
        u[x] = colour::cbOf(sum);
        v[x] = colour::crOf(sum);
    }
}

template <typename S>
void readRgb(Driver &d, Surface &s, int w, int h, int depth, Planes420<S> &out)
{
    colour::Order o{};
    colour::orderOf(s.fourcc, o);
    auto convert = o.r == 2 ? convertRows<2, 1, 0, S> : o.g ? convertRows<0, 1, 2, S> : convertRows<0, 0, 0, S>;
    RgbRows rows(d, s, w);
    for (int y = 0; y < h; y += 2) {
        const uint8_t *a = rows.row(y);
        const uint8_t *b = rows.row(y + 1);
        S *y0 = &out.y[size_t(y) * w], *u = &out.u[size_t(y / 2) * (w / 2)], *v = &out.v[size_t(y / 2) * (w / 2)];
        convert(a, b, w, y0, y0 + w, u, v);
        if (depth != 8) // the rows just written, while they are in cache
            for (auto [p, n] : {std::pair{y0, 2 * w}, {u, w / 2}, {v, w / 2}})
                for (int i = 0; i < n; ++i)
                    p[i] = S(rescale(p[i], 8, depth));
    }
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
    readRgb(d, s, w, h, depth, out);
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
