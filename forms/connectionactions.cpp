/*
 * Creates the three connection actions once, hooks them to the window for their shortcuts, and
 * hands out the same pointers for a menu list, with no triggered handler connected here.
 */
#include "connectionactions.h"

#include <QAction>
#include <QMenu>
#include <QWidget>

TConnectionActions::TConnectionActions(QWidget *AWindow) : QObject(AWindow)
{
    setObjectName(QStringLiteral("ConnectionActions"));
    ReconnectAction = new QAction(tr("&Reconnect"), this);
    ReconnectAction->setObjectName(QStringLiteral("ReconnectAction"));
    ReconnectAction->setShortcut(ReconnectKey);
    ConnectAnywayAction = new QAction(tr("Connect an&yway (certificate not verified)"), this);
    ConnectAnywayAction->setObjectName(QStringLiteral("ConnectAnywayAction"));
    ConnectAnywayAction->setShortcut(ConnectAnywayKey);
    StartTLSAction = new QAction(tr("Start T&LS"), this);
    StartTLSAction->setObjectName(QStringLiteral("StartTLSAction"));
    StartTLSAction->setShortcut(StartTLSKey);
    // Parentage only ties their lifetime; a QAction's shortcut fires only once the action is added
    // to a widget.
    AWindow->addActions({ReconnectAction, ConnectAnywayAction, StartTLSAction});
}

void TConnectionActions::AddTo(QList<QAction *> &AEntries)
{
    // Appends without clearing; the leading null means readers of AEntries must check each
    // pointer.
    AEntries << nullptr << ReconnectAction << ConnectAnywayAction << StartTLSAction;
}
