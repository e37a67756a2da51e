// The one piece cutter of the copy, fill and composite emitters.
#include "engine_words.h"

#include <algorithm>

namespace krt410d {
namespace {

class Cutter {
public:
    Cutter(const PieceCut &cut, const std::function<int(const Piece &)> &emit) : c_(cut), emit_(emit) {}

    int chunk(const Piece &p) const { return c_.tiled ? tile(p) : main(p); }

private:
    static Piece sub(const Piece &p, int dx, int dy, int width, int height, int selector)
    {
        return {p.dx + dx, p.dy + dy, width, height, selector};
    }
    bool overlapsRight(const Piece &p) const { return c_.sameBuffer && c_.shiftX > 0 && c_.shiftX < p.width; }
    bool overlapsDown(const Piece &p) const { return c_.sameBuffer && c_.shiftY > 0 && c_.shiftY < p.height; }

    template <typename First, typename Second>
    static int inOrder(bool swapped, First first, Second second)
    {
        if (swapped)
            return second() != 0 ? -1 : first();
        return first() != 0 ? -1 : second();
    }

    // The 256-column main part and its tail, the tail first when the copy moves right over itself.
    int main(const Piece &p) const
    {
        if (!c_.columns || p.width <= kMainColumns || p.width % kMainColumns == 0)
            return emit_(p);
        const int mainWidth = p.width / kMainColumns * kMainColumns;
        const Piece head = sub(p, 0, 0, mainWidth, p.height, p.selector);
        const Piece tail = sub(p, mainWidth, 0, p.width - mainWidth, p.height, p.selector);
        return inOrder(
            overlapsRight(p), [&] { return emit_(head); }, [&] { return emit_(tail); });
    }

    // Rows above the next 16-row boundary on cluster 1 (the x is aligned here).
    int rows(const Piece &p) const
    {
        const int y = c_.y + p.dy;
        if (y % kTileRows == 0)
            return main(p);
        const int headRows = std::min(kTileRows - y % kTileRows, p.height);
        const Piece head = sub(p, 0, 0, p.width, headRows, 1);
        if (headRows == p.height)
            return main(head);
        const Piece rest = sub(p, 0, headRows, p.width, p.height - headRows, c_.selector);
        return inOrder(
            overlapsDown(p), [&] { return main(head); }, [&] { return main(rest); });
    }

    // Columns left of the next 128-column boundary as one block on cluster 1, then the rows.
    int tile(const Piece &p) const
    {
        const int x = c_.x + p.dx;
        if (x < 0 || c_.y + p.dy < 0)
            return -1;
        if (x % kTileColumns == 0)
            return rows(p);
        const int headCols = std::min(kTileColumns - x % kTileColumns, p.width);
        const Piece head = sub(p, 0, 0, headCols, p.height, 1);
        if (headCols == p.width)
            return emit_(head);
        const Piece rest = sub(p, headCols, 0, p.width - headCols, p.height, c_.selector);
        return inOrder(
            overlapsRight(p), [&] { return emit_(head); }, [&] { return rows(rest); });
    }

    const PieceCut &c_;
    const std::function<int(const Piece &)> &emit_;
};

} // namespace

int cutPieces(const PieceCut &cut, const std::function<int(const Piece &)> &emit,
              const std::function<void(int offset)> &chunkFailed)
{
    const Cutter cutter(cut, emit);
    if (!cut.columns)
        return cutter.chunk({0, 0, cut.width, cut.height, cut.selector});
    const int chunks = std::max(1, (cut.width + kSplitColumns - 1) / kSplitColumns);
    // Right to left when the copy moves right inside one buffer, so no chunk reads columns an
    // earlier one has already written.
    const bool backwards = cut.sameBuffer && cut.shiftX > 0;
    int result = 0;
    for (int i = 0; i < chunks; ++i) {
        const int offset = (backwards ? chunks - 1 - i : i) * kSplitColumns;
        const int width = std::min(kSplitColumns, cut.width - offset);
        if (cutter.chunk({offset, 0, width, cut.height, cut.selector}) != 0) {
            if (chunkFailed)
                chunkFailed(offset);
            result = -1;
        }
    }
    return result;
}

} // namespace krt410d
