#include "sendswitches.h"

#include <QAction>
#include <QActionGroup>
#include <QKeyEvent>
#include <QMenu>
#include <QBoxLayout>
#include <QToolButton>

#include "statusbar.h"

namespace {

const QString EscapesShown = QStringLiteral("\\x");

QString LineEndText(TLineEnd AEnd)
{
    return AEnd == TLineEnd::None ? QObject::tr("No line end") : QObject::tr("Line end %1").arg(LineEndName(AEnd));
}

} // namespace

TSendSwitches::TSendSwitches(QWidget *AWindow, QBoxLayout *ARow) : QObject(AWindow)
{
    setObjectName(QStringLiteral("SendSwitches"));
    EscapesAction = new QAction(tr("&Escapes \\r \\n \\t \\0 \\\\ \\xHH \\uHHHH"), this);
    EscapesAction->setObjectName(QStringLiteral("EscapesAction"));
    EscapesAction->setCheckable(true);
    EscapesAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    // Wherever the window's focus is.
    AWindow->addAction(EscapesAction);

    FLineEnds = new QActionGroup(this);
    FLineEnds->setExclusive(true);
    for (const TLineEnd end : SendLineEnds) {
        auto *action = new QAction(LineEndText(end), FLineEnds);
        action->setObjectName(QStringLiteral("LineEndAction") + LineEndName(end).remove(QLatin1Char(' ')));
        action->setCheckable(true);
        action->setData(static_cast<int>(end));
        action->setChecked(end == DefaultSendLineEnd);
        connect(action, &QAction::toggled, this, &TSendSwitches::DoShowLineEnd);
        LineEndActions << action;
    }

    auto *choices = new QMenu(AWindow);
    choices->setObjectName(QStringLiteral("LineEndMenu"));
    choices->addActions(LineEndActions);
    ToolButton1 = new TStatusButton(AWindow);
    ToolButton1->setObjectName(QStringLiteral("ToolButton1"));
    ToolButton1->setAutoRaise(true);
    // Reached by Tab, but a click leaves the focus in the send field.
    ToolButton1->setFocusPolicy(Qt::TabFocus);
    ToolButton1->setMenu(choices);
    ToolButton1->setPopupMode(QToolButton::InstantPopup);
    ToolButton1->setToolTip(tr("The line end Enter sends after each line"));
    ARow->addWidget(ToolButton1);

    ToolButton2 = new TStatusButton(AWindow);
    ToolButton2->setObjectName(QStringLiteral("ToolButton2"));
    ToolButton2->setAutoRaise(true);
    ToolButton2->setFocusPolicy(Qt::TabFocus);
    ToolButton2->setCheckable(true);
    ToolButton2->setText(EscapesShown);
    ToolButton2->setAccessibleName(tr("Escapes"));
    ToolButton2->setToolTip(tr("Escapes in the send field (Ctrl+E): \\r \\n \\t \\0 \\\\ \\xHH \\uHHHH"));
    ARow->addWidget(ToolButton2);
    // Not the button's default action: that would show the menu's text.
    connect(ToolButton2, &QToolButton::toggled, EscapesAction, &QAction::setChecked);
    connect(EscapesAction, &QAction::toggled, this, &TSendSwitches::DoShowEscapes);
    DoShowLineEnd();
    DoShowEscapes();
}

bool TSendSwitches::Escapes() const
{
    return EscapesAction->isChecked();
}

TLineEnd TSendSwitches::LineEnd() const
{
    const QAction *checked = FLineEnds->checkedAction();
    return checked ? static_cast<TLineEnd>(checked->data().toInt()) : DefaultSendLineEnd;
}

void TSendSwitches::SetLineEnd(TLineEnd AEnd)
{
    for (QAction *action : LineEndActions)
        if (static_cast<TLineEnd>(action->data().toInt()) == AEnd)
            action->setChecked(true);
}

TParsedSend TSendSwitches::Read(const QString &AText) const
{
    return ReadSend(AText, Escapes());
}

void TSendSwitches::AddTo(QMenu *AMenu) const
{
    AMenu->addSeparator();
    AMenu->addActions(LineEndActions);
    AMenu->addAction(EscapesAction);
}

bool TSendSwitches::Claims(const QKeyEvent *AKey) const
{
    const QKeySequence pressed(AKey->keyCombination());
    return EscapesAction->shortcut().matches(pressed) == QKeySequence::ExactMatch;
}

void TSendSwitches::DoShowLineEnd()
{
    const TLineEnd end = LineEnd();
    ToolButton1->setText(LineEndName(end));
    // A reader of the screen hears what it is as well as its value.
    ToolButton1->setAccessibleName(LineEndText(end));
}

void TSendSwitches::DoShowEscapes()
{
    // A screen reader hears the button's checked state; its description
    // is its tool tip.
    ToolButton2->setChecked(Escapes());
}
