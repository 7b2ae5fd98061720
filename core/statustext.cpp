#include "statustext.h"

#include <algorithm>

namespace {

// A byte shows as at least a third of a character (three bytes of UTF-8
// make one), so these bytes show as more than the bound: whatever follows
// them could never be seen.
constexpr qsizetype EnoughBytes = 4 * (MaxStatusChars + 1);

// Where a text may be cut to keep AChars characters or a few more without
// splitting a surrogate pair.
qsizetype CutAt(const QString &AText, qsizetype AChars)
{
    if (AChars <= 0 || AChars >= AText.size())
        return std::min(std::max<qsizetype>(AChars, 0), AText.size());
    return AText.at(AChars - 1).isHighSurrogate() ? AChars - 1 : AChars;
}

} // namespace

QString BoundedText(const QString &AText)
{
    if (AText.size() <= MaxStatusChars)
        return AText;
    return AText.left(CutAt(AText, MaxStatusChars)) + StatusEllipsis;
}

QString StatusLineText(const TTranscriptLine &ALine)
{
    if (ALine.Bytes.size() <= EnoughBytes)
        return BoundedText(RenderLine(ALine));
    TTranscriptLine head = ALine;
    head.Bytes = ALine.Bytes.first(EnoughBytes);
    return BoundedText(RenderLine(head));
}

QString StatusTypedText(const QString &AText)
{
    // Every character of typed text shows as at least one.
    const qsizetype enough = MaxStatusChars + 2;
    if (AText.size() <= enough)
        return BoundedText(TranscriptText(AText));
    return BoundedText(TranscriptText(AText.left(CutAt(AText, enough))));
}

QString StatusBytesText(std::string_view ABytes)
{
    return BoundedText(TranscriptText(ABytes.substr(0, EnoughBytes)));
}

QString StatusText(const TLineStatus &AStatus)
{
    return QString::fromUtf8(AStatus.Head) + StatusLineText(AStatus.Line);
}

void TKeptLineStatus::Keep(const TLineStatus &AStatus)
{
    if (FHead != AStatus.Head)
        FHead = AStatus.Head.toByteArray();
    // Kept in the same memory line after line; what lies past EnoughBytes
    // could never show.
    FBytes.resize(0);
    FBytes.append(AStatus.Line.Bytes.first(std::min(AStatus.Line.Bytes.size(), EnoughBytes + 1)));
    FLine = AStatus.Line;
    FLine.Bytes = QByteArrayView();
}

QString TKeptLineStatus::Text() const
{
    TTranscriptLine line = FLine;
    line.Bytes = FBytes;
    return StatusText({FHead, line});
}

void AppendStatusLineUtf8(QByteArray &ATo, const TTranscriptLine &ALine)
{
    // Printable ASCII shows as itself after the marker, and it is UTF-8
    // already.
    const QString marker = TranscriptMarker(ALine.Kind, ALine.End);
    const auto printable = [](char c) { return c >= 0x20 && c < 0x7F; };
    const bool plain = ALine.Kind == TLineKind::Received && marker.size() + ALine.Bytes.size() <= MaxStatusChars
        && std::all_of(marker.cbegin(), marker.cend(), [](QChar c) { return c.unicode() < 0x80; })
        && std::all_of(ALine.Bytes.cbegin(), ALine.Bytes.cend(), printable);
    if (!plain) {
        ATo += StatusLineText(ALine).toUtf8();
        return;
    }
    for (const QChar c : marker)
        ATo += static_cast<char>(c.unicode());
    ATo += ALine.Bytes;
}

QString SocketErrorText(int ACode, const std::string &ADesc)
{
    return QStringLiteral("E%1: %2").arg(ACode).arg(QString::fromStdString(ADesc));
}
