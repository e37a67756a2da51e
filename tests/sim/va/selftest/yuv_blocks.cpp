// Compares decoded 4:2:0 frames with the means of the source over the coding blocks the driver's
// HEVC writer uses (32x32, split where a block crosses the coded picture's edge). Pixels away
// from block edges must be within INTERIOR of the mean, pixels near them within EDGE.
//   yuv_blocks SOURCE DECODED WIDTH HEIGHT CODED_WIDTH CODED_HEIGHT INTERIOR EDGE
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

struct Block {
    int x, y, n;
};

void blocks(int x, int y, int n, int w, int h, std::vector<Block> &out)
{
    if (x >= w || y >= h)
        return;
    if (x + n <= w && y + n <= h) {
        out.push_back({x, y, n});
        return;
    }
    for (int i = 0; i < 4; ++i)
        blocks(x + (i & 1) * n / 2, y + (i >> 1) * n / 2, n / 2, w, h, out);
}

std::vector<unsigned char> load(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 9) {
        std::fprintf(stderr, "usage: yuv_blocks SOURCE DECODED W H CODED_W CODED_H INTERIOR EDGE\n");
        return 2;
    }
    auto src = load(argv[1]), dec = load(argv[2]);
    int w = std::atoi(argv[3]), h = std::atoi(argv[4]), cw = std::atoi(argv[5]), ch = std::atoi(argv[6]);
    double interior = std::atof(argv[7]), edge = std::atof(argv[8]);
    size_t frame = size_t(w) * h * 3 / 2;
    if (w <= 0 || h <= 0 || cw < w || ch < h || src.size() != dec.size() || src.empty() || src.size() % frame) {
        std::fprintf(stderr, "yuv_blocks: sizes do not match (%zu and %zu bytes)\n", src.size(), dec.size());
        return 1;
    }
    std::vector<Block> luma;
    for (int y = 0; y < ch; y += 32)
        for (int x = 0; x < cw; x += 32)
            blocks(x, y, 32, cw, ch, luma);
    int failures = 0;
    for (size_t f = 0; f < src.size() / frame; ++f)
        for (int p = 0; p < 3; ++p) {
            int sub = p ? 2 : 1, pw = w / sub, ph = h / sub;
            size_t off = f * frame + (p ? size_t(w) * h + size_t(p - 1) * pw * ph : 0);
            int margin = p ? 2 : 4;
            double worstIn = 0, worstEdge = 0;
            for (const Block &b : luma) {
                int x0 = b.x / sub, y0 = b.y / sub, n = b.n / sub;
                double sum = 0; // the coded picture beyond the visible one repeats the edge
                for (int y = y0; y < y0 + n; ++y)
                    for (int x = x0; x < x0 + n; ++x)
                        sum += src[off + size_t(std::min(y, ph - 1)) * pw + std::min(x, pw - 1)];
                double mean = sum / (n * n);
                for (int y = y0; y < std::min(y0 + n, ph); ++y)
                    for (int x = x0; x < std::min(x0 + n, pw); ++x) {
                        double d = std::fabs(dec[off + size_t(y) * pw + x] - mean);
                        bool nearEdge = std::min({x - x0, y - y0, x0 + n - 1 - x, y0 + n - 1 - y}) < margin;
                        (nearEdge ? worstEdge : worstIn) = std::max(nearEdge ? worstEdge : worstIn, d);
                    }
            }
            if (worstIn > interior || worstEdge > edge) {
                std::printf("frame %zu plane %d: off by %.1f inside blocks, %.1f near edges\n", f, p, worstIn,
                            worstEdge);
                ++failures;
            }
        }
    return failures ? 1 : 0;
}
