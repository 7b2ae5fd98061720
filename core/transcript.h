#pragma once

#include "linebuffer.h"
#include "linelook.h"
#include "ring.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class QIODevice;

// Whose line it is; its marker follows from it and from its line end.
enum class TLineKind : unsigned char {
    Note,     // the window's own words: no marker, no time
    Error,    // the window's own words reporting a failure (the main log's error lines)
    Sent,     // bytes this window sent, End the line end sent after them
    Received, // bytes the peer sent, End the line end they arrived with
    Closed,   // the peer ended the stream: shown as an empty received line, holds no bytes
    ScriptSent, // bytes a script sent: shown as Sent, with ScriptMark after them
};

// After a line a script sent, so that it reads apart from what was typed.
inline constexpr char ScriptMark[] = "  \u00ABscript\u00BB";

// One line as it happened, not as it is shown: the view is rendered from
// these, so a change of the switches can show the same lines anew. Bytes
// is a view: of the caller's bytes when a line is handed to Append(), of
// the transcript's own storage when it comes from At() (valid until the
// transcript next changes).
struct TTranscriptLine {
    TLineKind Kind = TLineKind::Note;
    // When it was sent or received, in milliseconds since the epoch (UTC).
    qint64 TimeMs = 0;
    // The bytes without the line end; a note's text in UTF-8.
    QByteArrayView Bytes;
    // For Sent and Received: Bytes followed by these are exactly the bytes
    // that went over the wire. "]<" and "]>" lines are those without one.
    TLineEnd End = TLineEnd::None;
};

// How lines are shown. A window starts with both off.
struct TTranscriptOptions {
    bool Times = false; // each line starts with its time, hh:mm:ss.zzz
    bool Hex = false;   // each line's bytes, line end included, as a hexdump -C dump
    friend bool operator==(const TTranscriptOptions &, const TTranscriptOptions &) = default;
};

// " <", "]<", " >", "]>", or nothing for notes.
QString TranscriptMarker(TLineKind AKind, TLineEnd AEnd);

// Bytes as text that stays on one line and hides none of them: UTF-8 is
// decoded and printable characters and TAB show as they are; NUL, CR and LF
// show as the tokens \0 \r \n, other C0 controls, DEL and every byte that
// is not part of valid UTF-8 as \xHH (one token per byte), characters that
// are invisible or would break the line (C1 controls, zero-width and bidi
// controls, U+2028/U+2029, U+FEFF, the non-characters U+FDD0-U+FDEF, the
// interlinear annotation marks) as \uHHHH. The tokens are what the send
// field reads back as escapes.
TLineLook TextLook(std::string_view ABytes);
// The same for typed text; a lone surrogate shows as its \uHHHH.
TLineLook TextLook(const QString &AText);
// The text alone, tokens as plain text: for status messages and logs.
QString TranscriptText(std::string_view ABytes);
QString TranscriptText(const QString &AText);

// The look of one line: [time and a space] marker, then its bytes as text,
// or, with Hex, as a dump laid out as `hexdump -C` does (offsets per line,
// the line end included), one row per 16 bytes, rows joined by '\n' and
// indented under the first. A sent line with an end other than CR LF shows
// that end as tokens after its text. Notes and errors show their text alone.
TLineLook RenderLook(const TTranscriptLine &ALine, const TTranscriptOptions &AOptions = {});
// Its text alone.
QString RenderLine(const TTranscriptLine &ALine, const TTranscriptOptions &AOptions = {});

// The lines of one window, oldest first. Past MaxLines the oldest go, just as
// they go from a view capped at the same number of lines, so that line i of
// the model is line i of the view.
//
// Stored compactly: the bytes of the lines lie back to back in chunks that
// are freed once their last line has gone, each line costs a small fixed
// index entry besides its bytes, and dropping the oldest line costs the same
// however many are held.
class TTranscript {
public:
    explicit TTranscript(int AMaxLines);
    ~TTranscript();
    TTranscript(const TTranscript &) = delete;
    TTranscript &operator=(const TTranscript &) = delete;

    // A line longer than MaxLineBytes is kept as several lines of at most
    // that many bytes, the end on the last: one index entry holds no more.
    // A received line is the open line ended (see SetOpen) and takes its
    // place; any other line goes before the open line.
    void Append(TLineKind AKind, qint64 ATimeMs, QByteArrayView ABytes, TLineEnd AEnd = TLineEnd::None);
    void Append(const TTranscriptLine &ALine) { Append(ALine.Kind, ALine.TimeMs, ALine.Bytes, ALine.End); }
    // The partner of the lone CR (LF) that ended the last received line came
    // late: that line's end becomes AEnd (CR LF, LF CR). The index of the
    // line changed, for a view to show it anew; -1 when there is no such line
    // any more (cleared, or dropped by the cap) or AEnd does not complete it.
    int FixLastReceivedEnd(TLineEnd AEnd);
    // The received line still arriving, ABytes all of it so far: the last
    // line, shown unended ("]>") and counted among the received bytes, until
    // the next received line appended, which repeats these bytes, takes its
    // place. Each call replaces what the one before gave.
    void SetOpen(qint64 ATimeMs, QByteArrayView ABytes);
    bool HasOpen() const { return FOpen.has_value(); }
    // Drops every line but the open one: that one is still arriving, and
    // would come back whole with its end.
    void Clear();

    int Size() const { return static_cast<int>(FEntries.size()) + (FOpen ? 1 : 0); }
    TTranscriptLine At(int AIndex) const;
    int MaxLines() const { return FMaxLines; }

    // Ended lines holding more than MaxUnbrokenBytes without a space or a tab. A
    // view wrapping at word boundaries looks for a boundary along the whole
    // rest of such a run for every row it lays out, which for a run of 64 KiB
    // takes seconds; runs up to this length cost a few milliseconds.
    static constexpr qsizetype MaxUnbrokenBytes = 4096;
    int UnbrokenLines() const { return FUnbrokenLines; }

    static constexpr qsizetype MaxLineBytes = qsizetype(1) << 30;

    // Every line rendered (joined by '\n', none after the last; a hex dump's
    // rows stay rows): what the view shows, and what Save As writes.
    QString Render(const TTranscriptOptions &AOptions) const;

    // The received bytes held, exactly as they arrived: every received line's
    // bytes followed by its line end, oldest first. ASink gets them in pieces
    // and stops the walk by returning false; the result is false then.
    bool ForEachReceived(const std::function<bool(QByteArrayView)> &ASink) const;
    // The same, written to ADevice; false when a write failed.
    bool WriteReceived(QIODevice &ADevice) const;
    // Received bytes (lines and line ends) the cap has dropped since the last
    // Clear(): when not 0, what ForEachReceived gives is not all that came.
    qint64 DroppedReceivedBytes() const { return FDroppedReceivedBytes; }
    // Lines of any kind the cap has dropped since the last Clear().
    qint64 DroppedLines() const { return FDropped; }

    // Heap memory held for the lines (chunks and index), for benchmarks.
    std::size_t MemoryBytes() const;

private:
    // 24 bytes: the time, where the bytes lie, what the line is.
    struct TEntry {
        qint64 TimeMs;
        std::uint32_t Chunk;  // sequence number of the chunk holding the bytes
        std::uint32_t Offset; // within that chunk
        std::uint32_t Length;
        TLineKind Kind;
        TLineEnd End;
        bool Unbroken;
    };
    // Chunks start small, for the many windows that hold a few lines, and
    // grow to a size where the tail a long line leaves unused is small.
    static constexpr std::uint32_t FirstChunk = 256;
    static constexpr std::uint32_t LargestChunk = 256 * 1024;
    struct TChunk {
        std::unique_ptr<char[]> Bytes;
        std::uint32_t Capacity = 0;
        std::uint32_t Used = 0;
        std::uint32_t Lines = 0; // entries whose bytes lie here, empty ones included
    };

    void DoAppend(TLineKind AKind, qint64 ATimeMs, QByteArrayView ABytes, TLineEnd AEnd);
    TChunk &DoRoomFor(std::uint32_t ALength);
    void DoDropOldest();
    QByteArrayView BytesOf(const TEntry &AEntry) const;

    // Room for a few lines in a transcript that holds a few, for its cap in
    // a full one.
    TRing<TEntry> FEntries;
    // A few dozen at most: a vector, which an empty transcript does not
    // allocate (a deque allocates a block of its own even when empty).
    std::vector<TChunk> FChunks;
    // The bytes of the last chunk of LargestChunk that went, for the next.
    std::unique_ptr<char[]> FSpare;
    // Sequence number of FChunks.front(); entries name chunks by sequence
    // number so that dropping the front chunk renumbers nothing.
    std::uint32_t FFirstChunk = 0;
    int FMaxLines;
    int FUnbrokenLines = 0;
    // Lines ever appended before FEntries.front(), since the last Clear().
    qint64 FDropped = 0;
    // The same count for the newest received line, -1 for none.
    qint64 FLastReceived = -1;
    qint64 FDroppedReceivedBytes = 0;
    // The line still arriving, after all of FEntries; kept apart from them,
    // as it changes until it ends.
    struct TOpen {
        qint64 TimeMs = 0;
        QByteArray Bytes;
    };
    std::optional<TOpen> FOpen;
};

// What one change did to a transcript, as a view of it must be told: lines
// added at the end, lines the cap dropped from the front, and the one line
// that changed in place (-1 for none): where the open line stood, another
// line may stand now (the open one ended, or one came before it). Or, with
// Reset, every line is to be read anew (the transcript was cleared).
struct TTranscriptChange {
    int Added = 0;
    int Dropped = 0;
    int Changed = -1;
    bool Reset = false;
};
TTranscriptChange AppendCounted(TTranscript &AModel, const TTranscriptLine &ALine);
// The same for the open line (TTranscript::SetOpen): added once, then
// changed in place as it grows.
TTranscriptChange SetOpenCounted(TTranscript &AModel, qint64 ATimeMs, QByteArrayView ABytes);
