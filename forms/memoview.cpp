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

namespace {

const char *const LineCapProperty = "linetalkLineCap";

// Drops the lines before the last ACap. The cut is found by the position of
// the first line kept, which needs no layout of the lines dropped.
int DropOldest(QTextDocument *ADocument, int ACap)
{
    const int excess = ADocument->blockCount() - ACap;
    if (ACap <= 0 || excess <= 0)
        return 0;
    QTextCursor cut(ADocument);
    cut.setPosition(0);
    cut.setPosition(ADocument->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
    cut.removeSelectedText();
    return excess;
}

} // namespace

void MakeCappedLog(QPlainTextEdit *AMemo, int ACap)
{
    AMemo->setMaximumBlockCount(0);
    AMemo->document()->setUndoRedoEnabled(false);
    AMemo->setProperty(LineCapProperty, ACap);
}

int LineCap(const QPlainTextEdit *AMemo)
{
    return AMemo->property(LineCapProperty).toInt();
}

void AppendFollowing(QPlainTextEdit *AMemo, const QString &AText)
{
    const TMemoPlace place = PlaceOf(AMemo);
    AMemo->appendPlainText(AText);
    const int dropped = DropOldest(AMemo->document(), LineCap(AMemo));
    RestorePlace(AMemo, place, dropped);
}

void ReplaceKeepingPlace(QPlainTextEdit *AMemo, const QString &AText)
{
    const TMemoPlace place = PlaceOf(AMemo);
    AMemo->setPlainText(AText);
    RestorePlace(AMemo, place);
}

