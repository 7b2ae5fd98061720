#pragma once

#include "connections.h"

#include <QObject>
#include <QPointer>

class QWidget;
class TConnectionList;

// The main window's part in the list of connections: the registry every
// connection window reports to, the list window opened on demand, and what
// the list asks for (a connection's window to the front, the windows of
// ended connections closed).
class TWindowList : public QObject {
    Q_OBJECT
public:
    // AOwner is the main window: it owns the registry, the list and the
    // connection windows, and the list opens beside it.
    explicit TWindowList(QWidget *AOwner);

    // Every connection of the program, one row per connection window.
    TConnectionRegistry *Registry = nullptr;

    // The list once it has been opened; it then lives on, hidden when closed.
    TConnectionList *List() const;
    // Opens the list, or brings it to the front.
    void ShowList();
    // Brings the connection's window to the front, restored if minimized.
    void Activate(TConnectionId AId);
    // Closes the windows of the connections that have ended (closed by the
    // peer, reset, failed); live ones stay. Returns how many it closed.
    int CloseFinished();

signals:
    // After a CloseFinished the list asked for: how many it closed.
    void FinishedClosed(int ACount);

private:
    QWidget *FOwner;
    QPointer<TConnectionList> FList;
};
