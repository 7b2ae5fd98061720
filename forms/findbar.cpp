/*
 * Runs a text search in the attached line view and keeps the view's highlights in step with the
 * bar. Typing, keys and buttons all come down to DoFind, which reads the text, refreshes the
 * highlights, asks the view to search and sets the label. Attach a view before the first Open, as
 * the Tab order is fixed when the controls are made.
 */
#include "findbar.h"

#include "lineview.h"
#include "ui_findbar.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

TFindBar::TFindBar(QWidget *AParent) : QWidget(AParent)
{
    // Opened on demand.
    hide();
}

TFindBar::~TFindBar() = default;

void TFindBar::DoCreate()
{
    FDesign = std::make_unique<Ui::FindBar>();
    FDesign->setupUi(this);
    FindEdit = FDesign->FindEdit;
    PreviousButton = FDesign->PreviousButton;
    NextButton = FDesign->NextButton;
    CloseButton = FDesign->CloseButton;
    MatchLabel = FDesign->MatchLabel;

    connect(FindEdit, &QLineEdit::textChanged, this, &TFindBar::FindEditChange);
    connect(PreviousButton, &QToolButton::clicked, this, &TFindBar::FindPrevious);
    connect(NextButton, &QToolButton::clicked, this, &TFindBar::FindNext);
    connect(CloseButton, &QToolButton::clicked, this, &TFindBar::CloseButtonClick);
    // The filter sees Enter and Esc before the edit does.
    FindEdit->installEventFilter(this);
    // Tab reaches the bar's controls right after the view they search.
    QWidget *previous = FView;
    for (QWidget *next : std::initializer_list<QWidget *>{FindEdit, PreviousButton, NextButton, CloseButton}) {
        // With no view attached the chain simply starts at FindEdit.
        if (previous)
            QWidget::setTabOrder(previous, next);
        previous = next;
    }
}

void TFindBar::Attach(TLineView *AView)
{
    FView = AView;
}

void TFindBar::Open()
{
    if (!FDesign)
        DoCreate();
    show();
    FindEdit->setFocus(Qt::ShortcutFocusReason);
    FindEdit->selectAll();
    // Needed when the bar was already open, since show() then brings no showEvent.
    DoHighlight();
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
    if (FView)
        FView->SetHighlight(QString());
    QWidget::hideEvent(AEvent);
}

void TFindBar::showEvent(QShowEvent *AEvent)
{
    QWidget::showEvent(AEvent);
    // Also when the window comes back from being minimized: its hiding took
    // the highlights away.
    DoHighlight();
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
        // Only Shift is looked at; other modifiers make no difference.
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
    // Hiding also clears the highlights, through hideEvent.
    hide();
    if (FView)
        FView->setFocus(Qt::OtherFocusReason);
}

bool TFindBar::DoFind(bool ABackward, bool AAgain)
{
    // Until the first Open there is no FindEdit to read.
    if (!FView || !FDesign)
        return false;
    const QString text = FindEdit->text();
    // Done before the empty text returns, so that erasing the text also removes the old
    // highlights.
    DoHighlight();
    if (text.isEmpty()) {
        MatchLabel->clear();
        return false;
    }
    // AAgain counts only for a forward search.
    const bool found = ABackward ? FView->FindPrevious(text) : FView->FindNext(text, AAgain);
    if (!found) {
        MatchLabel->setText(tr("Not found"));
        return false;
    }
    MatchLabel->clear();
    return true;
}

void TFindBar::DoHighlight()
{
    // A search can still run while the bar is hidden, with the text last typed; the match is then
    // selected but nothing is highlighted.
    if (FView)
        FView->SetHighlight(FDesign && isVisible() ? FindEdit->text() : QString());
}
