#pragma once

#include <QString>
#include <QStringView>

// The lines of a paste taken one at a time, and what is left of it after
// those taken, exactly as it was (line breaks and all): the field keeps that
// rest when a line cannot go. The lines are those SplitPastedLines() gives,
// found as they are taken, so that a paste of a million short lines is not
// held a second time as a million strings.
class TPastedLines {
public:
    // AEndLast: the text after the last line break is a line too, as when
    // Enter sends a field that holds line breaks; otherwise it is an
    // unfinished line, never taken, and stays in the rest.
    TPastedLines(const QString &AText, bool AEndLast);

    // The next line, without its line break; false when no line is left.
    bool Next(QStringView &ALine) const;
    // Past the line Next() gave, and its line break.
    void Take();

    const QString &Text() const { return FText; }
    // Where the rest starts in Text().
    qsizetype Offset() const { return FOffset; }
    QString Rest() const { return FText.mid(FOffset); }

private:
    // The end of the line starting at FOffset, and where the one after starts.
    void DoFind();

    QString FText;
    bool FEndLast;
    qsizetype FOffset = 0;
    qsizetype FLineEnd = -1;
    qsizetype FNext = -1;
};
