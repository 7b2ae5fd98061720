#include "socketlink.h"

#include "blocksocket.h"
#include "fdbudget.h"
#include "lookup.h"
#include "wsaerrors.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace {

std::atomic<int> ConnectTimeout{20000};

} // namespace

int TSocketLink::ConnectTimeoutMs()
{
    return ConnectTimeout.load();
}

void TSocketLink::SetConnectTimeoutMs(int AMilliseconds)
{
    ConnectTimeout.store(AMilliseconds);
}

TSocketLink::TSocketLink(TTCPBlockSocket &ASocket, QObject *AParent)
    : QObject(AParent), FSocket(ASocket), FDeadline(new QTimer(this)), FUnended(new QTimer(this)),
      FContinue(new QTimer(this))
{
    FDeadline->setSingleShot(true);
    FUnended->setSingleShot(true);
    FUnended->setInterval(UnendedMs);
    FContinue->setSingleShot(true);
    FContinue->setInterval(0);
    connect(FDeadline, &QTimer::timeout, this, [this] {
        switch (FState) {
        case TState::Resolving:
        case TState::Connecting:
            FailConnect(wsa::TimedOut);
            break;
        case TState::Closing:
            CloseNow();
            break;
        default:
            break;
        }
    });
    connect(FUnended, &QTimer::timeout, this, &TSocketLink::HandOutUnended);
    connect(FContinue, &QTimer::timeout, this, &TSocketLink::HandOut);
}

TSocketLink::~TSocketLink()
{
    // The lookup's callback reaches this object; once abandoned it never runs.
    if (FLookup)
        FLookup->Abandon();
}

void TSocketLink::Adopt()
{
    if (FSocket.Socket() == INVALID_SOCKET) {
        FState = TState::Failed;
        return;
    }
    Opened();
}

void TSocketLink::Open(const std::string &AHost, const std::string &APort)
{
    FState = TState::Resolving;
    // The windows need descriptors of their own: a connection that would
    // take the last of them fails at once (on the next turn, so that the
    // caller has connected to the signals by then).
    if (!fdbudget::MayOpenSocket()) {
        QTimer::singleShot(0, this, [this] {
            if (FState == TState::Resolving)
                FailConnect(wsa::TooManyFiles);
        });
        return;
    }
    FDeadline->start(ConnectTimeoutMs());
    FLookup = TLookup::Start(AHost, APort, [this](TLookup::TResult AAddress) {
        // On the lookup's thread: only hand the answer over.
        QMetaObject::invokeMethod(this, [this, AAddress] { Resolved(AAddress); }, Qt::QueuedConnection);
    });
}

void TSocketLink::Resolved(const std::shared_ptr<const netaddr::TAddress> &AAddress)
{
    if (FState != TState::Resolving)
        return;
    FLookup.reset();
    switch (FSocket.StartConnect(*AAddress)) {
    case TTCPBlockSocket::TConnectStep::Done:
        Opened();
        emit Connected();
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

void TSocketLink::Opened()
{
    FDeadline->stop();
    FState = TState::Open;
    if (!FReadNotifier)
        Watch();
    UpdateNotifiers();
    if (!FQueue.empty())
        Flush();
}

void TSocketLink::FailConnect(int ACode)
{
    FDeadline->stop();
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
    emit ConnectFailed();
}

void TSocketLink::Watch()
{
    const auto handle = static_cast<qintptr>(FSocket.Socket());
    FReadNotifier = std::make_unique<QSocketNotifier>(handle, QSocketNotifier::Read);
    FReadNotifier->setEnabled(false);
    connect(FReadNotifier.get(), &QSocketNotifier::activated, this, &TSocketLink::OnReadable);
    FWriteNotifier = std::make_unique<QSocketNotifier>(handle, QSocketNotifier::Write);
    FWriteNotifier->setEnabled(false);
    connect(FWriteNotifier.get(), &QSocketNotifier::activated, this, &TSocketLink::OnWritable);
}

bool TSocketLink::HeldWork() const
{
    return FSocket.LineBuffered() || FSocket.HeldOverlong();
}

void TSocketLink::UpdateNotifiers()
{
    // Nothing more is read while lines already read wait to be handed out:
    // what is held stays bounded, and the kernel tells a flooding peer to
    // slow down.
    if (FReadNotifier)
        FReadNotifier->setEnabled(FState == TState::Open && FReading && !FEnded && FSocket.LastError() == 0
                                  && !HeldWork());
    if (FWriteNotifier) {
        const bool sending = FState == TState::Open || FState == TState::Closing || FState == TState::Ended;
        FWriteNotifier->setEnabled(FState == TState::Connecting || (sending && !FQueue.empty()));
    }
}

void TSocketLink::SetReading(bool AOn)
{
    FReading = AOn;
    if (!AOn) {
        FContinue->stop();
        FUnended->stop();
    } else if (FState == TState::Open) {
        // Whatever was held while halted is handed out first.
        FContinue->start();
    }
    UpdateNotifiers();
}

void TSocketLink::OnReadable()
{
    const TTCPBlockSocket::TReadKind read = FSocket.ReadAvailable(ReadPerTurn);
    if (read == TTCPBlockSocket::TReadKind::Closed) {
        FEnded = true;
        FPeerReset = FSocket.PeerReset();
        // An orderly end ends only what the peer sends; this side's sending
        // goes on, so the end is no error to report.
        if (!FPeerReset)
            FSocket.ResetLastError();
    }
    HandOut();
    if (read == TTCPBlockSocket::TReadKind::Failed)
        emit Failed();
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
            FUnended->stop();
            if (FSocket.BufferedBytes() > 0) {
                items.push_back({TReceived::TKind::Piece, FSocket.TakeHeld()});
                leftover = true;
            }
            ended = true;
            FState = TState::Ended;
        } else if (FSocket.BufferedBytes() == 0) {
            FUnended->stop();
        } else if (tookAny || !FUnended->isActive()) {
            // The wait for a line end counts from when the unended data
            // began, not from its latest byte: a trickle is shown in time too.
            FUnended->start();
        }
    }
    if (more)
        FContinue->start();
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
        emit PeerClosed(leftover, FPeerReset);
    if (lost) {
        emit QueueChanged(0);
        emit Failed();
    }
    // Nothing can cross a reset connection either way: its descriptor goes.
    if (ended && FPeerReset)
        CloseNow();
}

void TSocketLink::Deliver(const std::vector<TReceived> &AItems)
{
    QElapsedTimer spent;
    spent.start();
    emit Received(AItems);
    // Too few items say little about the cost of one.
    if (AItems.size() < MinItemsPerTurn)
        return;
    const qint64 perItem = std::max<qint64>(1, spent.nsecsElapsed() / static_cast<qint64>(AItems.size()));
    FBatch = std::clamp<std::size_t>(static_cast<std::size_t>(BatchTargetNs / perItem), MinItemsPerTurn, ItemsPerTurn);
}

void TSocketLink::HandOutUnended()
{
    if (!FReading || FState != TState::Open || HeldWork() || FSocket.BufferedBytes() == 0)
        return;
    const std::vector<TReceived> items{{TReceived::TKind::Piece, FSocket.TakeHeld()}};
    UpdateNotifiers();
    Deliver(items);
}

bool TSocketLink::Enqueue(const QByteArray &AData)
{
    if (AData.isEmpty())
        return true;
    if (FQueued + AData.size() > MaxQueued)
        return false;
    FQueue.push_back(AData);
    FQueued += AData.size();
    if (CanSend() && FQueue.size() == 1) {
        // Most lines leave at once; only what the socket cannot take waits.
        Flush();
    } else {
        UpdateNotifiers();
        emit QueueChanged(FQueued);
    }
    return true;
}

void TSocketLink::OnWritable()
{
    if (FState != TState::Connecting) {
        Flush();
        return;
    }
    switch (FSocket.FinishConnect()) {
    case TTCPBlockSocket::TConnectStep::Done:
        Opened();
        emit Connected();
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
    while (!FQueue.empty() && offered < WritePerTurn) {
        const QByteArray &front = FQueue.front();
        const auto left = static_cast<std::size_t>(front.size() - FFrontSent);
        const long sent = FSocket.SendAvailable(front.constData() + FFrontSent, left);
        if (sent < 0) {
            // The connection can send nothing more: what waited cannot leave.
            DropQueue();
            failed = true;
            break;
        }
        if (sent == 0)
            break;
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
        emit QueueChanged(FQueued);
    if (failed)
        emit Failed();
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
            FContinue->stop();
            FUnended->stop();
            FDeadline->start(LingerMs);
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
    FDeadline->stop();
    FUnended->stop();
    FContinue->stop();
    FReadNotifier.reset();
    FWriteNotifier.reset();
    FSocket.CloseSocket();
    const bool hadQueue = FQueued != 0;
    FQueue.clear();
    FFrontSent = 0;
    FQueued = 0;
    FState = TState::Closed;
    if (hadQueue)
        emit QueueChanged(0);
    emit Closed();
}
