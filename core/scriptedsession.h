// One connection with no window, run by a script: a session of its own,
// the runner that the session's feed drives, and the lines a window would
// show, handed to a sink as they happen. What a batch run is made of, once
// per connection.
#pragma once

#include "eventlog.h"
#include "scriptrunner.h"
#include "session.h"
#include "transcript.h"

#include <QObject>

#include <functional>
#include <memory>

namespace tls {
class TTLSContext;
}

class TScriptedSession : public QObject, public TScriptPeer {
    Q_OBJECT
public:
    // Every line a window would add to its transcript, ended lines only.
    using TSink = std::function<void(const TTranscriptLine &)>;
    // Every message a window would report (and so log).
    using TReport = std::function<void(TEventType, const QString &)>;

    TScriptedSession(const TScript &AScript, TSink ASink, TReport AReport, QObject *AParent = nullptr);
    ~TScriptedSession() override;

    // An outgoing connection; the script starts once it is open.
    void Connect(const QString &AHost, const QString &APort, const TLinkTLS &ATLS);
    // An accepted one, with TLS as the server from the start when AServer.
    void Accept(std::uint32_t AHandle, const std::string &APeerIP, int APeerPort,
                std::shared_ptr<const tls::TTLSContext> AServer = {});
    // A clean close: what is queued leaves first. Gone() follows.
    void Close();

    TScriptRunner &Runner() { return *FRunner; }
    TSession &Session() { return *FSession; }
    // The line end a send adds.
    void SetLineEnd(TLineEnd AEnd) { FLineEnd = AEnd; }
    bool IsGone() const { return FGone; }
    // Whether the connection closes when the script's last command is done,
    // its rules with it (a run that must end); otherwise the rules answer
    // as long as the peer talks.
    void SetCloseAtEnd(bool AOn) { FCloseAtEnd = AOn; }
    // What an accepted connection shows when the script starts TLS; none:
    // the listener's identity (TServerIdentity::Shared()).
    void SetServerContext(std::shared_ptr<const tls::TTLSContext> AContext)
    {
        FSession->SetStartTLSIdentity(std::move(AContext));
    }

    // TScriptPeer
    QString ScriptSend(const QByteArray &AText, bool ALine, bool AByRule) override;
    QString ScriptStartTLS() override;
    void ScriptClose() override;

signals:
    // The script's outcome: its end, or a connection that never came up.
    void Finished(const TScriptEnd &AEnd);
    // The socket is closed; nothing more will happen.
    void Gone();

private:
    void SessionLines();
    void SessionOpened();
    void SessionConnectFinished(const TError &AError);
    void SessionPeerEnded(bool AReset);
    void SessionFailed(const QString &AWhy);
    void SessionClosed();
    void RunnerFinished(const TScriptEnd &AEnd);
    void DoNote(const QString &AText, TEventType AType = TEventType::Info);
    // The run is over and the peer gone, or both sides are done: close.
    void DoCloseWhenDone();

    std::unique_ptr<TSession> FSession;
    std::unique_ptr<TScriptRunner> FRunner;
    TSink FSink;
    TReport FReport;
    TLineEnd FLineEnd = TLineEnd::CRLF;
    QString FWhere; // host:port of an outgoing connection
    // Lines of the session's transcript handed to the sink so far, counted
    // from its first line ever; the heading is a window's, not the run's.
    qint64 FShown = 1;
    bool FStarted = false;
    bool FCloseAtEnd = false;
    bool FPeerGone = false;
    bool FGone = false;
    bool FClosing = false;
};
