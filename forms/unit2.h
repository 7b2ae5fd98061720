#pragma once

#include "loggingform.h"
#include "session.h"
#include "transcriptsource.h"

#include <QKeySequence>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class TConnectionActions;
class TFileSend;
class TFindBar;
class TLineView;
class TScriptControl;
class TSendSwitches;
class TSharedKeys;
class TTCPBlockSocket;
class TTranscriptMenu;

namespace Ui {
class Form2;
}

// The window of one TCP connection: sends what the user types and shows
// what arrives, line by line, as soon as it arrives. The socket is driven by
// the event loop (TSocketLink); Timer1 ticks only to bring a tint back to
// green after activity.
class TForm2 : public TLoggingForm {
    Q_OBJECT
    // Made with the window, before anything that shows what it holds.
    std::unique_ptr<TSession> FSession;

public:
    // For a connection the listener accepted; adopts ASocket. APeerIP and
    // APeerPort, when the accept told them, name the peer even if the
    // connection is reset before the window could ask the system. With
    // AServer the connection is TLS from the start, this side the server;
    // without, a later "Start TLS" shows the shared server identity.
    static TForm2 *Accept(QWidget *TheOwner, std::uint32_t ASocket, const QString &APeerIP = QString(),
                          int APeerPort = 0, std::shared_ptr<const tls::TTLSContext> AServer = {});
    // For a connection a listener handed over (TListener::Accepted): the
    // session holds it, not yet started; AHandle names it in the caption.
    static TForm2 *Accept(QWidget *TheOwner, std::unique_ptr<TSession> ASession, std::uint32_t AHandle);
    // For an outgoing connection, over TLS when ATLS says so. The window
    // opens at once; the lookup, the connect and the handshake go on without
    // blocking, and ConnectFinished() tells the outcome (no error for
    // success).
    static TForm2 *Connect(QWidget *TheOwner, const QString &AIP, const QString &APort, const TLinkTLS &ATLS = {});

    // An outgoing window whose connection is no longer live (the connect
    // failed, the peer closed or reset it, a failure gave it up) may connect
    // again, to the same host and port, in the same window: the transcript
    // stays. AVerify false ("Connect anyway") accepts the certificate
    // whatever it is, this once; the transcript says the peer is not
    // verified.
    bool CanReconnect() const { return FSession->CanReconnect(); }
    void Reconnect(bool AVerify = true);
    // The last connect refused the certificate.
    // A certificate that failed its check waits to be trusted, or the last
    // connect refused one.
    bool CanConnectAnyway() const { return FSession->CanConnectAnyway(); }
    // Trusts the certificate asked about (its SHA-256 fingerprint) for this
    // window and goes on on the same connection; after a connect that
    // refused one, connects again accepting it unverified.
    void ConnectAnyway();
    // TLS from here on: as the client in an outgoing window, as the server
    // in an accepted one, where a line in the send field goes out first, in
    // the clear (the server's answer to the client's request for TLS).
    void StartTLS();

    ~TForm2() override;

    // An outgoing connection still being looked up or made.
    bool ConnectPending() const { return FSession->ConnectPending(); }
    // Whether the window reads and reports its connection: not before it is
    // up, not while halted by an error, not after the peer has gone. Timer1
    // ticks only while there is something to bring back (a tint to return
    // to green), so an idle window costs nothing.
    bool Polling() const { return FSession->Polling(); }

    // Designed controls.
    QLineEdit *Edit1 = nullptr;
    TLineView *Memo1 = nullptr;
    QTimer *Timer1 = nullptr;
    // Bytes still waiting to leave, and the progress of a connect.
    QLabel *Label1 = nullptr;
    // Below the transcript, made when first asked for (by Find); its
    // controls are made when it is first opened.
    TFindBar *FindBar1();
    // The transcript's context menu and its actions; the menu is made when
    // it is first shown. These and the actions below are made when first
    // asked for: by a menu, a key, or here.
    TTranscriptMenu *Menu1();
    // How the send field is read and the line end it sends.
    TSendSwitches *Switches1 = nullptr;
    // Sending a file, and its progress.
    TFileSend *FileSend1 = nullptr;
    // Reconnect, Connect anyway, Start TLS.
    TConnectionActions *Actions1();
    // Run Script…, Stop Script, Save as Script…, and what a script waits for.
    TScriptControl *Script1();
    // The keys of the window's own actions: they work from the start, before
    // the actions are made.
    static const QList<QKeySequence> &ActionKeys();
    // "Connect anyway", in the status bar after a refused certificate; made
    // when first needed.
    QPushButton *Button1();

    // The connection this window shows; it owns the socket and its life.
    TSession &Session() const { return *FSession; }
    // The connection's socket, the session's; none until it is made.
    TTCPBlockSocket *Connection = nullptr;
    // This connection's row in the program's list; the opener attaches it.
    TConnectionEntry &Entry;

    // Transcript markers.
    static inline const QString SentLine = QStringLiteral(" <");
    static inline const QString SentRaw = QStringLiteral("]<");
    static inline const QString ReceivedLine = QStringLiteral(" >");
    static inline const QString ReceivedRaw = QStringLiteral("]>");

    // Most transcript lines kept; older ones scroll away.
    static constexpr int MaxTranscriptLines = TSession::MaxTranscriptLines;

    // What the transcript holds, and the switches it is shown with.
    const TTranscript &Transcript() const { return FSession->Transcript(); }
    TTranscriptOptions Options() const { return FOptions; }
    const TSendHistory &History() const { return FSession->History(); }

    // Writes the transcript as shown, in UTF-8, one line end after each
    // line. A failure is an error status with the system's reason and
    // changes nothing else. What "Save As" does once a file is chosen.
    bool SaveTranscript(const QString &AFileName);
    // Writes the received bytes the transcript holds, exactly as they came.
    // What "Save Received Bytes" does once a file is chosen.
    bool SaveReceived(const QString &AFileName);

signals:
    void ConnectFinished(const TError &AError);

protected:
    void closeEvent(QCloseEvent *AEvent) override;
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override;

private:
    TForm2(QWidget *TheOwner, std::unique_ptr<TSession> ASession);

    void FormCreate();
    void DoFullReset();
    void Edit1Click();
    // The keyboard back in the send field after an action on the connection.
    void DoBackToSendField();
    // What a paste into the send field does, by key, menu or middle button.
    void Edit1Paste(const QString &AText);
    void Edit1ContextPopup(const QPoint &APos);
    void Edit1Enter();
    // True when the key was the send key or a history key and has been
    // consumed.
    bool Edit1KeyPress(QObject *Sender, int Key, Qt::KeyboardModifiers AShift);
    void Memo1ContextPopup(const QPoint &APos);
    void DoFind();
    void DoSaveAs();
    void DoClear();
    // The switches changed: every line is shown anew from the transcript.
    void DoRender();
    void SendAction(bool ARaw);
    // One line from the field, followed by AEnd; false, with the reason in
    // the status, when it cannot go (AErrorColumn: a malformed escape's).
    // With ABatch its bytes are added there, for the caller to queue.
    // The lines of AText one by one, each followed by the line end, the last
    // only when AEndLast; what is not sent stays in the field, ACursor in it.
    void DoSendLines(const QString &AText, qsizetype ACursor, bool AEndLast);
    void DoPasteEnded(const QString &ARest, qsizetype ACursor, bool AUnlock);
    void DoSaveReceived();
    void Timer1Timer();
    void FormClose();

    // What the session reports.
    void SessionConnecting();
    void SessionConnectFinished(const TError &AError);
    // A certificate failed its check: the window asks.
    void SessionTrustWanted(const TError &AError);
    void SessionHalted(const TError &AError, qint64 AUndelivered);
    void SessionPolling(bool AOn);
    // Nothing can be sent any more: the field keeps its draft, read-only.
    void DoEndSending();
    void SessionQueueChanged(qint64 ABytes);
    void SessionFinished();

    // Something was shown: the tint goes back to green a quiet tick later.
    void ActivityReported() override;
    void DoUpdateConnectionActions();
    // Hears what the connection allows, once there is something that shows
    // it: the actions or Button1, whichever is made first.
    void DoFollowActions();
    // Makes the actions, the menu's entries and the script's controls.
    void DoMakeActions();

    TFindBar *FFindBar1 = nullptr;
    QPushButton *FButton1 = nullptr;
    TTranscriptMenu *FMenu1 = nullptr;
    TConnectionActions *FActions1 = nullptr;
    TScriptControl *FScript1 = nullptr;
    // Stand in for the actions' keys until they are made.
    std::shared_ptr<TSharedKeys> FKeys;

    std::unique_ptr<Ui::Form2> FDesign;
    TTranscriptOptions FOptions;
    // The transcript as the view reads it, rendered with FOptions.
    TTranscriptSource FTranscriptSource{FSession->Transcript()};
    // Something was shown since the last tick: the tick leaves the tint.
    bool FBusy = false;
    // The session's reports of a paste are connected.
    bool FPasteFollowed = false;
};
