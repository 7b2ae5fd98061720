// What a screen reader gets from a line view: an editable-text role, read
// only, with the text interface (text, character count, selection, caret),
// as a read-only QPlainTextEdit reports itself.
#pragma once

#include <QString>
#include <QtGlobal>

#include <deque>

class TLineSource;
class TLineView;

// Installs the accessible interface factory for TLineView, once per
// program; every view calls it.
void InstallLineViewAccessibility();
// Tells an active screen reader that the selection or the caret moved.
void NotifyLineViewSelection(TLineView *AView);

// What a screen reader is told of the lines added from source line
// AFirstLine to the end: one insertion of their text, each after its line
// break, at the offset where the text holds it now. Of a flood only the
// newest whole lines are told, up to MostAnnouncedChars, or the newest line
// alone where it is longer: nobody hears more before the next lines come.
struct TLineViewInsertion {
    int Position = 0;
    QString Text;
};
TLineViewInsertion LineViewInsertion(TLineView *AView, int AFirstLine);
constexpr int MostAnnouncedChars = 4000;
// Tells an active screen reader of that insertion.
void NotifyLineViewAppended(TLineView *AView, int AFirstLine);

// Character offsets of the lines in the text a screen reader sees (lines
// joined by '\n'). Built only as far as asked, from the source's looks;
// new lines extend it on demand, dropped ones go from its front.
class TLineOffsets {
public:
    void Appended() {}
    void Dropped(int ACount);
    void Changed(int AFirst);

    qint64 OffsetOf(const TLineSource &ASource, int ALine, int AColumn);
    // The line and column of AOffset, clamped to the text.
    void PosOf(const TLineSource &ASource, qint64 AOffset, int *ALine, int *AColumn);
    qint64 Size(const TLineSource &ASource);

private:
    bool DoExtend(const TLineSource &ASource);

    // Where each known line starts, counted from FOrigin.
    std::deque<qint64> FStarts;
    qint64 FNextStart = 0;
    qint64 FOrigin = 0;
};
