#include "linesegments.h"

#include <algorithm>

namespace {

bool Blank(QChar AChar)
{
    return AChar == QLatin1Char(' ') || AChar == QLatin1Char('\t');
}

// Cuts [AStart, AEnd), a row without '\n', into pieces.
void CutRow(const QString &AText, int AStart, int AEnd, std::vector<TLineSegment> &AOut)
{
    int start = AStart;
    while (AEnd - start > MaxSegmentChars) {
        int cut = start + MaxSegmentChars;
        // After the last blank in the second half, where a wrap would break
        // anyway; otherwise anywhere, but never inside a surrogate pair.
        int blank = cut;
        while (blank > start + MaxSegmentChars / 2 && !Blank(AText.at(blank - 1)))
            --blank;
        if (blank > start + MaxSegmentChars / 2)
            cut = blank;
        else if (AText.at(cut - 1).isHighSurrogate())
            --cut;
        AOut.push_back({start, cut - start});
        start = cut;
    }
    AOut.push_back({start, AEnd - start});
}

} // namespace

TLineShape ShapeOf(const QString &AText)
{
    TLineShape shape;
    const int size = static_cast<int>(AText.size());
    const QChar *text = AText.constData();
    int run = 0;
    int rowStart = 0;
    for (int i = 0; i < size; ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\n')) {
            CutRow(AText, rowStart, i, shape.Segments);
            rowStart = i + 1;
            run = 0;
        } else if (Blank(c)) {
            run = 0;
        } else if (++run > MaxUnbrokenChars) {
            shape.WrapAnywhere = true;
        }
    }
    CutRow(AText, rowStart, size, shape.Segments);
    return shape;
}

int SegmentAt(const TLineShape &AShape, int AColumn)
{
    const auto &segments = AShape.Segments;
    // The first piece that ends after AColumn, or that ends at it with a
    // '\n' (or the text's end) behind.
    auto it = std::lower_bound(segments.begin(), segments.end(), AColumn,
                               [](const TLineSegment &ASegment, int AColumn) { return ASegment.End() < AColumn; });
    if (it == segments.end())
        return static_cast<int>(segments.size()) - 1;
    const auto next = it + 1;
    if (it->End() == AColumn && next != segments.end() && next->Start == AColumn)
        return static_cast<int>(next - segments.begin());
    return static_cast<int>(it - segments.begin());
}
