// The contrast of text as painted, measured from pixels.
#pragma once

#include "contrast.h"

#include <QColor>
#include <QHash>
#include <QImage>
#include <QRect>

#include <algorithm>

// The contrast of what is painted in ARect of AImage: the colour most
// pixels have is the ground, and the colour farthest from it is the text at
// its fullest (the cores of the glyph strokes, where anti-aliasing leaves
// the text's own colour). AGround, when given, gets the ground.
inline double PaintedContrast(const QImage &AImage, const QRect &ARect, QColor *AGround = nullptr)
{
    QHash<QRgb, int> counts;
    const QRect rect = ARect.intersected(AImage.rect());
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ++counts[AImage.pixel(x, y) | 0xff000000u];
    QRgb ground = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            ground = it.key();
        }
    }
    if (AGround)
        *AGround = QColor::fromRgb(ground);
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, ContrastRatio(QColor::fromRgb(ground), QColor::fromRgb(it.key())));
    return best;
}

inline double PaintedContrast(const QImage &AImage, QColor *AGround = nullptr)
{
    return PaintedContrast(AImage, AImage.rect(), AGround);
}
