#pragma once

#include "connentry.h"
#include "loggingform.h"
#include "pastedlines.h"
#include "sendhistory.h"
#include "socketlink.h"
#include "transcript.h"
#include "transcriptsource.h"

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
class TSendSwitches;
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
public:
    // For a connection the listener accepted; adopts ASocket. APeerIP and
    // APeerPort, when the accept told them, name the peer even if the
    // connection is reset before the window could ask the system. With
    // AServer the connection is TLS from the start, this side the server;
    // without, a later "Start TLS" shows the shared server identity.
    static TForm2 *Accept(QWidget *TheOwner, std::uint32_t ASocket, const QString &APeerIP = QString(),
                          int APeerPort = 0, std::shared_ptr<const tls::TTLSContext> AServer = {});
    // For an outgoing connection, over TLS when ATLS says so. The window
    // opens at once; the lookup, the connect and the handshake go on without
    // blocking, and ConnectFinished() tells the outcome (the code, 0 for
    // success, is on Connection).
    static TForm2 *Connect(QWidget *TheOwner, const QString &AIP, const QString &APort, const TLinkTLS &ATLS = {});

    // An outgoing window whose connection is no longer live (the connect
    // failed, the peer closed or reset it, a failure gave it up) may connect
    // again, to the same host and port, in the same window: the transcript
    // stays. AVerify false ("Connect anyway") accepts the certificate
    // whatever it is, this once; the transcript says the peer is not
    // verified.
    bool CanReconnect() const;
    void Reconnect(bool AVerify = true);
    // The last connect refused the certificate.
    bool CanConnectAnyway() const { return FRefused && CanReconnect(); }
    // TLS from here on: as the client in an outgoing window, as the server
    // in an accepted one, where a line in the send field goes out first, in
    // the clear (the server's answer to the client's request for TLS).
    void StartTLS();

    ~TForm2() override;

    // An outgoing connection still being looked up or made.
    bool ConnectPending() const;
    // Whether the window reads and reports its connection: not before it is
    // up, not while halted by an error, not after the peer has gone. Timer1
    // ticks only while there is something to bring back (a tint to return
    // to green), so an idle window costs nothing.
    bool Polling() const { return FPolling; }

    // Designed controls.
    QLineEdit *Edit1 = nullptr;
    TLineView *Memo1 = nullptr;
    QTimer *Timer1 = nullptr;
    // Bytes still waiting to leave, and the progress of a connect.
    QLabel *Label1 = nullptr;
    // Its controls are made when it is first opened.
    TFindBar *FindBar1 = nullptr;
    // The transcript's context menu and its actions; the menu is made when
    // it is first shown.
    TTranscriptMenu *Menu1 = nullptr;
    // How the send field is read and the line end it sends.
    TSendSwitches *Switches1 = nullptr;
    // Sending a file, and its progress.
    TFileSend *FileSend1 = nullptr;
    // Reconnect, Connect anyway, Start TLS.
    TConnectionActions *Actions1 = nullptr;
    // "Connect anyway", in the status bar after a refused certificate.
    QPushButton *Button1 = nullptr;

    std::unique_ptr<TTCPBlockSocket> Connection;
    // This connection's row in the program's list; the opener attaches it.
    TConnectionEntry Entry;

    // Transcript markers.
    static inline const QString SentLine = QStringLiteral(" <");
    static inline const QString SentRaw = QStringLiteral("]<");
    static inline const QString ReceivedLine = QStringLiteral(" >");
    static inline const QString ReceivedRaw = QStringLiteral("]>");

    // Most transcript lines kept; older ones scroll away.
    static constexpr int MaxTranscriptLines = 100000;

    // What the transcript holds, and the switches it is shown with.
    const TTranscript &Transcript() const { return FTranscript; }
    TTranscriptOptions Options() const { return FOptions; }
    const TSendHistory &History() const { return FHistory; }

    // Writes the transcript as shown, in UTF-8, one line end after each
    // line. A failure is an error status with the system's reason and
    // changes nothing else. What "Save As" does once a file is chosen.
    bool SaveTranscript(const QString &AFileName);
    // Writes the received bytes the transcript holds, exactly as they came.
    // What "Save Received Bytes" does once a file is chosen.
    bool SaveReceived(const QString &AFileName);

signals:
    void ConnectFinished();

protected:
    void closeEvent(QCloseEvent *AEvent) override;
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override;

private:
    explicit TForm2(QWidget *TheOwner);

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
    bool DoSendLine(const QString &AText, TLineEnd AEnd, int &AErrorColumn, QByteArray *ABatch = nullptr);
    // The lines of AText one by one, each followed by the line end, the last
    // only when AEndLast; what is not sent stays in the field, ACursor in it.
    void DoSendLines(const QString &AText, qsizetype ACursor, bool AEndLast);
    // As many of the paste's lines as one turn of the event loop allows.
    void DoPasteTurn();
    void DoSendFile(const QString &AFileName);
    void DoSaveReceived();
    void Timer1Timer();
    void FormClose();

    // What the socket link reports.
    void LinkSecured();
    void LinkConnected();
    void LinkConnectFailed();
    void LinkReceived(const std::vector<TReceived> &AItems);
    void LinkPeerClosed(bool ALeftover, bool AReset);
    void LinkFailed();
    // Nothing can be sent any more: the field keeps its draft, read-only.
    void DoEndSending();
    void LinkQueueChanged(qint64 ABytes);
    void LinkClosed();

    // Polling on or off: a halted window neither reports nor reads until
    // the user resumes it.
    void SetPolling(bool AOn);
    // Something was shown: the tint goes back to green a quiet tick later.
    void DoActivity();
    // A line into the transcript and the view.
    void AddLine(const TTranscriptLine &ALine);
    void ShowReceived(TLineKind AKind, std::string_view AData, qint64 ATimeMs, TLineEnd AEnd = TLineEnd::None);
    // The partner of the last received line's lone CR (LF) came late.
    void DoCompleteLineEnd(TLineEnd AEnd);
    // AUndelivered: bytes the failure kept from the peer, named in the message.
    void ReportSocketError(qint64 AUndelivered = 0);
    void ReportRefused(int ACode);
    // The window's own words, as note lines of the transcript.
    void DoNote(const QStringList &ALines);
    void DoUpdateConnectionActions();

    std::unique_ptr<Ui::Form2> FDesign;
    // Declared after Connection: it drives that socket, so it goes first.
    std::unique_ptr<TSocketLink> FLink;
    TTranscript FTranscript{MaxTranscriptLines};
    TTranscriptOptions FOptions;
    // The transcript as the view reads it, rendered with FOptions.
    TTranscriptSource FTranscriptSource{FTranscript};
    TSendHistory FHistory;
    // The lines of a paste still going out, a turn's worth at a time.
    struct TPasteRun {
        TPastedLines Lines;
        qsizetype Cursor; // where the field's cursor was, in Lines' text
        TLineEnd End;
        bool Locked = false; // the field was made read-only for the run
    };
    std::unique_ptr<TPasteRun> FPaste;
    // Something was shown since the last tick: the tick leaves the tint.
    bool FBusy = false;
    // Reading and reporting; off while halted, and once the peer has gone.
    bool FPolling = false;
    bool FPeerGone = false;
    // An error was reported and polling stopped until the user resumes.
    bool FHalted = false;
    bool FUserClosed = false;

    // Where an outgoing window connects to, and how; empty for an accepted
    // one, whose listener's TLS identity is FServer.
    QString FHost;
    QString FPort;
    TLinkTLS FTLS;
    std::shared_ptr<const tls::TTLSContext> FServer;
    // The running handshake began on an open connection.
    bool FTLSMiddle = false;
    // The connection is TLS (its handshake was done).
    bool FSecured = false;
    // As the link last told: whether nothing waits to be sent.
    bool FQueueEmpty = true;
    // The last connect failed on the certificate.
    bool FRefused = false;
};
