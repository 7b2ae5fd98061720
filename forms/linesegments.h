// How a line's text is cut into the pieces a view lays out one by one: at
// each '\n' (a row break, as a hex dump has), and a row longer than
// MaxSegmentChars into pieces of at most that many characters. A piece is
// laid out only when some of it is in view, so neither a 64 KiB line nor a
// dump of thousands of rows costs more than the rows shown.
#pragma once

#include <QString>

#include <vector>

struct TLineSegment {
    int Start = 0;
    int Length = 0;
    int End() const { return Start + Length; }
    friend bool operator==(const TLineSegment &, const TLineSegment &) = default;
};

struct TLineShape {
    // In order; a line always has at least one (an empty line one empty
    // piece). Between two pieces lies either a '\n' or nothing.
    std::vector<TLineSegment> Segments;
    // The line holds a run of more than MaxUnbrokenChars without a space or
    // a tab: it wraps anywhere. Looking for word boundaries along such a
    // run takes the text layout time that grows with the square of the run.
    bool WrapAnywhere = false;
};

// A piece this long lays out in about a millisecond. A row cut at a space
// looks like any wrapped row; an unbroken run shows a short row every this
// many characters.
inline constexpr int MaxSegmentChars = 4096;
inline constexpr int MaxUnbrokenChars = 4096;

TLineShape ShapeOf(const QString &AText);

// The piece that shows the caret at AColumn: where a piece ends without a
// '\n' the next one shows it, at its start.
int SegmentAt(const TLineShape &AShape, int AColumn);
