#pragma once

#include "session.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>

class QSocketNotifier;
class QTimer;
class TTCPBlockSocket;

// A listening socket from its start to its stop, with or without a window:
// binds and listens, takes one pending connection per tick of Timer1 and
// hands it over as a session, halts on an error until resumed, and at the
// descriptor reserve halts before accepting and resumes by itself once a
// connection fits again. It says what happened through its signals; a window
// shows it and forwards the user's start, stop and resume.
class TListener : public QObject {
    Q_OBJECT
public:
    explicit TListener(QObject *AParent = nullptr);
    ~TListener() override;

    // Every local IPv4 address: where it listens when no address is given.
    static inline const QString AnyAddress = QStringLiteral("0.0.0.0");

    // The accept poll: one connection per tick. It ticks only while
    // connections wait, while held, or when Wake() asks for one; otherwise
    // a pending connection wakes it.
    QTimer *const Timer1;
    // While accepting waits for descriptors: looks once a second whether a
    // connection fits again, and resumes by itself when one does.
    QTimer *const Timer2;

    // Listens on AAddress ("0.0.0.0", "[::]", an address; none: every IPv4
    // address) and APort; with
    // AAnyPort on a port the system picks. With ATLS the shared server
    // identity (TServerIdentity) is shown to every accepted connection.
    // False, with the reason reported and a listener already running left
    // as it was, when the identity cannot be had. A failed bind or listen
    // is no failure here: it is kept for the first tick, which halts on it.
    bool Start(const QString &AAddress, const QString &APort, bool AAnyPort, bool ATLS = false);
    void Stop();
    // The user resumes after a halt: a listener that never got to listen is
    // started again (the port may be free by now); one that listens polls
    // again. Nothing while stopped.
    void Resume();
    // Pending connections wait in the backlog while held.
    void Hold(bool AHold);
    // They also wait while ASession is still connecting (the loopback test's
    // own connection: its connect is told before its accept).
    void HoldWhileConnecting(const TSession *ASession);
    // A tick soon, when polling: it finds the listener idle and says so.
    void Wake();

    // From Start() to Stop().
    bool Active() const { return FSocket != nullptr; }
    // Active and not halted.
    bool Polling() const { return FSocket && !FHalted; }
    // What the bind or listen left, until the next tick halts on it.
    TError StartError() const;
    // The port listened on (the system's pick with AAnyPort).
    int Port() const;
    QString Address() const { return FAddress; }
    TTCPBlockSocket *Socket() const { return FSocket.get(); }
    // The server side of TLS that accepted connections get; none without.
    std::shared_ptr<const tls::TTLSContext> Identity() const { return FIdentity; }
    // The TLS with which a client on this machine reaches this listener: it
    // trusts exactly the certificate shown here, and still verifies it.
    TError SelfTLS(TLinkTLS &ATLS) const;

    // The session of the connection Accepted() tells, for its receiver to
    // own and start (TSession::Start); one not taken is closed.
    std::unique_ptr<TSession> TakeAccepted();

    // The tick's poll; Timer1 and a pending connection run it.
    void Poll();

signals:
    // Something to tell about the TLS identity, of a kind.
    void Reported(const QString &AMessage, TStatus AKind);
    // A connection was taken from the backlog: ASession holds it (see
    // TakeAccepted), AHandle is its socket.
    void Accepted(TSession *ASession, std::uint32_t AHandle, const QString &APeerIP, int APeerPort);
    // An error stopped accepting until Resume() (or, at the descriptor
    // reserve, until a connection fits again).
    void Halted(const TError &AError);
    // A tick found nothing to do: no error, nothing waiting.
    void Idle();

private:
    enum class TAccept { Accepted, Nothing, Halted };
    void DoListen();
    TAccept AcceptOne();
    void DoHalt(const TError &AError);
    void Readable();
    void Timer2Timer();
    bool Holding() const;

    std::unique_ptr<TTCPBlockSocket> FSocket;
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::unique_ptr<TSession> FAccepted;
    // What it was started with, for a restart on resume.
    QString FAddress;
    QString FPort;
    bool FAnyPort = false;
    std::shared_ptr<const tls::TTLSContext> FIdentity;
    QString FCertificateFile;
    bool FHalted = false;
    bool FHold = false;
    QPointer<const TSession> FHoldFor;
};
