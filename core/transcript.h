#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <deque>
#include <string_view>

// What a transcript line stands for; its marker follows from it.
enum class TLineKind {
    Note,         // text of the window's own, such as the heading: no marker, no time
    SentLine,     // " <" sent, followed by CR LF
    SentRaw,      // "]<" sent as typed
    ReceivedLine, // " >" a complete line received
    ReceivedRaw,  // "]>" received data without a line end
};

// One line as it happened, not as it is shown: the view is rendered from
// these, so a change of the switches can show the same lines anew.
struct TTranscriptLine {
    TLineKind Kind = TLineKind::Note;
    // When it was sent or received, in milliseconds since the epoch (UTC).
    qint64 TimeMs = 0;
    // The bytes as sent or received, without the line end; a note's text
    // in UTF-8.
    QByteArray Bytes;
};

// How lines are shown. A window starts with both off.
struct TTranscriptOptions {
    bool Times = false; // each line starts with its time, hh:mm:ss.zzz
    bool Hex = false;   // each line's bytes as hex pairs instead of text
    friend bool operator==(const TTranscriptOptions &, const TTranscriptOptions &) = default;
};

QString TranscriptMarker(TLineKind AKind);

// Text that is safe to put on one transcript line: bytes are decoded as
// UTF-8 (invalid sequences become U+FFFD), C0 controls other than TAB and DEL
// become their Control Pictures (U+2400 + code, DEL U+2421), characters that
// would break the line (NEL, U+2028, U+2029) become U+2424, and the remaining
// invisible controls (C1, and U+FDD0/U+FDD1 which a text document takes as
// frame marks) become U+FFFD. Nothing is dropped.
QString TranscriptText(std::string_view ABytes);
QString TranscriptText(const QString &AText);

// The text one line shows: [time and a space] marker, then the bytes as text
// or as hex pairs. A note shows its text alone, whatever the switches.
QString RenderLine(const TTranscriptLine &ALine, const TTranscriptOptions &AOptions = {});

// The lines of one window, oldest first. Past MaxLines the oldest go, just as
// they go from a view capped at the same number of lines, so that line i of
// the model is line i of the view.
class TTranscript {
public:
    explicit TTranscript(int AMaxLines);

    void Append(TTranscriptLine ALine);
    void Clear();

    int Size() const { return static_cast<int>(FLines.size()); }
    const TTranscriptLine &At(int AIndex) const { return FLines[static_cast<std::size_t>(AIndex)]; }
    int MaxLines() const { return FMaxLines; }

    // Lines holding more than MaxUnbrokenBytes without a space or a tab. A
    // view wrapping at word boundaries looks for a boundary along the whole
    // rest of such a run for every row it lays out, which for a run of 64 KiB
    // takes seconds; runs up to this length cost a few milliseconds.
    static constexpr qsizetype MaxUnbrokenBytes = 4096;
    int UnbrokenLines() const { return FUnbrokenLines; }

    // Every line rendered, one per text line (joined by '\n', none after the
    // last): what the view shows.
    QString Render(const TTranscriptOptions &AOptions) const;

private:
    std::deque<TTranscriptLine> FLines;
    int FMaxLines;
    int FUnbrokenLines = 0;
};
