// What one line of a transcript or log looks like on screen, independent of
// the widget that draws it: the text (with '\n' where a line is shown on
// several rows, as a hex dump is), the ranges of it that stand for bytes
// shown as escapes (\r, \xFF, \u200B ...), which a view draws boxed so that
// they cannot be mistaken for the same characters sent as text, and whose
// line it is, which picks its colour.
#pragma once

#include <QList>
#include <QString>

enum class TLineRole : unsigned char {
    Plain,    // text of no particular party: a log line
    Sent,     // bytes this window sent
    Received, // bytes the peer sent
    Note,     // the window's own words: a heading, a file sent, a TLS summary
    Error,    // a log line that reports a failure
};

struct TLineSpan {
    int Start = 0;
    int Length = 0;
    friend bool operator==(const TLineSpan &, const TLineSpan &) = default;
};

struct TLineLook {
    QString Text;
    QList<TLineSpan> Tokens;
    TLineRole Role = TLineRole::Plain;
};
