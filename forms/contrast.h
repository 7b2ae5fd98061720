// Colour arithmetic for readable text: relative luminance and contrast ratio
// as WCAG 2 defines them, and the colour nearest to a wanted one that reaches
// a given ratio on a background. Pure functions: the views, the status tints
// and the tests all measure with the same rule.
#pragma once

#include <QColor>

// The ratio WCAG AA asks of normal text.
inline constexpr double ReadableRatio = 4.5;

// 0 for black, 1 for white; alpha is ignored.
double RelativeLuminance(const QColor &AColor);
// From 1 (the same luminance) to 21 (black on white), in either order.
double ContrastRatio(const QColor &A, const QColor &B);

// AWanted itself when it reaches ARatio on ABackground; otherwise AWanted
// moved towards black or towards white, just as far as needed, keeping as
// much of its hue as the ratio allows. The direction is the one that can
// reach the ratio with the smaller move; on a background where neither can
// (ratios above about 4.58 on a mid grey), the end that comes closest.
QColor ReadableOn(const QColor &AWanted, const QColor &ABackground, double ARatio = ReadableRatio);

// AFrom moved AAmount (0..1) of the way towards ATo, channel by channel.
QColor Mix(const QColor &AFrom, const QColor &ATo, double AAmount);
