#include "linebuffer_check.h"

#include "linebuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace linecheck {

namespace {

// The line rules written down as plainly as possible: one std::string, a
// byte-by-byte search from the front, erase from the front. Slow and
// obviously right, which is all a reference needs to be.
class TModel {
public:
    explicit TModel(std::size_t MaxLine) : FMaxLine(MaxLine) {}

    void Append(std::string_view Data)
    {
        if (Data.empty())
            return;
        if (FDrop != 0 && Data.front() == FDrop) {
            Data.remove_prefix(1);
            FPartner = FDrop == '\n' ? TLineEnd::CRLF : TLineEnd::LFCR;
        }
        FDrop = 0;
        FHeld.append(Data);
    }

    std::optional<std::string> TakeLine(bool Convert, TLineEnd &LineEnd)
    {
        LineEnd = TLineEnd::None;
        const std::optional<TEnd> End = FindEnd(Convert);
        if (!End)
            return std::nullopt;
        std::string Line = FHeld.substr(0, End->Pos);
        const std::string Ender = FHeld.substr(End->Pos, End->Length);
        if (!Convert && !Line.empty() && Line.back() == '\r') {
            Line.pop_back();
            LineEnd = TLineEnd::CRLF;
        } else {
            LineEnd = Ender == "\r\n" ? TLineEnd::CRLF
                    : Ender == "\n\r" ? TLineEnd::LFCR
                    : Ender == "\r"    ? TLineEnd::CR
                                       : TLineEnd::LF;
        }
        const bool LoneAtEnd = Convert && End->Length == 1 && End->Pos + 1 == FHeld.size();
        if (LoneAtEnd)
            FDrop = FHeld[End->Pos] == '\r' ? '\n' : '\r';
        FHeld.erase(0, End->Pos + End->Length);
        return Line;
    }

    TLineEnd TakePartner()
    {
        const TLineEnd Joined = FPartner;
        FPartner = TLineEnd::None;
        return Joined;
    }

    std::string TakeAll()
    {
        std::string All;
        All.swap(FHeld);
        return All;
    }

    std::string TakeHead(std::size_t Count)
    {
        std::string Head = FHeld.substr(0, Count);
        FHeld.erase(0, Head.size());
        return Head;
    }

    bool HasLine(bool Convert) const { return FindEnd(Convert).has_value(); }
    bool Overlong(bool Convert) const { return !FindEnd(Convert) && FHeld.size() > FMaxLine; }
    std::size_t Size() const { return FHeld.size(); }
    const std::string &Held() const { return FHeld; }

    void Clear()
    {
        FHeld.clear();
        FDrop = 0;
        FPartner = TLineEnd::None;
    }

private:
    struct TEnd {
        std::size_t Pos;
        std::size_t Length;
    };

    std::optional<TEnd> FindEnd(bool Convert) const
    {
        for (std::size_t I = 0; I < FHeld.size() && I <= FMaxLine; ++I) {
            const char C = FHeld[I];
            if (Convert && (C == '\r' || C == '\n')) {
                const char Partner = C == '\r' ? '\n' : '\r';
                const bool Paired = I + 1 < FHeld.size() && FHeld[I + 1] == Partner;
                return TEnd{I, Paired ? std::size_t{2} : std::size_t{1}};
            }
            if (!Convert && C == '\n')
                return TEnd{I, 1};
        }
        return std::nullopt;
    }

    std::size_t FMaxLine;
    std::string FHeld;
    char FDrop = 0;
    TLineEnd FPartner = TLineEnd::None;
};

std::string PrintableBytes(std::string_view Bytes)
{
    std::string Out;
    for (unsigned char C : Bytes) {
        if (C >= 0x20 && C < 0x7f && C != '\\') {
            Out += static_cast<char>(C);
        } else {
            char Escaped[8];
            std::snprintf(Escaped, sizeof(Escaped), "\\x%02x", C);
            Out += Escaped;
        }
    }
    return Out;
}

std::string Printable(const std::optional<std::string> &Line)
{
    return Line ? "\"" + PrintableBytes(*Line) + "\"" : "(none)";
}

[[noreturn]] void Mismatch(std::size_t Step, const char *What, const std::string &Expected,
                           const std::string &Got)
{
    std::fprintf(stderr, "line buffer differs at step %zu, %s:\n  expected: %s\n  got:      %s\n",
                 Step, What, Expected.c_str(), Got.c_str());
    std::abort();
}

template <typename T>
void Same(std::size_t Step, const char *What, const T &Expected, const T &Got)
{
    if (!(Expected == Got)) {
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::size_t>)
            Mismatch(Step, What, std::to_string(Expected), std::to_string(Got));
        else if constexpr (std::is_same_v<T, TLineEnd>)
            Mismatch(Step, What, Printable(std::string(LineEndBytes(Expected))),
                     Printable(std::string(LineEndBytes(Got))));
        else
            Mismatch(Step, What, Printable(Expected), Printable(Got));
    }
}

// What the items handed out add up to: lines with their ends, pieces, and
// the late partner of a lone end, which completes the end before it.
class TOutput {
public:
    void Line(const std::optional<std::string> &Line, TLineEnd End)
    {
        if (!Line)
            return;
        FBytes += *Line;
        FBytes += LineEndBytes(End);
        FLastEnd = End;
    }
    void Piece(const std::string &Piece)
    {
        FBytes += Piece;
        if (!Piece.empty())
            FLastEnd = TLineEnd::None;
    }
    void Partner(std::size_t Step, TLineEnd Joined)
    {
        if (Joined == TLineEnd::None)
            return;
        const TLineEnd Lone = Joined == TLineEnd::CRLF ? TLineEnd::CR : TLineEnd::LF;
        Same(Step, "end the partner completes", Lone, FLastEnd);
        FBytes += LineEndBytes(Joined).substr(1);
        FLastEnd = Joined;
    }
    const std::string &Bytes() const { return FBytes; }
    // Held bytes thrown away by Clear(): what was handed out is all of it.
    void Forget() { FLastEnd = TLineEnd::None; }

private:
    std::string FBytes;
    TLineEnd FLastEnd = TLineEnd::None;
};

// Takes a line from both, compares line and end, adds it to Out.
void TakeBoth(std::size_t Step, const char *What, TModel &Model, TLineBuffer &Buffer, bool Convert, TOutput &Out)
{
    TLineEnd ModelEnd = TLineEnd::None;
    TLineEnd BufferEnd = TLineEnd::LFCR;
    const std::optional<std::string> Expected = Model.TakeLine(Convert, ModelEnd);
    const std::optional<std::string> Got = Buffer.TakeLine(Convert, &BufferEnd);
    Same(Step, What, Expected, Got);
    Same(Step, What, ModelEnd, BufferEnd);
    Out.Line(Got, BufferEnd);
}

// Reads the input front to back; running out yields zeros and empty views.
class TInput {
public:
    TInput(const std::uint8_t *Data, std::size_t Size) : FData(Data), FSize(Size) {}
    bool Done() const { return FAt >= FSize; }
    std::uint8_t Byte() { return Done() ? 0 : FData[FAt++]; }
    std::string_view Bytes(std::size_t Count)
    {
        Count = std::min(Count, FSize - std::min(FAt, FSize));
        const std::string_view View(reinterpret_cast<const char *>(FData) + FAt, Count);
        FAt += Count;
        return View;
    }

private:
    const std::uint8_t *FData;
    std::size_t FSize;
    std::size_t FAt = 0;
};

// Configuration byte: bit 0 starts in convert mode, the other bits pick the
// bound (small ones are the interesting ones, 100 and up mean none).
std::size_t MaxLineOf(std::uint8_t Config)
{
    const std::size_t Pick = Config >> 1;
    return Pick >= 100 ? TLineBuffer::NoLimit : Pick;
}

void CompareState(std::size_t Step, const TModel &Model, const TLineBuffer &Buffer, bool Convert)
{
    Same(Step, "Size", Model.Size(), Buffer.Size());
    Same(Step, "HasLine", Model.HasLine(Convert), Buffer.HasLine(Convert));
    Same(Step, "Overlong", Model.Overlong(Convert), Buffer.Overlong(Convert));
}

void CompareOperations(const std::uint8_t *Data, std::size_t Size)
{
    TInput Input(Data, Size);
    const std::uint8_t Config = Input.Byte();
    bool Convert = Config & 1;
    TModel Model(MaxLineOf(Config));
    TLineBuffer Buffer(MaxLineOf(Config));
    // Every byte appended, and what was handed out of them: handed out and
    // still held always add up to all that was appended.
    std::string In;
    TOutput Out;

    // Each operation byte: low 3 bits pick the operation, the rest is its
    // argument (0..31).
    std::size_t Step = 0;
    for (; !Input.Done(); ++Step) {
        const std::uint8_t Op = Input.Byte();
        const std::size_t Arg = Op >> 3;
        switch (Op & 7) {
        case 0:
        case 1:
        case 2: {
            const std::string_view Bytes = Input.Bytes(Arg + 1);
            Model.Append(Bytes);
            Buffer.Append(Bytes);
            In += Bytes;
            break;
        }
        case 3: {
            // The socket's way in: room for a whole read, only some of it used.
            const std::string_view Bytes = Input.Bytes(Arg);
            char *Room = Buffer.Reserve(Bytes.size() + 64);
            if (!Bytes.empty())
                std::memcpy(Room, Bytes.data(), Bytes.size());
            Buffer.Commit(Bytes.size());
            Model.Append(Bytes);
            In += Bytes;
            break;
        }
        case 4:
            TakeBoth(Step, "TakeLine", Model, Buffer, Convert, Out);
            break;
        case 5: {
            const std::string Expected = Arg == 0 ? Model.TakeAll() : Model.TakeHead(Arg);
            const std::string Got = Arg == 0 ? Buffer.TakeAll() : Buffer.TakeHead(Arg);
            Same(Step, Arg == 0 ? "TakeAll" : "TakeHead", std::optional(Expected), std::optional(Got));
            Out.Piece(Got);
            break;
        }
        case 6:
            CompareState(Step, Model, Buffer, !Convert);
            Convert = !Convert;
            break;
        case 7:
            if (Arg == 0) {
                Model.Clear();
                Buffer.Clear();
                In = Out.Bytes();
                Out.Forget();
            } else {
                for (std::size_t I = 0; I < Arg; ++I)
                    TakeBoth(Step, "TakeLine (drain)", Model, Buffer, Convert, Out);
            }
            break;
        }
        // A late partner is asked for after every step, before the next
        // line can be taken, as the socket link does.
        const TLineEnd Joined = Buffer.TakePartner();
        Same(Step, "TakePartner", Model.TakePartner(), Joined);
        Out.Partner(Step, Joined);
        CompareState(Step, Model, Buffer, Convert);
        Same(Step, "handed out and held, against appended", std::optional(In),
             std::optional(Out.Bytes() + Model.Held()));
    }
    for (std::size_t I = 0; I <= Model.Size(); ++I)
        TakeBoth(Step, "TakeLine (final)", Model, Buffer, Convert, Out);
    const std::string Rest = Buffer.TakeAll();
    Same(Step, "TakeAll (final)", std::optional(Model.TakeAll()), std::optional(Rest));
    Out.Piece(Rest);
    Same(Step, "everything handed out, against appended", std::optional(In), std::optional(Out.Bytes()));
}

std::vector<std::string> DrainLines(TLineBuffer &Buffer, bool Convert, TOutput &Out)
{
    std::vector<std::string> Lines;
    Out.Partner(0, Buffer.TakePartner());
    TLineEnd End = TLineEnd::None;
    while (std::optional<std::string> Line = Buffer.TakeLine(Convert, &End)) {
        Out.Line(Line, End);
        Lines.push_back(std::move(*Line));
    }
    return Lines;
}

// The rule for a CR LF split across reads exists so that reads can be cut
// anywhere: cut the stream into pieces whose lengths come from the stream
// itself and compare with reading it in one go.
void CompareChunkings(const std::uint8_t *Data, std::size_t Size)
{
    if (Size == 0)
        return;
    const bool Convert = Data[0] & 1;
    const std::string_view Stream(reinterpret_cast<const char *>(Data) + 1, Size - 1);

    TLineBuffer Whole;
    TOutput WholeOut;
    Whole.Append(Stream);
    const std::vector<std::string> Expected = DrainLines(Whole, Convert, WholeOut);

    TLineBuffer Pieces;
    TOutput PiecesOut;
    std::vector<std::string> Got;
    for (std::size_t At = 0, I = 0; At < Stream.size(); ++I) {
        // Empty reads are allowed, but only so many: the cut must progress.
        const std::size_t Pick = I < 2 * Stream.size()
                                     ? static_cast<unsigned char>(Stream[I % Stream.size()]) % 17
                                     : Stream.size();
        const std::size_t Length = std::min(Pick, Stream.size() - At);
        Pieces.Append(Stream.substr(At, Length));
        At += Length;
        for (std::string &Line : DrainLines(Pieces, Convert, PiecesOut))
            Got.push_back(std::move(Line));
    }
    // The lines with their ends, and the partners that came late, are the
    // stream itself, wherever the reads were cut.
    const std::string WholeRest = Whole.TakeAll();
    const std::string PiecesRest = Pieces.TakeAll();
    Same(0, "rest, one read vs cut into reads", std::optional(WholeRest), std::optional(PiecesRest));
    WholeOut.Piece(WholeRest);
    PiecesOut.Piece(PiecesRest);
    Same(0, "one read, handed out against the stream", std::optional(std::string(Stream)),
         std::optional(WholeOut.Bytes()));
    Same(0, "cut into reads, handed out against the stream", std::optional(std::string(Stream)),
         std::optional(PiecesOut.Bytes()));
    Same(0, "line count, one read vs cut into reads", Expected.size(), Got.size());
    for (std::size_t I = 0; I < Expected.size(); ++I)
        Same(I, "line, one read vs cut into reads", std::optional(Expected[I]), std::optional(Got[I]));
}

} // namespace

void Check(const std::uint8_t *Data, std::size_t Size)
{
    CompareOperations(Data, Size);
    CompareChunkings(Data, Size);
}

} // namespace linecheck
