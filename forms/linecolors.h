// The colours a line view draws with, derived from a palette so that every
// kind of text reads at least ReadableRatio on what it is drawn on, in light
// and dark palettes alike.
#pragma once

#include "linelook.h"

#include <QColor>
#include <QPalette>

#include <array>

struct TLineColors {
    QColor Base;
    // Text of each role (TLineRole) on Base.
    std::array<QColor, 5> Role;
    // Bytes shown as escapes: a tint behind them and their text on it, per
    // role, so that \r in a sent line still reads as sent.
    QColor TokenBackground;
    QColor TokenFrame;
    std::array<QColor, 5> TokenText;
    QColor Selection;
    QColor SelectedText;
    // Find matches in view, and the one found last.
    QColor MatchBackground;
    QColor MatchText;
    QColor CurrentMatchBackground;
    QColor CurrentMatchText;

    const QColor &Of(TLineRole ARole) const { return Role[static_cast<std::size_t>(ARole)]; }
    const QColor &TokenOf(TLineRole ARole) const { return TokenText[static_cast<std::size_t>(ARole)]; }
};

// A little above ReadableRatio: the colours are chosen at the edge, and a
// glyph's fullest pixel may round a step short of its colour.
inline constexpr double LineTextRatio = 4.7;

// The palette's current colour group is used (an inactive window's
// selection is drawn as the palette says).
TLineColors LineColorsFor(const QPalette &APalette);
