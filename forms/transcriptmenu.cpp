#include "transcriptmenu.h"

#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>

namespace {

QAction *MakeAction(QObject *AOwner, const char *AName, const QString &AText, const QKeySequence &AShortcut = {})
{
    auto *action = new QAction(AText, AOwner);
    action->setObjectName(QLatin1String(AName));
    action->setShortcut(AShortcut);
    return action;
}

} // namespace

TTranscriptMenu::TTranscriptMenu(QWidget *AWindow, QPlainTextEdit *AMemo) : QObject(AWindow)
{
    setObjectName(QStringLiteral("TranscriptMenu"));
    CopyAction = MakeAction(this, "CopyAction", tr("&Copy"), QKeySequence::Copy);
    SelectAllAction = MakeAction(this, "SelectAllAction", tr("Select &All"), QKeySequence::SelectAll);
    FindAction = MakeAction(this, "FindAction", tr("&Find…"), QKeySequence::Find);
    SaveAsAction = MakeAction(this, "SaveAsAction", tr("Save &As…"), QKeySequence(Qt::CTRL | Qt::Key_S));
    SaveReceivedAction = MakeAction(this, "SaveReceivedAction", tr("Save &Received Bytes…"),
                                    QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    ClearAction = MakeAction(this, "ClearAction", tr("C&lear"));
    ShowTimesAction = MakeAction(this, "ShowTimesAction", tr("Show &times"), QKeySequence(Qt::CTRL | Qt::Key_T));
    ShowHexAction = MakeAction(this, "ShowHexAction", tr("Show bytes as &hex"),
                               QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_H));
    ShowTimesAction->setCheckable(true);
    ShowHexAction->setCheckable(true);

    CopyAction->setEnabled(false);
    connect(AMemo, &QPlainTextEdit::copyAvailable, CopyAction, &QAction::setEnabled);
    AWindow->addActions({FindAction, SaveAsAction, SaveReceivedAction, ShowTimesAction, ShowHexAction});

    Menu = new QMenu(AWindow);
    Menu->setObjectName(QStringLiteral("TranscriptMenu"));
    Menu->addActions({CopyAction, SelectAllAction});
    Menu->addSeparator();
    Menu->addActions({FindAction, SaveAsAction, SaveReceivedAction, ClearAction});
    Menu->addSeparator();
    Menu->addActions({ShowTimesAction, ShowHexAction});
}

void TTranscriptMenu::Popup(const QPoint &AGlobalPos)
{
    Menu->popup(AGlobalPos);
}
