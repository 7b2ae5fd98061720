#include "session.h"

#include "blocksocket.h"
#include "serveridentity.h"
#include "statustext.h"
#include "tlsnotes.h"
#include "tlssetup.h"
#include "wsaerrors.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QLocale>
#include <QMetaMethod>
#include <QTimer>

#include <optional>

namespace {

QString PeerOf(const TTCPBlockSocket &ASocket)
{
    return QString::fromStdString(ASocket.GetRemoteSinIP()) + QLatin1Char(':')
        + QString::number(ASocket.GetRemoteSinPort());
}

// Most time the lines of a paste take in one turn of the event loop: a
// paste of a million short lines must not stall this connection or others.
constexpr int PasteSliceMs = 10;

// The transcript's first line.
const QString TranscriptHeading = QStringLiteral("Messages:");

// How the program's list shows a session in each state; a session not yet
// started has no say in its row.
std::optional<TConnectionState> RowOf(TSession::TState AState)
{
    switch (AState) {
    case TSession::TState::Idle:
        return std::nullopt;
    case TSession::TState::Connecting:
        return TConnectionState::Connecting;
    case TSession::TState::Open:
        return TConnectionState::Open;
    case TSession::TState::Halted:
        return TConnectionState::Halted;
    case TSession::TState::Ended:
        return TConnectionState::PeerClosed;
    case TSession::TState::Failed:
        return TConnectionState::Failed;
    case TSession::TState::Closed:
        return TConnectionState::Closed;
    }
    return std::nullopt;
}

} // namespace

TSession::TSession(QObject *AParent) : QObject(AParent)
{
    qRegisterMetaType<TError>();
    FTranscript.Append({TLineKind::Note, 0, TranscriptHeading.toUtf8()});
}

TSession::~TSession() = default;

void TSession::Adopt(std::uint32_t ASocket, const QString &APeerIP, int APeerPort,
                     std::shared_ptr<const tls::TTLSContext> AServer)
{
    Take(ASocket, APeerIP, APeerPort, std::move(AServer));
    Start();
}

void TSession::Take(std::uint32_t ASocket, const QString &APeerIP, int APeerPort,
                    std::shared_ptr<const tls::TTLSContext> AServer)
{
    FServer = AServer;
    Guarded([this, ASocket, &APeerIP, APeerPort] {
        FSocket = std::make_unique<TTCPBlockSocket>();
        FSocket->SetSocket(ASocket, APeerIP.toStdString(), APeerPort);
        FSocket->ConvertLineEnd = true;
    });
}

void TSession::Start()
{
    if (!FSocket || FLink)
        return;
    Guarded([this] {
        FLink = std::make_unique<TSocketLink>(*FSocket);
        FLink->Adopt(FServer);
        // Open to its user from here, even while a TLS handshake runs; a
        // handle that was no socket fails at once.
        SetState(FLink->State() == TSocketLink::TState::Failed ? TState::Failed : TState::Open);
        emit Reported(QStringLiteral("Connection accepted for ") + Peer(), TStatus::Action);
        // Polling from here: its first tick, a tick from now, brings green.
        SetPolling(true);
    });
    DoWire();
}

void TSession::Open(const QString &AHost, const QString &APort, const TLinkTLS &ATLS)
{
    FHost = AHost;
    FPort = APort;
    FTLS = ATLS;
    Guarded([this] {
        FSocket = std::make_unique<TTCPBlockSocket>();
        FSocket->ConvertLineEnd = true;
        FLink = std::make_unique<TSocketLink>(*FSocket);
        FLink->Open(FHost.toStdString(), FPort.toStdString(), FTLS);
        SetState(TState::Connecting);
        emit Connecting();
    });
    DoWire();
}

void TSession::DoWire()
{
    if (!FLink)
        return;
    FLink->SetObserver(this);
}

void TSession::OnSecured()
{
    LinkSecured();
    DoActionsChangedSoon();
}

void TSession::OnTrustWanted()
{
    LinkTrustWanted();
    DoActionsChangedSoon();
}

void TSession::OnConnected()
{
    LinkConnected();
    DoActionsChangedSoon();
}

void TSession::OnConnectFailed(const TError &AError)
{
    LinkConnectFailed(AError);
    DoActionsChangedSoon();
}

void TSession::OnPeerClosed(bool ALeftover, bool AReset)
{
    LinkPeerClosed(ALeftover, AReset);
    DoActionsChangedSoon();
}

// Told a turn later: a send can fail inside the very call that queued it,
// and the failure must be told after the send itself, not be painted over
// by it.
void TSession::OnFailed(const TError &AError)
{
    QMetaObject::invokeMethod(this, [this, AError, epoch = FEpoch] { LinkFailed(AError, epoch); },
                              Qt::QueuedConnection);
    DoActionsChangedSoon();
}

void TSession::OnClosed(qint64 AUndelivered)
{
    LinkClosed(AUndelivered);
    DoActionsChangedSoon();
}

void TSession::DoActionsChangedSoon()
{
    QMetaObject::invokeMethod(this, &TSession::ActionsChanged, Qt::QueuedConnection);
}

void TSession::SetState(TState AState, int ACode)
{
    // Closed is the end: nothing the link tells afterwards changes it.
    if (AState == FState || FState == TState::Closed)
        return;
    FState = AState;
    FStateCode = AState == TState::Halted || AState == TState::Failed ? ACode : 0;
    if (const std::optional<TConnectionState> row = RowOf(AState))
        Entry.SetState(*row, FStateCode);
    emit StateChanged(AState);
}

TError TSession::LastError() const
{
    if (!FSocket)
        return {};
    return {FSocket->LastError(), FSocket->LastErrorDesc()};
}

void TSession::Guarded(const std::function<void()> &AWork)
{
    try {
        AWork();
    } catch (const std::exception &e) {
        emit Reported(QString::fromUtf8(e.what()), TStatus::Error);
    } catch (...) {
        emit Reported(QStringLiteral("Unknown exception"), TStatus::Error);
    }
}

void TSession::Resume()
{
    // A connect that failed is resumed by trying it again; an accepted
    // connection whose handshake failed has nothing left to resume.
    if (FLink && FLink->State() == TSocketLink::TState::Failed) {
        if (CanReconnect())
            Reconnect(true);
        return;
    }
    // A connection the peer or the user has closed has nothing left to
    // resume, and one still on its way reports by itself once it is up.
    if (!FSocket || FState == TState::Ended || FState == TState::Closed
        || (FLink && (FLink->Connecting() || FLink->Securing())))
        return;
    FSocket->ResetLastError();
    ++FEpoch;
    SetPolling(true);
    if (FLink && FLink->IsOpen())
        SetState(TState::Open);
}

void TSession::SetPolling(bool AOn)
{
    FPolling = AOn;
    if (AOn)
        FErrorTold = false;
    emit PollingChanged(AOn);
    if (FLink)
        FLink->SetReading(AOn);
}

TSession::TTick TSession::Tick()
{
    if (!FSocket)
        return TTick::NoSocket;
    if (FSocket->LastError() != 0) {
        ReportSocketError(LastError());
        return TTick::Halted;
    }
    // A session without a live connection (its connect failed, and the
    // user resumed it) looks once, without waiting: the look records why
    // nothing can be read, and the next tick halts on it.
    if (FLink && !FLink->IsOpen()) {
        FSocket->CanRead(0);
        if (FSocket->LastError() != 0)
            return TTick::ReportDue;
    }
    return TTick::Quiet;
}

bool TSession::SendLine(const QString &AText, const TSendFormat &AFormat, int &AErrorColumn, QByteArray *ABatch)
{
    AErrorColumn = 0;
    // What cannot go stays with the caller, with the reason: typed text is
    // never dropped on the floor.
    const TParsedSend parsed = ReadSend(AText, AFormat.Escapes);
    if (!parsed.Ok()) {
        emit Reported(parsed.Error, TStatus::Error);
        AErrorColumn = parsed.ErrorColumn;
        return false;
    }
    if (!FLink || !FLink->CanSend()) {
        ReportRefused(wsa::NotConnected);
        return false;
    }
    const TLineEnd end = AFormat.End;
    const QByteArray bytes = parsed.Bytes + SendLineEndBytes(end);
    const bool queued = ABatch ? FLink->Queued() + ABatch->size() + bytes.size() <= TSocketLink::MaxQueued
                               : FLink->Enqueue(bytes);
    if (!queued) {
        ReportRefused(wsa::NoBufs);
        return false;
    }
    if (ABatch)
        *ABatch += bytes;
    else
        Entry.Sent(bytes.size(), end == TLineEnd::None ? 0 : 1);
    // A send that fails later is recorded for the next tick to report.
    AddLine({TLineKind::Sent, QDateTime::currentMSecsSinceEpoch(), parsed.Bytes, end});
    const QString shown = AFormat.Escapes
        ? StatusBytesText(std::string_view(parsed.Bytes.constData(), static_cast<std::size_t>(parsed.Bytes.size())))
        : StatusTypedText(AText);
    emit Reported(QStringLiteral("Sent ") + shown, TStatus::Action);
    FHistory.Add(AText);
    return true;
}

void TSession::SendLines(const QString &AText, qsizetype ACursor, bool AEndLast, TLineEnd AEnd, bool AEscapes)
{
    FPaste = std::make_unique<TPasteRun>(TPasteRun{TPastedLines(AText, AEndLast), ACursor, AEnd, AEscapes});
    DoPasteTurn();
}

void TSession::DoPasteTurn()
{
    if (!FPaste)
        return;
    QElapsedTimer clock;
    clock.start();
    int column = 0;
    bool refused = false;
    // The lines of a turn leave together: the same bytes in the same order,
    // without a system call for each line. Each is refused as a whole, all
    // the same, when it would not fit beside what waits.
    QByteArray batch;
    QStringView line;
    qint64 lines = 0;
    const TSendFormat format{FPaste->Escapes, FPaste->End};
    while (FPaste->Lines.Next(line) && clock.elapsed() < PasteSliceMs) {
        if (!SendLine(line.toString(), format, column, &batch)) {
            refused = true;
            break;
        }
        FPaste->Lines.Take();
        ++lines;
    }
    if (!batch.isEmpty() && FLink->Enqueue(batch))
        Entry.Sent(batch.size(), FPaste->End == TLineEnd::None ? 0 : lines);
    if (!refused && FPaste->Lines.Next(line)) {
        // The field gets what is left once the lines are done; until then
        // it takes no keys, so that nothing typed meanwhile is lost.
        if (!FPaste->Locked) {
            FPaste->Locked = true;
            emit PasteLocked();
        }
        QTimer::singleShot(0, this, [this] { Guarded([this] { DoPasteTurn(); }); });
        return;
    }
    const std::unique_ptr<TPasteRun> paste = std::move(FPaste);
    // What is left stays exactly as it was, line breaks and all.
    const qsizetype offset = paste->Lines.Offset();
    // A connection that can send no more keeps its field read-only.
    emit PasteEnded(paste->Lines.Rest(), column > 0 ? column - 1 : std::max<qsizetype>(0, paste->Cursor - offset),
                    paste->Locked && FLink && FLink->CanSend());
}

void TSession::ReportRefused(int ACode)
{
    emit Reported(SocketErrorText(ACode, wsa::ErrorDesc(ACode)), TStatus::Error);
}

void TSession::Close()
{
    // What of a file goes is told once the socket is closed: bytes queued
    // still leave meanwhile.
    FFileCutByClose = SendingFile();
    CancelFile();
    SetPolling(false);
    FPaste.reset();
    SetState(TState::Closed);
    // Bytes still queued get a moment to leave; Finished() comes once the
    // socket is closed (at once when nothing waits).
    if (FLink)
        FLink->Close();
    else
        emit Finished(0);
}

void TSession::OnGaveUp()
{
    // The peer had gone; the transcript stays readable.
    Note({tr("The connection is over: its socket was given up to make room for new connections")});
    emit SendingEnded();
}

void TSession::LinkClosed(qint64 AUndelivered)
{
    emit SocketClosed();
    if (FState != TState::Closed)
        return;
    // Nobody may be looking any more, but the log tells what left and what
    // the close cut off.
    if (!DoTellFileCut(AUndelivered) && AUndelivered > 0)
        emit Reported(tr("Closed with %1 bytes not delivered").arg(QLocale().toString(AUndelivered)), TStatus::Error);
    emit Finished(AUndelivered);
}

void TSession::LinkSecured()
{
    Guarded([this] {
        FSecured = true;
        Entry.SetTls(true);
        const bool middle = FTLSMiddle;
        FTLSMiddle = false;
        Note(TLSSessionNotes(FSocket->TLSPeer(), FHost.isEmpty() ? TTLSSide::Server : TTLSSide::Client, middle,
                             FLink->TrustedByHand()));
        if (middle) {
            emit Reported(QStringLiteral("TLS started"), TStatus::Action);
            emit SecuredInTheMiddle();
        } else if (!Outgoing()) {
            // An accepted connection that is TLS from the start is open to a
            // script once this signal's handling is done.
            QMetaObject::invokeMethod(this, &TSession::Opened, Qt::QueuedConnection);
        }
    });
}

void TSession::LinkTrustWanted()
{
    Guarded([this] {
        const tls::TPeerInfo &peer = FSocket->TLSPeer();
        Note(TLSRefusalNotes(peer));
        // The check's refusal in its usual words; the connection waits.
        emit TrustWanted(TError{wsa::TlsVerify, tls::VerifyFailureText(peer)});
    });
}

bool TSession::CanConnectAnyway() const
{
    if (FLink && FLink->AwaitingTrust())
        return true;
    // The last connect refused the certificate.
    return FState == TState::Failed && FStateCode == wsa::TlsVerify && CanReconnect();
}

void TSession::ConnectAnyway()
{
    Guarded([this] {
        if (FLink && FLink->AwaitingTrust()) {
            // For this session: Reconnect and another Start TLS keep it.
            FTLS.Trusted = FSocket->TLSPeer().Fingerprint;
            FLink->Trust();
            return;
        }
        if (CanConnectAnyway())
            Reconnect(false);
    });
}

void TSession::LinkConnected()
{
    SetPolling(true);
    Entry.SetPeer(QString::fromStdString(FSocket->GetRemoteSinIP()), FSocket->GetRemoteSinPort(),
                  FSocket->GetLocalSinPort());
    SetState(TState::Open);
    emit Reported(QStringLiteral("Connected to ") + Peer(), TStatus::alRight);
    emit ConnectFinished({});
    emit Opened();
}

void TSession::LinkConnectFailed(const TError &AError)
{
    // The certificate was refused: what it was, and the way past it.
    if (AError.Code == wsa::TlsVerify)
        Note(TLSRefusalNotes(FSocket->TLSPeer()));
    // Polling a connection that never came up would only repeat the error:
    // stay halted until the user asks to resume.
    ReportSocketError(AError);
    SetState(TState::Failed, AError.Code);
    emit ConnectFinished(AError);
}

void TSession::OnReceived(const std::vector<TReceived> &AItems)
{
    Guarded([this, &AItems] {
        // One batch is one read: its lines arrived together.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        Entry.Received(AItems);
        // A flood with no script following pays nothing for the feed.
        const bool followed = isSignalConnected(QMetaMethod::fromSignal(&TSession::LineArrived));
        for (const TReceived &item : AItems) {
            if (item.Kind == TReceived::TKind::Partner) {
                DoCompleteLineEnd(item.End);
                continue;
            }
            ShowReceived(TLineKind::Received, item.Bytes, now, item.End);
            if (followed)
                emit LineArrived(QByteArray(item.Bytes.data(), static_cast<qsizetype>(item.Bytes.size())));
        }
    });
}

void TSession::OnGrowing(const std::string &ABytes)
{
    // The line still arriving, shown as it grows: no status, no log entry,
    // no count until it ends.
    Guarded([this, &ABytes] {
        emit LinesChanged(SetOpenCounted(FTranscript, QDateTime::currentMSecsSinceEpoch(),
                                         QByteArrayView(ABytes.data(), static_cast<qsizetype>(ABytes.size()))));
    });
}

void TSession::LinkPeerClosed(bool ALeftover, bool AReset)
{
    Guarded([this, ALeftover, AReset] {
        // The end of the stream reads as one last, empty line, unless the
        // unended rest of the data was the last thing shown.
        if (!ALeftover)
            ShowReceived(TLineKind::Closed, std::string_view(), QDateTime::currentMSecsSinceEpoch());
        // Without TLS's own end, an attacker's reset or FIN would look the same.
        if (FSecured && !AReset && !FSocket->TLSCleanClose())
            Note({tr("The peer ended the connection without closing TLS: what it sent may have been cut short")});
        emit Reported(QStringLiteral("Connection closed by peer"), TStatus::Action);
        SetState(TState::Ended);
        SetPolling(false);
        // The transcript stays readable. A peer that only ended its own
        // stream may still be reading: what is queued keeps leaving and
        // sending goes on, until the connection fails or the user closes.
        if (AReset)
            emit SendingEnded();
        emit PeerEnded(AReset);
    });
}

void TSession::LinkFailed(const TError &AError, quint64 AEpoch)
{
    Guarded([this, &AError, AEpoch] {
        // Resumed or reconnected since: the failure is behind the user.
        if (!FSocket || !AError.Failed() || AEpoch != FEpoch)
            return;
        // TLS started in the middle refused the certificate: what it was.
        if (FTLSMiddle && AError.Code == wsa::TlsVerify)
            Note(TLSRefusalNotes(FSocket->TLSPeer()));
        FTLSMiddle = false;
        const qint64 undelivered = FLink ? FLink->Undelivered() : 0;
        // A tick may have told it already; say it again only to add the loss.
        if (!FErrorTold || undelivered > 0)
            ReportSocketError(AError, undelivered);
        if (FLink && !FLink->CanSend())
            emit SendingEnded();
        emit FailedWith(SocketErrorText(AError.Code, AError.Desc));
    });
}

void TSession::OnQueueChanged(qint64 ABytes)
{
    // Start TLS waits for an empty queue; a queue that only grows or shrinks
    // (a file, a paste) changes nothing it offers.
    if ((ABytes == 0) != FQueueEmpty) {
        FQueueEmpty = ABytes == 0;
        QMetaObject::invokeMethod(this, &TSession::ActionsChanged, Qt::QueuedConnection);
    }
    if (ABytes == 0 && FScriptTLSWaits) {
        FScriptTLSWaits = false;
        QMetaObject::invokeMethod(this, [this] {
            if (const QString refused = ScriptStartTLS(); !refused.isEmpty())
                emit ScriptTLSRefused(refused);
        }, Qt::QueuedConnection);
    }
    emit QueueChanged(ABytes);
}

void TSession::AddLine(const TTranscriptLine &ALine)
{
    emit LinesChanged(AppendCounted(FTranscript, ALine));
}

void TSession::ShowReceived(TLineKind AKind, std::string_view AData, qint64 ATimeMs, TLineEnd AEnd)
{
    const TTranscriptLine line{AKind, ATimeMs, QByteArrayView(AData.data(), static_cast<qsizetype>(AData.size())),
                               AEnd};
    AddLine(line);
    // The status always tells the line plainly, whatever the switches.
    emit ReportedLine(TLineStatus{"Incomming message: ", line}, TStatus::Action);
}

void TSession::DoCompleteLineEnd(TLineEnd AEnd)
{
    // The partner of the last received line's lone CR (LF) came late. Only
    // a dump shows a received line's end, but a view reads the line anew
    // whatever it shows.
    const int index = FTranscript.FixLastReceivedEnd(AEnd);
    if (index >= 0)
        emit LinesChanged({0, 0, index});
}

void TSession::Note(const QStringList &ALines)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const QString &text : ALines) {
        const QByteArray bytes = text.toUtf8();
        AddLine({TLineKind::Note, now, bytes});
    }
}

void TSession::Clear()
{
    FTranscript.Clear();
    emit LinesChanged({.Reset = true});
}

bool TSession::CanReconnect() const
{
    if (FHost.isEmpty() || !FLink)
        return false;
    // A certificate still asked about: nothing of the connection is in use.
    if (FLink->AwaitingTrust())
        return FState != TState::Closed;
    switch (FLink->State()) {
    case TSocketLink::TState::Failed:
    case TSocketLink::TState::Ended:
    case TSocketLink::TState::Closed:
        return FState != TState::Closed;
    default:
        return false;
    }
}

void TSession::Reconnect(bool AVerify)
{
    Guarded([this, AVerify] {
        if (!CanReconnect()) {
            emit Reported(tr("Reconnect: the connection is still open"), TStatus::Error);
            return;
        }
        TLinkTLS tls = FTLS;
        tls.Verify = tls.Verify && AVerify;
        const QString where = FHost + QLatin1Char(':') + FPort;
        Note({tls.On && !tls.Verify ? tr("Connecting to %1 again, accepting its certificate unverified").arg(where)
                                    : tr("Connecting to %1 again").arg(where)});
        ++FEpoch;
        FSecured = false;
        Entry.SetTls(false);
        FTLSMiddle = false;
        SetPolling(false);
        FErrorTold = false;
        emit Reported(tr("Connecting to %1").arg(where), TStatus::Action);
        emit Connecting();
        // Until the outcome, the list counts the connection as live.
        SetState(TState::Connecting);
        FLink->Reopen(FHost.toStdString(), FPort.toStdString(), tls);
        emit ActionsChanged();
    });
}

void TSession::StartTLS(const std::function<bool()> &ASendDraft)
{
    Guarded([this, &ASendDraft] {
        if (const QString refusal = DoStartTLS(ASendDraft); !refusal.isEmpty())
            emit Reported(refusal, TStatus::Error);
    });
}

QString TSession::DoStartTLS(const std::function<bool()> &ASendDraft)
{
    if (!FLink || !FLink->CanStartTLS()) {
        const bool busy = FLink && FLink->Queued() > 0;
        return busy ? tr("Start TLS: bytes are still waiting to leave; try again once they are gone")
               : (FSocket && FSocket->TLSActive()) ? tr("Start TLS: the connection is TLS already")
                                                  : tr("Start TLS: the connection is not open");
    }
    bool started = false;
    if (!FHost.isEmpty()) {
        // Asked about or refused, as the connect's own certificate was.
        TLinkTLS tls = FTLS;
        tls.Verify = true;
        // Before the first step, which may finish the handshake (or
        // refuse the certificate) there and then.
        FTLSMiddle = true;
        started = FLink->StartTLSClient(FHost.toStdString(), tls);
        // The shared trust is still being read: the next try finds it.
        if (!started && FSocket->LastError() == 0) {
            FTLSMiddle = false;
            return tr("Start TLS: the system's certificates are still being read; try again");
        }
    } else {
        std::shared_ptr<const tls::TTLSContext> server = FServer ? FServer : FStartTLSServer;
        if (!server) {
            server = TServerIdentity::Shared().Context();
            if (!server) {
                const TError &error = TServerIdentity::Shared().Error();
                return SocketErrorText(error.Code, error.Desc);
            }
            if (const QString notice = TServerIdentity::Shared().KeyNotice(); !notice.isEmpty())
                Note({notice});
        }
        // The server's answer to the request for TLS leaves in the clear
        // right before it, so that the client's first TLS bytes can never
        // be read as text in between.
        if (ASendDraft) {
            // Refused: the draft's own status said why.
            if (!ASendDraft())
                return {};
            if (!FLink->CanStartTLS())
                return tr("Start TLS: bytes are still waiting to leave; try again once they are gone");
        }
        FTLSMiddle = true;
        started = FLink->StartTLSServer(server);
    }
    if (!started) {
        FTLSMiddle = false;
        // The connection stays as it was, plain.
        const QString refusal = SocketErrorText(FSocket->LastError(), FSocket->LastErrorDesc());
        FSocket->ResetLastError();
        return refusal;
    }
    emit ActionsChanged();
    return {};
}

QString TSession::HaltText(const TError &AError, qint64 AUndelivered)
{
    QString message = SocketErrorText(AError.Code, AError.Desc);
    if (AUndelivered > 0)
        message += tr("; %1 bytes not delivered").arg(QLocale().toString(AUndelivered));
    return message;
}

void TSession::ReportSocketError(const TError &AError, qint64 AUndelivered)
{
    emit Halted(AError, AUndelivered);
    SetPolling(false);
    FErrorTold = true;
    // An open connection halts; one the peer ended stays ended, and a
    // failed connect is told by its own handler.
    if (FState == TState::Open)
        SetState(TState::Halted, AError.Code);
}

TError TSession::SendFile(const QString &AFileName)
{
    if (!FLink || !FLink->CanSend()) {
        ReportRefused(wsa::NotConnected);
        return {wsa::NotConnected, wsa::ErrorDesc(wsa::NotConnected)};
    }
    const QString shown = QDir::toNativeSeparators(AFileName);
    if (SendingFile()) {
        const QString why = tr("%1 is still being sent, one file at a time")
                                .arg(QDir::toNativeSeparators(FFeeder->FileName()));
        emit Reported(tr("Cannot send %1: %2").arg(shown, why), TStatus::Error);
        return {wsa::Already, why.toStdString()};
    }
    if (FFeeder)
        FFeeder->deleteLater();
    FFeeder = new TFileFeeder(*FLink);
    connect(FFeeder, &TFileFeeder::Finished, this, &TSession::FeederFinished);
    if (!FFeeder->Start(AFileName)) {
        emit Reported(tr("Cannot send %1: %2").arg(shown, FFeeder->Error()), TStatus::Error);
        return {FileUnusable, FFeeder->Error().toStdString()};
    }
    FFileCounted = 0;
    if (!FFileTimer) {
        FFileTimer = new QTimer(this);
        FFileTimer->setInterval(FileProgressMs);
        connect(FFileTimer, &QTimer::timeout, this, &TSession::DoFileProgress);
    }
    emit FileStarted(AFileName, FFeeder->Total());
    DoFileProgress();
    FFileTimer->start();
    emit Reported(tr("Sending file %1 (%2 bytes)").arg(shown, QLocale().toString(FFeeder->Total())),
                  TStatus::Action);
    return {};
}

void TSession::CancelFile()
{
    if (SendingFile())
        FFeeder->Cancel();
}

void TSession::DoFileProgress()
{
    if (!FFeeder)
        return;
    DoCountFileQueued();
    emit FileProgress(FFeeder->Sent(), FFeeder->Total());
}

void TSession::DoCountFileQueued()
{
    const qint64 fed = FFeeder->Fed();
    if (fed > FFileCounted) {
        Entry.Sent(fed - FFileCounted, 0);
        FFileCounted = fed;
    }
}

void TSession::FeederFinished(TFileFeeder::TOutcome AOutcome)
{
    FFileTimer->stop();
    DoCountFileQueued();
    const QString name = QDir::toNativeSeparators(FFeeder->FileName());
    const QString total = QLocale().toString(FFeeder->Total());
    QString text;
    TStatus kind = TStatus::Action;
    TError error;
    switch (AOutcome) {
    case TFileFeeder::TOutcome::Done:
        text = tr("Sent file %1 (%2 bytes)").arg(name, total);
        break;
    case TFileFeeder::TOutcome::Cancelled:
        // What was queued still leaves: that is what went of the file.
        text = tr("Sending file %1 cancelled after %2 of %3 bytes")
                   .arg(name, QLocale().toString(FFeeder->Fed()), total);
        break;
    case TFileFeeder::TOutcome::ReadFailed:
        text = tr("Sending file %1 failed after %2 of %3 bytes: %4")
                   .arg(name, QLocale().toString(FFeeder->Fed()), total, FFeeder->Error());
        kind = TStatus::Error;
        error = {FileUnreadable, FFeeder->Error().toStdString()};
        break;
    case TFileFeeder::TOutcome::LinkFailed:
        // What still waited in the queue is lost with the connection.
        text = tr("Sending file %1 failed after %2 of %3 bytes: %4")
                   .arg(name, QLocale().toString(FFeeder->Sent()), total, FFeeder->Error());
        kind = TStatus::Error;
        error = {wsa::NotConnected, FFeeder->Error().toStdString()};
        break;
    }
    emit FileEnded(AOutcome, error);
    // Told once the close has shown what left.
    if (FFileCutByClose && AOutcome == TFileFeeder::TOutcome::Cancelled)
        return;
    Note({text});
    emit Reported(text, kind);
}

bool TSession::DoTellFileCut(qint64 AUndelivered)
{
    if (!FFileCutByClose || !FFeeder)
        return false;
    FFileCutByClose = false;
    // Sent(): what left the queue for the socket, all the peer will get.
    QString text = tr("Sending file %1 cancelled after %2 of %3 bytes")
                       .arg(QDir::toNativeSeparators(FFeeder->FileName()), QLocale().toString(FFeeder->Sent()),
                            QLocale().toString(FFeeder->Total()));
    if (AUndelivered > 0)
        text += tr("; %1 bytes not delivered").arg(QLocale().toString(AUndelivered));
    Note({text});
    emit Reported(text, AUndelivered > 0 ? TStatus::Error : TStatus::Action);
    return true;
}

QString TSession::Peer() const
{
    return FSocket ? PeerOf(*FSocket) : QString();
}

QString TSession::ScriptSend(const QByteArray &AText, TLineEnd AEnd, bool AByRule)
{
    if (!FLink || !FLink->CanSend())
        return SocketErrorText(wsa::NotConnected, wsa::ErrorDesc(wsa::NotConnected));
    const QByteArray bytes = AText + SendLineEndBytes(AEnd);
    if (!FLink->Enqueue(bytes))
        return SocketErrorText(wsa::NoBufs, wsa::ErrorDesc(wsa::NoBufs));
    Entry.Sent(bytes.size(), AEnd == TLineEnd::None ? 0 : 1);
    AddLine({TLineKind::ScriptSent, QDateTime::currentMSecsSinceEpoch(), AText, AEnd});
    // A rule may answer a flood: its lines are in the transcript, the status
    // keeps telling what the script waits for.
    if (!AByRule)
        emit Reported(QStringLiteral("Sent ")
                          + StatusBytesText(std::string_view(AText.constData(), static_cast<std::size_t>(AText.size()))),
                      TStatus::Action);
    return {};
}

QString TSession::ScriptStartTLS()
{
    if (!FLink || !FLink->IsOpen())
        return tr("the connection is not open");
    if (FSocket->TLSActive())
        return tr("the connection is TLS already");
    // What the script sent before must leave in the clear first.
    if (FLink->Queued() > 0) {
        FScriptTLSWaits = true;
        return {};
    }
    // The system's trust may still be being read: once it is there.
    if (Outgoing() && !FTLS.Context && !tlssetup::SystemClientReady()) {
        tlssetup::WhenSystemClientReady(this, [this] {
            if (const QString refused = ScriptStartTLS(); !refused.isEmpty())
                emit ScriptTLSRefused(refused);
        });
        return {};
    }
    // Start TLS's own refusal is reported; the script is told it too.
    QString refusal;
    Guarded([this, &refusal] { refusal = DoStartTLS({}); });
    if (refusal.isEmpty())
        return {};
    emit Reported(refusal, TStatus::Error);
    return tr("TLS did not start: %1").arg(refusal);
}

void TSession::ScriptClose()
{
    // The connection ends; the transcript stays.
    FPaste.reset();
    if (FLink)
        FLink->Close();
    emit SendingEnded();
}
