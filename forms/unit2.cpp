#include "unit2.h"

#include "connectionactions.h"
#include "filesend.h"
#include "findbar.h"
#include "lineview.h"
#include "panekeys.h"
#include "placement.h"
#include "script.h"
#include "scriptcontrol.h"
#include "sendswitches.h"
#include "sharedkeys.h"
#include "statusbar.h"
#include "statustext.h"
#include "transcriptmenu.h"
#include "transcripttip.h"
#include "ui_unit2.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QSaveFile>
#include <QStatusBar>
#include <QTimer>
#include <QTimerEvent>

namespace {

const QString CourierNew = QStringLiteral("Courier New");

const QString SendHint = QStringLiteral("Send message");

// A timer that calls its window's tick itself, with no connection: every
// window has one. It times out as any timer does, for whoever else listens.
class TTickTimer final : public QTimer {
public:
    TTickTimer(TForm2 *AForm, void (TForm2::*ATick)()) : QTimer(AForm), FForm(AForm), FTick(ATick) {}

protected:
    void timerEvent(QTimerEvent *AEvent) override
    {
        const bool tick = AEvent->timerId() == timerId();
        QTimer::timerEvent(AEvent);
        if (tick)
            (FForm->*FTick)();
    }

private:
    TForm2 *FForm;
    void (TForm2::*FTick)();
};

} // namespace

TForm2::TForm2(QWidget *TheOwner, std::unique_ptr<TSession> ASession)
    : TLoggingForm(TheOwner), FSession(std::move(ASession)), Entry(FSession->Entry),
      FDesign(std::make_unique<Ui::Form2>())
{
    FDesign->setupUi(this);
    Edit1 = FDesign->Edit1;
    Memo1 = FDesign->Memo1;
    // A design keeps no position; this is where the window would appear if
    // its opener did not place it.
    move(601, 296);

    QFont font(CourierNew);
    if (!QFontDatabase::hasFamily(CourierNew))
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    Memo1->setFont(font);
    Memo1->setAccessibleName(QStringLiteral("Transcript"));
    Memo1->SetSource(&FTranscriptSource);

    // Its menu and its tooltip are asked for here, as the field's keys
    // are (help events go to the widget under the mouse: the viewport): no
    // connection and no object in every window for them.
    Memo1->viewport()->installEventFilter(this);
    // Until the window makes its actions, their keys make them and go to
    // them.
    FKeys = TSharedKeys::For(ActionKeys(), [](QWidget *AWindow, const QKeySequence &AKey) {
        static_cast<TForm2 *>(AWindow)->DoMakeActions();
        TSharedKeys::Trigger(AWindow, AKey);
    });
    FKeys->Attach(this);

    Timer1 = new TTickTimer(this, &TForm2::Timer1Timer);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);

    // Right of the status text, shown only while there is something to say.
    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setTextFormat(Qt::PlainText);
    Label1->hide();
    StatusBar1->addPermanentWidget(Label1);

    // Its Cancel button comes after the switches and Button1 in the Tab
    // order, whichever of them is made first.
    FileSend1 = new TFileSend(this, StatusBar1, *FSession, [this]() -> QWidget * {
        return FButton1 ? static_cast<QWidget *>(FButton1) : Switches1->ToolButton2;
    });
    // Beside the field they read: the status bar's room is the message's.
    Switches1 = new TSendSwitches(this, FDesign->SendRow);

    // No silent cut of a long paste: the field holds what the outgoing
    // queue can take, and a line too large for it is refused, not cut.
    Edit1->setMaxLength(static_cast<int>(TSocketLink::MaxQueued));
    FitMinimumToFont(Edit1);
    GrowWithFont(this);
    Edit1->installEventFilter(this);
    // The field's own menu, with a paste that tells when it cannot take all.
    Edit1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Edit1, &QLineEdit::customContextMenuRequested, this, &TForm2::Edit1ContextPopup);
    // Tab goes round the window as it reads, top to bottom: the transcript
    // (and the find bar below it while open), the send field, the switches
    // and buttons beside the status (those shown); F6 reaches the status
    // bar itself.
    QWidget *previous = Memo1;
    // (Button1 and the file's Cancel go after the switches once made.)
    for (QWidget *next : std::initializer_list<QWidget *>{Edit1, Switches1->ToolButton1, Switches1->ToolButton2}) {
        QWidget::setTabOrder(previous, next);
        previous = next;
    }
    new TPaneKeys(this, Edit1, {Memo1, StatusBar1});
    // The window opens on the send field, ready for a line.
    Edit1->setFocus();
    // Last, so that every widget that would take a drop is there.
    FileSend1->TakeDrops(this);

    TSession *session = FSession.get();
    connect(session, &TSession::Reported, this, [this](const QString &AMessage, TStatus AKind) {
        Status(AMessage, AKind);
    });
    // A received line's status text is built only when it is seen or logged.
    connect(session, &TSession::ReportedLine, this, [this](const TLineStatus &AStatus, TStatus AKind) {
        Status(AStatus, AKind);
    });
    connect(session, &TSession::Halted, this, &TForm2::SessionHalted);
    connect(session, &TSession::LinesChanged, this, [this](const TTranscriptChange &AChange) {
        ShowChange(*Memo1, AChange);
    });
    connect(session, &TSession::PollingChanged, this, &TForm2::SessionPolling);
    connect(session, &TSession::Connecting, this, &TForm2::SessionConnecting);
    connect(session, &TSession::ConnectFinished, this, &TForm2::SessionConnectFinished);
    connect(session, &TSession::TrustWanted, this, &TForm2::SessionTrustWanted);
    connect(session, &TSession::SendingEnded, this, &TForm2::DoEndSending);
    connect(session, &TSession::QueueChanged, this, &TForm2::SessionQueueChanged);
    connect(session, &TSession::Finished, this, &TForm2::SessionFinished);
    // What the connection allows is followed by the actions and Button1
    // once made (DoFollowActions), and a paste's progress from the first
    // paste on (DoSendLines): most windows have neither.
}

const QList<QKeySequence> &TForm2::ActionKeys()
{
    static const QList<QKeySequence> keys{TTranscriptMenu::FindKey,     TTranscriptMenu::SaveAsKey,
                                          TTranscriptMenu::SaveReceivedKey, TTranscriptMenu::ShowTimesKey,
                                          TTranscriptMenu::ShowHexKey,  TConnectionActions::ReconnectKey,
                                          TConnectionActions::ConnectAnywayKey, TConnectionActions::StartTLSKey,
                                          TScriptControl::RunScriptKey, TSendSwitches::EscapesKey,
                                          TFileSend::SendFileKey};
    return keys;
}

QPushButton *TForm2::Button1()
{
    if (FButton1)
        return FButton1;
    DoFollowActions();
    FButton1 = new QPushButton(tr("Connect anyway"), this);
    FButton1->setObjectName(QStringLiteral("Button1"));
    FButton1->setToolTip(
        tr("Trust this certificate (its SHA-256 fingerprint) for this window and go on (Ctrl+Shift+A)"));
    FButton1->hide();
    // Right of Label1 (which has the script's label, if made, left of it),
    // left of what the file sending shows.
    StatusBar1->insertPermanentWidget(StatusBar1->PanelCount() + (FScript1 ? 2 : 1), FButton1);
    QWidget::setTabOrder(Switches1->ToolButton2, FButton1);
    connect(FButton1, &QPushButton::clicked, this, [this] {
        ConnectAnyway();
        DoBackToSendField();
    });
    return FButton1;
}

TFindBar *TForm2::FindBar1()
{
    if (!FFindBar1) {
        FFindBar1 = new TFindBar(Memo1->parentWidget());
        FFindBar1->Attach(Memo1);
        FDesign->Memo1Margin->addWidget(FFindBar1);
        // Between the transcript and the send field for a screen reader
        // too, as on the screen.
        FFindBar1->stackUnder(Edit1);
    }
    return FFindBar1;
}

TTranscriptMenu *TForm2::Menu1()
{
    DoMakeActions();
    return FMenu1;
}

TConnectionActions *TForm2::Actions1()
{
    DoMakeActions();
    return FActions1;
}

TScriptControl *TForm2::Script1()
{
    DoMakeActions();
    return FScript1;
}

void TForm2::DoMakeActions()
{
    if (FMenu1)
        return;
    // The window's own actions take the keys over.
    FKeys->Detach(this);
    FKeys.reset();
    FMenu1 = new TTranscriptMenu(this, Memo1);
    connect(FMenu1->CopyAction, &QAction::triggered, Memo1, &TLineView::copy);
    connect(FMenu1->SelectAllAction, &QAction::triggered, Memo1, &TLineView::selectAll);
    connect(FMenu1->FindAction, &QAction::triggered, this, &TForm2::DoFind);
    connect(FMenu1->SaveAsAction, &QAction::triggered, this, &TForm2::DoSaveAs);
    connect(FMenu1->SaveReceivedAction, &QAction::triggered, this, &TForm2::DoSaveReceived);
    connect(FMenu1->ClearAction, &QAction::triggered, this, &TForm2::DoClear);
    connect(FMenu1->ShowTimesAction, &QAction::toggled, this, &TForm2::DoRender);
    connect(FMenu1->ShowHexAction, &QAction::toggled, this, &TForm2::DoRender);
    DoFollowActions();
    FActions1 = new TConnectionActions(this);
    FActions1->AddTo(FMenu1->Entries);
    connect(FActions1->ReconnectAction, &QAction::triggered, this, [this] { Reconnect(true); });
    connect(FActions1->ConnectAnywayAction, &QAction::triggered, this, &TForm2::ConnectAnyway);
    connect(FActions1->StartTLSAction, &QAction::triggered, this, &TForm2::StartTLS);
    FScript1 = new TScriptControl(
        this, StatusBar1,
        {[this](const QByteArray &AText, bool ALine, bool AByRule) {
             return FSession->ScriptSend(AText, ALine ? Switches1->LineEnd() : TLineEnd::None, AByRule);
         },
         [this] { return FSession->ScriptStartTLS(); }, [this] { FSession->ScriptClose(); },
         [this](const QString &AMessage, TStatus AStatus) { Status(AMessage, AStatus); },
         [this] { return ScriptOfConversation(FSession->Transcript(), Switches1->LineEnd()); },
         [this] { return FSession->Link() && FSession->Link()->IsOpen(); }});
    FScript1->AddTo(FMenu1->Entries);
    // Wherever the window's focus is.
    addAction(Switches1->EscapesAction());
    addAction(FileSend1->SendFileAction());
    // What the connection does next is typed next: the line must not go to
    // the read-only transcript, whose menu took the focus.
    for (QAction *action : {FActions1->ReconnectAction, FActions1->ConnectAnywayAction, FActions1->StartTLSAction,
                            FMenu1->ClearAction})
        connect(action, &QAction::triggered, this, &TForm2::DoBackToSendField);

    // A script running in the window follows the connection, after the
    // session and the window have shown what happened. No script runs
    // before its controls are made.
    TSession *session = FSession.get();
    TScriptControl *script = FScript1;
    connect(session, &TSession::Opened, script, &TScriptControl::ConnectionOpen);
    connect(session, &TSession::SecuredInTheMiddle, script, &TScriptControl::Secured);
    connect(session, &TSession::LineArrived, script, &TScriptControl::Received);
    connect(session, &TSession::PeerEnded, script, [script](bool AReset) {
        script->PeerEnded(AReset ? tr("reset by the peer") : tr("closed by the peer"));
    });
    connect(session, &TSession::FailedWith, script, &TScriptControl::Failed);
    connect(session, &TSession::ScriptTLSRefused, script, &TScriptControl::Failed);
    connect(session, &TSession::SocketClosed, script, [script] { script->Closed(tr("closed")); });
    DoUpdateConnectionActions();
}

void TForm2::DoFollowActions()
{
    // The first of them made connects; the other finds it done.
    if (FButton1 || FActions1)
        return;
    connect(FSession.get(), &TSession::ActionsChanged, this, &TForm2::DoUpdateConnectionActions);
}

void TForm2::DoBackToSendField()
{
    Edit1->setFocus(Qt::OtherFocusReason);
}

// The owner deletes its windows at program end without closing them: no
// close handler and no report here; the socket's destructor closes it.
TForm2::~TForm2()
{
    // The view, a child widget, outlives the transcript it reads.
    Memo1->SetSource(nullptr);
}

TForm2 *TForm2::Accept(QWidget *TheOwner, std::uint32_t ASocket, const QString &APeerIP, int APeerPort,
                       std::shared_ptr<const tls::TTLSContext> AServer)
{
    auto session = std::make_unique<TSession>();
    session->Take(ASocket, APeerIP, APeerPort, std::move(AServer));
    return Accept(TheOwner, std::move(session), ASocket);
}

TForm2 *TForm2::Accept(QWidget *TheOwner, std::unique_ptr<TSession> ASession, std::uint32_t AHandle)
{
    auto *form = new TForm2(TheOwner, std::move(ASession));
    const QString handle = QString::number(AHandle);
    form->setWindowTitle(QStringLiteral("Incomming #") + handle);
    form->FSession->Start();
    form->Connection = form->FSession->Socket();
    if (form->Connection)
        form->setWindowTitle(QStringLiteral("Incomming from ") + form->FSession->Peer() + QStringLiteral("(#") + handle
                             + QLatin1Char(')'));
    form->FormCreate();
    return form;
}

TForm2 *TForm2::Connect(QWidget *TheOwner, const QString &AIP, const QString &APort, const TLinkTLS &ATLS)
{
    auto *form = new TForm2(TheOwner, std::make_unique<TSession>());
    form->setWindowTitle(AIP + QLatin1Char(':') + APort);
    TLinkTLS tls = ATLS;
    // A certificate that fails its check is asked about, not refused: the
    // window has someone to ask.
    tls.Ask = true;
    form->FSession->Open(AIP, APort, tls);
    form->Connection = form->FSession->Socket();
    form->FormCreate();
    return form;
}

void TForm2::FormCreate()
{
    FOnFullReset = [this] { DoFullReset(); };
    // The transcript is this window's only log.
    FOnLog = nullptr;
    DoUpdateConnectionActions();
}

void TForm2::DoFullReset()
{
    FBusy = false;
    FSession->Resume();
}

void TForm2::SessionPolling(bool AOn)
{
    if (AOn) {
        // One tick, to bring back green what the resume left.
        Timer1->start();
    } else {
        Timer1->stop();
    }
}

void TForm2::ActivityReported()
{
    if (!Polling())
        return;
    // The tick that brings the tint back comes a quiet tick after the last
    // activity; idle, the window has no tick at all.
    if (Timer1->isActive())
        FBusy = true;
    else
        Timer1->start();
}

bool TForm2::eventFilter(QObject *AWatched, QEvent *AEvent)
{
    if (AWatched == Memo1->viewport()) {
        // The transcript's menu policy is custom: its menu is this window's.
        if (AEvent->type() == QEvent::ContextMenu) {
            Memo1ContextPopup(static_cast<QContextMenuEvent *>(AEvent)->pos());
            return true;
        }
        if (ShowTranscriptTip(*Memo1, AEvent))
            return true;
    }
    if (AWatched == Edit1) {
        if (AEvent->type() == QEvent::MouseButtonPress) {
            if (static_cast<QMouseEvent *>(AEvent)->button() == Qt::LeftButton)
                Edit1Click();
        } else if (AEvent->type() == QEvent::FocusIn) {
            Edit1Enter();
        } else if (AEvent->type() == QEvent::ShortcutOverride
                   && Switches1->Claims(static_cast<QKeyEvent *>(AEvent))) {
            // Left unaccepted, the key goes to the window's shortcut.
            AEvent->ignore();
            return true;
        } else if (AEvent->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(AEvent);
            if (key->matches(QKeySequence::Paste)) {
                Edit1Paste(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
                return true;
            }
            if (Edit1KeyPress(AWatched, key->key(), key->modifiers()))
                return true;
        } else if (AEvent->type() == QEvent::MouseButtonRelease
                   && static_cast<QMouseEvent *>(AEvent)->button() == Qt::MiddleButton
                   && QGuiApplication::clipboard()->supportsSelection()) {
            Edit1Paste(QGuiApplication::clipboard()->text(QClipboard::Selection));
            return true;
        }
    }
    return TLoggingForm::eventFilter(AWatched, AEvent);
}

void TForm2::Edit1Paste(const QString &AText)
{
    if (Edit1->isReadOnly() || AText.isEmpty())
        return;
    // QLineEdit would cut a paste at its length limit without a word; a
    // paste that does not fit is refused instead, and the field stays as it
    // was.
    const qint64 length = qint64(Edit1->text().size()) - Edit1->selectedText().size() + AText.size();
    if (length > Edit1->maxLength()) {
        Status(tr("Paste refused: %1 characters would not fit the send field, which takes %2")
                   .arg(QLocale().toString(length), QLocale().toString(Edit1->maxLength())),
               TStatus::Error);
        return;
    }
    if (!AText.contains(QLatin1Char('\n')) && !AText.contains(QLatin1Char('\r'))) {
        Edit1->insert(AText);
        return;
    }
    // Several lines: each complete one goes as if typed and entered, the
    // first joined to what the field holds before the cursor; the rest of
    // the last line stays, with what followed the cursor.
    const QString field = Edit1->text();
    const qsizetype at = Edit1->hasSelectedText() ? Edit1->selectionStart() : Edit1->cursorPosition();
    const qsizetype replaced = Edit1->selectedText().size();
    Guarded([&] {
        DoSendLines(field.left(at) + AText + field.mid(at + replaced), at + AText.size(), false);
    });
}

void TForm2::Edit1ContextPopup(const QPoint &APos)
{
    QMenu *menu = Edit1->createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The entry that pastes is the one wired to the field's paste(): not
    // every Qt names its actions, and they are wired either way.
    for (QAction *paste : menu->actions()) {
        const bool wired = disconnect(paste, SIGNAL(triggered()), Edit1, SLOT(paste()))
            | disconnect(paste, &QAction::triggered, Edit1, &QLineEdit::paste);
        if (wired)
            connect(paste, &QAction::triggered, this,
                    [this] { Edit1Paste(QGuiApplication::clipboard()->text(QClipboard::Clipboard)); });
    }
    Switches1->AddTo(menu);
    // Its Send File… carries its key in the window once made.
    DoMakeActions();
    menu->addActions({FileSend1->SendFileAction(), FileSend1->CancelAction()});
    menu->popup(Edit1->mapToGlobal(APos));
}

void TForm2::Edit1Click()
{
    if (Edit1->text() == SendHint)
        Edit1->clear();
}

void TForm2::Edit1Enter()
{
    // The hint goes before the first key can land behind it, however the
    // field got the focus.
    if (Edit1->text() == SendHint)
        Edit1->clear();
}

bool TForm2::Edit1KeyPress(QObject *Sender, int Key, Qt::KeyboardModifiers AShift)
{
    Q_UNUSED(Sender);
    if (Key == Qt::Key_Up || Key == Qt::Key_Down) {
        if (FSession->Pasting())
            return true;
        const std::optional<QString> recalled
            = Key == Qt::Key_Up ? FSession->Older(Edit1->text()) : FSession->Newer(Edit1->text());
        if (recalled)
            Edit1->setText(*recalled);
        return true;
    }
    if (Key != Qt::Key_Return && Key != Qt::Key_Enter)
        return false;
    // The modifiers travel with the key event itself: a Shift released
    // between typing and handling must not change what is sent.
    SendAction(AShift.testFlag(Qt::ShiftModifier));
    return true;
}

void TForm2::SendAction(bool ARaw)
{
    // The lines of a paste are still going out.
    if (FSession->Pasting())
        return;
    Guarded([this, ARaw] {
        const QString text = Edit1->text();
        // The field holds line breaks only as the refused rest of a paste:
        // its lines go one by one, as the paste's would have.
        if (!ARaw && (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')))) {
            DoSendLines(text, text.size(), true);
            return;
        }
        int column = 0;
        if (!FSession->SendLine(text, {Switches1->Escapes(), ARaw ? TLineEnd::None : Switches1->LineEnd()}, column)) {
            if (column > 0)
                Edit1->setCursorPosition(column - 1);
            return;
        }
        // Not clear(): that is an edit the field could undo, so every line
        // ever sent would stay in its undo history (and come back on
        // Ctrl+Z). The send history is the one place that remembers.
        Edit1->setText(QString());
    });
}

void TForm2::DoSendLines(const QString &AText, qsizetype ACursor, bool AEndLast)
{
    if (!FPasteFollowed) {
        FPasteFollowed = true;
        connect(FSession.get(), &TSession::PasteLocked, this, [this] { Edit1->setReadOnly(true); });
        connect(FSession.get(), &TSession::PasteEnded, this, &TForm2::DoPasteEnded);
    }
    FSession->SendLines(AText, ACursor, AEndLast, Switches1->LineEnd(), Switches1->Escapes());
}

void TForm2::DoPasteEnded(const QString &ARest, qsizetype ACursor, bool AUnlock)
{
    // What is left stays in the field exactly as it was, line breaks and all.
    Edit1->setText(ARest);
    Edit1->setCursorPosition(static_cast<int>(ACursor));
    if (AUnlock)
        Edit1->setReadOnly(false);
}

void TForm2::closeEvent(QCloseEvent *AEvent)
{
    FormClose();
    TLoggingForm::closeEvent(AEvent);
}

void TForm2::FormClose()
{
    // The window goes once the socket is closed (at once when nothing
    // waits); what the close cut off is told meanwhile, to the log.
    FSession->Close();
}

void TForm2::SessionFinished()
{
    deleteLater();
}

void TForm2::Timer1Timer()
{
    Guarded([this] {
        const TSession::TTick tick = FSession->Tick();
        if (tick == TSession::TTick::NoSocket) {
            Timer1->stop();
            return;
        }
        if (tick == TSession::TTick::Halted)
            return;
        const bool reportDue = tick == TSession::TTick::ReportDue;
        if (FBusy) {
            FBusy = false;
            return;
        }
        if (IdleTickRestoresGreen())
            Status(QString(), TStatus::alRight);
        // Nothing more to bring back: the window sleeps until something
        // happens.
        if (!reportDue)
            Timer1->stop();
    });
}

void TForm2::SessionConnecting()
{
    FBusy = false;
    if (FButton1)
        FButton1->hide();
    // The field sends again once the connection is up.
    Edit1->setReadOnly(false);
    Edit1->setPlaceholderText(QString());
    Edit1->setToolTip(QString());
    Label1->setText(tr("Connecting…"));
    Label1->show();
}

void TForm2::SessionTrustWanted(const TError &AError)
{
    Label1->hide();
    Label1->clear();
    Status(SocketErrorText(AError.Code, AError.Desc), TStatus::Error,
           tr(" (Connect anyway: Ctrl+Shift+A)"));
    Button1()->show();
    // The key works as soon as the button shows.
    DoUpdateConnectionActions();
}

void TForm2::ConnectAnyway()
{
    if (FButton1)
        FButton1->hide();
    FSession->ConnectAnyway();
}

void TForm2::SessionConnectFinished(const TError &AError)
{
    Label1->hide();
    Label1->clear();
    // The certificate was refused: the way past it.
    if (FSession->CanConnectAnyway())
        Button1()->setVisible(true);
    emit ConnectFinished(AError);
}

void TForm2::SessionHalted(const TError &AError, qint64 AUndelivered)
{
    Status(TSession::HaltText(AError, AUndelivered), TStatus::Error, ResumeHint);
}

void TForm2::DoEndSending()
{
    if (Edit1->text() == SendHint)
        Edit1->setText(QString());
    Edit1->setPlaceholderText(tr("Connection closed"));
    Edit1->setToolTip(tr("The connection is closed"));
    // Read-only, not disabled: a draft left in the field can still be
    // selected and copied.
    Edit1->setReadOnly(true);
}

void TForm2::SessionQueueChanged(qint64 ABytes)
{
    if (ABytes == 0) {
        Label1->hide();
        Label1->clear();
        return;
    }
    Label1->setText(tr("%1 bytes waiting").arg(QLocale().toString(ABytes)));
    Label1->show();
}

void TForm2::Memo1ContextPopup(const QPoint &APos)
{
    Menu1()->Popup(Memo1->viewport()->mapToGlobal(APos));
}

void TForm2::DoFind()
{
    FindBar1()->Open();
}

void TForm2::DoSaveAs()
{
    // Not modal for the application: the other windows go on meanwhile.
    auto *dialog = new QFileDialog(this, tr("Save transcript"));
    dialog->setObjectName(QStringLiteral("SaveDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilters({tr("Text files (*.txt)"), tr("All files (*)")});
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    connect(dialog, &QFileDialog::fileSelected, this, &TForm2::SaveTranscript);
    dialog->open();
}

bool TForm2::SaveTranscript(const QString &AFileName)
{
    // From the lines themselves, every one of them: the view has rendered
    // only those it showed.
    QString text = Transcript().Render(FOptions);
    if (Transcript().Size() > 0)
        text += QLatin1Char('\n');
    // Written aside and moved into place: a failed save leaves an older
    // file of that name as it was.
    QSaveFile file(AFileName);
    const bool saved = file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0 && file.commit();
    if (!saved) {
        Status(QStringLiteral("Cannot save %1: %2").arg(AFileName, file.errorString()), TStatus::Error);
        return false;
    }
    Status(QStringLiteral("Saved to ") + AFileName, TStatus::Action);
    return true;
}

void TForm2::DoSaveReceived()
{
    auto *dialog = new QFileDialog(this, tr("Save received bytes"));
    dialog->setObjectName(QStringLiteral("SaveReceivedDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    connect(dialog, &QFileDialog::fileSelected, this, &TForm2::SaveReceived);
    dialog->open();
}

bool TForm2::SaveReceived(const QString &AFileName)
{
    QSaveFile file(AFileName);
    bool saved = file.open(QIODevice::WriteOnly) && Transcript().WriteReceived(file);
    const qint64 written = file.pos();
    saved = saved && file.commit();
    if (!saved) {
        Status(QStringLiteral("Cannot save %1: %2").arg(AFileName, file.errorString()), TStatus::Error);
        return false;
    }
    QString message = tr("Saved %1 received bytes to %2").arg(QLocale().toString(written), AFileName);
    // The oldest lines went with the transcript's cap, and their bytes too.
    if (const qint64 dropped = Transcript().DroppedReceivedBytes(); dropped > 0)
        message += tr("; %1 bytes received earlier are no longer held").arg(QLocale().toString(dropped));
    Status(message, TStatus::Action);
    return true;
}

void TForm2::DoClear()
{
    FSession->Clear();
}

void TForm2::DoRender()
{
    FOptions = {FMenu1->ShowTimesAction->isChecked(), FMenu1->ShowHexAction->isChecked()};
    FTranscriptSource.SetOptions(FOptions);
    // The view renders the lines it shows, and only those, anew.
    Memo1->LinesReset();
}

void TForm2::Reconnect(bool AVerify)
{
    Guarded([this, AVerify] { FSession->Reconnect(AVerify); });
}

void TForm2::StartTLS()
{
    Guarded([this] {
        // An accepted connection's answer to the request for TLS, typed in
        // the field, leaves first.
        const QString draft = Edit1->text();
        if (FSession->Outgoing() || draft.isEmpty() || draft == SendHint) {
            FSession->StartTLS();
            return;
        }
        FSession->StartTLS([this] {
            SendAction(false);
            return Edit1->text().isEmpty();
        });
    });
}

void TForm2::DoUpdateConnectionActions()
{
    // Trusted, refused or given up: nothing left to ask about.
    if (!CanConnectAnyway() && FButton1)
        FButton1->hide();
    // Not made yet: they take the state when they are.
    if (!FActions1)
        return;
    FActions1->ReconnectAction->setEnabled(CanReconnect());
    FActions1->ConnectAnywayAction->setEnabled(CanConnectAnyway());
    FActions1->StartTLSAction->setEnabled(FSession->CanStartTLS());
}
