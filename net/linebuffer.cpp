#include "linebuffer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';

char Partner(char LineEnd)
{
    return LineEnd == CR ? LF : CR;
}

TLineEnd EndOf(const char *AFirst, std::size_t ALength)
{
    if (AFirst[0] == CR)
        return ALength == 2 ? TLineEnd::CRLF : TLineEnd::CR;
    return ALength == 2 ? TLineEnd::LFCR : TLineEnd::LF;
}

// Offset of the first CR or LF in [From, Limit), or Limit when there is none.
// Two memchr passes beat a byte loop by far on long runs without either.
std::size_t FindEither(const char *Data, std::size_t From, std::size_t Limit)
{
    if (From == Limit)
        return Limit;
    const void *Lf = std::memchr(Data + From, LF, Limit - From);
    const std::size_t LfPos = Lf ? static_cast<const char *>(Lf) - Data : Limit;
    const void *Cr = std::memchr(Data + From, CR, LfPos - From);
    return Cr ? static_cast<const char *>(Cr) - Data : LfPos;
}

std::size_t FindLf(const char *Data, std::size_t From, std::size_t Limit)
{
    if (From == Limit)
        return Limit;
    const void *Lf = std::memchr(Data + From, LF, Limit - From);
    return Lf ? static_cast<const char *>(Lf) - Data : Limit;
}

} // namespace

TLineBuffer::TLineBuffer(std::size_t MaxLine)
    : FMaxLine(MaxLine)
{
}

void TLineBuffer::Append(std::string_view Data)
{
    if (Data.empty())
        return;
    std::memcpy(Reserve(Data.size()), Data.data(), Data.size());
    Commit(Data.size());
}

char *TLineBuffer::Reserve(std::size_t Size)
{
    if (Empty())
        FBegin = FEnd = 0;
    if (FCapacity - FEnd < Size)
        Grow(Size);
    return FStorage.get() + FEnd;
}

void TLineBuffer::Grow(std::size_t Size)
{
    const std::size_t Live = this->Size();
    // Sliding the live bytes down is only worth it when at least as many
    // bytes were consumed since: that keeps the copying linear overall.
    if (FBegin >= Live && FCapacity - Live >= Size) {
        std::memmove(FStorage.get(), FStorage.get() + FBegin, Live);
    } else {
        const std::size_t NewCapacity = std::max({FCapacity * 2, Live + Size, std::size_t{256}});
        auto NewStorage = std::make_unique_for_overwrite<char[]>(NewCapacity);
        if (Live > 0)
            std::memcpy(NewStorage.get(), FStorage.get() + FBegin, Live);
        FStorage = std::move(NewStorage);
        FCapacity = NewCapacity;
    }
    FBegin = 0;
    FEnd = Live;
}

void TLineBuffer::Commit(std::size_t Count)
{
    if (Count == 0)
        return;
    if (FDropNext != 0) {
        // Only ever remembered with nothing held, so the first new byte is
        // the first byte the next hand-out would see.
        if (FStorage[FEnd] == FDropNext) {
            ++FEnd;
            --Count;
            FBegin = FEnd;
            FPartner = FDropNext == LF ? TLineEnd::CRLF : TLineEnd::LFCR;
        }
        FDropNext = 0;
    }
    FEnd += Count;
}

std::optional<TLineBuffer::TEndAt> TLineBuffer::FindLineEnd(bool ConvertLineEnd) const
{
    const std::size_t Limit = SearchLimit();
    const bool CacheUsable = !ConvertLineEnd || FScannedForCR;
    const std::size_t From = CacheUsable ? std::min(FScanned, Limit) : 0;
    const char *Bytes = Data();
    const std::size_t Pos = ConvertLineEnd ? FindEither(Bytes, From, Limit)
                                           : FindLf(Bytes, From, Limit);
    FScanned = Pos;
    FScannedForCR = ConvertLineEnd;
    if (Pos == Limit)
        return std::nullopt;
    if (!ConvertLineEnd)
        return TEndAt{Pos, 1};
    const bool Paired = Pos + 1 < Size() && Bytes[Pos + 1] == Partner(Bytes[Pos]);
    return TEndAt{Pos, Paired ? std::size_t{2} : std::size_t{1}};
}

std::string TLineBuffer::TakeConvertedLine(bool &Taken, TLineEnd &AEnd)
{
    const std::optional<TEndAt> End = FindLineEnd(true);
    Taken = End.has_value();
    if (!Taken) {
        AEnd = TLineEnd::None;
        return {};
    }
    const char *Bytes = Data();
    AEnd = EndOf(Bytes + End->Pos, End->Length);
    const std::size_t Consumed = End->Pos + End->Length;
    // A lone CR (LF) as the very last byte held: its partner may still be
    // on the way and must not end a second line when it comes.
    if (End->Length == 1 && Consumed == Size())
        FDropNext = Partner(Bytes[End->Pos]);
    FBegin += Consumed;
    FScanned = 0;
    FScannedForCR = false;
    return std::string(Bytes, End->Pos);
}

std::optional<std::string> TLineBuffer::TakeLine(bool ConvertLineEnd, TLineEnd *AEnd)
{
    bool Taken = false;
    TLineEnd End = TLineEnd::None;
    std::string Line = TakeLine(ConvertLineEnd, Taken, End);
    if (AEnd)
        *AEnd = End;
    if (!Taken)
        return std::nullopt;
    return Line;
}

TLineEnd TLineBuffer::TakePartner()
{
    const TLineEnd Joined = FPartner;
    FPartner = TLineEnd::None;
    return Joined;
}

std::string TLineBuffer::TakeAll()
{
    if (Empty())
        return {};
    std::string All(Data(), Size());
    FBegin = FEnd = 0;
    FScanned = 0;
    FScannedForCR = false;
    return All;
}

std::string TLineBuffer::TakeHead(std::size_t Count)
{
    if (Count >= Size())
        return TakeAll();
    std::string Head(Data(), Count);
    FBegin += Count;
    // What was scanned began at the old front; start over from the new one.
    FScanned = 0;
    FScannedForCR = false;
    return Head;
}

bool TLineBuffer::HasLine(bool ConvertLineEnd) const
{
    return FindLineEnd(ConvertLineEnd).has_value();
}

bool TLineBuffer::Overlong(bool ConvertLineEnd) const
{
    return FMaxLine != NoLimit && Size() > FMaxLine && !FindLineEnd(ConvertLineEnd);
}

void TLineBuffer::Clear()
{
    FStorage.reset();
    FCapacity = 0;
    FBegin = FEnd = 0;
    FDropNext = 0;
    FPartner = TLineEnd::None;
    FScanned = 0;
    FScannedForCR = false;
}
