/*
 * Ties a window's script actions and status label to one TScriptRunner. What happens on the
 * connection comes in through Received, Secured and their like, which pass it on when there is a
 * runner; what the runner asks for comes back through the TScriptPeer methods and goes out through
 * FHooks. A run starts at once or, while FWaitsForOpen is set, when ConnectionOpen is called. The
 * runner is kept after it has finished, since its rules may still answer, and DoShow works out the
 * label and the Stop action afresh from its state.
 */
#include "scriptcontrol.h"

#include "statusbar.h"

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QWidget>

TScriptControl::TScriptControl(QWidget *AWindow, TStatusBar *AStatusBar, THooks AHooks)
    : QObject(AWindow), FWindow(AWindow), FHooks(std::move(AHooks))
{
    setObjectName(QStringLiteral("ScriptControl"));
    RunScriptAction = new QAction(tr("R&un Script…"), this);
    RunScriptAction->setObjectName(QStringLiteral("RunScriptAction"));
    RunScriptAction->setShortcut(RunScriptKey);
    StopScriptAction = new QAction(tr("St&op Script"), this);
    StopScriptAction->setObjectName(QStringLiteral("StopScriptAction"));
    StopScriptAction->setEnabled(false);
    SaveScriptAction = new QAction(tr("Save as Scr&ipt…"), this);
    SaveScriptAction->setObjectName(QStringLiteral("SaveScriptAction"));
    // A shortcut works only while its action belongs to a widget, so these go on the window itself
    // and do not depend on a menu being built.
    AWindow->addActions({RunScriptAction, StopScriptAction});
    connect(RunScriptAction, &QAction::triggered, this, &TScriptControl::DoChooseRun);
    connect(StopScriptAction, &QAction::triggered, this, &TScriptControl::Stop);
    connect(SaveScriptAction, &QAction::triggered, this, &TScriptControl::DoChooseSave);

    Label = new QLabel(AWindow);
    Label->setObjectName(QStringLiteral("ScriptLabel"));
    Label->setTextFormat(Qt::PlainText);
    Label->hide();
    AStatusBar->insertPermanentWidget(AStatusBar->PanelCount(), Label);
}

TScriptControl::~TScriptControl()
{
    // The runner is a member and is destroyed after this body; cut off here, nothing it emits then
    // can reach a control that is half gone.
    if (FRunner)
        FRunner->disconnect(this);
}

void TScriptControl::AddTo(QList<QAction *> &AEntries)
{
    AEntries << nullptr << RunScriptAction << StopScriptAction << SaveScriptAction;
}

void TScriptControl::Run(const TScript &AScript)
{
    if (FRunner) {
        // Cut off before it is stopped, so that the old run's signals cannot reach RunnerFinished
        // and be taken for the new run's.
        FRunner->disconnect(this);
        FRunner->Stop();
        FRunner.reset();
    }
    FRunner = std::make_unique<TScriptRunner>(AScript, *this);
    connect(FRunner.get(), &TScriptRunner::WaitingChanged, this, &TScriptControl::DoShow);
    connect(FRunner.get(), &TScriptRunner::RulesChanged, this, &TScriptControl::DoShow);
    connect(FRunner.get(), &TScriptRunner::Finished, this, &TScriptControl::RunnerFinished);
    FHooks.Report(tr("Script %1 runs").arg(AScript.File), TStatus::Action);
    FWaitsForOpen = !FHooks.Open();
    // Shown before the start, so that if Start() leads straight to Finished, the label
    // RunnerFinished sets is the one that stays.
    DoShow();
    if (!FWaitsForOpen)
        FRunner->Start();
}

bool TScriptControl::RunFile(const QString &AFile)
{
    // Parsed before Run is called, so a file with an error leaves a script already running
    // untouched.
    const TParsedScript parsed = LoadScript(AFile);
    if (!parsed.Ok()) {
        FHooks.Report(parsed.Error.Text(), TStatus::Error);
        return false;
    }
    Run(parsed.Script);
    return true;
}

void TScriptControl::Stop()
{
    if (FRunner)
        FRunner->Stop();
    DoShow();
}

bool TScriptControl::SaveFile(const QString &AFile)
{
    QFile file(AFile);
    // Stops at the first step that fails. An empty conversation writes 0 bytes and still counts as
    // saved, and flush() brings out a write error that buffering would hide until after the
    // report.
    const bool saved = file.open(QIODevice::WriteOnly) && file.write(FHooks.Conversation().toUtf8()) >= 0 && file.flush();
    if (saved)
        FHooks.Report(tr("Saved as script: %1").arg(AFile), TStatus::Action);
    else
        FHooks.Report(tr("Cannot save the script %1: %2").arg(AFile, file.errorString()), TStatus::Error);
    return saved;
}

void TScriptControl::DoChooseRun()
{
    auto *dialog = new QFileDialog(FWindow, tr("Run Script"), QString(), tr("LineTalk scripts (*.lts);;All files (*)"));
    dialog->setObjectName(QStringLiteral("RunScriptDialog"));
    // open() returns at once, so the dialog outlives this method and deletes itself when closed.
    // Cancelling emits no fileSelected, and nothing runs.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    connect(dialog, &QFileDialog::fileSelected, this, &TScriptControl::RunFile);
    dialog->open();
}

void TScriptControl::DoChooseSave()
{
    auto *dialog = new QFileDialog(FWindow, tr("Save as Script"), QString(), tr("LineTalk scripts (*.lts);;All files (*)"));
    dialog->setObjectName(QStringLiteral("SaveScriptDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // A name typed without a suffix gets this one: "talk" is saved as "talk.lts".
    dialog->setDefaultSuffix(QStringLiteral("lts"));
    connect(dialog, &QFileDialog::fileSelected, this, &TScriptControl::SaveFile);
    dialog->open();
}

void TScriptControl::DoShow()
{
    const bool running = FRunner && FRunner->Running();
    const bool answering = FRunner && FRunner->Answering();
    // Stop stays available after the script's last step while its rules still answer, and also
    // before the start, while the connection is awaited.
    StopScriptAction->setEnabled(running || answering || FWaitsForOpen);
    QString text;
    if (FWaitsForOpen)
        text = tr("Script: waits for the connection");
    else if (running)
        text = FRunner->Waiting().isEmpty() ? tr("Script runs") : tr("Script %1").arg(FRunner->Waiting());
    else if (answering)
        text = tr("Script rules answer");
    const QStringList rules = FRunner ? FRunner->Rules() : QStringList();
    Label->setText(text);
    Label->setToolTip(rules.isEmpty() ? QString() : tr("Rules in force:\n") + rules.join(QLatin1Char('\n')));
    Label->setVisible(!text.isEmpty());
}

void TScriptControl::RunnerFinished(const TScriptEnd &AEnd)
{
    // Cleared so that a connection opening later does not start a runner that has already ended.
    FWaitsForOpen = false;
    // Tested before Ok, so that a stopped run is told as stopped whatever Ok says.
    if (AEnd.Stopped)
        FHooks.Report(tr("Script stopped"), TStatus::Action);
    else if (AEnd.Ok)
        FHooks.Report(FRunner->Answering() ? tr("Script ended; its rules still answer") : tr("Script ended"),
                      TStatus::alRight);
    else
        FHooks.Report(AEnd.Message, TStatus::Error);
    DoShow();
}

void TScriptControl::ConnectionOpen()
{
    // Only a script that is still waiting gets started; a connection opened again does not restart
    // one that has already begun.
    if (!FWaitsForOpen || !FRunner)
        return;
    FWaitsForOpen = false;
    FRunner->Start();
    DoShow();
}

void TScriptControl::Received(const QByteArray &ABytes)
{
    if (FRunner)
        FRunner->Received(ABytes);
}

void TScriptControl::Secured()
{
    if (FRunner)
        FRunner->Secured();
}

void TScriptControl::Failed(const QString &AWhy)
{
    if (FRunner)
        FRunner->Failed(AWhy);
    DoShow();
}

void TScriptControl::PeerEnded(const QString &AWhy)
{
    if (FRunner)
        FRunner->PeerEnded(AWhy);
}

void TScriptControl::Closed(const QString &AWhy)
{
    if (FRunner)
        FRunner->Closed(AWhy);
    DoShow();
}

QString TScriptControl::ScriptSend(const QByteArray &AText, bool ALine, bool AByRule)
{
    return FHooks.Send(AText, ALine, AByRule);
}

QString TScriptControl::ScriptStartTLS()
{
    return FHooks.StartTLS();
}

void TScriptControl::ScriptClose()
{
    FHooks.Close();
}
