#pragma once

#include "connections.h"
#include "socketlink.h"

#include <QPointer>

#include <vector>

// What one batch of received items adds to a connection's counts: every
// byte that arrived, line ends included, and the lines it completed.
struct TReceivedCount {
    qint64 Bytes = 0;
    qint64 Lines = 0;
};
TReceivedCount CountOf(const std::vector<TReceived> &AItems);

// A connection window's row in the program's list of connections: the
// window tells it what happens, and it passes that on while the registry
// and the row exist. A window opened without a registry (in a test, or
// before the main window wires it) reports to nobody.
class TConnectionEntry {
public:
    void Attach(TConnectionRegistry *ARegistry, TConnectionId AId);
    TConnectionId Id() const { return FRegistry ? FId : 0; }
    // The state the row shows; Closed when there is no row.
    TConnectionState State() const;

    void SetPeer(const QString &AAddress, int APort, int ALocalPort);
    void SetState(TConnectionState AState, int ACode = 0);
    void SetTls(bool ATls);
    void Received(const std::vector<TReceived> &AItems);
    void Sent(qint64 ABytes, qint64 ALines);

private:
    QPointer<TConnectionRegistry> FRegistry;
    TConnectionId FId = 0;
};
