// What a status message and a system log entry say about a line: the line
// as the transcript shows it plainly, but never more than MaxStatusChars of
// it. A status panel lays out its whole text at every paint and a log entry
// is one datagram; a line of megabytes (a paste, a peer's dump) would stall
// the window for seconds and be cut by the log anyway. The transcript keeps
// the whole line.
#pragma once

#include "transcript.h"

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
