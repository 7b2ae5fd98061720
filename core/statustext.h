// What a status message and a system log entry say about a line: the line
// as the transcript shows it plainly, but never more than MaxStatusChars of
// it. A status panel lays out its whole text at every paint and a log entry
// is one datagram; a line of megabytes (a paste, a peer's dump) would stall
// the window for seconds and be cut by the log anyway. The transcript keeps
// the whole line.
#pragma once

#include "transcript.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <string>
#include <string_view>

// How an error code and its description are told: "E10061: Connection
// refused".
QString SocketErrorText(int ACode, const std::string &ADesc);

inline constexpr qsizetype MaxStatusChars = 4096;
// Put after a text that was cut.
inline const QString StatusEllipsis = QStringLiteral("\u2026");

// AText itself when it is no longer than MaxStatusChars; otherwise its
// first MaxStatusChars characters (one less rather than half a surrogate
// pair) and StatusEllipsis.
QString BoundedText(const QString &AText);

// RenderLine(ALine) bounded, rendering no more of the line's bytes than the
// bound can show.
QString StatusLineText(const TTranscriptLine &ALine);
// TranscriptText(AText) bounded, the same way.
QString StatusTypedText(const QString &AText);
QString StatusBytesText(std::string_view ABytes);

// A status message that tells a line: Head (UTF-8), then the line as
// StatusLineText tells it. A window that receives a flood reports every
// line, while its status bar shows one of them a turn: the text is made
// only where it is seen or logged.
struct TLineStatus {
    QByteArrayView Head;
    TTranscriptLine Line;
};
QString StatusText(const TLineStatus &AStatus);
// A TLineStatus kept for later, when its text is wanted: its head and as
// many of the line's bytes as the text can show.
class TKeptLineStatus {
public:
    void Keep(const TLineStatus &AStatus);
    QString Text() const;

private:
    QByteArray FHead;
    QByteArray FBytes;
    // The line without its bytes, which are FBytes.
    TTranscriptLine FLine;
};
// StatusLineText(ALine) in UTF-8, appended to ATo; a received line of
// printable ASCII, the most common, is copied as it is.
void AppendStatusLineUtf8(QByteArray &ATo, const TTranscriptLine &ALine);
