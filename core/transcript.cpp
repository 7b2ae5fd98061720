#include "transcript.h"

#include <QDateTime>
#include <QIODevice>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace {

const QString SentLineMarker = QStringLiteral(" <");
const QString SentRawMarker = QStringLiteral("]<");
const QString ReceivedLineMarker = QStringLiteral(" >");
const QString ReceivedRawMarker = QStringLiteral("]>");

constexpr char UpperDigits[] = "0123456789ABCDEF";
constexpr char LowerDigits[] = "0123456789abcdef";

bool PlainAscii(unsigned char c)
{
    return c >= 0x20 && c < 0x7F;
}

// Valid characters a reader would not see, or that would break the line:
// each could make a line look unlike its bytes.
bool Invisible(char32_t c)
{
    return (c >= 0x80 && c <= 0x9F)        // C1 controls, NEL among them
        || (c >= 0x200B && c <= 0x200F)    // zero-width spaces and joiners, LRM, RLM
        || (c >= 0x2028 && c <= 0x202E)    // line and paragraph separators, bidi embeddings
        || (c >= 0x2060 && c <= 0x2064)    // word joiner, invisible operators
        || (c >= 0x2066 && c <= 0x2069)    // bidi isolates
        || c == 0xFEFF                     // zero-width no-break space, byte order mark
        || (c >= 0xFDD0 && c <= 0xFDEF)    // non-characters; a text document takes some as frame marks
        || (c >= 0xFFF9 && c <= 0xFFFB);   // interlinear annotation marks
}

void AppendToken(TLineLook &ALook, QLatin1StringView AToken)
{
    ALook.Tokens.append({static_cast<int>(ALook.Text.size()), static_cast<int>(AToken.size())});
    ALook.Text += AToken;
}

void AppendByteToken(TLineLook &ALook, unsigned char AByte)
{
    const char token[] = {'\\', 'x', UpperDigits[AByte >> 4], UpperDigits[AByte & 0x0F]};
    AppendToken(ALook, QLatin1StringView(token, 4));
}

void AppendCodeToken(TLineLook &ALook, char32_t ACode)
{
    const char token[] = {'\\', 'u', UpperDigits[(ACode >> 12) & 0x0F], UpperDigits[(ACode >> 8) & 0x0F],
                          UpperDigits[(ACode >> 4) & 0x0F], UpperDigits[ACode & 0x0F]};
    AppendToken(ALook, QLatin1StringView(token, 6));
}

// Tokens of the C0 controls and DEL; false for what shows as itself.
bool AppendControl(TLineLook &ALook, char32_t AChar)
{
    switch (AChar) {
    case 0x00: AppendToken(ALook, QLatin1StringView("\\0")); return true;
    case 0x0D: AppendToken(ALook, QLatin1StringView("\\r")); return true;
    case 0x0A: AppendToken(ALook, QLatin1StringView("\\n")); return true;
    case 0x09: return false;
    default: break;
    }
    if (AChar < 0x20 || AChar == 0x7F) {
        AppendByteToken(ALook, static_cast<unsigned char>(AChar));
        return true;
    }
    return false;
}

bool Continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at the front of ABytes (and its
// character), or 0 when its first byte begins none: overlong forms,
// surrogates, values past U+10FFFF and sequences cut short are not UTF-8.
int DecodeOne(const unsigned char *ABytes, std::size_t ALeft, char32_t &AChar)
{
    const unsigned char b0 = ABytes[0];
    if (b0 < 0x80) {
        AChar = b0;
        return 1;
    }
    int length = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0)
            low = 0xA0;
        else if (b0 == 0xED)
            high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0)
            low = 0x90;
        else if (b0 == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (ALeft < static_cast<std::size_t>(length) || ABytes[1] < low || ABytes[1] > high)
        return 0;
    char32_t c = b0 & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        if (!Continuation(ABytes[i]))
            return 0;
        c = (c << 6) | (ABytes[i] & 0x3F);
    }
    AChar = c;
    return length;
}

// Local time of day to the millisecond. Turning a time into local time looks
// up the time zone each time; lines come many to a second, so the text of
// the last second is kept.
QString TimeText(qint64 AMs)
{
    thread_local qint64 cachedSecond = LLONG_MIN;
    thread_local QString cachedText;
    qint64 second = AMs / 1000;
    if (AMs % 1000 < 0)
        --second;
    if (second != cachedSecond) {
        cachedText = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(QStringLiteral("hh:mm:ss"));
        cachedSecond = second;
    }
    const int ms = static_cast<int>(AMs - second * 1000);
    QString text = cachedText;
    text += QLatin1Char('.');
    text += QLatin1Char(char('0' + ms / 100));
    text += QLatin1Char(char('0' + ms / 10 % 10));
    text += QLatin1Char(char('0' + ms % 10));
    return text;
}

// Bytes as text, written through a small buffer: a line of random bytes is
// mostly escapes and short runs of characters, and appending each of them to
// the text on its own cost more than all the rest of showing the line. The
// tokens are noted only when AWithTokens: the status and the system log
// want the text alone.
class TTextWriter {
public:
    TTextWriter(TLineLook &ALook, bool AWithTokens) : FLook(ALook), FWithTokens(AWithTokens) {}
    ~TTextWriter() { Flush(); }

    void Char(char16_t AUnit)
    {
        if (FUsed == Room)
            Flush();
        FBuffer[FUsed++] = AUnit;
    }
    void Code(char32_t ACode)
    {
        if (ACode < 0x10000) {
            Char(static_cast<char16_t>(ACode));
            return;
        }
        Char(QChar::highSurrogate(ACode));
        Char(QChar::lowSurrogate(ACode));
    }
    void Token(const char *AToken, int ALength)
    {
        if (FUsed + ALength > Room)
            Flush();
        if (FWithTokens)
            FLook.Tokens.append({static_cast<int>(FLook.Text.size() + FUsed), ALength});
        for (int i = 0; i < ALength; ++i)
            FBuffer[FUsed++] = static_cast<unsigned char>(AToken[i]);
    }
    void Byte(unsigned char AByte)
    {
        const char token[] = {'\\', 'x', UpperDigits[AByte >> 4], UpperDigits[AByte & 0x0F]};
        Token(token, 4);
    }
    void Escape(char32_t ACode)
    {
        const char token[] = {'\\', 'u', UpperDigits[(ACode >> 12) & 0x0F], UpperDigits[(ACode >> 8) & 0x0F],
                              UpperDigits[(ACode >> 4) & 0x0F], UpperDigits[ACode & 0x0F]};
        Token(token, 6);
    }
    // A byte that shows on its own (as itself or as its token), from
    // ByteShows.
    void Shown(const char16_t *AUnits, int ALength, bool AToken)
    {
        if (FUsed + 4 > Room)
            Flush();
        if (FWithTokens && AToken)
            FLook.Tokens.append({static_cast<int>(FLook.Text.size() + FUsed), ALength});
        // Always four units: no branch on what the byte is.
        std::memcpy(FBuffer + FUsed, AUnits, 4 * sizeof(char16_t));
        FUsed += ALength;
    }
    void Flush()
    {
        if (FUsed > 0)
            FLook.Text.append(reinterpret_cast<const QChar *>(FBuffer), FUsed);
        FUsed = 0;
    }

private:
    static constexpr qsizetype Room = 2048;
    TLineLook &FLook;
    const bool FWithTokens;
    char16_t FBuffer[Room];
    qsizetype FUsed = 0;
};

// How each byte shows when it stands for itself: printable ASCII and TAB
// as themselves, controls and bytes that cannot be part of UTF-8 as their
// tokens. Lead bytes of UTF-8 need a look at what follows them. Random
// bytes make every branch on a byte's kind a guess, so the common kinds
// take the same path.
struct TByteShow {
    char16_t Units[4] = {};
    unsigned char Length = 0;
    bool Token = false;
    bool Lead = false;
};

const std::array<TByteShow, 256> &ByteShows()
{
    static const std::array<TByteShow, 256> shows = [] {
        std::array<TByteShow, 256> table{};
        for (int b = 0; b < 256; ++b) {
            TByteShow &show = table[static_cast<std::size_t>(b)];
            const auto byte = static_cast<unsigned char>(b);
            if (PlainAscii(byte) || byte == '\t') {
                show.Units[0] = byte;
                show.Length = 1;
            } else if (byte >= 0xC2 && byte <= 0xF4) {
                show.Lead = true;
            } else {
                TLineLook look;
                if (!AppendControl(look, byte))
                    AppendByteToken(look, byte);
                for (qsizetype i = 0; i < look.Text.size(); ++i)
                    show.Units[i] = look.Text.at(i).unicode();
                show.Length = static_cast<unsigned char>(look.Text.size());
                show.Token = true;
            }
        }
        return table;
    }();
    return shows;
}

void AppendText(TLineLook &ALook, std::string_view ABytes, bool AWithTokens = true)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(ABytes.data());
    const std::size_t size = ABytes.size();
    // At least a character a byte but for non-ASCII text; random bytes take
    // about three. A text that is only looked at (a status, a line saved)
    // may be roomy, within bounds; a line a view keeps is not.
    const std::size_t room = AWithTokens ? size : std::min(3 * size, size + std::size_t(64 * 1024));
    ALook.Text.reserve(ALook.Text.size() + static_cast<qsizetype>(room));
    TTextWriter out(ALook, AWithTokens);
    const std::array<TByteShow, 256> &shows = ByteShows();
    std::size_t i = 0;
    while (i < size) {
        const TByteShow &show = shows[bytes[i]];
        if (!show.Lead) {
            out.Shown(show.Units, show.Length, show.Token);
            ++i;
            continue;
        }
        char32_t c = 0;
        const int length = DecodeOne(bytes + i, size - i, c);
        if (length == 0) {
            out.Byte(bytes[i]);
            ++i;
            continue;
        }
        // A lead byte decodes to U+0080 or above: ASCII shows on its own.
        if (Invisible(c))
            out.Escape(c);
        else
            out.Code(c);
        i += static_cast<std::size_t>(length);
    }
}

void AppendText(TLineLook &ALook, const QString &AText)
{
    const qsizetype size = AText.size();
    qsizetype runStart = 0;
    const auto flush = [&](qsizetype AEnd) {
        if (AEnd > runStart)
            ALook.Text += QStringView(AText).mid(runStart, AEnd - runStart);
    };
    for (qsizetype i = 0; i < size;) {
        const char16_t unit = AText.at(i).unicode();
        if (unit >= 0x20 && unit < 0x7F) {
            ++i;
            continue;
        }
        char32_t c = unit;
        qsizetype length = 1;
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(AText.at(i + 1).unicode())) {
            c = QChar::surrogateToUcs4(unit, AText.at(i + 1).unicode());
            length = 2;
        }
        const bool lone = QChar::isSurrogate(c);
        if (lone || Invisible(c) || (c < 0x80 && c != '\t')) {
            flush(i);
            if (c < 0x80)
                AppendControl(ALook, c);
            else
                AppendCodeToken(ALook, c);
            runStart = i + length;
        }
        i += length;
    }
    flush(size);
}

// Rows of 16 bytes as `hexdump -C` lays them out, without its closing
// offset row: "00000010  61 62 ... 68  69 ... 70  |abcdefghijklmnop|".
void AppendHexDump(QString &AOut, QByteArrayView ABytes, std::string_view AEnd, qsizetype AIndent)
{
    const qsizetype total = ABytes.size() + static_cast<qsizetype>(AEnd.size());
    const auto byteAt = [&](qsizetype AAt) -> unsigned char {
        return static_cast<unsigned char>(AAt < ABytes.size() ? ABytes[AAt] : AEnd[static_cast<std::size_t>(AAt - ABytes.size())]);
    };
    const qsizetype rows = (total + 15) / 16;
    AOut.reserve(AOut.size() + rows * (78 + AIndent + 1));
    char row[78];
    for (qsizetype offset = 0; offset < total; offset += 16) {
        if (offset > 0) {
            AOut += QLatin1Char('\n');
            AOut += QString(AIndent, QLatin1Char(' '));
        }
        const int count = static_cast<int>(std::min<qsizetype>(16, total - offset));
        std::memset(row, ' ', 60);
        for (int d = 0; d < 8; ++d)
            row[d] = LowerDigits[(static_cast<quint64>(offset) >> (4 * (7 - d))) & 0x0F];
        row[60] = '|';
        for (int j = 0; j < count; ++j) {
            const unsigned char b = byteAt(offset + j);
            const int at = 10 + 3 * j + (j >= 8 ? 1 : 0);
            row[at] = LowerDigits[b >> 4];
            row[at + 1] = LowerDigits[b & 0x0F];
            row[61 + j] = PlainAscii(b) ? static_cast<char>(b) : '.';
        }
        row[61 + count] = '|';
        AOut += QLatin1StringView(row, 62 + count);
    }
}

TLineRole RoleOf(TLineKind AKind)
{
    switch (AKind) {
    case TLineKind::Note: return TLineRole::Note;
    case TLineKind::Error: return TLineRole::Error;
    case TLineKind::Sent:
    case TLineKind::ScriptSent: return TLineRole::Sent;
    case TLineKind::Received:
    case TLineKind::Closed: break;
    }
    return TLineRole::Received;
}

std::string_view ViewOf(QByteArrayView ABytes)
{
    return std::string_view(ABytes.data(), static_cast<std::size_t>(ABytes.size()));
}

bool Unbroken(TLineKind AKind, QByteArrayView ABytes)
{
    if (AKind == TLineKind::Note || AKind == TLineKind::Error || ABytes.size() <= TTranscript::MaxUnbrokenBytes)
        return false;
    qsizetype run = 0;
    for (const char c : ABytes) {
        run = (c == ' ' || c == '\t') ? 0 : run + 1;
        if (run > TTranscript::MaxUnbrokenBytes)
            return true;
    }
    return false;
}

} // namespace

QString TranscriptMarker(TLineKind AKind, TLineEnd AEnd)
{
    switch (AKind) {
    case TLineKind::Sent:
    case TLineKind::ScriptSent: return AEnd == TLineEnd::None ? SentRawMarker : SentLineMarker;
    case TLineKind::Received: return AEnd == TLineEnd::None ? ReceivedRawMarker : ReceivedLineMarker;
    case TLineKind::Closed: return ReceivedLineMarker;
    case TLineKind::Note:
    case TLineKind::Error: break;
    }
    return QString();
}

TLineLook TextLook(std::string_view ABytes)
{
    TLineLook look;
    AppendText(look, ABytes);
    return look;
}

TLineLook TextLook(const QString &AText)
{
    TLineLook look;
    AppendText(look, AText);
    return look;
}

QString TranscriptText(std::string_view ABytes)
{
    // Most lines are plain ASCII and need no decoding at all.
    if (std::all_of(ABytes.begin(), ABytes.end(), [](char c) { return PlainAscii(static_cast<unsigned char>(c)); }))
        return QString::fromLatin1(ABytes.data(), static_cast<qsizetype>(ABytes.size()));
    TLineLook look;
    AppendText(look, ABytes, false);
    return look.Text;
}

QString TranscriptText(const QString &AText)
{
    return TextLook(AText).Text;
}

namespace {

TLineLook DoRenderLook(const TTranscriptLine &ALine, const TTranscriptOptions &AOptions, bool AWithTokens)
{
    TLineLook look;
    look.Role = RoleOf(ALine.Kind);
    if (ALine.Kind == TLineKind::Note || ALine.Kind == TLineKind::Error) {
        look.Text = QString::fromUtf8(ALine.Bytes);
        return look;
    }
    if (AOptions.Times) {
        look.Text = TimeText(ALine.TimeMs);
        look.Text += QLatin1Char(' ');
    }
    look.Text += TranscriptMarker(ALine.Kind, ALine.End);
    const std::string_view bytes = ViewOf(ALine.Bytes);
    if (AOptions.Hex) {
        const std::string_view end = LineEndBytes(ALine.Kind == TLineKind::Closed ? TLineEnd::None : ALine.End);
        if (bytes.empty() && end.empty())
            return look;
        look.Text += QLatin1Char(' ');
        AppendHexDump(look.Text, ALine.Bytes, end, look.Text.size());
        return look;
    }
    if (ALine.Kind == TLineKind::Closed)
        return look;
    AppendText(look, bytes, AWithTokens);
    // A received line's end is told by its marker; a sent line's end is
    // CR LF unless the window chose another, which then shows.
    const bool sent = ALine.Kind == TLineKind::Sent || ALine.Kind == TLineKind::ScriptSent;
    if (sent && ALine.End != TLineEnd::CRLF)
        AppendText(look, LineEndBytes(ALine.End), AWithTokens);
    if (ALine.Kind == TLineKind::ScriptSent)
        look.Text += QString::fromUtf8(ScriptMark);
    return look;
}

} // namespace

TLineLook RenderLook(const TTranscriptLine &ALine, const TTranscriptOptions &AOptions)
{
    return DoRenderLook(ALine, AOptions, true);
}

QString RenderLine(const TTranscriptLine &ALine, const TTranscriptOptions &AOptions)
{
    return DoRenderLook(ALine, AOptions, false).Text;
}

// A line appended at the cap is held before the oldest goes.
TTranscript::TTranscript(int AMaxLines)
    : FEntries(static_cast<std::size_t>(std::max(0, AMaxLines)) + 1), FMaxLines(std::max(0, AMaxLines))
{
}

TTranscript::~TTranscript() = default;

void TTranscript::Append(TLineKind AKind, qint64 ATimeMs, QByteArrayView ABytes, TLineEnd AEnd)
{
    if (AKind == TLineKind::Received)
        FOpen.reset();
    // One entry can hold no more; the rest follows as lines of their own,
    // so that no byte is lost and the bytes stay in order.
    while (ABytes.size() > MaxLineBytes) {
        DoAppend(AKind, ATimeMs, ABytes.first(MaxLineBytes), TLineEnd::None);
        ABytes = ABytes.sliced(MaxLineBytes);
    }
    DoAppend(AKind, ATimeMs, ABytes, AEnd);
}

void TTranscript::DoAppend(TLineKind AKind, qint64 ATimeMs, QByteArrayView ABytes, TLineEnd AEnd)
{
    if (AKind == TLineKind::Closed) {
        ABytes = QByteArrayView();
        AEnd = TLineEnd::None;
    }
    const auto length = static_cast<std::uint32_t>(ABytes.size());
    TChunk &chunk = DoRoomFor(length);
    TEntry entry{ATimeMs, FFirstChunk + static_cast<std::uint32_t>(FChunks.size() - 1), chunk.Used, length,
                 AKind, AEnd, Unbroken(AKind, ABytes)};
    if (length > 0)
        std::memcpy(chunk.Bytes.get() + chunk.Used, ABytes.data(), length);
    chunk.Used += length;
    ++chunk.Lines;
    if (entry.Unbroken)
        ++FUnbrokenLines;
    if (AKind == TLineKind::Received)
        FLastReceived = FDropped + static_cast<qint64>(FEntries.size());
    FEntries.push_back(entry);
    while (!FEntries.empty() && FEntries.size() + (FOpen ? 1 : 0) > static_cast<std::size_t>(FMaxLines))
        DoDropOldest();
}

void TTranscript::SetOpen(qint64 ATimeMs, QByteArrayView ABytes)
{
    if (FMaxLines == 0)
        return;
    if (!FOpen)
        FOpen.emplace();
    FOpen->TimeMs = ATimeMs;
    FOpen->Bytes.resize(ABytes.size());
    if (!ABytes.isEmpty())
        std::memcpy(FOpen->Bytes.data(), ABytes.data(), static_cast<std::size_t>(ABytes.size()));
    while (!FEntries.empty() && FEntries.size() + 1 > static_cast<std::size_t>(FMaxLines))
        DoDropOldest();
}

TTranscript::TChunk &TTranscript::DoRoomFor(std::uint32_t ALength)
{
    if (!FChunks.empty()) {
        TChunk &last = FChunks.back();
        if (last.Lines == 0)
            last.Used = 0;
        if (last.Capacity - last.Used >= ALength)
            return last;
    }
    const std::uint32_t grown = FChunks.empty() ? FirstChunk : std::min(LargestChunk, FChunks.back().Capacity * 2);
    TChunk chunk;
    chunk.Capacity = std::max(grown, ALength);
    if (FSpare && chunk.Capacity == LargestChunk)
        chunk.Bytes = std::move(FSpare);
    else
        chunk.Bytes = std::make_unique_for_overwrite<char[]>(chunk.Capacity);
    // The last chunk may be empty now that its lines have gone; a new
    // one takes its place rather than following it.
    if (!FChunks.empty() && FChunks.back().Lines == 0) {
        FChunks.back() = std::move(chunk);
        return FChunks.back();
    }
    FChunks.push_back(std::move(chunk));
    return FChunks.back();
}

void TTranscript::DoDropOldest()
{
    const TEntry &oldest = FEntries.front();
    if (oldest.Unbroken)
        --FUnbrokenLines;
    if (oldest.Kind == TLineKind::Received)
        FDroppedReceivedBytes += oldest.Length + static_cast<qint64>(LineEndBytes(oldest.End).size());
    // Lines go oldest first, so the oldest line's chunk is the first one.
    TChunk &chunk = FChunks.front();
    --chunk.Lines;
    if (chunk.Lines == 0 && FChunks.size() > 1) {
        // At the cap a chunk goes for every one that comes: it is used
        // again, where new memory would cost a page fault a page.
        if (chunk.Capacity == LargestChunk)
            FSpare = std::move(chunk.Bytes);
        FChunks.erase(FChunks.begin());
        ++FFirstChunk;
    }
    FEntries.pop_front();
    ++FDropped;
}

int TTranscript::FixLastReceivedEnd(TLineEnd AEnd)
{
    if (FLastReceived < 0)
        return -1;
    const TLineEnd lone = AEnd == TLineEnd::CRLF ? TLineEnd::CR : AEnd == TLineEnd::LFCR ? TLineEnd::LF : TLineEnd::None;
    if (FLastReceived < FDropped) {
        // The line has gone, and with it the byte that completes its end.
        if (lone != TLineEnd::None)
            ++FDroppedReceivedBytes;
        return -1;
    }
    const auto index = static_cast<std::size_t>(FLastReceived - FDropped);
    TEntry &entry = FEntries[index];
    if (lone == TLineEnd::None || entry.End != lone)
        return -1;
    entry.End = AEnd;
    return static_cast<int>(index);
}

void TTranscript::Clear()
{
    // FOpen stays.
    FEntries.clear();
    FChunks.clear();
    FSpare.reset();
    FFirstChunk = 0;
    FUnbrokenLines = 0;
    FDropped = 0;
    FLastReceived = -1;
    FDroppedReceivedBytes = 0;
}

QByteArrayView TTranscript::BytesOf(const TEntry &AEntry) const
{
    if (AEntry.Length == 0)
        return QByteArrayView();
    const TChunk &chunk = FChunks[AEntry.Chunk - FFirstChunk];
    return QByteArrayView(chunk.Bytes.get() + AEntry.Offset, static_cast<qsizetype>(AEntry.Length));
}

TTranscriptLine TTranscript::At(int AIndex) const
{
    if (FOpen && static_cast<std::size_t>(AIndex) == FEntries.size())
        return {TLineKind::Received, FOpen->TimeMs, FOpen->Bytes, TLineEnd::None};
    const TEntry &entry = FEntries[static_cast<std::size_t>(AIndex)];
    return {entry.Kind, entry.TimeMs, BytesOf(entry), entry.End};
}

QString TTranscript::Render(const TTranscriptOptions &AOptions) const
{
    QString all;
    bool first = true;
    for (std::size_t i = 0; i < FEntries.size(); ++i) {
        const TEntry &entry = FEntries[i];
        if (!first)
            all += QLatin1Char('\n');
        all += RenderLine({entry.Kind, entry.TimeMs, BytesOf(entry), entry.End}, AOptions);
        first = false;
    }
    if (FOpen) {
        if (!first)
            all += QLatin1Char('\n');
        all += RenderLine(At(Size() - 1), AOptions);
    }
    return all;
}

bool TTranscript::ForEachReceived(const std::function<bool(QByteArrayView)> &ASink) const
{
    for (std::size_t i = 0; i < FEntries.size(); ++i) {
        const TEntry &entry = FEntries[i];
        if (entry.Kind != TLineKind::Received)
            continue;
        const std::string_view end = LineEndBytes(entry.End);
        if ((entry.Length > 0 && !ASink(BytesOf(entry)))
            || (!end.empty() && !ASink(QByteArrayView(end.data(), static_cast<qsizetype>(end.size())))))
            return false;
    }
    return !FOpen || FOpen->Bytes.isEmpty() || ASink(FOpen->Bytes);
}

bool TTranscript::WriteReceived(QIODevice &ADevice) const
{
    // Gathered into large writes: most lines are a few dozen bytes.
    constexpr qsizetype Gather = 256 * 1024;
    QByteArray pending;
    pending.reserve(Gather);
    const auto write = [&ADevice](QByteArrayView ABytes) {
        return ADevice.write(ABytes.data(), ABytes.size()) == ABytes.size();
    };
    const bool walked = ForEachReceived([&](QByteArrayView ABytes) {
        if (pending.size() + ABytes.size() > Gather) {
            if (!write(pending))
                return false;
            pending.clear();
        }
        if (ABytes.size() >= Gather)
            return write(ABytes);
        pending.append(ABytes);
        return true;
    });
    return walked && write(pending);
}

std::size_t TTranscript::MemoryBytes() const
{
    std::size_t bytes = FEntries.capacity() * sizeof(TEntry) + FChunks.size() * sizeof(TChunk);
    for (const TChunk &chunk : FChunks)
        bytes += chunk.Capacity;
    if (FOpen)
        bytes += static_cast<std::size_t>(FOpen->Bytes.capacity());
    return bytes + (FSpare ? LargestChunk : 0);
}

namespace {

// Runs AChange on AModel and tells what it did.
template <typename F> TTranscriptChange DoCounted(TTranscript &AModel, F &&AChange)
{
    const int size = AModel.Size();
    const qint64 dropped = AModel.DroppedLines();
    const bool open = AModel.HasOpen();
    AChange();
    const int gone = static_cast<int>(AModel.DroppedLines() - dropped);
    TTranscriptChange change;
    // A line too long for one entry is kept as several.
    change.Added = AModel.Size() - size + gone;
    change.Dropped = gone;
    if (open && size - 1 - gone >= 0)
        change.Changed = size - 1 - gone;
    return change;
}

} // namespace

TTranscriptChange AppendCounted(TTranscript &AModel, const TTranscriptLine &ALine)
{
    return DoCounted(AModel, [&] { AModel.Append(ALine); });
}

TTranscriptChange SetOpenCounted(TTranscript &AModel, qint64 ATimeMs, QByteArrayView ABytes)
{
    return DoCounted(AModel, [&] { AModel.SetOpen(ATimeMs, ABytes); });
}
