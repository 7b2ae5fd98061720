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

QString SocketErrorText(int ACode, const std::string &ADesc)
{
    return QStringLiteral("E%1: %2").arg(ACode).arg(QString::fromStdString(ADesc));
}
