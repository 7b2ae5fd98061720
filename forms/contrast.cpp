/*
 * Measures how well one colour reads on another and moves a colour just far enough to read.
 * ReadableOn tests the wanted colour with ContrastRatio; when it falls short, Towards searches the
 * mixes to black and to white, and one of the two results is picked. No state is kept between
 * calls.
 */
#include "contrast.h"

#include <algorithm>
#include <cmath>

namespace {

// Undoes the sRGB curve, from a channel of 0..255 to light of 0..1: 128 gives about 0.216, not
// 0.5.
double Linear(int AChannel)
{
    const double value = AChannel / 255.0;
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

// The least move from AWanted towards AEnd that reaches ARatio, or AEnd
// itself when even that does not. A mix changes the luminance monotonically,
// so halving the interval finds the edge; 16 steps are finer than a channel.
QColor Towards(const QColor &AWanted, const QColor &AEnd, const QColor &ABackground, double ARatio)
{
    if (ContrastRatio(AEnd, ABackground) < ARatio)
        return AEnd;
    // low stays at a mix that falls short and high at one that reaches, so AWanted itself must
    // fail the ratio, as ReadableOn makes sure before calling.
    double low = 0.0;
    double high = 1.0;
    for (int i = 0; i < 16; ++i) {
        const double middle = (low + high) / 2;
        if (ContrastRatio(Mix(AWanted, AEnd, middle), ABackground) >= ARatio)
            high = middle;
        else
            low = middle;
    }
    // Rounding to whole channels may land a hair short: step on until it
    // does not.
    QColor found = Mix(AWanted, AEnd, high);
    for (double amount = high; ContrastRatio(found, ABackground) < ARatio && amount < 1.0;) {
        amount = std::min(1.0, amount + 1.0 / 255);
        found = Mix(AWanted, AEnd, amount);
    }
    return found;
}

double Distance(const QColor &A, const QColor &B)
{
    const double red = A.red() - B.red();
    const double green = A.green() - B.green();
    const double blue = A.blue() - B.blue();
    return red * red + green * green + blue * blue;
}

} // namespace

double RelativeLuminance(const QColor &AColor)
{
    const QColor rgb = AColor.toRgb();
    return 0.2126 * Linear(rgb.red()) + 0.7152 * Linear(rgb.green()) + 0.0722 * Linear(rgb.blue());
}

double ContrastRatio(const QColor &A, const QColor &B)
{
    const double a = RelativeLuminance(A);
    const double b = RelativeLuminance(B);
    // The 0.05 keeps black from dividing by zero: white and black give 1.05 / 0.05 = 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor Mix(const QColor &AFrom, const QColor &ATo, double AAmount)
{
    const QColor from = AFrom.toRgb();
    const QColor to = ATo.toRgb();
    const double amount = std::clamp(AAmount, 0.0, 1.0);
    auto channel = [amount](int AOne, int ATwo) {
        return static_cast<int>(std::lround(AOne + (ATwo - AOne) * amount));
    };
    // The result is opaque, whatever the alpha of the two colours.
    return QColor(channel(from.red(), to.red()), channel(from.green(), to.green()), channel(from.blue(), to.blue()));
}

QColor ReadableOn(const QColor &AWanted, const QColor &ABackground, double ARatio)
{
    const QColor wanted = AWanted.toRgb();
    if (ContrastRatio(wanted, ABackground) >= ARatio)
        return wanted;
    const QColor darker = Towards(wanted, Qt::black, ABackground, ARatio);
    const QColor lighter = Towards(wanted, Qt::white, ABackground, ARatio);
    const bool darkerReaches = ContrastRatio(darker, ABackground) >= ARatio;
    const bool lighterReaches = ContrastRatio(lighter, ABackground) >= ARatio;
    if (darkerReaches != lighterReaches)
        return darkerReaches ? darker : lighter;
    // On a background of luminance 0.179 both ends stop near 4.58, so a ratio of 4.7 comes here.
    if (!darkerReaches)
        return ContrastRatio(darker, ABackground) >= ContrastRatio(lighter, ABackground) ? darker : lighter;
    // Both reach the ratio: the smaller change wins, and a tie goes to the darker.
    return Distance(darker, wanted) <= Distance(lighter, wanted) ? darker : lighter;
}
