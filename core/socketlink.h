#pragma once

#include <QBasicTimer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include "error.h"
#include "linebuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;
class TLookup;
class TTCPBlockSocket;

namespace netaddr {
struct TAddress;
}

namespace tls {
class TTLSContext;
}

// How an outgoing link secures itself once connected (or an open one, when
// it starts TLS in the middle).
struct TLinkTLS {
    bool On = false;
    // Off accepts any certificate ("connect anyway"); the check still runs
    // and the socket's TLSPeer() tells its outcome.
    bool Verify = true;
    // What the client trusts; none: the system store, which is made on a
    // worker thread (tlssetup.h) and waited for without holding anybody.
    std::shared_ptr<const tls::TTLSContext> Context;
    // With Verify: a certificate that fails the check does not end the
    // handshake. The link then waits (AwaitingTrust()) for Trust() or
    // Refuse(), reading and sending nothing of the application's meanwhile.
    bool Ask = false;
    // With Verify: the SHA-256 fingerprint ("AB:01:...", as TLSPeer() has
    // it) of a certificate trusted by hand for this peer, which passes
    // although it fails the check. Any other that fails is asked about
    // (Ask) or refused.
    std::string Trusted;
};

// One piece of what arrived, in arrival order. The Bytes of every item and
// their End, with the last line's end completed by a Partner item, are
// exactly the bytes the peer sent.
struct TReceived {
    enum class TKind {
        Line,    // a complete line, its line end removed (End tells which)
        Piece,   // data that did not end a line in time, or an over-long line's head
        Partner, // no bytes: the Line before, handed out with a lone CR (LF),
                 // in fact ended with CR LF (LF CR), given in End; the LF (CR)
                 // came with a later read
    };
    TKind Kind;
    std::string Bytes;
    TLineEnd End = TLineEnd::None;
};

// Drives one connection's socket from the event loop, so that its window
// never waits on the network: looks the host up and connects without
// blocking, reads when the socket is readable and hands out what arrived
// in bounded batches, keeps the deadline for data that never ends a line,
// and queues what the user sends until the socket takes it.
//
// The socket object itself belongs to the window; the link only drives it
// and records its failures on it, where the window's poll finds them.
class TSocketLink : public QObject {
    Q_OBJECT
public:
    enum class TState {
        Idle,       // nothing started yet
        Resolving,  // waiting for the host lookup
        Connecting, // waiting for the handshake
        Handshaking,// connected, TLS being set up before anything else
        Open,       // connected (or adopted)
        Closing,    // closed by its window; queued bytes still leaving
        Ended,      // the peer ended its stream; this side may still send
        Failed,     // the connect or TLS failed; the code is on the socket, now closed
        Closed,     // the socket is closed
    };

    // Who hears what the link reports first, before its signals go out:
    // the link's owner, with one call a report, where a connection a signal
    // would cost more than the rest of an idle link. Others connect to the
    // signals.
    class TObserver {
    public:
        virtual void OnSecured() = 0;
        virtual void OnTrustWanted() = 0;
        virtual void OnConnected() = 0;
        virtual void OnConnectFailed(const TError &AError) = 0;
        virtual void OnReceived(const std::vector<TReceived> &AItems) = 0;
        virtual void OnGrowing(const std::string &ABytes) = 0;
        virtual void OnPeerClosed(bool ALeftover, bool AReset) = 0;
        virtual void OnFailed(const TError &AError) = 0;
        virtual void OnQueueChanged(qint64 ABytes) = 0;
        virtual void OnGaveUp() = 0;
        virtual void OnClosed(qint64 AUndelivered) = 0;

    protected:
        ~TObserver() = default;
    };

    explicit TSocketLink(TTCPBlockSocket &ASocket, QObject *AParent = nullptr);
    ~TSocketLink() override;

    // One observer at most; none: the signals alone tell.
    void SetObserver(TObserver *AObserver) { FObserver = AObserver; }

    TState State() const { return FState; }
    bool IsOpen() const { return FState == TState::Open; }
    // Whether bytes can still be queued: also after the peer ended its
    // stream, which ends only what it sends (a half-close).
    bool CanSend() const { return (FState == TState::Open || FState == TState::Ended) && !FSendBroken; }
    // Bytes that were waiting to leave when the last send failed, and so
    // never reached the peer.
    qint64 Undelivered() const { return FUndelivered; }
    bool Connecting() const { return FState == TState::Resolving || FState == TState::Connecting; }
    // A TLS handshake runs: the one of a new connection, or one started in
    // the middle of an open connection.
    bool Securing() const { return FSecuring; }
    // The handshake is done, but the peer's certificate failed its check:
    // nothing is read or sent until Trust() or Refuse(). The socket's
    // TLSPeer() tells what the certificate was.
    bool AwaitingTrust() const { return FAwaitingTrust; }
    // The running TLS session's certificate failed its check and was let
    // in by hand: by Trust(), or by the fingerprint TLinkTLS::Trusted.
    bool TrustedByHand() const { return FTrustedByHand; }
    // Takes the certificate the link waits about as this peer's and goes on
    // on the same connection, as a verified handshake would have.
    void Trust();
    // Refuses it: the connection ends (13002 with the check's reason
    // recorded), as it would have in a handshake that verified.
    void Refuse();

    // An accepted connection: open at once, or, with AServer, once the TLS
    // handshake as the server is done (within the connect time).
    void Adopt(std::shared_ptr<const tls::TTLSContext> AServer = {});
    // An outgoing connection to AHost and APort, with TLS for AHost when
    // ATLS says so; the time limit covers lookup, connect and handshake
    // together. Nothing happens before the event loop turns, so a caller can
    // connect to the signals first.
    void Open(const std::string &AHost, const std::string &APort, const TLinkTLS &ATLS = {});
    // Gives up whatever this link had (its socket, bytes still queued, a
    // connect under way) and opens anew, as Open() does, on the same socket
    // object.
    void Reopen(const std::string &AHost, const std::string &APort, const TLinkTLS &ATLS = {});

    // Whether TLS may start on this connection now: open and plain, the
    // peer still sending, and nothing waiting to leave (it would have to go
    // in the clear, after the start).
    bool CanStartTLS() const;
    // TLS from here on, as the client for AHost (ATLS.On is implied) or as
    // the server with AServer. What was received before the start is handed
    // out first, in the clear. Lines queued during the handshake leave once
    // it is done; Secured() tells that, Failed() a handshake that failed
    // (the connection is then given up). False, with the reason recorded on
    // the socket and the connection left plain, when TLS could not start.
    bool StartTLSClient(const std::string &AHost, const TLinkTLS &ATLS);
    bool StartTLSServer(std::shared_ptr<const tls::TTLSContext> AServer);

    // Whether arriving data is read and handed out. A window that halts on
    // an error stops reading until the user resumes it.
    void SetReading(bool AOn);

    // Queues bytes to send; false, and nothing queued, when they do not fit
    // beside what already waits (MaxQueued in all).
    bool Enqueue(const QByteArray &AData);
    qint64 Queued() const { return FQueued; }
    // Bytes that have left the queue for the socket since the link began.
    // With Queued(), where bytes queued now stand in the stream: a feeder
    // (TFileFeeder) tells from it how much of what it queued has gone.
    qint64 SentTotal() const { return FSentTotal; }

    // Closes the socket now, or, while bytes still wait to leave, once they
    // are gone or LingerMs have passed. Emits Closed() either way, with
    // what the linger left behind.
    void Close();

    // Most bytes waiting to leave at once.
    static constexpr qint64 MaxQueued = 16 * 1024 * 1024;
    // How long queued bytes get to leave after Close().
    static constexpr int LingerMs = 1000;
    // Silence after which data without a line end is handed out: the wait
    // starts anew with every byte that comes, so a line typed slowly into a
    // character-mode client stays one line.
    static constexpr int UnendedMs = 1000;
    // How soon the line still arriving is shown (Growing), and again as it
    // grows: a line that ends within this time is never shown open.
    static constexpr int OpenShowMs = 50;
    // Most bytes read, and most pieces handed out, in one event-loop turn:
    // a flood in one window must starve neither the others nor the keyboard.
    // Within that bound a batch is sized by what showing the last one cost,
    // aiming at BatchTargetNs of the window's work per turn: 40-byte ASCII
    // lines are cheap to show, lines of random bytes in many scripts are not.
    static constexpr std::size_t ReadPerTurn = 64 * 1024;
    static constexpr std::size_t ItemsPerTurn = 1024;
    static constexpr std::size_t MinItemsPerTurn = 16;
    static constexpr qint64 BatchTargetNs = 8'000'000;
    // Most bytes offered to the socket in one turn.
    static constexpr std::size_t WritePerTurn = 1024 * 1024;

    // Whether a new connection may take a descriptor, with the windows'
    // reserve kept. Near the limit the links whose peer has ended and that
    // have nothing left to send give their sockets up first (GaveUp()):
    // such a socket can carry nothing more, and a full table must not keep
    // new connections out for it.
    static bool MayOpenSocket();
    // Closes the sockets of every such link; how many it closed.
    static int GiveUpEnded();

    // Time a lookup and connect together may take before they fail with
    // 10060. Tests shorten it; nothing else changes it.
    static int ConnectTimeoutMs();
    static void SetConnectTimeoutMs(int AMilliseconds);
    // Longest a line may stay open while its bytes keep coming, each within
    // UnendedMs of the last: then what came of it is handed out all the
    // same, so that a peer cannot hold a line for ever (as MaxLineLength
    // bounds its size). Tests shorten it; nothing else changes it.
    static int UnendedBoundMs();
    static void SetUnendedBoundMs(int AMilliseconds);

signals:
    // A TLS handshake is done; the socket's TLSPeer() tells with what. For a
    // new connection it comes before Connected().
    void Secured();
    // The peer's certificate failed its check and TLinkTLS::Ask was set:
    // the link waits for Trust() or Refuse().
    void TrustWanted();
    void Connected();
    // The connect failed, or the TLS handshake of a new connection (an
    // accepted one too): AError tells why (it is also recorded on the
    // socket, now closed).
    void ConnectFailed(const TError &AError);
    void Received(const std::vector<TReceived> &AItems);
    // The line still arriving, before its end, its silence or its bound:
    // every byte of it so far, each time it has grown (at most every
    // OpenShowMs). Not part of the Received items: the item that ends the
    // line (a Line, or a Piece) holds these bytes again, and more.
    void Growing(const std::string &ABytes);
    // The peer ended its stream and everything it sent has been handed out.
    // ALeftover: the last batch ended with the unended rest of the data.
    // AReset: the peer reset the connection, so nothing more can be sent
    // either (Failed() follows when queued bytes were lost with it).
    void PeerClosed(bool ALeftover, bool AReset);
    // A read or send failed: AError tells why (it is also recorded on the
    // socket), and what was still queued is counted in Undelivered(). A
    // failed TLS read (or handshake in the middle) gives the connection up:
    // the state is Failed.
    void Failed(const TError &AError);
    void QueueChanged(qint64 ABytes);
    // The peer had ended and nothing was left to send: the socket was given
    // up to make room for new connections. Closed() follows.
    void GaveUp();
    // The socket is closed. AUndelivered: bytes still queued when it was,
    // which never reached the peer (a close whose linger ran out).
    void Closed(qint64 AUndelivered);

protected:
    void timerEvent(QTimerEvent *AEvent) override;

private:
    // A single-shot timer of the link's own, not an object: every
    // connection has five of them, and the link's timerEvent runs what
    // each is for.
    class TTimer {
    public:
        explicit TTimer(QObject *AOwner, int AInterval = 0, Qt::TimerType AType = Qt::CoarseTimer)
            : FOwner(AOwner), FInterval(AInterval), FType(AType)
        {
        }
        void start() { FTimer.start(FInterval, FType, FOwner); }
        void start(int AMilliseconds)
        {
            FInterval = AMilliseconds;
            start();
        }
        void stop() { FTimer.stop(); }
        bool isActive() const { return FTimer.isActive(); }
        // Whether AEvent is this timer's; a single shot stops it.
        bool Fired(const QTimerEvent *AEvent);

    private:
        QBasicTimer FTimer;
        QObject *FOwner;
        int FInterval;
        Qt::TimerType FType;
    };
    void DoDeadline();
    // A report: to the observer, then as the signal.
    template <typename... TParams, typename... TValues>
    void Tell(void (TObserver::*AHeard)(TParams...), void (TSocketLink::*ASignal)(TParams...), const TValues &...AValues)
    {
        if (FObserver)
            (FObserver->*AHeard)(AValues...);
        (this->*ASignal)(AValues...);
    }

    void Resolved(const std::shared_ptr<const netaddr::TAddress> &AAddress);
    // The TCP connect is done: open, or TLS first.
    void Reached();
    void Opened();
    void FailConnect(int ACode);
    // TLS as the client, once the trust it needs is there.
    void DoBeginClientTLS();
    void DoStepHandshake();
    // A client handshake is done: what its certificate comes to.
    void DoJudgePeer();
    void DoSecured();
    // TLS on an open connection failed, in a handshake or in a record after
    // it: the connection is given up.
    void DoFailUpgrade(int ACode);
    // The certificate is refused: the connection ends as after a
    // handshake that verified and failed.
    void DoRefuse();
    // Hands out everything held, the unended rest as a piece: nothing more
    // will come after it the way it came (TLS starts, or failed).
    void DoHandOutHeld();
    bool ReadWanted() const;
    void DoReadMore();
    void OnReadable();
    void OnWritable();
    void HandOut();
    // What is held after the lines handed out is the line still arriving:
    // its silence wait starts anew when it grew (ANewLine: it began with
    // this read), and at its bound it goes into AItems.
    void DoHoldOpen(bool ANewLine, std::vector<TReceived> &AItems);
    // The open line's silence or bound has come.
    void HandOutUnended();
    void DoShowOpen();
    // No line is open any more (handed out, or its bytes gone).
    void DoForgetOpen();
    // Emits a batch and sizes the next one by what this one cost.
    void Deliver(const std::vector<TReceived> &AItems);
    void Flush();
    void CloseNow();
    void Watch();
    void UpdateNotifiers();
    bool HeldWork() const;

    TTCPBlockSocket &FSocket;
    TObserver *FObserver = nullptr;
    TState FState = TState::Idle;
    bool FReading = true;
    bool FEnded = false;

    std::shared_ptr<TLookup> FLookup;
    class TNotifier;
    std::unique_ptr<TNotifier> FReadNotifier;
    std::unique_ptr<TNotifier> FWriteNotifier;
    TTimer FDeadline{this};  // connect deadline, then linger deadline
    // Data without a line end: its silence, or its bound. A coarse timer
    // may fire 5 % early: a second of silence would be cut at 950 ms.
    TTimer FUnended{this, 0, Qt::PreciseTimer};
    TTimer FShowOpen;        // the line still arriving, shown as it grows
    TTimer FContinue{this};  // more held lines than one turn may hand out
    TTimer FReadMore{this};  // decrypted bytes wait inside TLS, which no notifier announces

    std::size_t FBatch = 128;

    // The line still arriving: when it began, its bytes held at the last
    // hand-out, how often it grew, and whether it grew since last shown.
    QElapsedTimer FOpenSince;
    std::size_t FOpenHeld = 0;
    quint64 FOpenGrowth = 0;
    bool FOpenDue = false;

    // Drops what waits to leave, counting it as undelivered.
    void DropQueue();
    // What the socket recorded last, for the signal that reports it.
    TError SocketError() const;

    // Empty in most links for all their life: a list allocates nothing
    // then, a deque a block of its own.
    QList<QByteArray> FQueue;
    qsizetype FFrontSent = 0;
    qint64 FQueued = 0;
    qint64 FSentTotal = 0;
    qint64 FUndelivered = 0;
    bool FPeerReset = false;
    // A send failed or the peer reset: nothing can leave any more.
    bool FSendBroken = false;

    // TLS: what an outgoing link asked for, and the host its certificate
    // must name.
    TLinkTLS FTLS;
    std::string FHost;
    bool FSecuring = false;
    // The running client handshake accepts any certificate, for the link
    // to judge once it is done (TLinkTLS::Ask, TLinkTLS::Trusted).
    bool FJudging = false;
    bool FAwaitingTrust = false;
    bool FTrustedByHand = false;
    // What the running handshake waits for: 0 nothing, 1 readable, 2 writable.
    int FHandshakeWaits = 0;
    // A TLS read needs the socket writable, a TLS write readable (rare: a
    // key update, an alert); the other notifier is off meanwhile, or it
    // would fire in vain.
    bool FReadWantsWrite = false;
    bool FWriteWantsRead = false;
};

Q_DECLARE_METATYPE(TError)
