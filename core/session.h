#pragma once

#include "connentry.h"
#include "error.h"
#include "escapes.h"
#include "filefeeder.h"
#include "pastedlines.h"
#include "sendhistory.h"
#include "socketlink.h"
#include "status.h"
#include "statustext.h"
#include "transcript.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

class QTimer;
class TTCPBlockSocket;

// One connection from its start to its end, outgoing or accepted, with or
// without a window: its socket and the link that drives it, the transcript
// with the line still arriving, the send history, the paste going out a
// turn at a time, a file streaming out, Start TLS, Reconnect and resume,
// and the connection's row in the program's list. It says what happened through its signals and
// takes what the user does through its actions; a window only draws what it
// is told and forwards what the user types.
class TSession : public QObject, private TSocketLink::TObserver {
    Q_OBJECT
public:
    // Where the connection stands, as the program's list shows it.
    // Connecting: an outgoing connection's lookup, connect and handshake;
    // Open: also while TLS is set up on it (an accepted connection is open
    // to its user from the start); Halted: an error was reported and
    // nothing is read until the user resumes; Ended: the peer has gone;
    // Failed: the connect failed; Closed: by the user, for good.
    enum class TState { Idle, Connecting, Open, Halted, Ended, Failed, Closed };
    Q_ENUM(TState)

    // How the send field is read, and the line end a line gets.
    struct TSendFormat {
        bool Escapes = false;
        TLineEnd End = DefaultSendLineEnd;
    };

    // What a tick found: the error it reported (the session halted), a
    // look it took that may leave an error for the next tick, or nothing.
    enum class TTick { NoSocket, Halted, ReportDue, Quiet };

    explicit TSession(QObject *AParent = nullptr);
    ~TSession() override;

    // For a connection a listener accepted: adopts ASocket. APeerIP and
    // APeerPort, when the accept told them, name the peer even if the
    // connection is reset before the system could be asked. With AServer
    // the connection is TLS from the start, this side the server.
    void Adopt(std::uint32_t ASocket, const QString &APeerIP = QString(), int APeerPort = 0,
               std::shared_ptr<const tls::TTLSContext> AServer = {});
    // Adopt() in two steps, for a connection handed from its listener to
    // whoever shows it: Take() holds the socket and knows the peer, and
    // tells nothing; Start() begins reading and reports, once the new owner
    // has connected to the signals.
    void Take(std::uint32_t ASocket, const QString &APeerIP = QString(), int APeerPort = 0,
              std::shared_ptr<const tls::TTLSContext> AServer = {});
    void Start();
    // What an accepted connection shows when Start TLS begins in the middle;
    // none: its listener's identity, else the shared one (TServerIdentity).
    void SetStartTLSIdentity(std::shared_ptr<const tls::TTLSContext> AServer) { FStartTLSServer = std::move(AServer); }
    // For an outgoing connection: the lookup, the connect and the handshake
    // go on without blocking; ConnectFinished() tells the outcome.
    void Open(const QString &AHost, const QString &APort, const TLinkTLS &ATLS = {});

    TState State() const { return FState; }
    // Whether the session reads and reports its connection: not before it
    // is up, not while halted by an error, not after the peer has gone.
    bool Polling() const { return FPolling; }
    bool ConnectPending() const { return FLink && FLink->Connecting(); }
    bool Pasting() const { return FPaste != nullptr; }
    bool Outgoing() const { return !FHost.isEmpty(); }

    // An outgoing connection that is no longer live may connect again, to
    // the same host and port: the transcript stays. AVerify false accepts
    // the certificate whatever it is, this once.
    bool CanReconnect() const;
    void Reconnect(bool AVerify = true);
    // A certificate that failed its check waits to be trusted, or the last
    // connect refused one.
    bool CanConnectAnyway() const;
    // Trusts the certificate asked about (its SHA-256 fingerprint) for this
    // session and goes on on the same connection: Reconnect and another
    // Start TLS keep that trust. After a connect that refused a
    // certificate, connects again accepting it unverified.
    void ConnectAnyway();
    bool CanStartTLS() const { return FLink && FLink->CanStartTLS(); }
    // TLS from here on: as the client when outgoing, as the server when
    // accepted, where ASendDraft (when given) sends the line that answers
    // the client's request first, in the clear, and tells whether it went.
    void StartTLS(const std::function<bool()> &ASendDraft = {});

    // One line followed by the format's line end; false, with the reason
    // reported, when it cannot go (AErrorColumn: a malformed escape's).
    // With ABatch its bytes are added there, for the caller to queue.
    bool SendLine(const QString &AText, const TSendFormat &AFormat, int &AErrorColumn, QByteArray *ABatch = nullptr);
    // The lines of AText one by one, each followed by the line end, the last
    // only when AEndLast, as many per turn of the event loop as its slice
    // allows; PasteEnded() hands back what was not sent, ACursor in it.
    void SendLines(const QString &AText, qsizetype ACursor, bool AEndLast, TLineEnd AEnd, bool AEscapes);
    // Streams AFileName through the outgoing queue, read as the queue
    // empties (TFileFeeder), one file at a time. No error when it started:
    // FileStarted(), FileProgress() every FileProgressMs, then FileEnded()
    // follow, and the transcript gets one note on how it ended. Else why it
    // could not start, reported too.
    TError SendFile(const QString &AFileName);
    // Stops reading the file; what is queued of it still leaves.
    void CancelFile();
    bool SendingFile() const { return FFeeder && FFeeder->Running(); }
    // Back from the send history, for a field.
    std::optional<QString> Older(const QString &ADraft) { return FHistory.Older(ADraft); }
    std::optional<QString> Newer(const QString &ADraft) { return FHistory.Newer(ADraft); }

    // The user resumes after an error.
    void Resume();
    // The poll's tick, for the tint's return to green: a halt it finds is
    // reported there.
    TTick Tick();
    // The user closes: bytes still queued get a moment to leave; Finished()
    // comes once the socket is closed.
    void Close();

    // The session's own words, as note lines of the transcript.
    void Note(const QStringList &ALines);

    // What a script asks of the connection. Sends AText and AEnd's bytes,
    // shown as the script's line (a rule's answer reports no status); empty
    // when queued, else why not.
    QString ScriptSend(const QByteArray &AText, TLineEnd AEnd, bool AByRule);
    // Starts TLS as Start TLS does, without the window's draft; once what
    // the script sent before has left, and once the system's trust is read.
    // Empty when started or on its way; a later refusal comes as
    // ScriptTLSRefused().
    QString ScriptStartTLS();
    // Ends the connection cleanly; the transcript stays.
    void ScriptClose();
    void Clear();

    const TTranscript &Transcript() const { return FTranscript; }
    const TSendHistory &History() const { return FHistory; }
    TConnectionEntry Entry;
    // The socket and its link, for what looks at the connection itself.
    TTCPBlockSocket *Socket() const { return FSocket.get(); }
    TSocketLink *Link() const { return FLink.get(); }
    // The peer's address and port as the system tells them.
    QString Peer() const;

    // Most transcript lines kept; older ones scroll away.
    static constexpr int MaxTranscriptLines = 100000;
    // How often a streaming file's progress is told.
    static constexpr int FileProgressMs = 100;
    // A file's own refusals and failures, clear of the sockets' codes; the
    // error's words tell what was wrong with the file.
    static constexpr int FileUnusable = 14001;   // no regular file, or it would not open
    static constexpr int FileUnreadable = 14002; // it could not be read to its end
    // A halted connection's message: the error and the bytes it kept from
    // the peer.
    static QString HaltText(const TError &AError, qint64 AUndelivered);

signals:
    // Something to tell, of a kind.
    void Reported(const QString &AMessage, TStatus AKind);
    // A received line's report, whose text is built only when it is wanted
    // (a flood shows one status per turn, but logs every line). The line's
    // bytes are only valid during the call.
    void ReportedLine(const TLineStatus &AStatus, TStatus AKind);
    // An error stopped the connection until the user resumes it.
    void Halted(const TError &AError, qint64 AUndelivered);
    // The transcript changed: lines added, dropped, one changed in place,
    // or all of them (cleared).
    void LinesChanged(const TTranscriptChange &AChange);
    void PollingChanged(bool AOn);
    // An outgoing connection is under way again (Open, Reconnect).
    void Connecting();
    // The connect's outcome: no error for success; a refused certificate
    // makes CanConnectAnyway() true.
    void ConnectFinished(const TError &AError);
    // A certificate failed its check (AError says why); the connection waits,
    // reading and sending nothing, until ConnectAnyway() or a close.
    void TrustWanted(const TError &AError);
    // The session moved to another state; the list's row has followed.
    void StateChanged(TSession::TState AState);
    // Nothing can be sent any more.
    void SendingEnded();
    // A paste takes more than one turn: the field should take no keys.
    void PasteLocked();
    // A paste is done: what was not sent, the cursor in it, and whether the
    // field may take keys again.
    void PasteEnded(const QString &ARest, qsizetype ACursor, bool AUnlock);
    void QueueChanged(qint64 ABytes);
    // A file began to stream: ATotal bytes, its size when it was opened.
    void FileStarted(const QString &AFileName, qint64 ATotal);
    // Bytes of the file that have left the queue for the socket.
    void FileProgress(qint64 ASent, qint64 ATotal);
    // The file is done with: sent whole, cancelled (what was queued of it
    // still leaves) or failed, AError telling why. Cut short by the user's
    // close, its note waits until the socket is closed and what left is
    // known.
    void FileEnded(TFileFeeder::TOutcome AOutcome, const TError &AError);
    // What the connection allows (reconnect, start TLS) may have changed.
    void ActionsChanged();
    // Closed by the user and the socket is closed: AUndelivered bytes still
    // queued are lost.
    void Finished(qint64 AUndelivered);

    // What a script running on the session follows, after the session's own
    // handling: the connection is open (at once for a TLS one, once secured);
    // TLS started in the middle; a received line's bytes; the peer's end; a
    // failure in words; the socket closed, for whatever reason.
    void Opened();
    void SecuredInTheMiddle();
    void LineArrived(const QByteArray &ABytes);
    void PeerEnded(bool AReset);
    void FailedWith(const QString &AWhy);
    void SocketClosed();
    void ScriptTLSRefused(const QString &AWhy);

private:
    void DoWire();
    // ActionsChanged, at the next turn of the event loop.
    void DoActionsChangedSoon();
    // The one way the state changes: the list's row follows it, and
    // StateChanged() tells it. ACode: the error a halted or failed session
    // stopped on.
    void SetState(TState AState, int ACode = 0);
    void SetPolling(bool AOn);
    void AddLine(const TTranscriptLine &ALine);
    void ShowReceived(TLineKind AKind, std::string_view AData, qint64 ATimeMs, TLineEnd AEnd = TLineEnd::None);
    void DoCompleteLineEnd(TLineEnd AEnd);
    void DoPasteTurn();
    void ReportSocketError(const TError &AError, qint64 AUndelivered = 0);
    void ReportRefused(int ACode);
    void FeederFinished(TFileFeeder::TOutcome AOutcome);
    void DoFileProgress();
    // Counts the file's bytes queued since last counted as sent, as sent
    // lines are counted.
    void DoCountFileQueued();
    // Tells what of a file cut short by the close left before the socket
    // closed with AUndelivered bytes still queued; false when none was.
    bool DoTellFileCut(qint64 AUndelivered);
    TError LastError() const;
    // Exceptions end as an Error report, as a window's handlers do.
    void Guarded(const std::function<void()> &AWork);
    // Starts TLS on the open connection; the refusal's words when it
    // cannot (empty once started, or when ASendDraft refused and said why).
    QString DoStartTLS(const std::function<bool()> &ASendDraft);

    // What the link reports. What the connection allows changes only with
    // these: the reports that change it are told as changed actions a turn
    // later (DoActionsChangedSoon), after the session's own handling and
    // its viewers'.
    void OnSecured() override;
    void OnTrustWanted() override;
    void OnConnected() override;
    void OnConnectFailed(const TError &AError) override;
    void OnReceived(const std::vector<TReceived> &AItems) override;
    void OnGrowing(const std::string &ABytes) override;
    void OnPeerClosed(bool ALeftover, bool AReset) override;
    void OnFailed(const TError &AError) override;
    void OnQueueChanged(qint64 ABytes) override;
    void OnClosed(qint64 AUndelivered) override;
    void OnGaveUp() override;
    void LinkSecured();
    void LinkTrustWanted();
    void LinkConnected();
    void LinkConnectFailed(const TError &AError);
    void LinkPeerClosed(bool ALeftover, bool AReset);
    void LinkFailed(const TError &AError, quint64 AEpoch);
    void LinkClosed(qint64 AUndelivered);

    std::unique_ptr<TTCPBlockSocket> FSocket;
    // Declared after the socket: it drives that socket, so it goes first.
    std::unique_ptr<TSocketLink> FLink;
    TTranscript FTranscript{MaxTranscriptLines};
    TSendHistory FHistory;
    struct TPasteRun {
        TPastedLines Lines;
        qsizetype Cursor; // where the field's cursor was, in Lines' text
        TLineEnd End;
        bool Escapes = false;
        bool Locked = false; // the field was told to take no keys
    };
    std::unique_ptr<TPasteRun> FPaste;
    // The file streaming, or the last one, until the next: a child of the
    // link it feeds, and gone with it.
    QPointer<TFileFeeder> FFeeder;
    // Made with the first file: a session that sends none pays nothing.
    QTimer *FFileTimer = nullptr;
    qint64 FFileCounted = 0;
    // The file was cut short by the user's close: told once the socket is
    // closed.
    bool FFileCutByClose = false;

    TState FState = TState::Idle;
    // The error a halted or failed session stopped on; 0 in other states.
    int FStateCode = 0;
    // Reading and reporting; off while halted, and once the peer has gone.
    bool FPolling = false;
    // An error was told and the user has not resumed since: a failure the
    // link tells after a tick found it is told again only for its loss.
    // Also after the peer has gone or the user closed, which the state
    // tells before a halt.
    bool FErrorTold = false;
    // Counts resumes and reconnects: a failure told before one of them is
    // behind the user by the time it would be reported.
    quint64 FEpoch = 0;

    // Where an outgoing connection goes, and how; empty for an accepted
    // one, whose listener's TLS identity is FServer.
    QString FHost;
    QString FPort;
    TLinkTLS FTLS;
    std::shared_ptr<const tls::TTLSContext> FServer;
    std::shared_ptr<const tls::TTLSContext> FStartTLSServer;
    // The running handshake began on an open connection.
    bool FTLSMiddle = false;
    // The connection is TLS (its handshake was done).
    bool FSecured = false;
    // As the link last told: whether nothing waits to be sent.
    bool FQueueEmpty = true;
    // A script's starttls waits for the queue to empty.
    bool FScriptTLSWaits = false;
};
