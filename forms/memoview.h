#pragma once

#include <QString>

class QPlainTextEdit;

// Where a memo's view stands, so that a change of its text can leave it
// there.
struct TMemoPlace {
    // The newest line is in view: new lines keep it in view.
    bool AtEnd = true;
    // Otherwise the line at the top of the view, and how many of its wrapped
    // rows lie above the view.
    int TopLine = 0;
    int TopRow = 0;
};

TMemoPlace PlaceOf(const QPlainTextEdit *AMemo);
// Puts the view back where APlace was; ADropped lines have gone from the
// start of the text since.
void RestorePlace(QPlainTextEdit *AMemo, const TMemoPlace &APlace, int ADropped = 0);

// Makes AMemo a log that only ever grows at its end and keeps at most ACap
// lines, dropped from the start (AppendFollowing drops them). No undo is
// kept. The document's own block limit is not used: it finds the lines to
// drop by laying each of them out, which made a full memo ten times slower
// to append to than one below its cap.
void MakeCappedLog(QPlainTextEdit *AMemo, int ACap);
// The cap MakeCappedLog set, 0 for none.
int LineCap(const QPlainTextEdit *AMemo);

// Adds AText as new lines after the last one. A view at the newest line
// follows; a view the user scrolled up stays on the lines it shows, also
// while the line cap drops the oldest ones.
void AppendFollowing(QPlainTextEdit *AMemo, const QString &AText);

// The same lines shown anew (another rendering of each), the view kept on
// the same line or at the end.
void ReplaceKeepingPlace(QPlainTextEdit *AMemo, const QString &AText);

