#include "memoview.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>

TMemoPlace PlaceOf(const QPlainTextEdit *AMemo)
{
    const QScrollBar *bar = AMemo->verticalScrollBar();
    TMemoPlace place;
    place.AtEnd = bar->value() >= bar->maximum();
    if (place.AtEnd)
        return place;
    // A plain text view scrolls by rows of its lines, wrapped ones counting
    // each of their rows.
    const QTextBlock top = AMemo->document()->findBlockByLineNumber(bar->value());
    place.TopLine = top.blockNumber();
    place.TopRow = std::max(0, bar->value() - top.firstLineNumber());
    return place;
}

void RestorePlace(QPlainTextEdit *AMemo, const TMemoPlace &APlace, int ADropped)
{
    QScrollBar *bar = AMemo->verticalScrollBar();
    if (APlace.AtEnd) {
        bar->setValue(bar->maximum());
        return;
    }
    const int line = APlace.TopLine - ADropped;
    const QTextBlock top = AMemo->document()->findBlockByNumber(std::max(0, line));
    bar->setValue(top.firstLineNumber() + (line >= 0 ? APlace.TopRow : 0));
}

void AppendFollowing(QPlainTextEdit *AMemo, const QString &AText, int ALines)
{
    const TMemoPlace place = PlaceOf(AMemo);
    const QTextDocument *document = AMemo->document();
    const int before = document->isEmpty() ? 0 : document->blockCount();
    AMemo->appendPlainText(AText);
    int dropped = 0;
    if (!place.AtEnd) {
        const int added = ALines >= 0 ? ALines : static_cast<int>(AText.count(QLatin1Char('\n'))) + 1;
        dropped = std::max(0, before + added - document->blockCount());
    }
    RestorePlace(AMemo, place, dropped);
}

void ReplaceKeepingPlace(QPlainTextEdit *AMemo, const QString &AText)
{
    const TMemoPlace place = PlaceOf(AMemo);
    AMemo->setPlainText(AText);
    RestorePlace(AMemo, place);
}

