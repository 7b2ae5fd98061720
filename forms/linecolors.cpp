#include "linecolors.h"

#include "contrast.h"

namespace {

// Hues the derived colours start from; each is moved only as far as the
// background asks.
const QColor SentHue(0, 84, 204);     // blue
const QColor NoteHue(122, 98, 72);    // grey-brown
const QColor ErrorHue(204, 20, 20);   // red
const QColor TokenHue(128, 88, 200);  // violet, unlike any role's text
const QColor MatchHue(255, 221, 0);   // marker yellow
const QColor CurrentHue(255, 140, 40); // orange

} // namespace

TLineColors LineColorsFor(const QPalette &APalette)
{
    TLineColors colors;
    colors.Base = APalette.color(QPalette::Base);
    const QColor text = APalette.color(QPalette::Text);
    const bool dark = RelativeLuminance(colors.Base) < RelativeLuminance(text);
    auto role = [&colors](TLineRole ARole) -> QColor & { return colors.Role[static_cast<std::size_t>(ARole)]; };
    role(TLineRole::Plain) = text;
    role(TLineRole::Received) = text;
    role(TLineRole::Sent) = ReadableOn(SentHue, colors.Base, LineTextRatio);
    role(TLineRole::Note) = ReadableOn(NoteHue, colors.Base, LineTextRatio);
    role(TLineRole::Error) = ReadableOn(ErrorHue, colors.Base, LineTextRatio);

    // A tint that is seen as a box on either palette, yet leaves room for
    // text on it.
    colors.TokenBackground = Mix(colors.Base, TokenHue, dark ? 0.30 : 0.16);
    colors.TokenFrame = Mix(colors.Base, TokenHue, dark ? 0.65 : 0.55);
    for (std::size_t i = 0; i < colors.Role.size(); ++i)
        colors.TokenText[i] = ReadableOn(colors.Role[i], colors.TokenBackground, LineTextRatio);

    colors.Selection = APalette.color(QPalette::Highlight);
    colors.SelectedText = APalette.color(QPalette::HighlightedText);

    colors.MatchBackground = dark ? Mix(colors.Base, MatchHue, 0.75) : MatchHue;
    colors.MatchText = ReadableOn(text, colors.MatchBackground, LineTextRatio);
    colors.CurrentMatchBackground = dark ? Mix(colors.Base, CurrentHue, 0.8) : CurrentHue;
    colors.CurrentMatchText = ReadableOn(text, colors.CurrentMatchBackground, LineTextRatio);
    return colors;
}
