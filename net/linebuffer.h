// Receive buffer with the line-end rules of RecvString/RecvPacket, kept free
// of sockets so the rules can be tested and fuzzed on their own.
//
// Line ends
//   ConvertLineEnd on:  CR LF and LF CR standing directly after each other are
//     one line end; a CR or LF on its own is one line end too. When such a
//     lone CR (LF) was the last byte held when its line was taken, nobody can
//     know yet whether its partner is still on the way; so a LF (CR) that
//     begins the next data appended is dropped. A CR LF split across two
//     reads therefore still ends one line, not two.
//   ConvertLineEnd off: only LF ends a line; a single CR directly before it
//     is stripped with it (CR LF peers), any other CR is line content.
//
// Every byte is accounted for: a line is handed out with the end it had
// (TLineEnd), and the partner dropped after a lone CR (LF) is reported by
// TakePartner(). The lines with their ends, the partners added to the ends
// they complete, and whatever TakeHead()/TakeAll() hand out give back
// exactly the bytes appended (Clear() excepted), however they were cut.
//
// Bound
//   A line is over-long when more than MaxLine bytes precede its line-end
//   byte, or when no line end is held yet and more than MaxLine bytes are.
//   An over-long line is never handed out by TakeLine(); only TakeAll()
//   takes it, so a peer that never ends its line cannot make the owner buffer
//   without limit and loses no byte either.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The bytes that ended a line, as they arrived.
enum class TLineEnd : unsigned char {
    None, // no end: unended data, or a piece of an over-long line
    CR,
    LF,
    CRLF,
    LFCR,
};

constexpr std::string_view LineEndBytes(TLineEnd AEnd)
{
    switch (AEnd) {
    case TLineEnd::CR: return "\r";
    case TLineEnd::LF: return "\n";
    case TLineEnd::CRLF: return "\r\n";
    case TLineEnd::LFCR: return "\n\r";
    case TLineEnd::None: break;
    }
    return {};
}

class TLineBuffer {
public:
    static constexpr std::size_t NoLimit = std::numeric_limits<std::size_t>::max();

    explicit TLineBuffer(std::size_t MaxLine = NoLimit);
    TLineBuffer(const TLineBuffer &) = delete;
    TLineBuffer &operator=(const TLineBuffer &) = delete;

    // Appends bytes taken from the connection.
    void Append(std::string_view Data);
    // Zero-copy form of Append for socket reads: Reserve() gives room for at
    // most Size bytes at the end, Commit() adds the first Count of them.
    char *Reserve(std::size_t Size);
    void Commit(std::size_t Count);

    // Next whole line (without its line end), or nothing when no line end is
    // held yet or the line is over-long. AEnd, when given, receives the end
    // removed (None when there was no line).
    std::optional<std::string> TakeLine(bool ConvertLineEnd, TLineEnd *AEnd = nullptr);
    // The same for the hot path, without the optional's extra move: the
    // line is built straight in the caller's string; Taken tells whether
    // there was one (the result is "" when not).
    std::string TakeLine(bool ConvertLineEnd, bool &Taken);
    std::string TakeLine(bool ConvertLineEnd, bool &Taken, TLineEnd &AEnd);
    // CR LF (LF CR) once when the lone CR (LF) that ended the last line
    // taken turned out to have its partner at the front of data appended
    // since (the partner itself was dropped, see above); None otherwise.
    // Ask before taking the next line: a later partner replaces this one.
    TLineEnd TakePartner();
    // Everything held, at once (the unterminated-data path).
    std::string TakeAll();
    // The first Count bytes held (all of them when fewer are held), line
    // ends included: how an over-long line is cut at the bound while the
    // lines behind it stay lines.
    std::string TakeHead(std::size_t Count);

    bool HasLine(bool ConvertLineEnd) const;
    bool Overlong(bool ConvertLineEnd) const;
    std::size_t Size() const { return FEnd - FBegin; }
    // What is held, line ends included, without taking it; valid until the
    // buffer next changes.
    std::string_view Held() const { return {Data(), Size()}; }
    bool Empty() const { return FEnd == FBegin; }
    std::size_t MaxLine() const { return FMaxLine; }
    // Drops everything, the remembered lone CR/LF included.
    void Clear();

private:
    struct TEndAt {
        std::size_t Pos;    // offset of the first line-end byte from FBegin
        std::size_t Length; // bytes of line end to consume, 1 or 2
    };

    const char *Data() const { return FStorage.get() + FBegin; }
    // First line end, searching no further than the bound allows.
    std::optional<TEndAt> FindLineEnd(bool ConvertLineEnd) const;
    std::string TakeConvertedLine(bool &Taken, TLineEnd &AEnd);
    std::size_t SearchLimit() const;
    void Grow(std::size_t Size);

    std::size_t FMaxLine;
    std::unique_ptr<char[]> FStorage;
    std::size_t FCapacity = 0;
    std::size_t FBegin = 0;
    std::size_t FEnd = 0;
    // Partner of a lone CR/LF that ended the last line taken at the very end
    // of the data: '\n', '\r', or 0 for none.
    char FDropNext = 0;
    // The whole end of the last line taken, once its dropped partner came.
    TLineEnd FPartner = TLineEnd::None;
    // The first FScanned bytes held are known to contain no LF, nor a CR
    // either when FScannedForCR: searches resume there.
    mutable std::size_t FScanned = 0;
    mutable bool FScannedForCR = false;
};

// Inline because RecvString calls it once per line handed out: the plain
// rules on their own, free of the converting mode's bookkeeping.
inline std::string TLineBuffer::TakeLine(bool ConvertLineEnd, bool &Taken)
{
    TLineEnd End;
    return TakeLine(ConvertLineEnd, Taken, End);
}

inline std::string TLineBuffer::TakeLine(bool ConvertLineEnd, bool &Taken, TLineEnd &AEnd)
{
    if (ConvertLineEnd)
        return TakeConvertedLine(Taken, AEnd);
    const std::size_t Limit = SearchLimit();
    const std::size_t From = FScanned < Limit ? FScanned : Limit;
    const char *Bytes = Data();
    const void *Lf = From < Limit ? std::memchr(Bytes + From, '\n', Limit - From) : nullptr;
    Taken = Lf != nullptr;
    if (!Taken) {
        FScanned = Limit;
        FScannedForCR = false;
        AEnd = TLineEnd::None;
        return {};
    }
    const std::size_t Pos = static_cast<std::size_t>(static_cast<const char *>(Lf) - Bytes);
    const bool CrLf = Pos > 0 && Bytes[Pos - 1] == '\r';
    const std::size_t Length = CrLf ? Pos - 1 : Pos;
    AEnd = CrLf ? TLineEnd::CRLF : TLineEnd::LF;
    FBegin += Pos + 1;
    FScanned = 0;
    FScannedForCR = false;
    return std::string(Bytes, Length);
}

inline std::size_t TLineBuffer::SearchLimit() const
{
    if (FMaxLine == NoLimit || Size() <= FMaxLine)
        return Size();
    return FMaxLine + 1;
}
