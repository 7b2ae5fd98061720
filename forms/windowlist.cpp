/*
 * Holds the connection registry and a list window built on first demand, and answers the list's
 * signals by looking up windows in the registry to raise or close them.
 */
#include "windowlist.h"

#include "connlist.h"
#include "loggingform.h"
#include "placement.h"

#include <QWidget>

TWindowList::TWindowList(QWidget *AOwner) : QObject(AOwner), FOwner(AOwner)
{
    // Made before any connection window, so that it outlives them all.
    Registry = new TConnectionRegistry(this);
}

TConnectionList *TWindowList::List() const
{
    return FList;
}

void TWindowList::ShowList()
{
    // The guarded pointer turns null if the list is destroyed, so the next call builds and
    // connects a new one.
    if (!FList) {
        FList = new TConnectionList(*Registry, FOwner);
        FList->setObjectName(QStringLiteral("ConnectionList"));
        TLoggingForm::MakeHintsReadable(FList);
        connect(FList, &TConnectionList::ActivateRequested, this, &TWindowList::Activate);
        connect(FList, &TConnectionList::CloseFinishedRequested, this,
                [this] { emit FinishedClosed(CloseFinished()); });
        // Asks for the owner's right edge: x 100 with a frame 800 wide gives 900.
        KeepFrameAt(FList, PlaceWindow(FList, QPoint(FOwner->x() + FOwner->frameGeometry().width(), FOwner->y()),
                                       FOwner));
    }
    FList->showNormal();
    FList->raise();
    FList->activateWindow();
}

void TWindowList::Activate(TConnectionId AId)
{
    // A null window stays null through the cast, and the request is dropped.
    auto *window = qobject_cast<QWidget *>(Registry->Window(AId));
    if (!window)
        return;
    window->showNormal();
    window->raise();
    window->activateWindow();
}

int TWindowList::CloseFinished()
{
    int closed = 0;
    for (const TConnectionId id : Registry->Finished()) {
        // Looked up afresh for each id, so a row gone since the loop began is skipped.
        const TConnectionRow *row = Registry->Find(id);
        // A window closed already may still be handing its last bytes over;
        // it goes by itself.
        if (!row || row->State == TConnectionState::Closed)
            continue;
        if (auto *window = qobject_cast<QWidget *>(row->Window.data())) {
            window->close();
            ++closed;
        }
    }
    return closed;
}
