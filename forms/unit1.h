#pragma once

#include "connections.h"
#include "listener.h"
#include "loggingform.h"
#include "socketlink.h"
#include "transcript.h"
#include "transcriptsource.h"

#include <QPointer>
#include <QString>

#include <memory>

class QAction;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QCompleter;
class QStringListModel;
class QSettings;
class QLineEdit;
class QMouseEvent;
class QPushButton;
class QTimer;
class QToolButton;
class TListenControls;
class TConnectionList;
class TFieldMemory;
class TForm2;
struct TScript;
class TLineView;
class TWindowList;

namespace Ui {
class Form1;
}

// The main window: a log of its own status messages, the listener with its
// accept poll ("Start", "Stop", "ToSelf"), the connect box, and the list of
// every connection ("Connections").
class TForm1 : public TLoggingForm {
    Q_OBJECT
public:
    explicit TForm1(QWidget *TheOwner = nullptr);
    ~TForm1() override;

    // Designed controls.
    QLineEdit *Edit1 = nullptr;
    QLineEdit *Edit2 = nullptr;
    QLineEdit *Edit3 = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *Button2 = nullptr;
    QPushButton *Button3 = nullptr;
    QPushButton *Button4 = nullptr; // "Connections"
    // The log of the window's own messages.
    TLineView *Memo1 = nullptr;
    // The listener with its accept poll, from "Start" to "Stop" (its
    // Active()); idle before the first start and after a stop.
    TListener *Listener = nullptr;
    // The listener's accept poll and its look at the descriptor reserve.
    QTimer *Timer1 = nullptr;
    QTimer *Timer2 = nullptr;
    QAction *Action1 = nullptr; // Ctrl+L: the list of connections
    QAction *Action2 = nullptr; // Ctrl+Shift+W: close the windows of ended connections
    // The hosts used lately, offered in Edit2; made once the window has
    // been drawn, or sooner when first needed.
    QCompleter *Completer1();

    // Every connection of the program, one row per connection window.
    TConnectionRegistry *Registry = nullptr;
    // The list window once it has been opened; it then lives on, hidden
    // when closed.
    TConnectionList *ConnectionList() const;
    // Opens the list, or brings it to the front.
    void ShowConnections();
    // Closes the windows of the connections that have ended (closed by the
    // peer, reset, failed); live ones stay. Returns how many it closed.
    int CloseFinished();
    // Brings the connection's window to the front, restored if minimized.
    void ActivateConnection(TConnectionId AId);

    // Fills the fields with what AMemory kept, and keeps what is used from
    // now on there (the program does this; tests only when they test it).
    void RememberFields(std::unique_ptr<TFieldMemory> AMemory);
    // Where to listen, listening with TLS and its certificate, connecting
    // with TLS (listencontrols.h).
    QComboBox *ComboBox1 = nullptr;
    QCheckBox *CheckBox1 = nullptr;
    QToolButton *ToolButton1 = nullptr;
    QCheckBox *CheckBox2 = nullptr;

    // Most lines the log keeps; older ones scroll away.
    static constexpr int MaxLogLines = 100000;
    const TTranscript &Log() const { return FLog; }

    // Spacing of the loopback test's steps.
    static constexpr int ToSelfStepMs = 200;

    // Listening and not halted. Timer1, the accept poll, ticks only while
    // connections wait (one accepted per tick) or a tint is to be brought
    // back; otherwise a pending connection wakes the window.
    bool Polling() const { return Listener->Polling(); }
    // Pending connections wait in the backlog while held (the loopback test
    // holds them until its own connect has been told).
    void HoldAccepts(bool AHold) { Listener->Hold(AHold); }

    // What the command line asks for at start, done as if typed: listen on
    // APort, connect to AHost and APort; with TLS or without.
    void ListenAtStart(const QString &APort, bool ATLS);
    void ConnectAtStart(const QString &AHost, const QString &APort, bool ATLS);
    // A script (--script) that the window opened at start runs, and every
    // window of an accepted connection.
    void SetStartScript(std::shared_ptr<const TScript> AScript) { FStartScript = std::move(AScript); }

    // The certificate and key (PEM files) the listener shows from its next
    // start; both empty: the self-signed one. Files that cannot be used are
    // refused with the reason, and the choice stays as it was.
    bool UseCertificateFiles(const QString &ACertificateFile, const QString &AKeyFile);
    // The server side of TLS that accepted connections get; none while not
    // listening with TLS.
    std::shared_ptr<const tls::TTLSContext> ListenContext() const { return Listener->Identity(); }

protected:
    // A yellow report while listening: the accept poll's next tick, which
    // finds the listener idle, brings green back.
    void ActivityReported() override;
    void closeEvent(QCloseEvent *AEvent) override;
    void showEvent(QShowEvent *AEvent) override;
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override;

private:
    QStringListModel *FRecentHosts = nullptr;
    QCompleter *FCompleter = nullptr;

    void FormCreate();
    void DoLog(const QString &s, TStatus AStatus);
    void DoFullReset();

    // A click beside the open list of recent hosts: true when it was
    // taken (and passed on to what it was aimed at).
    bool DoClickBesideRecentHosts(const QMouseEvent *AEvent);
    void Edit1Click();
    void Edit1Change();
    bool Edit1KeyPress(QObject *Sender, int Key);
    void Edit2Click();
    void Edit2Enter();
    void Edit2DblClick();
    void Edit3Click();
    bool Edit2KeyPress(QObject *Sender, int Key);
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Action1Execute();
    void Action2Execute();
    // The port fields as wide as a port in the current font, the buttons as
    // their texts, at least as designed.
    void DoSizePortFields();
    void DoRememberConnect();
    void DoRecentHosts();
    void DoReportClosed(int ACount);

    // AAnyPort: listen on a port the system picks and show it in Edit1.
    void StartAction(bool AAnyPort = false);
    void StopAction();
    // The window opened, or none when opening it failed. AToSelf: the
    // loopback test's TLS, whatever the connect box says.
    TForm2 *ConnectAction(const TLinkTLS *AToSelf = nullptr);
    void ToolButton1CertificateFiles();
    void DoShowCertificateChoice();
    void ConnectFinished(const TError &AError, const QString &AHost, const QString &APort);
    // A connection the listener accepted gets its window.
    void ListenerAccepted(std::uint32_t AHandle, const QString &APeerIP, int APeerPort);
    void ListenerIdle();
    // Puts a new connection window beside this one and shows it: Activated
    // with the keyboard focus (the user asked for it), Quietly without (it
    // came by itself, an accepted connection).
    enum class TShow { Activated, Quietly };
    void PlaceAndShow(TForm2 *AForm, int AExtraLeft, TShow AShow);

    std::unique_ptr<Ui::Form1> FDesign;
    // What Memo1 shows: Note lines, and Error lines for errors.
    TTranscript FLog{MaxLogLines};
    TLogSource FLogSource{FLog};
    TWindowList *FWindows = nullptr;
    std::unique_ptr<TFieldMemory> FMemory;
    bool FShown = false;
    // What the loopback test's pending steps run in: gone with it, they are
    // cancelled.
    std::unique_ptr<QObject> FToSelfSteps;
    TListenControls *FListenControls = nullptr;
    std::shared_ptr<const TScript> FStartScript;
};
