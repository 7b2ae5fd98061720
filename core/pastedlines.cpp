/*
 * Yields the lines of FText one by one as views into it: DoFind() caches where the next line ends,
 * Next() reads that and Take() moves on.
 */
#include "pastedlines.h"

TPastedLines::TPastedLines(const QString &AText, bool AEndLast) : FText(AText), FEndLast(AEndLast)
{
    DoFind();
}

void TPastedLines::DoFind()
{
    FLineEnd = -1;
    FNext = -1;
    for (qsizetype i = FOffset; i < FText.size(); ++i) {
        const QChar c = FText.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        FLineEnd = i;
        // CR LF counts as one break: for "a\r\nb" FLineEnd is 1 and FNext is 3.
        FNext = i + (c == u'\r' && i + 1 < FText.size() && FText.at(i + 1) == u'\n' ? 2 : 1);
        return;
    }
    if (FEndLast && FOffset < FText.size()) {
        FLineEnd = FText.size();
        FNext = FText.size();
    }
}

bool TPastedLines::Next(QStringView &ALine) const
{
    if (FLineEnd < 0)
        return false;
    ALine = QStringView(FText).mid(FOffset, FLineEnd - FOffset);
    return true;
}

void TPastedLines::Take()
{
    if (FLineEnd < 0)
        return;
    FOffset = FNext;
    DoFind();
}
