#include "transcript.h"

#include <QDateTime>

#include <climits>

namespace {

const QString SentLineMarker = QStringLiteral(" <");
const QString SentRawMarker = QStringLiteral("]<");
const QString ReceivedLineMarker = QStringLiteral(" >");
const QString ReceivedRawMarker = QStringLiteral("]>");

bool PlainAscii(char16_t c)
{
    return c >= 0x20 && c < 0x7F;
}

QChar Visible(char16_t c)
{
    if (c == u'\t')
        return QChar(c);
    if (c < 0x20)
        return QChar(char16_t(0x2400 + c)); // Control Pictures: NUL -> U+2400 ...
    if (c == 0x7F)
        return QChar(char16_t(0x2421));
    if (c == 0x85 || c == 0x2028 || c == 0x2029)
        return QChar(char16_t(0x2424)); // SYMBOL FOR NEWLINE
    if ((c >= 0x80 && c < 0xA0) || c == 0xFDD0 || c == 0xFDD1)
        return QChar::ReplacementCharacter;
    return QChar(c);
}

std::string_view ViewOf(const QByteArray &ABytes)
{
    return std::string_view(ABytes.constData(), static_cast<std::size_t>(ABytes.size()));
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

bool Unbroken(const TTranscriptLine &ALine)
{
    if (ALine.Kind == TLineKind::Note || ALine.Bytes.size() <= TTranscript::MaxUnbrokenBytes)
        return false;
    qsizetype run = 0;
    for (const char c : ALine.Bytes) {
        run = (c == ' ' || c == '\t') ? 0 : run + 1;
        if (run > TTranscript::MaxUnbrokenBytes)
            return true;
    }
    return false;
}

void AppendHex(QString &AOut, const QByteArray &ABytes)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    AOut.reserve(AOut.size() + ABytes.size() * 3);
    for (qsizetype i = 0; i < ABytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(ABytes[i]);
        if (i > 0)
            AOut += QLatin1Char(' ');
        AOut += QLatin1Char(Digits[b >> 4]);
        AOut += QLatin1Char(Digits[b & 0x0F]);
    }
}

} // namespace

QString TranscriptMarker(TLineKind AKind)
{
    switch (AKind) {
    case TLineKind::SentLine: return SentLineMarker;
    case TLineKind::SentRaw: return SentRawMarker;
    case TLineKind::ReceivedLine: return ReceivedLineMarker;
    case TLineKind::ReceivedRaw: return ReceivedRawMarker;
    case TLineKind::Note: break;
    }
    return QString();
}

QString TranscriptText(const QString &AText)
{
    QString shown = AText;
    // Most text needs no change; avoid detaching the string for it.
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const char16_t c = shown.at(i).unicode();
        if (PlainAscii(c))
            continue;
        const QChar visible = Visible(c);
        if (visible.unicode() != c)
            shown[i] = visible;
    }
    return shown;
}

QString TranscriptText(std::string_view ABytes)
{
    bool ascii = true;
    for (const char c : ABytes) {
        if (!PlainAscii(static_cast<unsigned char>(c))) {
            ascii = false;
            break;
        }
    }
    const auto size = static_cast<qsizetype>(ABytes.size());
    if (ascii)
        return QString::fromLatin1(ABytes.data(), size);
    return TranscriptText(QString::fromUtf8(ABytes.data(), size));
}

QString RenderLine(const TTranscriptLine &ALine, const TTranscriptOptions &AOptions)
{
    if (ALine.Kind == TLineKind::Note)
        return QString::fromUtf8(ALine.Bytes);
    if (!AOptions.Times && !AOptions.Hex)
        return TranscriptMarker(ALine.Kind) + TranscriptText(ViewOf(ALine.Bytes));
    QString shown;
    if (AOptions.Times) {
        shown = TimeText(ALine.TimeMs);
        shown += QLatin1Char(' ');
    }
    shown += TranscriptMarker(ALine.Kind);
    if (AOptions.Hex)
        AppendHex(shown, ALine.Bytes);
    else
        shown += TranscriptText(ViewOf(ALine.Bytes));
    return shown;
}

TTranscript::TTranscript(int AMaxLines) : FMaxLines(AMaxLines) {}

void TTranscript::Append(TTranscriptLine ALine)
{
    if (Unbroken(ALine))
        ++FUnbrokenLines;
    FLines.push_back(std::move(ALine));
    while (FLines.size() > static_cast<std::size_t>(FMaxLines)) {
        if (Unbroken(FLines.front()))
            --FUnbrokenLines;
        FLines.pop_front();
    }
}

void TTranscript::Clear()
{
    FLines.clear();
    FUnbrokenLines = 0;
}

QString TTranscript::Render(const TTranscriptOptions &AOptions) const
{
    QString all;
    bool first = true;
    for (const TTranscriptLine &line : FLines) {
        if (!first)
            all += QLatin1Char('\n');
        all += RenderLine(line, AOptions);
        first = false;
    }
    return all;
}
