// A connection window's scripts: Run Script… (Ctrl+Shift+R), Stop Script
// and Save as Script…, what the running script waits for beside the status,
// and the rules in force in that label's tooltip. The window lends its
// connection through the hooks; the runner does the rest.
#pragma once

#include "loggingform.h"
#include "scriptrunner.h"

#include <QKeySequence>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>

class QAction;
class QLabel;
class TStatusBar;
class QWidget;

class TScriptControl : public QObject, public TScriptPeer {
    Q_OBJECT
public:
    // What the window does for a script.
    struct THooks {
        // Sends AText (with the window's line end when ALine), shown as the
        // script's; empty when queued, else why not.
        std::function<QString(const QByteArray &AText, bool ALine, bool AByRule)> Send;
        std::function<QString()> StartTLS;
        std::function<void()> Close;
        std::function<void(const QString &AMessage, TStatus AStatus)> Report;
        // The conversation as a script (Save as Script…).
        std::function<QString()> Conversation;
        // Whether the connection is open, so that a script can start now.
        std::function<bool()> Open;
    };

    // The label goes left of what else the window put in AStatusBar's
    // right part, wherever it was made.
    TScriptControl(QWidget *AWindow, TStatusBar *AStatusBar, THooks AHooks);

    static constexpr QKeyCombination RunScriptKey = Qt::CTRL | Qt::SHIFT | Qt::Key_R;
    ~TScriptControl() override;

    void AddTo(QList<QAction *> &AEntries);

    // Runs AScript, at once when the connection is open, else once it is
    // (ConnectionOpen()). A script already running is stopped first.
    void Run(const TScript &AScript);
    // Reads AFile and runs it; a script with an error is refused, told in
    // the status, and nothing is sent.
    bool RunFile(const QString &AFile);
    void Stop();
    bool SaveFile(const QString &AFile);
    TScriptRunner *Runner() const { return FRunner.get(); }

    // ---- The window's feed ---------------------------------------------
    void ConnectionOpen();
    void Received(const QByteArray &ABytes);
    void Secured();
    void Failed(const QString &AWhy);
    void PeerEnded(const QString &AWhy);
    void Closed(const QString &AWhy);

    QAction *RunScriptAction = nullptr;
    QAction *StopScriptAction = nullptr;
    QAction *SaveScriptAction = nullptr;
    // What the script waits for; its tooltip lists the rules.
    QLabel *Label = nullptr;

    // TScriptPeer
    QString ScriptSend(const QByteArray &AText, bool ALine, bool AByRule) override;
    QString ScriptStartTLS() override;
    void ScriptClose() override;

private:
    void DoChooseRun();
    void DoChooseSave();
    void DoShow();
    void RunnerFinished(const TScriptEnd &AEnd);

    QWidget *FWindow;
    THooks FHooks;
    std::unique_ptr<TScriptRunner> FRunner;
    bool FWaitsForOpen = false;
};
