/*
 * Runs one script over one TSession with no window. The session's signals drive the runner, some
 * directly and some through slots that first note or record something, and the runner acts on the
 * connection through ScriptSend(), ScriptStartTLS() and ScriptClose(). Meanwhile SessionLines()
 * passes newly ended transcript lines to the sink. When the runner finishes or the peer ends,
 * DoCloseWhenDone() decides whether the connection still has a use. FStarted, FClosing and FGone
 * record how far the connection has come, and are set before the calls that may lead back here.
 */
#include "scriptedsession.h"

#include "statustext.h"

TScriptedSession::TScriptedSession(const TScript &AScript, TSink ASink, TReport AReport, QObject *AParent)
    : QObject(AParent), FSession(std::make_unique<TSession>()),
      FRunner(std::make_unique<TScriptRunner>(AScript, *this)), FSink(std::move(ASink)), FReport(std::move(AReport))
{
    // The same feed a window's script follows, after the session's own
    // handling: its notes are in the transcript before the run reacts.
    connect(FSession.get(), &TSession::LinesChanged, this, &TScriptedSession::SessionLines);
    connect(FSession.get(), &TSession::Opened, this, &TScriptedSession::SessionOpened);
    connect(FSession.get(), &TSession::ConnectFinished, this, &TScriptedSession::SessionConnectFinished);
    connect(FSession.get(), &TSession::SecuredInTheMiddle, FRunner.get(), &TScriptRunner::Secured);
    connect(FSession.get(), &TSession::LineArrived, FRunner.get(), &TScriptRunner::Received);
    connect(FSession.get(), &TSession::PeerEnded, this, &TScriptedSession::SessionPeerEnded);
    connect(FSession.get(), &TSession::FailedWith, this, &TScriptedSession::SessionFailed);
    connect(FSession.get(), &TSession::ScriptTLSRefused, FRunner.get(), &TScriptRunner::Failed);
    connect(FSession.get(), &TSession::SocketClosed, this, &TScriptedSession::SessionClosed);
    connect(FRunner.get(), &TScriptRunner::Finished, this, &TScriptedSession::RunnerFinished);
}

TScriptedSession::~TScriptedSession()
{
    // The runner talks to this object; it goes first, quietly.
    FRunner->disconnect(this);
    FRunner.reset();
    // FRunner is null from here on, so a signal sent while the session is destroyed must not reach
    // the slots that use it.
    FSession->disconnect(this);
}

void TScriptedSession::Connect(const QString &AHost, const QString &APort, const TLinkTLS &ATLS)
{
    FWhere = AHost + QLatin1Char(':') + APort;
    FSession->Open(AHost, APort, ATLS);
}

void TScriptedSession::Accept(std::uint32_t AHandle, const std::string &APeerIP, int APeerPort,
                         std::shared_ptr<const tls::TTLSContext> AServer)
{
    // Asked before the move below, which leaves AServer null.
    const bool secure = AServer != nullptr;
    FSession->Take(AHandle, QString::fromStdString(APeerIP), APeerPort, std::move(AServer));
    DoNote(QStringLiteral("Connection accepted for ") + FSession->Peer());
    FSession->Start();
    // A plain accepted connection is open at once; with TLS, the session
    // says so once its handshake is done.
    if (!secure && FSession->Link() && FSession->Link()->IsOpen())
        QMetaObject::invokeMethod(this, &TScriptedSession::SessionOpened, Qt::QueuedConnection);
}

void TScriptedSession::Close()
{
    // Set before Stop(): should the runner finish inside that call, DoCloseWhenDone() sees it and
    // does not close as well.
    FClosing = true;
    FRunner->Stop();
    if (!FGone)
        FSession->ScriptClose();
}

void TScriptedSession::SessionLines()
{
    // Ended lines only: the one still arriving comes again, whole, once it
    // ends. A script's lines read as sent lines, as they did on the wire.
    const TTranscript &transcript = FSession->Transcript();
    const qint64 dropped = transcript.DroppedLines();
    const qint64 ended = dropped + transcript.Size() - (transcript.HasOpen() ? 1 : 0);
    for (qint64 at = std::max(FShown, dropped); at < ended; ++at) {
        TTranscriptLine line = transcript.At(static_cast<int>(at - dropped));
        if (line.Kind == TLineKind::ScriptSent)
            line.Kind = TLineKind::Sent;
        // Unlike FReport, the sink is called without a test, so it must hold a function.
        FSink(line);
    }
    // ended can be 0 while FShown starts at 1; taking the larger keeps the heading from being
    // shown later.
    FShown = std::max(FShown, ended);
}

void TScriptedSession::DoNote(const QString &AText, TEventType AType)
{
    FSession->Note({AText});
    if (FReport)
        FReport(AType, AText);
}

void TScriptedSession::SessionOpened()
{
    // An accepted connection gets here by a queued call, which may run after Close() or beside an
    // Opened() signal; the script starts once at most.
    if (FStarted || FClosing)
        return;
    FStarted = true;
    if (FSession->Outgoing())
        DoNote(QStringLiteral("Connected to ") + FSession->Peer());
    FRunner->Start();
}

void TScriptedSession::SessionConnectFinished(const TError &AError)
{
    if (!AError.Failed())
        return;
    // The session has told what a refused certificate was.
    const QString error = SocketErrorText(AError.Code, AError.Desc);
    DoNote(error, TEventType::Error);
    // This end is made here and not by the runner, so RunnerFinished() is not passed and the error
    // is noted once.
    TScriptEnd end;
    end.Ok = false;
    end.Message = FRunner->Script().File + QStringLiteral(": ")
        + (FSession->Outgoing() ? QStringLiteral("cannot connect to %1: %2").arg(FWhere, error)
                                : QStringLiteral("the TLS handshake with %1 failed: %2").arg(FSession->Peer(), error));
    emit Finished(end);
}

void TScriptedSession::SessionPeerEnded(bool AReset)
{
    DoNote(QStringLiteral("Connection closed by peer"));
    // Set before the runner is told, as it may finish inside PeerEnded() and DoCloseWhenDone()
    // reads the flag.
    FPeerGone = true;
    FRunner->PeerEnded(AReset ? QStringLiteral("reset by the peer") : QStringLiteral("closed by the peer"));
    // Needed for a run that ended earlier and was kept open by its rules: no RunnerFinished() need
    // follow to close it.
    DoCloseWhenDone();
}

void TScriptedSession::SessionFailed(const QString &AWhy)
{
    DoNote(AWhy, TEventType::Error);
    FRunner->Failed(AWhy);
    const TSocketLink *link = FSession->Link();
    if (link && !link->CanSend() && !FGone)
        FSession->ScriptClose();
}

void TScriptedSession::SessionClosed()
{
    const qint64 undelivered = FSession->Link() ? FSession->Link()->Undelivered() : 0;
    if (undelivered > 0)
        DoNote(QStringLiteral("Closed with %1 bytes not delivered").arg(undelivered), TEventType::Error);
    // Set before the runner hears of it, so that a ScriptClose() in answer leaves the closed
    // session alone.
    FGone = true;
    FRunner->Closed(QStringLiteral("closed"));
    emit Gone();
}

void TScriptedSession::RunnerFinished(const TScriptEnd &AEnd)
{
    // A stopped run was ended on request, so it is not noted as an error.
    if (!AEnd.Ok && !AEnd.Stopped)
        DoNote(AEnd.Message, TEventType::Error);
    // The object is still used after this signal, so a receiver must not delete it directly from
    // its slot.
    emit Finished(AEnd);
    DoCloseWhenDone();
}

void TScriptedSession::DoCloseWhenDone()
{
    // Rules answer as long as the peer talks; otherwise a run that is over
    // has nothing to keep the connection for.
    if (FGone || FClosing || !FRunner->Ended())
        return;
    if (FCloseAtEnd || FPeerGone || !FRunner->Answering()) {
        FClosing = true;
        FSession->ScriptClose();
    }
}

QString TScriptedSession::ScriptSend(const QByteArray &AText, bool ALine, bool AByRule)
{
    return FSession->ScriptSend(AText, ALine ? FLineEnd : TLineEnd::None, AByRule);
}

QString TScriptedSession::ScriptStartTLS()
{
    return FSession->ScriptStartTLS();
}

void TScriptedSession::ScriptClose()
{
    FClosing = true;
    if (!FGone)
        FSession->ScriptClose();
}
