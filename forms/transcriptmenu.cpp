/*
 * Builds the transcript's context menu in two forms. TTranscriptMenu makes its actions at once, so
 * that their keys work from the start, but the QMenu around them only when first asked for.
 * PopupCopyMenu makes a small throwaway menu for a view that only needs copying and selecting.
 */
#include "transcriptmenu.h"

#include "lineview.h"

#include <QAction>
#include <QMenu>

namespace {

// AOwner deletes the action; without AShortcut it has no key, as with ClearAction.
QAction *MakeAction(QObject *AOwner, const char *AName, const QString &AText, const QKeySequence &AShortcut = {})
{
    auto *action = new QAction(AText, AOwner);
    action->setObjectName(QLatin1String(AName));
    action->setShortcut(AShortcut);
    return action;
}

} // namespace

TTranscriptMenu::TTranscriptMenu(QWidget *AWindow, TLineView *AView) : QObject(AWindow), FWindow(AWindow)
{
    setObjectName(QStringLiteral("TranscriptMenu"));
    CopyAction = MakeAction(this, "CopyAction", tr("&Copy"), QKeySequence::Copy);
    SelectAllAction = MakeAction(this, "SelectAllAction", tr("Select &All"), QKeySequence::SelectAll);
    FindAction = MakeAction(this, "FindAction", tr("&Find…"), FindKey);
    SaveAsAction = MakeAction(this, "SaveAsAction", tr("&Save As…"), SaveAsKey);
    SaveReceivedAction = MakeAction(this, "SaveReceivedAction", tr("Save Received &Bytes…"),
                                    SaveReceivedKey);
    ClearAction = MakeAction(this, "ClearAction", tr("Cl&ear"));
    ShowTimesAction = MakeAction(this, "ShowTimesAction", tr("Show &times"), ShowTimesKey);
    ShowHexAction = MakeAction(this, "ShowHexAction", tr("Show bytes as &hex"),
                               ShowHexKey);
    ShowTimesAction->setCheckable(true);
    ShowHexAction->setCheckable(true);

    // The signal tells only of later changes, so the present selection is read first.
    CopyAction->setEnabled(AView->hasSelection());
    connect(AView, &TLineView::copyAvailable, CopyAction, &QAction::setEnabled);
    // Added to the window, these keys work before any menu exists. Copy and Select All are left
    // out, so their keys are not bound to the window here.
    AWindow->addActions({FindAction, SaveAsAction, SaveReceivedAction, ShowTimesAction, ShowHexAction});

    // The menu's order from top to bottom; each nullptr becomes a separator in Menu().
    Entries = {CopyAction, SelectAllAction, nullptr, FindAction, SaveAsAction, SaveReceivedAction, ClearAction, nullptr,
               ShowTimesAction, ShowHexAction};
}

QMenu *TTranscriptMenu::Menu()
{
    if (FMenu)
        return FMenu;
    // The window owns the menu, while the actions stay owned by this object.
    FMenu = new QMenu(FWindow);
    FMenu->setObjectName(QStringLiteral("TranscriptMenu"));
    for (QAction *action : std::as_const(Entries)) {
        if (action)
            FMenu->addAction(action);
        else
            FMenu->addSeparator();
    }
    return FMenu;
}

void TTranscriptMenu::Popup(const QPoint &AGlobalPos)
{
    Menu()->popup(AGlobalPos);
}

void PopupCopyMenu(TLineView *AView, const QPoint &AGlobalPos)
{
    auto *menu = new QMenu(AView);
    menu->setObjectName(QStringLiteral("CopyMenu"));
    // Each call makes a new menu, which goes with its actions once closed; without this they would
    // pile up under AView.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copy = MakeAction(menu, "CopyAction", TTranscriptMenu::tr("&Copy"), QKeySequence::Copy);
    copy->setEnabled(AView->hasSelection());
    QObject::connect(copy, &QAction::triggered, AView, &TLineView::copy);
    QAction *selectAll = MakeAction(menu, "SelectAllAction", TTranscriptMenu::tr("Select &All"), QKeySequence::SelectAll);
    QObject::connect(selectAll, &QAction::triggered, AView, &TLineView::selectAll);
    menu->addActions({copy, selectAll});
    menu->popup(AGlobalPos);
}
