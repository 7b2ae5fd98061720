#include "findbar.h"

#include "ui_findbar.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

namespace {

// Matches other than the current one: dark text on yellow reads well on
// light and dark palettes alike.
QTextCharFormat MatchFormat()
{
    QTextCharFormat format;
    format.setBackground(QColor(255, 221, 0));
    format.setForeground(QColor(0, 0, 0));
    return format;
}

} // namespace

TFindBar::TFindBar(QWidget *AParent) : QWidget(AParent), FDesign(std::make_unique<Ui::FindBar>())
{
    FDesign->setupUi(this);
    FindEdit = FDesign->FindEdit;
    PreviousButton = FDesign->PreviousButton;
    NextButton = FDesign->NextButton;
    CloseButton = FDesign->CloseButton;
    MatchLabel = FDesign->MatchLabel;

    FHighlightSoon = new QTimer(this);
    FHighlightSoon->setSingleShot(true);
    FHighlightSoon->setInterval(0);
    connect(FHighlightSoon, &QTimer::timeout, this, &TFindBar::DoHighlight);

    connect(FindEdit, &QLineEdit::textChanged, this, &TFindBar::FindEditChange);
    connect(PreviousButton, &QToolButton::clicked, this, &TFindBar::FindPrevious);
    connect(NextButton, &QToolButton::clicked, this, &TFindBar::FindNext);
    connect(CloseButton, &QToolButton::clicked, this, &TFindBar::CloseButtonClick);
    FindEdit->installEventFilter(this);
    // Opened on demand.
    hide();
}

TFindBar::~TFindBar() = default;

void TFindBar::Attach(QPlainTextEdit *AMemo)
{
    FMemo = AMemo;
    auto later = [this] {
        if (isVisible())
            FHighlightSoon->start();
    };
    connect(AMemo->verticalScrollBar(), &QScrollBar::valueChanged, this, later);
    connect(AMemo->verticalScrollBar(), &QScrollBar::rangeChanged, this, later);
    connect(AMemo->document(), &QTextDocument::contentsChanged, this, later);
}

void TFindBar::Open()
{
    show();
    FindEdit->setFocus(Qt::ShortcutFocusReason);
    FindEdit->selectAll();
    FHighlightSoon->start();
}

bool TFindBar::FindNext()
{
    return DoFind(false, false);
}

bool TFindBar::FindPrevious()
{
    return DoFind(true, false);
}

bool TFindBar::eventFilter(QObject *AWatched, QEvent *AEvent)
{
    if (AWatched == FindEdit && AEvent->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(AEvent);
        if (FindEditKeyPress(key->key(), key->modifiers()))
            return true;
    }
    return QWidget::eventFilter(AWatched, AEvent);
}

void TFindBar::hideEvent(QHideEvent *AEvent)
{
    if (FMemo)
        FMemo->setExtraSelections({});
    QWidget::hideEvent(AEvent);
}

void TFindBar::showEvent(QShowEvent *AEvent)
{
    // Also when the window comes back from being minimized: its hiding took
    // the highlights away.
    FHighlightSoon->start();
    QWidget::showEvent(AEvent);
}

void TFindBar::FindEditChange()
{
    DoFind(false, true);
}

bool TFindBar::FindEditKeyPress(int AKey, Qt::KeyboardModifiers AShift)
{
    switch (AKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        DoFind(AShift.testFlag(Qt::ShiftModifier), false);
        return true;
    case Qt::Key_Escape:
        CloseButtonClick();
        return true;
    default:
        return false;
    }
}

void TFindBar::CloseButtonClick()
{
    hide();
    if (FMemo)
        FMemo->setFocus(Qt::OtherFocusReason);
}

bool TFindBar::DoFind(bool ABackward, bool AAgain)
{
    if (!FMemo)
        return false;
    const QString text = FindEdit->text();
    FHighlightSoon->start();
    if (text.isEmpty()) {
        MatchLabel->clear();
        return false;
    }
    QTextDocument *document = FMemo->document();
    QTextCursor from = FMemo->textCursor();
    if (AAgain)
        from.setPosition(from.selectionStart());
    const QTextDocument::FindFlags flags = ABackward ? QTextDocument::FindBackward : QTextDocument::FindFlags();
    QTextCursor found = document->find(text, from, flags);
    if (found.isNull()) {
        // Round the end to the other side.
        QTextCursor wrap(document);
        wrap.movePosition(ABackward ? QTextCursor::End : QTextCursor::Start);
        found = document->find(text, wrap, flags);
    }
    if (found.isNull()) {
        MatchLabel->setText(tr("Not found"));
        return false;
    }
    MatchLabel->clear();
    FMemo->setTextCursor(found);
    FMemo->ensureCursorVisible();
    return true;
}

void TFindBar::DoHighlight()
{
    if (!FMemo)
        return;
    const QString text = FindEdit->text();
    QList<QTextEdit::ExtraSelection> marks;
    if (isVisible() && !text.isEmpty()) {
        const QTextCharFormat format = MatchFormat();
        const QRect view = FMemo->viewport()->rect();
        QTextBlock block = FMemo->cursorForPosition(view.topLeft()).block();
        const QTextBlock last = FMemo->cursorForPosition(view.bottomRight()).block();
        while (block.isValid() && marks.size() < MaxHighlights) {
            const QString line = block.text();
            for (qsizetype at = line.indexOf(text, 0, Qt::CaseInsensitive);
                 at >= 0 && marks.size() < MaxHighlights;
                 at = line.indexOf(text, at + text.size(), Qt::CaseInsensitive)) {
                QTextCursor match(block);
                match.setPosition(block.position() + static_cast<int>(at));
                match.setPosition(block.position() + static_cast<int>(at + text.size()), QTextCursor::KeepAnchor);
                marks.append({match, format});
            }
            if (block == last)
                break;
            block = block.next();
        }
    }
    FMemo->setExtraSelections(marks);
}
