#include "socketlink.h"

#include "blocksocket.h"
#include "fdbudget.h"
#include "lookup.h"
#include "tls.h"
#include "tlssetup.h"
#include "wsaerrors.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <atomic>

namespace {

// Whether the link, not the handshake, judges the peer's certificate.
bool LinkJudges(const TLinkTLS &ATLS)
{
    return ATLS.On && ATLS.Verify && (ATLS.Ask || !ATLS.Trusted.empty());
}

std::atomic<int> ConnectTimeout{20000};
std::atomic<int> UnendedBound{10000};

// Every link there is; all live on the thread of the event loop.
std::vector<TSocketLink *> &Links()
{
    static std::vector<TSocketLink *> links;
    return links;
}

} // namespace

// A notifier that calls its link when the socket is ready, with no
// connection between them: every link has two, and a connection each would
// cost more than the notifier.
class TSocketLink::TNotifier final : public QSocketNotifier {
public:
    TNotifier(qintptr ASocket, Type AType, TSocketLink &ALink, void (TSocketLink::*AReady)())
        : QSocketNotifier(ASocket, AType), FLink(ALink), FReady(AReady)
    {
        setEnabled(false);
    }

protected:
    bool event(QEvent *AEvent) override
    {
        if (AEvent->type() != QEvent::SockAct && AEvent->type() != QEvent::SockClose)
            return QSocketNotifier::event(AEvent);
        // The link may drop this notifier in there: nothing of it is
        // touched afterwards.
        (FLink.*FReady)();
        return true;
    }

private:
    TSocketLink &FLink;
    void (TSocketLink::*FReady)();
};

bool TSocketLink::MayOpenSocket()
{
    if (fdbudget::MayOpenSocket())
        return true;
    return GiveUpEnded() > 0 && fdbudget::MayOpenSocket();
}

int TSocketLink::GiveUpEnded()
{
    const auto Idle = [](const TSocketLink *ALink) {
        return ALink->FState == TState::Ended && ALink->FQueue.empty();
    };
    std::vector<QPointer<TSocketLink>> ended;
    for (TSocketLink *link : Links())
        if (Idle(link))
            ended.emplace_back(link);
    int freed = 0;
    for (const QPointer<TSocketLink> &link : ended) {
        // What a signal handler did to the others meanwhile counts.
        if (!link || !Idle(link))
            continue;
        link->Tell(&TObserver::OnGaveUp, &TSocketLink::GaveUp);
        if (link && Idle(link)) {
            link->CloseNow();
            ++freed;
        }
    }
    return freed;
}

int TSocketLink::ConnectTimeoutMs()
{
    return ConnectTimeout.load();
}

void TSocketLink::SetConnectTimeoutMs(int AMilliseconds)
{
    ConnectTimeout.store(AMilliseconds);
}

int TSocketLink::UnendedBoundMs()
{
    return UnendedBound.load();
}

void TSocketLink::SetUnendedBoundMs(int AMilliseconds)
{
    UnendedBound.store(AMilliseconds);
}

TSocketLink::TSocketLink(TTCPBlockSocket &ASocket, QObject *AParent)
    : QObject(AParent), FSocket(ASocket), FShowOpen(this, OpenShowMs)
{
    Links().push_back(this);
}

bool TSocketLink::TTimer::Fired(const QTimerEvent *AEvent)
{
    if (AEvent->timerId() != FTimer.timerId())
        return false;
    FTimer.stop();
    return true;
}

void TSocketLink::timerEvent(QTimerEvent *AEvent)
{
    if (FDeadline.Fired(AEvent))
        DoDeadline();
    else if (FUnended.Fired(AEvent))
        HandOutUnended();
    else if (FShowOpen.Fired(AEvent))
        DoShowOpen();
    else if (FContinue.Fired(AEvent))
        HandOut();
    else if (FReadMore.Fired(AEvent))
        DoReadMore();
    else
        QObject::timerEvent(AEvent);
}

void TSocketLink::DoDeadline()
{
    switch (FState) {
    case TState::Resolving:
    case TState::Connecting:
    case TState::Handshaking:
        FailConnect(wsa::TimedOut);
        break;
    case TState::Open:
        // A peer that stalls in the middle of a handshake.
        if (FSecuring)
            DoFailUpgrade(wsa::TimedOut);
        break;
    case TState::Closing:
        CloseNow();
        break;
    default:
        break;
    }
}

TSocketLink::~TSocketLink()
{
    std::erase(Links(), this);
    // The lookup's callback reaches this object; once abandoned it never runs.
    if (FLookup)
        FLookup->Abandon();
}

void TSocketLink::Adopt(std::shared_ptr<const tls::TTLSContext> AServer)
{
    if (FSocket.Socket() == INVALID_SOCKET) {
        FState = TState::Failed;
        return;
    }
    if (!AServer) {
        Opened();
        return;
    }
    // The client speaks first; a client that never does runs into the
    // deadline instead of holding the window.
    FState = TState::Handshaking;
    FDeadline.start(ConnectTimeoutMs());
    Watch();
    if (!FSocket.StartTLSServer(*AServer)) {
        // On the next turn, so that the caller has connected to the signals.
        const int code = FSocket.LastError();
        QTimer::singleShot(0, this, [this, code] {
            if (FState == TState::Handshaking)
                FailConnect(code);
        });
        return;
    }
    FSecuring = true;
    // The first step waits for the client's hello: not here, where its
    // outcome would be told before the caller has connected to the signals.
    FHandshakeWaits = 1;
    UpdateNotifiers();
}

void TSocketLink::Open(const std::string &AHost, const std::string &APort, const TLinkTLS &ATLS)
{
    FTLS = ATLS;
    FHost = AHost;
    FState = TState::Resolving;
    // The windows need descriptors of their own: a connection that would
    // take the last of them fails at once (on the next turn, so that the
    // caller has connected to the signals by then).
    if (!MayOpenSocket()) {
        QTimer::singleShot(0, this, [this] {
            if (FState == TState::Resolving)
                FailConnect(wsa::TooManyFiles);
        });
        return;
    }
    FDeadline.start(ConnectTimeoutMs());
    FLookup = TLookup::Start(AHost, APort, [this](TLookup::TResult AAddress) {
        // On the lookup's thread: only hand the answer over.
        QMetaObject::invokeMethod(this, [this, AAddress] { Resolved(AAddress); }, Qt::QueuedConnection);
    });
}

void TSocketLink::Reopen(const std::string &AHost, const std::string &APort, const TLinkTLS &ATLS)
{
    if (FLookup) {
        FLookup->Abandon();
        FLookup.reset();
    }
    FDeadline.stop();
    DoForgetOpen();
    FContinue.stop();
    FReadMore.stop();
    // The notifiers go before the descriptor they watch.
    FReadNotifier.reset();
    FWriteNotifier.reset();
    if (FSocket.Socket() != INVALID_SOCKET)
        FSocket.CloseSocket();
    FSocket.ResetLastError();
    const bool hadQueue = FQueued != 0;
    FQueue.clear();
    FFrontSent = 0;
    FQueued = 0;
    FUndelivered = 0;
    FEnded = false;
    FPeerReset = false;
    FSendBroken = false;
    FSecuring = false;
    FJudging = false;
    FAwaitingTrust = false;
    FTrustedByHand = false;
    FHandshakeWaits = 0;
    FReadWantsWrite = false;
    FWriteWantsRead = false;
    if (hadQueue)
        Tell(&TObserver::OnQueueChanged, &TSocketLink::QueueChanged, 0);
    Open(AHost, APort, ATLS);
}

void TSocketLink::Resolved(const std::shared_ptr<const netaddr::TAddress> &AAddress)
{
    if (FState != TState::Resolving)
        return;
    FLookup.reset();
    switch (FSocket.StartConnect(*AAddress)) {
    case TTCPBlockSocket::TConnectStep::Done:
        Reached();
        break;
    case TTCPBlockSocket::TConnectStep::Pending:
        FState = TState::Connecting;
        Watch();
        UpdateNotifiers();
        break;
    case TTCPBlockSocket::TConnectStep::Failed:
        FailConnect(FSocket.LastError());
        break;
    }
}

void TSocketLink::Reached()
{
    if (!FTLS.On) {
        Opened();
        Tell(&TObserver::OnConnected, &TSocketLink::Connected);
        return;
    }
    // The deadline keeps running: it covers the handshake too.
    FState = TState::Handshaking;
    if (!FReadNotifier)
        Watch();
    UpdateNotifiers();
    if (FTLS.Context || tlssetup::SystemClientReady()) {
        DoBeginClientTLS();
        return;
    }
    // The system store is still being read on its worker; nothing here
    // waits for it.
    tlssetup::WhenSystemClientReady(this, [this] {
        if (FState == TState::Handshaking && !FSecuring)
            DoBeginClientTLS();
    });
}

void TSocketLink::DoBeginClientTLS()
{
    // A certificate the link judges itself must not end the handshake:
    // the socket's check runs all the same and tells its outcome.
    const bool judging = LinkJudges(FTLS);
    const bool verify = FTLS.Verify && !judging;
    const bool started = FTLS.Context ? FSocket.StartTLSClient(FHost, verify, *FTLS.Context)
                                      : FSocket.StartTLSClient(FHost, verify);
    if (!started) {
        FailConnect(FSocket.LastError());
        return;
    }
    FJudging = judging;
    FTrustedByHand = false;
    FSecuring = true;
    DoStepHandshake();
}

void TSocketLink::DoStepHandshake()
{
    // Done already; the user decides what comes next.
    if (FAwaitingTrust)
        return;
    switch (FSocket.ContinueTLS()) {
    case TTCPBlockSocket::TTLSStep::Done:
        DoJudgePeer();
        return;
    case TTCPBlockSocket::TTLSStep::WantRead:
        FHandshakeWaits = 1;
        break;
    case TTCPBlockSocket::TTLSStep::WantWrite:
        FHandshakeWaits = 2;
        break;
    case TTCPBlockSocket::TTLSStep::Failed:
        if (FState == TState::Handshaking)
            FailConnect(FSocket.LastError());
        else
            DoFailUpgrade(FSocket.LastError());
        return;
    }
    UpdateNotifiers();
}

void TSocketLink::DoJudgePeer()
{
    const tls::TPeerInfo &peer = FSocket.TLSPeer();
    if (!FJudging || peer.Verified) {
        DoSecured();
        return;
    }
    if (!FTLS.Trusted.empty() && peer.Fingerprint == FTLS.Trusted) {
        FTrustedByHand = true;
        DoSecured();
        return;
    }
    if (!FTLS.Ask) {
        DoRefuse();
        return;
    }
    // The user decides in their own time: no deadline, no notifier; what is
    // queued stays queued, and what the peer sent stays unread.
    if (FState != TState::Closing)
        FDeadline.stop();
    FAwaitingTrust = true;
    FHandshakeWaits = 0;
    UpdateNotifiers();
    Tell(&TObserver::OnTrustWanted, &TSocketLink::TrustWanted);
}

void TSocketLink::Trust()
{
    if (!FAwaitingTrust)
        return;
    FAwaitingTrust = false;
    FTrustedByHand = true;
    // Kept for a handshake on this link again (another Start TLS).
    FTLS.Trusted = FSocket.TLSPeer().Fingerprint;
    DoSecured();
}

void TSocketLink::Refuse()
{
    if (FAwaitingTrust)
        DoRefuse();
}

void TSocketLink::DoRefuse()
{
    FAwaitingTrust = false;
    FSocket.RefuseTLSPeer();
    if (FState == TState::Handshaking)
        FailConnect(wsa::TlsVerify);
    else
        DoFailUpgrade(wsa::TlsVerify);
}

void TSocketLink::DoSecured()
{
    FSecuring = false;
    FJudging = false;
    FHandshakeWaits = 0;
    FReadWantsWrite = false;
    FWriteWantsRead = false;
    const bool fresh = FState == TState::Handshaking;
    Tell(&TObserver::OnSecured, &TSocketLink::Secured);
    if (fresh) {
        Opened();
        // An accepted connection was open to its window all along.
        if (FTLS.On)
            Tell(&TObserver::OnConnected, &TSocketLink::Connected);
        return;
    }
    // A window closed during the handshake keeps its linger deadline.
    if (FState != TState::Closing)
        FDeadline.stop();
    UpdateNotifiers();
    // Lines typed during the handshake leave now, encrypted.
    if (!FQueue.empty())
        Flush();
}

void TSocketLink::DoFailUpgrade(int ACode)
{
    FDeadline.stop();
    FSecuring = false;
    FJudging = false;
    FAwaitingTrust = false;
    FHandshakeWaits = 0;
    FContinue.stop();
    DoForgetOpen();
    FReadMore.stop();
    FReadNotifier.reset();
    FWriteNotifier.reset();
    // Neither side knows what the other took of a broken handshake: the
    // connection cannot go back to plain text.
    FSocket.Abort(ACode);
    const bool lost = FQueued > 0;
    DropQueue();
    FState = TState::Failed;
    if (lost)
        Tell(&TObserver::OnQueueChanged, &TSocketLink::QueueChanged, 0);
    Tell(&TObserver::OnFailed, &TSocketLink::Failed, SocketError());
}

bool TSocketLink::CanStartTLS() const
{
    // An error not yet reported comes first: starting TLS would clear it.
    return FState == TState::Open && !FEnded && !FSecuring && !FSocket.TLSActive() && FQueue.empty()
        && FSocket.LastError() == 0;
}

bool TSocketLink::StartTLSClient(const std::string &AHost, const TLinkTLS &ATLS)
{
    if (!CanStartTLS())
        return false;
    const tls::TTLSContext *context = ATLS.Context.get();
    // The shared system context is only ever taken once it is made: made
    // here, it would hold the window while the store is read.
    if (!context && !tlssetup::SystemClientReady()) {
        tlssetup::PrepareSystemClient();
        return false;
    }
    DoHandOutHeld();
    TLinkTLS wanted = ATLS;
    wanted.On = true;
    const bool judging = LinkJudges(wanted);
    const bool verify = wanted.Verify && !judging;
    const bool started = context ? FSocket.StartTLSClient(AHost, verify, *context)
                                 : FSocket.StartTLSClient(AHost, verify);
    if (!started)
        return false;
    FTLS = wanted;
    FHost = AHost;
    FJudging = judging;
    FTrustedByHand = false;
    FSecuring = true;
    FDeadline.start(ConnectTimeoutMs());
    DoStepHandshake();
    return true;
}

bool TSocketLink::StartTLSServer(std::shared_ptr<const tls::TTLSContext> AServer)
{
    if (!CanStartTLS() || !AServer)
        return false;
    DoHandOutHeld();
    if (!FSocket.StartTLSServer(*AServer))
        return false;
    FJudging = false;
    FTrustedByHand = false;
    FSecuring = true;
    FDeadline.start(ConnectTimeoutMs());
    DoStepHandshake();
    return true;
}

void TSocketLink::DoHandOutHeld()
{
    FContinue.stop();
    DoForgetOpen();
    std::vector<TReceived> items;
    if (const TLineEnd joined = FSocket.TakePartner(); joined != TLineEnd::None)
        items.push_back({TReceived::TKind::Partner, {}, joined});
    std::string line;
    TLineEnd end = TLineEnd::None;
    for (;;) {
        if (FSocket.TakeLine(line, end))
            items.push_back({TReceived::TKind::Line, std::move(line), end});
        else if (FSocket.HeldOverlong())
            items.push_back({TReceived::TKind::Piece, FSocket.TakeHeld(TTCPBlockSocket::MaxLineLength)});
        else
            break;
    }
    if (FSocket.BufferedBytes() > 0)
        items.push_back({TReceived::TKind::Piece, FSocket.TakeHeld()});
    if (!items.empty())
        Deliver(items);
}

void TSocketLink::Opened()
{
    FDeadline.stop();
    FState = TState::Open;
    if (!FReadNotifier)
        Watch();
    UpdateNotifiers();
    if (!FQueue.empty())
        Flush();
}

void TSocketLink::FailConnect(int ACode)
{
    FDeadline.stop();
    FSecuring = false;
    FJudging = false;
    FAwaitingTrust = false;
    FHandshakeWaits = 0;
    if (FLookup) {
        FLookup->Abandon();
        FLookup.reset();
    }
    // The notifiers go before the descriptor they watch.
    FReadNotifier.reset();
    FWriteNotifier.reset();
    // A failed attempt keeps no descriptor: the code is all that is left.
    FSocket.Abort(ACode);
    FState = TState::Failed;
    Tell(&TObserver::OnConnectFailed, &TSocketLink::ConnectFailed, SocketError());
}

void TSocketLink::Watch()
{
    const auto handle = static_cast<qintptr>(FSocket.Socket());
    FReadNotifier = std::make_unique<TNotifier>(handle, QSocketNotifier::Read, *this, &TSocketLink::OnReadable);
    FWriteNotifier = std::make_unique<TNotifier>(handle, QSocketNotifier::Write, *this, &TSocketLink::OnWritable);
}

bool TSocketLink::HeldWork() const
{
    return FSocket.LineBuffered() || FSocket.HeldOverlong();
}

bool TSocketLink::ReadWanted() const
{
    // Nothing more is read while lines already read wait to be handed out:
    // what is held stays bounded, and the kernel tells a flooding peer to
    // slow down.
    return FState == TState::Open && FReading && !FEnded && !FSecuring && FSocket.LastError() == 0 && !HeldWork();
}

void TSocketLink::UpdateNotifiers()
{
    if (FSecuring) {
        // The handshake alone says what it waits for.
        if (FReadNotifier)
            FReadNotifier->setEnabled(FHandshakeWaits == 1);
        if (FWriteNotifier)
            FWriteNotifier->setEnabled(FHandshakeWaits == 2);
        return;
    }
    const bool reading = ReadWanted();
    const bool sending = (FState == TState::Open || FState == TState::Closing || FState == TState::Ended)
        && !FQueue.empty();
    if (FReadNotifier)
        FReadNotifier->setEnabled((reading && !FReadWantsWrite) || (sending && FWriteWantsRead));
    if (FWriteNotifier)
        FWriteNotifier->setEnabled(FState == TState::Connecting || (sending && !FWriteWantsRead)
                                   || (reading && FReadWantsWrite));
    // Bytes TLS has decrypted already wake no notifier.
    if (reading && FSocket.TLSPending() && !FReadMore.isActive())
        FReadMore.start();
}

void TSocketLink::DoReadMore()
{
    if (ReadWanted())
        OnReadable();
}

void TSocketLink::SetReading(bool AOn)
{
    FReading = AOn;
    if (!AOn) {
        // A line still arriving stays open, its bound counting on; its
        // silence is waited for anew once reading resumes.
        FContinue.stop();
        FUnended.stop();
        FShowOpen.stop();
    } else if (FState == TState::Open) {
        // Whatever was held while halted is handed out first.
        FContinue.start();
    }
    UpdateNotifiers();
}

void TSocketLink::OnReadable()
{
    if (FSecuring) {
        DoStepHandshake();
        return;
    }
    // A TLS write that waited for this goes on first.
    if (FWriteWantsRead) {
        FWriteWantsRead = false;
        Flush();
        if (FState != TState::Open && FState != TState::Ended && FState != TState::Closing)
            return;
    }
    if (!ReadWanted()) {
        UpdateNotifiers();
        return;
    }
    const TTCPBlockSocket::TReadKind read = FSocket.ReadAvailable(ReadPerTurn);
    FReadWantsWrite = read == TTCPBlockSocket::TReadKind::Nothing
        && FSocket.TLSWants() == TTCPBlockSocket::TTLSWant::Write;
    if (read == TTCPBlockSocket::TReadKind::Closed) {
        FEnded = true;
        FPeerReset = FSocket.PeerReset();
        // An orderly end ends only what the peer sends; this side's sending
        // goes on, so the end is no error to report.
        if (!FPeerReset)
            FSocket.ResetLastError();
    }
    if (read == TTCPBlockSocket::TReadKind::Failed && FSocket.TLSActive()) {
        // TLS that failed (a bad record, a fatal alert) carries nothing more
        // either way: what was read before it is shown, then the connection
        // is given up, as after a failed handshake.
        DoHandOutHeld();
        DoFailUpgrade(FSocket.LastError());
        return;
    }
    HandOut();
    if (read == TTCPBlockSocket::TReadKind::Failed)
        Tell(&TObserver::OnFailed, &TSocketLink::Failed, SocketError());
}

void TSocketLink::HandOut()
{
    if (!FReading || FState != TState::Open) {
        UpdateNotifiers();
        return;
    }
    std::vector<TReceived> items;
    bool tookAny = false;
    std::string line;
    TLineEnd end = TLineEnd::None;
    // Before any line taken now, whose own lone end would replace it.
    if (const TLineEnd joined = FSocket.TakePartner(); joined != TLineEnd::None)
        items.push_back({TReceived::TKind::Partner, {}, joined});
    while (items.size() < FBatch) {
        if (FSocket.TakeLine(line, end)) {
            items.push_back({TReceived::TKind::Line, std::move(line), end});
        } else if (FSocket.HeldOverlong()) {
            // Cut at the bound; complete lines behind the cut stay lines.
            items.push_back({TReceived::TKind::Piece, FSocket.TakeHeld(TTCPBlockSocket::MaxLineLength)});
        } else {
            break;
        }
        tookAny = true;
    }
    const bool more = HeldWork();
    bool ended = false;
    bool leftover = false;
    if (!more) {
        if (FEnded) {
            // Everything the peer sent is shown before its close.
            DoForgetOpen();
            if (FSocket.BufferedBytes() > 0) {
                items.push_back({TReceived::TKind::Piece, FSocket.TakeHeld()});
                leftover = true;
            }
            ended = true;
            FState = TState::Ended;
        } else if (FSocket.BufferedBytes() == 0) {
            DoForgetOpen();
        } else {
            DoHoldOpen(tookAny, items);
        }
    }
    if (more)
        FContinue.start();
    bool lost = false;
    if (ended && FPeerReset) {
        // A reset ends both directions: what waited to leave never will.
        lost = FQueued > 0;
        DropQueue();
    }
    UpdateNotifiers();
    if (!items.empty())
        Deliver(items);
    if (ended)
        Tell(&TObserver::OnPeerClosed, &TSocketLink::PeerClosed, leftover, FPeerReset);
    if (lost) {
        Tell(&TObserver::OnQueueChanged, &TSocketLink::QueueChanged, 0);
        Tell(&TObserver::OnFailed, &TSocketLink::Failed, SocketError());
    }
    // Nothing can cross a reset connection either way: its descriptor goes.
    if (ended && FPeerReset)
        CloseNow();
}

void TSocketLink::Deliver(const std::vector<TReceived> &AItems)
{
    QElapsedTimer spent;
    spent.start();
    Tell(&TObserver::OnReceived, &TSocketLink::Received, AItems);
    // Too few items say little about the cost of one.
    if (AItems.size() < MinItemsPerTurn)
        return;
    const qint64 perItem = std::max<qint64>(1, spent.nsecsElapsed() / static_cast<qint64>(AItems.size()));
    FBatch = std::clamp<std::size_t>(static_cast<std::size_t>(BatchTargetNs / perItem), MinItemsPerTurn, ItemsPerTurn);
}

void TSocketLink::DoHoldOpen(bool ANewLine, std::vector<TReceived> &AItems)
{
    const std::size_t held = FSocket.BufferedBytes();
    if (ANewLine || FOpenHeld == 0)
        FOpenSince.start();
    const bool grew = ANewLine || held != FOpenHeld;
    FOpenHeld = held;
    const qint64 left = UnendedBoundMs() - FOpenSince.elapsed();
    if (left <= 0) {
        AItems.push_back({TReceived::TKind::Piece, FSocket.TakeHeld()});
        DoForgetOpen();
        return;
    }
    if (grew) {
        ++FOpenGrowth;
        FOpenDue = true;
    }
    if (FOpenDue && !FShowOpen.isActive())
        FShowOpen.start();
    // Resumed after a halt, the silence is waited for anew.
    if (grew || !FUnended.isActive())
        FUnended.start(static_cast<int>(std::min<qint64>(UnendedMs, left)));
}

void TSocketLink::HandOutUnended()
{
    if (!FReading || FState != TState::Open)
        return;
    // Bytes that came in time but wait unread behind a busy turn break the
    // silence all the same.
    const quint64 growth = FOpenGrowth;
    if (ReadWanted())
        OnReadable();
    if (FOpenGrowth != growth || !FReading || FState != TState::Open || HeldWork()
        || FSocket.BufferedBytes() == 0)
        return;
    const std::vector<TReceived> items{{TReceived::TKind::Piece, FSocket.TakeHeld()}};
    DoForgetOpen();
    UpdateNotifiers();
    Deliver(items);
}

void TSocketLink::DoShowOpen()
{
    if (!FReading || FState != TState::Open)
        return;
    // A line end already waiting unread would end the line: it is not
    // shown open then.
    if (ReadWanted())
        OnReadable();
    if (!FOpenDue || !FReading || FState != TState::Open || HeldWork() || FSocket.BufferedBytes() == 0)
        return;
    FOpenDue = false;
    FShowOpen.stop();
    Tell(&TObserver::OnGrowing, &TSocketLink::Growing, std::string(FSocket.PeekHeld()));
}

void TSocketLink::DoForgetOpen()
{
    FUnended.stop();
    FShowOpen.stop();
    FOpenHeld = 0;
    FOpenDue = false;
}

bool TSocketLink::Enqueue(const QByteArray &AData)
{
    if (AData.isEmpty())
        return true;
    if (FQueued + AData.size() > MaxQueued)
        return false;
    FQueue.push_back(AData);
    FQueued += AData.size();
    // During a handshake a line waits for it, to leave encrypted.
    if (CanSend() && FQueue.size() == 1 && !FSecuring) {
        // Most lines leave at once; only what the socket cannot take waits.
        Flush();
    } else {
        UpdateNotifiers();
        Tell(&TObserver::OnQueueChanged, &TSocketLink::QueueChanged, FQueued);
        // The line steps a waiting handshake itself rather than wait for a
        // notifier's turn: the peer's flight may be in already, and a server
        // that answers nothing before our last flight (TLS 1.3's Finished)
        // would wait as long as the event loop is kept busy elsewhere. A
        // step that finds nothing to do changes nothing; one that finishes
        // sends the line right behind the Finished.
        if (FSecuring && FHandshakeWaits != 0)
            DoStepHandshake();
    }
    return true;
}

void TSocketLink::OnWritable()
{
    if (FSecuring) {
        DoStepHandshake();
        return;
    }
    if (FState != TState::Connecting) {
        // A TLS read that waited for this goes on first.
        if (FReadWantsWrite) {
            FReadWantsWrite = false;
            if (ReadWanted()) {
                OnReadable();
                if (FState != TState::Open && FState != TState::Ended && FState != TState::Closing)
                    return;
            }
        }
        Flush();
        return;
    }
    switch (FSocket.FinishConnect()) {
    case TTCPBlockSocket::TConnectStep::Done:
        Reached();
        break;
    case TTCPBlockSocket::TConnectStep::Pending:
        break;
    case TTCPBlockSocket::TConnectStep::Failed:
        FailConnect(FSocket.LastError());
        break;
    }
}

void TSocketLink::Flush()
{
    const qint64 before = FQueued;
    bool failed = false;
    std::size_t offered = 0;
    while (!FSecuring && !FQueue.empty() && offered < WritePerTurn) {
        const QByteArray &front = FQueue.front();
        const auto left = static_cast<std::size_t>(front.size() - FFrontSent);
        const long sent = FSocket.SendAvailable(front.constData() + FFrontSent, left);
        if (sent < 0) {
            // The connection can send nothing more: what waited cannot leave.
            DropQueue();
            failed = true;
            break;
        }
        if (sent == 0) {
            // TLS may need to read before it can write again.
            FWriteWantsRead = FSocket.TLSWants() == TTCPBlockSocket::TTLSWant::Read;
            break;
        }
        FFrontSent += sent;
        FQueued -= sent;
        FSentTotal += sent;
        offered += static_cast<std::size_t>(sent);
        if (FFrontSent == front.size()) {
            FQueue.pop_front();
            FFrontSent = 0;
        }
    }
    UpdateNotifiers();
    if (FQueued != before)
        Tell(&TObserver::OnQueueChanged, &TSocketLink::QueueChanged, FQueued);
    if (failed)
        Tell(&TObserver::OnFailed, &TSocketLink::Failed, SocketError());
    if (FState == TState::Closing && FQueue.empty())
        CloseNow();
}

void TSocketLink::DropQueue()
{
    FSendBroken = true;
    FUndelivered = FQueued;
    FQueue.clear();
    FFrontSent = 0;
    FQueued = 0;
}

void TSocketLink::Close()
{
    switch (FState) {
    case TState::Open:
    case TState::Ended:
        if (!FQueue.empty()) {
            FState = TState::Closing;
            FContinue.stop();
            DoForgetOpen();
            FDeadline.start(LingerMs);
            UpdateNotifiers();
            return;
        }
        break;
    case TState::Closing:
        return;
    case TState::Resolving:
        // No lookup runs when the connect failed before it could start.
        if (FLookup) {
            FLookup->Abandon();
            FLookup.reset();
        }
        break;
    default:
        break;
    }
    CloseNow();
}

void TSocketLink::CloseNow()
{
    FDeadline.stop();
    DoForgetOpen();
    FContinue.stop();
    FReadMore.stop();
    FSecuring = false;
    FJudging = false;
    FAwaitingTrust = false;
    FReadNotifier.reset();
    FWriteNotifier.reset();
    FSocket.CloseSocket();
    const qint64 left = FQueued;
    FQueue.clear();
    FFrontSent = 0;
    FQueued = 0;
    FState = TState::Closed;
    if (left != 0) {
        FUndelivered = left;
        Tell(&TObserver::OnQueueChanged, &TSocketLink::QueueChanged, 0);
    }
    Tell(&TObserver::OnClosed, &TSocketLink::Closed, left);
}

TError TSocketLink::SocketError() const
{
    return {FSocket.LastError(), FSocket.LastErrorDesc()};
}
