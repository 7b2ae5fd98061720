// What the send field means in bytes: escapes for any byte, the line end a
// window sends, and a paste of several lines. Pure functions, no widgets.
#pragma once

#include "linebuffer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The send field read with escapes, or why it cannot be.
struct TParsedSend {
    QByteArray Bytes;    // what goes out; empty when malformed
    int ErrorColumn = 0; // 1-based column (UTF-16 units) of the malformed escape, 0 when none
    QString Error;       // the reason in words, empty when the text was good
    bool Ok() const { return Error.isEmpty(); }
};

// \r \n \t \0 \\ \xHH (one byte) and \uHHHH (a character, as UTF-8) stand
// for their bytes, hex digits in either case; everything else is UTF-8.
// These are the tokens the transcript shows, so a line copied from it can
// be pasted back and sent as it came. A lone trailing backslash, an unknown
// letter, \x without two hex digits, \u without four, a \u that names a
// surrogate, and a lone surrogate in the text itself are refused, with the
// column and a message saying what to write instead: nothing is sent then.
TParsedSend ParseEscapes(const QString &AText);
// The send field's text as the bytes it stands for: read with escapes when
// AEscapes, as UTF-8 otherwise.
TParsedSend ReadSend(const QString &AText, bool AEscapes);

// The line ends a window can send after each line, in menu order; CR LF
// comes first and is what a window starts with.
inline constexpr TLineEnd SendLineEnds[] = {TLineEnd::CRLF, TLineEnd::LF, TLineEnd::CR, TLineEnd::None};
inline constexpr TLineEnd DefaultSendLineEnd = TLineEnd::CRLF;
QByteArray SendLineEndBytes(TLineEnd AEnd);
// For a menu: "CR LF", "LF", "CR", "None".
QString LineEndName(TLineEnd AEnd);

// A paste of several lines, split where it has CR LF, LF or CR, so that
// each line can be sent as if typed one by one. A line end at the very end
// adds no empty line; an empty text has no lines.
QStringList SplitPastedLines(const QString &AText);
