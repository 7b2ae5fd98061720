/*
 * Runs one script straight over a TSocketLink, making the transcript lines for the sink itself.
 * The link's signals feed the runner, which acts on the connection through ScriptSend(),
 * ScriptStartTLS() and ScriptClose(). Connect() fills FHost and Accept() leaves it empty, so an
 * empty FHost marks an accepted connection and picks the server side of TLS and the wording of
 * errors. A TLS start asked for by the script waits under FTLSPending until the send queue is
 * empty, then runs under FTLSMiddle until the link reports it secured or failed.
 */
#include "scriptlink.h"

#include "escapes.h"
#include "serveridentity.h"
#include "statustext.h"
#include "tlsnotes.h"
#include "tlssetup.h"
#include "wsaerrors.h"

#include <QDateTime>

namespace {

qint64 Now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Borrows the string's bytes, so the view is good only while the string lives unchanged.
QByteArrayView View(const std::string &ABytes)
{
    return QByteArrayView(ABytes.data(), static_cast<qsizetype>(ABytes.size()));
}

} // namespace

TScriptLink::TScriptLink(const TScript &AScript, TSink ASink, TReport AReport, QObject *AParent)
    : QObject(AParent), FLink(std::make_unique<TSocketLink>(FSocket)),
      FRunner(std::make_unique<TScriptRunner>(AScript, *this)), FSink(std::move(ASink)), FReport(std::move(AReport))
{
    connect(FLink.get(), &TSocketLink::Connected, this, &TScriptLink::LinkConnected);
    connect(FLink.get(), &TSocketLink::ConnectFailed, this, &TScriptLink::LinkConnectFailed);
    connect(FLink.get(), &TSocketLink::Secured, this, &TScriptLink::LinkSecured);
    connect(FLink.get(), &TSocketLink::Received, this, &TScriptLink::LinkReceived);
    connect(FLink.get(), &TSocketLink::PeerClosed, this, &TScriptLink::LinkPeerClosed);
    // As in a window: a failure found inside a call is told after it.
    connect(FLink.get(), &TSocketLink::Failed, this, &TScriptLink::LinkFailed, Qt::QueuedConnection);
    connect(FLink.get(), &TSocketLink::Closed, this, &TScriptLink::LinkClosed);
    // The queue running empty is what a waiting TLS start needs; no other call would wake it after
    // ScriptStartTLS() found bytes queued.
    connect(FLink.get(), &TSocketLink::QueueChanged, this, [this](qint64 ABytes) {
        if (ABytes == 0 && FTLSPending)
            DoTryStartTLS();
    });
    connect(FRunner.get(), &TScriptRunner::Finished, this, &TScriptLink::RunnerFinished);
}

TScriptLink::~TScriptLink()
{
    // The runner talks to this object; it goes first, quietly.
    FRunner->disconnect(this);
    FRunner.reset();
    // The Link slots use the runner, which is gone by now, so the link must fall silent before it
    // is destroyed.
    FLink->disconnect(this);
}

void TScriptLink::Connect(const QString &AHost, const QString &APort, const TLinkTLS &ATLS)
{
    FHost = AHost.toStdString();
    // Kept for a TLS start later in the script, which reuses these settings.
    FTLS = ATLS;
    FWhere = AHost + QLatin1Char(':') + APort;
    FSocket.ConvertLineEnd = true;
    FLink->Open(FHost, APort.toStdString(), ATLS);
}

void TScriptLink::Accept(std::uint32_t AHandle, const std::string &APeerIP, int APeerPort,
                         std::shared_ptr<const tls::TTLSContext> AServer)
{
    FSocket.SetSocket(AHandle, APeerIP, APeerPort);
    FSocket.ConvertLineEnd = true;
    FWhere = QString::fromStdString(APeerIP) + QLatin1Char(':') + QString::number(APeerPort);
    DoNote(QStringLiteral("Connection accepted for ") + FWhere);
    FLink->Adopt(std::move(AServer));
    // A plain accepted connection is open at once; with TLS, once its
    // handshake is done.
    if (FLink->IsOpen())
        QMetaObject::invokeMethod(this, &TScriptLink::LinkConnected, Qt::QueuedConnection);
}

void TScriptLink::Close()
{
    // Also keeps a LinkConnected() still queued by Accept() from starting the run after the close.
    FClosing = true;
    FRunner->Stop();
    if (!FGone)
        FLink->Close();
}

QString TScriptLink::ErrorText() const
{
    return SocketErrorText(FSocket.LastError(), FSocket.LastErrorDesc());
}

void TScriptLink::DoNote(const QString &AText, TEventType AType)
{
    // The line handed over only views these local bytes, so a sink that keeps it must copy the
    // text.
    const QByteArray bytes = AText.toUtf8();
    FSink({TLineKind::Note, Now(), bytes});
    if (FReport)
        FReport(AType, AText);
}

// These lines go to the sink alone; FReport is not told of them, unlike those of DoNote().
void TScriptLink::DoNotes(const QStringList &ALines)
{
    for (const QString &line : ALines) {
        const QByteArray bytes = line.toUtf8();
        FSink({TLineKind::Note, Now(), bytes});
    }
}

void TScriptLink::LinkConnected()
{
    // Connected() and the queued calls from Accept() and LinkSecured() all end here, so a second
    // arrival must do nothing.
    if (FStarted || FClosing)
        return;
    FStarted = true;
    if (!FHost.empty())
        DoNote(QStringLiteral("Connected to ") + QString::fromStdString(FSocket.GetRemoteSinIP()) + QLatin1Char(':')
               + QString::number(FSocket.GetRemoteSinPort()));
    FRunner->Start();
}

void TScriptLink::LinkConnectFailed()
{
    // The details of the refused certificate come first, then the error they explain.
    if (FSocket.LastError() == wsa::TlsVerify)
        DoNotes(TLSRefusalNotes(FSocket.TLSPeer()));
    const QString error = ErrorText();
    DoNote(error, TEventType::Error);
    // The runner has no part in this outcome, so the end is put together here, with the script's
    // file in front.
    TScriptEnd end;
    end.Ok = false;
    end.Message = FRunner->Script().File + QStringLiteral(": ")
        + (FHost.empty() ? QStringLiteral("the TLS handshake with %1 failed: %2")
                         : QStringLiteral("cannot connect to %1: %2"))
              .arg(FWhere, error);
    emit Finished(end);
}

void TScriptLink::LinkSecured()
{
    // Must come before FTLSMiddle is cleared, since the notes take it as an argument.
    DoNotes(TLSSessionNotes(FSocket.TLSPeer(), FHost.empty() ? TTLSSide::Server : TTLSSide::Client, FTLSMiddle));
    if (FTLSMiddle) {
        FTLSMiddle = false;
        FRunner->Secured();
    } else if (FHost.empty()) {
        // An accepted connection with TLS from the start is open once its
        // handshake is done, right after this signal; no Connected() follows.
        QMetaObject::invokeMethod(this, &TScriptLink::LinkConnected, Qt::QueuedConnection);
    }
}

void TScriptLink::LinkReceived(const std::vector<TReceived> &AItems)
{
    // One time for the whole batch, so lines that arrived together carry the same stamp.
    const qint64 now = Now();
    for (const TReceived &item : AItems) {
        if (item.Kind == TReceived::TKind::Partner)
            continue;
        FSink({TLineKind::Received, now, View(item.Bytes), item.End});
        // Called after the sink, so that a received line is shown before any reply it sets off.
        // The runner gets its own copy of the bytes.
        FRunner->Received(QByteArray(item.Bytes.data(), static_cast<qsizetype>(item.Bytes.size())));
    }
}

void TScriptLink::LinkPeerClosed(bool ALeftover, bool AReset)
{
    if (!ALeftover)
        FSink({TLineKind::Closed, Now(), {}});
    DoNote(QStringLiteral("Connection closed by peer"));
    // The runner may finish inside PeerEnded(), and DoCloseWhenDone() must find the flag set by
    // then.
    FPeerGone = true;
    FRunner->PeerEnded(AReset ? QStringLiteral("reset by the peer") : QStringLiteral("closed by the peer"));
    DoCloseWhenDone();
}

void TScriptLink::LinkFailed()
{
    // This slot runs queued, later than the failure itself; with no error on the socket any more
    // there is nothing to tell.
    if (FSocket.LastError() == 0)
        return;
    if (FTLSMiddle && FSocket.LastError() == wsa::TlsVerify)
        DoNotes(TLSRefusalNotes(FSocket.TLSPeer()));
    // Cleared after the test above, which needs it, and before the runner reacts, so that a later
    // Secured() is not taken for this handshake.
    FTLSMiddle = false;
    const QString error = ErrorText();
    DoNote(error, TEventType::Error);
    FRunner->Failed(error);
    // A failure that leaves the link able to send does not close it here; what follows is up to
    // the runner.
    if (!FLink->CanSend() && !FGone)
        FLink->Close();
}

void TScriptLink::LinkClosed(qint64 AUndelivered)
{
    if (AUndelivered > 0)
        DoNote(QStringLiteral("Closed with %1 bytes not delivered").arg(AUndelivered), TEventType::Error);
    // Set first, so that whatever the runner does in answer does not close the link again.
    FGone = true;
    FRunner->Closed(QStringLiteral("closed"));
    emit Gone();
}

void TScriptLink::RunnerFinished(const TScriptEnd &AEnd)
{
    if (!AEnd.Ok && !AEnd.Stopped)
        DoNote(AEnd.Message, TEventType::Error);
    // DoCloseWhenDone() still uses the object after this signal, so a slot must not delete it on
    // the spot.
    emit Finished(AEnd);
    DoCloseWhenDone();
}

void TScriptLink::DoCloseWhenDone()
{
    // Rules answer as long as the peer talks; otherwise a run that is over
    // has nothing to keep the connection for.
    if (FGone || FClosing || !FRunner->Ended())
        return;
    // Reached only with the run over: rules that still answer keep the link open unless
    // FCloseAtEnd is set or the peer has gone.
    if (FCloseAtEnd || FPeerGone || !FRunner->Answering()) {
        FClosing = true;
        FLink->Close();
    }
}

// An empty result means the text was queued; otherwise it is the reason for the refusal.
QString TScriptLink::ScriptSend(const QByteArray &AText, bool ALine, bool /*AByRule*/)
{
    if (!FLink->CanSend())
        return QStringLiteral("the connection is not open");
    const TLineEnd end = ALine ? FLineEnd : TLineEnd::None;
    if (!FLink->Enqueue(end == TLineEnd::None ? AText : AText + SendLineEndBytes(end)))
        return QStringLiteral("more than %1 MiB wait to leave").arg(TSocketLink::MaxQueued >> 20);
    // Shown only once the queue has taken it, so a refused send leaves no line. The line end
    // travels apart from the text, in end.
    FSink({TLineKind::Sent, Now(), AText, end});
    return {};
}

QString TScriptLink::ScriptStartTLS()
{
    if (FSocket.TLSActive())
        return QStringLiteral("the connection is TLS already");
    if (!FLink->IsOpen())
        return QStringLiteral("the connection is not open");
    // Set before the attempt, which returns at once without it. A failure inside the attempt
    // reaches the runner through Failed(), not through the empty result here.
    FTLSPending = true;
    DoTryStartTLS();
    return {};
}

void TScriptLink::DoTryStartTLS()
{
    // What was sent before the start must leave in the clear first.
    if (!FTLSPending || FLink->Queued() > 0)
        return;
    FTLSPending = false;
    // Set before the handshake starts, because LinkSecured() and LinkFailed() use it to tell this
    // handshake from one made on connecting.
    FTLSMiddle = true;
    bool started = false;
    if (!FHost.empty()) {
        TLinkTLS tls = FTLS;
        // The peer's certificate is checked here even if the settings given to Connect() did not
        // ask for it.
        tls.Verify = true;
        if (!tls.Context && !tlssetup::SystemClientReady()) {
            // The system's trust is still being read: once it is there.
            FTLSPending = true;
            FTLSMiddle = false;
            // FTLSPending has to be true again by now, or the later call would return at once.
            // That call also tests the queue anew, so bytes sent meanwhile still leave first.
            tlssetup::WhenSystemClientReady(this, [this] { DoTryStartTLS(); });
            return;
        }
        started = FLink->StartTLSClient(FHost, tls);
    } else {
        TServerIdentity &identity = TServerIdentity::Shared();
        // A context set for this link goes before the shared identity.
        const std::shared_ptr<const tls::TTLSContext> context = FServerContext ? FServerContext : identity.Context();
        if (!context) {
            FTLSMiddle = false;
            FRunner->Failed(QStringLiteral("no certificate to show: E%1: %2")
                                .arg(identity.Error().Code)
                                .arg(QString::fromStdString(identity.Error().Desc)));
            return;
        }
        started = FLink->StartTLSServer(context);
    }
    // No handshake is under way, so the flag is taken back before the runner is told. With no
    // socket error to quote, general words stand in.
    if (!started) {
        FTLSMiddle = false;
        FRunner->Failed(FSocket.LastError() != 0 ? ErrorText() : QStringLiteral("TLS cannot start on this connection now"));
    }
}

void TScriptLink::ScriptClose()
{
    FClosing = true;
    if (!FGone)
        FLink->Close();
}
