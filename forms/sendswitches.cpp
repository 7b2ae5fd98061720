#include "sendswitches.h"

#include <QAction>
#include <QActionGroup>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QToolButton>

#include <algorithm>
#include <map>
#include <vector>

#include "statusbar.h"

namespace {

const QString EscapesShown = QStringLiteral("\\x");

QString LineEndText(TLineEnd AEnd)
{
    return AEnd == TLineEnd::None ? QObject::tr("No line end") : QObject::tr("Line end %1").arg(LineEndName(AEnd));
}

// What the buttons say, alike in every window: made once and shared, where
// each window would keep copies of its own.
struct TButtonTexts {
    QString LineEndTip = TSendSwitches::tr("The line end Enter sends after each line");
    QString Escapes = TSendSwitches::tr("Escapes");
    QString EscapesTip = TSendSwitches::tr("Escapes in the send field (Ctrl+E): \\r \\n \\t \\0 \\\\ \\xHH \\uHHHH");
    std::map<TLineEnd, QString> LineEnds;

    static TButtonTexts &Shared()
    {
        static TButtonTexts texts;
        return texts;
    }
    const QString &LineEnd(TLineEnd AEnd)
    {
        auto it = LineEnds.find(AEnd);
        if (it == LineEnds.end())
            it = LineEnds.emplace(AEnd, LineEndText(AEnd)).first;
        return it->second;
    }
};

// The line ends as exclusive checkable actions, one for each, in AGroup.
QList<QAction *> MakeLineEndActions(QActionGroup *AGroup, TLineEnd AChecked)
{
    AGroup->setExclusive(true);
    QList<QAction *> actions;
    for (const TLineEnd end : SendLineEnds) {
        auto *action = new QAction(LineEndText(end), AGroup);
        action->setObjectName(QStringLiteral("LineEndAction") + LineEndName(end).remove(QLatin1Char(' ')));
        action->setCheckable(true);
        action->setData(static_cast<int>(end));
        action->setChecked(end == AChecked);
        actions << action;
    }
    return actions;
}

TLineEnd EndOf(const QAction *AAction)
{
    return static_cast<TLineEnd>(AAction->data().toInt());
}

} // namespace

// The line end buttons' menu, one for every window: shown, it checks the
// line end of the window whose button opened it, and a choice goes there.
class TLineEndMenu : public QObject {
public:
    TLineEndMenu()
    {
        FMenu->setObjectName(QStringLiteral("LineEndMenu"));
        auto *group = new QActionGroup(FMenu.get());
        FMenu->addActions(MakeLineEndActions(group, DefaultSendLineEnd));
        connect(FMenu.get(), &QMenu::aboutToShow, this, &TLineEndMenu::DoAboutToShow);
        connect(group, &QActionGroup::triggered, this, [this](QAction *AAction) {
            if (FTarget)
                FTarget->SetLineEnd(EndOf(AAction));
        });
    }

    static std::shared_ptr<TLineEndMenu> Shared()
    {
        static std::weak_ptr<TLineEndMenu> shared;
        std::shared_ptr<TLineEndMenu> menu = shared.lock();
        if (!menu) {
            menu = std::make_shared<TLineEndMenu>();
            shared = menu;
        }
        return menu;
    }

    QMenu *Menu() const { return FMenu.get(); }
    void Add(TSendSwitches *ASwitches) { FSwitches.push_back(ASwitches); }
    void Remove(TSendSwitches *ASwitches) { std::erase(FSwitches, ASwitches); }

private:
    void DoAboutToShow()
    {
        // The button that opens the menu is down while it does, by a
        // click, a key or an assistive tool alike.
        const auto down = std::find_if(FSwitches.begin(), FSwitches.end(),
                                       [](const TSendSwitches *ASwitches) { return ASwitches->ToolButton1->isDown(); });
        FTarget = down == FSwitches.end() ? nullptr : *down;
        for (QAction *action : FMenu->actions())
            action->setChecked(FTarget && EndOf(action) == FTarget->LineEnd());
    }

    // A popup of its own, not a window's child: it outlives any window.
    std::unique_ptr<QMenu> FMenu = std::make_unique<QMenu>();
    std::vector<TSendSwitches *> FSwitches;
    QPointer<TSendSwitches> FTarget;
};

TSendSwitches::TSendSwitches(QWidget *AWindow, QBoxLayout *ARow) : QObject(AWindow), FChoices(TLineEndMenu::Shared())
{
    setObjectName(QStringLiteral("SendSwitches"));
    FChoices->Add(this);
    ToolButton1 = new TStatusButton(AWindow);
    ToolButton1->setObjectName(QStringLiteral("ToolButton1"));
    ToolButton1->setAutoRaise(true);
    // Reached by Tab, but a click leaves the focus in the send field.
    ToolButton1->setFocusPolicy(Qt::TabFocus);
    ToolButton1->setMenu(FChoices->Menu());
    ToolButton1->setPopupMode(QToolButton::InstantPopup);
    ToolButton1->setToolTip(TButtonTexts::Shared().LineEndTip);
    ARow->addWidget(ToolButton1);

    ToolButton2 = new TStatusButton(AWindow);
    ToolButton2->setObjectName(QStringLiteral("ToolButton2"));
    ToolButton2->setAutoRaise(true);
    ToolButton2->setFocusPolicy(Qt::TabFocus);
    // The switch itself until its action is made, and shown by it after.
    ToolButton2->setCheckable(true);
    ToolButton2->setText(EscapesShown);
    ToolButton2->setAccessibleName(TButtonTexts::Shared().Escapes);
    ToolButton2->setToolTip(TButtonTexts::Shared().EscapesTip);
    ARow->addWidget(ToolButton2);
    DoShowLineEnd();
}

TSendSwitches::~TSendSwitches()
{
    FChoices->Remove(this);
}

void TSendSwitches::DoMakeActions()
{
    if (FEscapesAction)
        return;
    FEscapesAction = new QAction(tr("&Escapes \\r \\n \\t \\0 \\\\ \\xHH \\uHHHH"), this);
    FEscapesAction->setObjectName(QStringLiteral("EscapesAction"));
    FEscapesAction->setCheckable(true);
    FEscapesAction->setShortcut(EscapesKey);
    FEscapesAction->setChecked(ToolButton2->isChecked());
    // Not the button's default action: that would show the menu's text.
    connect(ToolButton2, &QToolButton::toggled, FEscapesAction, &QAction::setChecked);
    connect(FEscapesAction, &QAction::toggled, ToolButton2, &QToolButton::setChecked);

    FLineEndActions = MakeLineEndActions(new QActionGroup(this), FLineEnd);
    for (QAction *action : std::as_const(FLineEndActions)) {
        connect(action, &QAction::toggled, this, [this, action](bool AChecked) {
            if (AChecked)
                SetLineEnd(EndOf(action));
        });
    }
}

QAction *TSendSwitches::EscapesAction()
{
    DoMakeActions();
    return FEscapesAction;
}

QList<QAction *> TSendSwitches::LineEndActions()
{
    DoMakeActions();
    return FLineEndActions;
}

bool TSendSwitches::Escapes() const
{
    // A screen reader hears the button's checked state; its description
    // is its tool tip.
    return ToolButton2->isChecked();
}

void TSendSwitches::SetLineEnd(TLineEnd AEnd)
{
    FLineEnd = AEnd;
    for (QAction *action : std::as_const(FLineEndActions))
        if (EndOf(action) == AEnd)
            action->setChecked(true);
    DoShowLineEnd();
}

TParsedSend TSendSwitches::Read(const QString &AText) const
{
    return ReadSend(AText, Escapes());
}

void TSendSwitches::AddTo(QMenu *AMenu)
{
    AMenu->addSeparator();
    AMenu->addActions(LineEndActions());
    AMenu->addAction(EscapesAction());
}

bool TSendSwitches::Claims(const QKeyEvent *AKey) const
{
    const QKeySequence pressed(AKey->keyCombination());
    return QKeySequence(EscapesKey).matches(pressed) == QKeySequence::ExactMatch;
}

void TSendSwitches::DoShowLineEnd()
{
    ToolButton1->setText(LineEndName(FLineEnd));
    // A reader of the screen hears what it is as well as its value.
    ToolButton1->setAccessibleName(TButtonTexts::Shared().LineEnd(FLineEnd));
}
