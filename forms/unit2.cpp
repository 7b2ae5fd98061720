#include "unit2.h"

#include "blocksocket.h"
#include "connectionactions.h"
#include "filesend.h"
#include "findbar.h"
#include "lineview.h"
#include "panekeys.h"
#include "pastedlines.h"
#include "placement.h"
#include "sendswitches.h"
#include "serveridentity.h"
#include "statusbar.h"
#include "statustext.h"
#include "tlsnotes.h"
#include "transcriptmenu.h"
#include "transcripttip.h"
#include "ui_unit2.h"
#include "wsaerrors.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QCloseEvent>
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

namespace {

const QString CourierNew = QStringLiteral("Courier New");

QString PeerOf(const TTCPBlockSocket &ASocket)
{
    return QString::fromStdString(ASocket.GetRemoteSinIP()) + QLatin1Char(':')
        + QString::number(ASocket.GetRemoteSinPort());
}

const QString SendHint = QStringLiteral("Send message");

// Most time the lines of a paste take in one turn of the event loop: a
// paste of a million short lines must not stall this window or the others.
constexpr int PasteSliceMs = 10;

// The transcript's first line.
const QString TranscriptHeading = QStringLiteral("Messages:");

} // namespace

TForm2::TForm2(QWidget *TheOwner) : TLoggingForm(TheOwner), FDesign(std::make_unique<Ui::Form2>())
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
    FTranscript.Append({TLineKind::Note, 0, TranscriptHeading.toUtf8()});
    Memo1->SetSource(&FTranscriptSource);
    new TTranscriptTip(Memo1);

    FindBar1 = FDesign->FindBar1;
    FindBar1->Attach(Memo1);
    Menu1 = new TTranscriptMenu(this, Memo1);
    connect(Memo1, &TLineView::customContextMenuRequested, this, &TForm2::Memo1ContextPopup);
    connect(Menu1->CopyAction, &QAction::triggered, Memo1, &TLineView::copy);
    connect(Menu1->SelectAllAction, &QAction::triggered, Memo1, &TLineView::selectAll);
    connect(Menu1->FindAction, &QAction::triggered, this, &TForm2::DoFind);
    connect(Menu1->SaveAsAction, &QAction::triggered, this, &TForm2::DoSaveAs);
    connect(Menu1->SaveReceivedAction, &QAction::triggered, this, &TForm2::DoSaveReceived);
    connect(Menu1->ClearAction, &QAction::triggered, this, &TForm2::DoClear);
    connect(Menu1->ShowTimesAction, &QAction::toggled, this, &TForm2::DoRender);
    connect(Menu1->ShowHexAction, &QAction::toggled, this, &TForm2::DoRender);
    Actions1 = new TConnectionActions(this);
    Actions1->AddTo(Menu1->Entries);
    connect(Actions1->ReconnectAction, &QAction::triggered, this, [this] { Reconnect(true); });
    connect(Actions1->ConnectAnywayAction, &QAction::triggered, this, [this] { Reconnect(false); });
    connect(Actions1->StartTLSAction, &QAction::triggered, this, &TForm2::StartTLS);
    // What the connection does next is typed next: the line must not go to
    // the read-only transcript, whose menu took the focus.
    for (QAction *action : {Actions1->ReconnectAction, Actions1->ConnectAnywayAction, Actions1->StartTLSAction,
                            Menu1->ClearAction})
        connect(action, &QAction::triggered, this, &TForm2::DoBackToSendField);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);
    connect(Timer1, &QTimer::timeout, this, &TForm2::Timer1Timer);

    // Right of the status text, shown only while there is something to say.
    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setTextFormat(Qt::PlainText);
    Label1->hide();
    StatusBar1->addPermanentWidget(Label1);
    Button1 = new QPushButton(tr("Connect anyway"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setToolTip(tr("Connect to the same host and port again, accepting its certificate unverified"));
    Button1->hide();
    StatusBar1->addPermanentWidget(Button1);
    connect(Button1, &QPushButton::clicked, this, [this] { Reconnect(false); });
    connect(Button1, &QPushButton::clicked, this, &TForm2::DoBackToSendField);

    FileSend1 = new TFileSend(this, StatusBar1);
    connect(FileSend1, &TFileSend::Chosen, this, &TForm2::DoSendFile);
    connect(FileSend1, &TFileSend::Report, this, [this](const QString &AMessage, TStatus AKind) {
        Status(AMessage, AKind);
        if (AKind == TStatus::Action)
            DoActivity();
    });
    connect(FileSend1, &TFileSend::Note, this, [this](const QString &AText) {
        const QByteArray text = AText.toUtf8();
        AddLine({TLineKind::Note, QDateTime::currentMSecsSinceEpoch(), text});
    });
    connect(FileSend1, &TFileSend::Queued, this, [this](qint64 ABytes) { Entry.Sent(ABytes, 0); });
    Switches1 = new TSendSwitches(this, StatusBar1);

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
    for (QWidget *next : std::initializer_list<QWidget *>{Edit1, Switches1->ToolButton1, Switches1->ToolButton2,
                                                          Button1, FileSend1->Button1}) {
        QWidget::setTabOrder(previous, next);
        previous = next;
    }
    new TPaneKeys(this, Edit1, {Memo1, StatusBar1});
    // The window opens on the send field, ready for a line.
    Edit1->setFocus();
    // Last, so that every widget that would take a drop is there.
    FileSend1->TakeDrops(this);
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

bool TForm2::ConnectPending() const
{
    return FLink && FLink->Connecting();
}

TForm2 *TForm2::Accept(QWidget *TheOwner, std::uint32_t ASocket, const QString &APeerIP, int APeerPort,
                       std::shared_ptr<const tls::TTLSContext> AServer)
{
    auto *form = new TForm2(TheOwner);
    const QString handle = QString::number(ASocket);
    form->setWindowTitle(QStringLiteral("Incomming #") + handle);
    form->FServer = AServer;
    form->Guarded([form, ASocket, &handle, &APeerIP, APeerPort] {
        form->Connection = std::make_unique<TTCPBlockSocket>();
        form->Connection->SetSocket(ASocket, APeerIP.toStdString(), APeerPort);
        form->Connection->ConvertLineEnd = true;
        form->FLink = std::make_unique<TSocketLink>(*form->Connection);
        form->FLink->Adopt(form->FServer);
        form->SetPolling(true);
        const QString peer = PeerOf(*form->Connection);
        form->Status(QStringLiteral("Connection accepted for ") + peer, TStatus::Action);
        form->setWindowTitle(QStringLiteral("Incomming from ") + peer + QStringLiteral("(#") + handle
                             + QLatin1Char(')'));
    });
    form->FormCreate();
    return form;
}

TForm2 *TForm2::Connect(QWidget *TheOwner, const QString &AIP, const QString &APort, const TLinkTLS &ATLS)
{
    auto *form = new TForm2(TheOwner);
    form->setWindowTitle(AIP + QLatin1Char(':') + APort);
    form->FHost = AIP;
    form->FPort = APort;
    form->FTLS = ATLS;
    form->Guarded([form, &AIP, &APort] {
        form->Connection = std::make_unique<TTCPBlockSocket>();
        form->Connection->ConvertLineEnd = true;
        form->FLink = std::make_unique<TSocketLink>(*form->Connection);
        form->FLink->Open(AIP.toStdString(), APort.toStdString(), form->FTLS);
        form->Label1->setText(tr("Connecting…"));
        form->Label1->show();
    });
    form->FormCreate();
    return form;
}

void TForm2::FormCreate()
{
    FOnFullReset = [this] { DoFullReset(); };
    // The transcript is this window's only log.
    FOnLog = nullptr;
    if (!FLink)
        return;
    connect(FLink.get(), &TSocketLink::Secured, this, &TForm2::LinkSecured);
    connect(FLink.get(), &TSocketLink::Connected, this, &TForm2::LinkConnected);
    connect(FLink.get(), &TSocketLink::ConnectFailed, this, &TForm2::LinkConnectFailed);
    connect(FLink.get(), &TSocketLink::Received, this, &TForm2::LinkReceived);
    connect(FLink.get(), &TSocketLink::PeerClosed, this, &TForm2::LinkPeerClosed);
    // Queued: a send can fail inside the very call that queued it, and the
    // failure must be told after the send itself, not be painted over by it.
    connect(FLink.get(), &TSocketLink::Failed, this, &TForm2::LinkFailed, Qt::QueuedConnection);
    connect(FLink.get(), &TSocketLink::QueueChanged, this, &TForm2::LinkQueueChanged);
    connect(FLink.get(), &TSocketLink::Closed, this, &TForm2::LinkClosed);
    // What the connection allows changes only with what the link reports;
    // queued, so that the window's own handling comes first.
    for (const auto signal : {&TSocketLink::Secured, &TSocketLink::Connected, &TSocketLink::ConnectFailed,
                              &TSocketLink::Failed, &TSocketLink::Closed})
        connect(FLink.get(), signal, this, &TForm2::DoUpdateConnectionActions, Qt::QueuedConnection);
    connect(FLink.get(), &TSocketLink::PeerClosed, this, &TForm2::DoUpdateConnectionActions, Qt::QueuedConnection);
    DoUpdateConnectionActions();
}

void TForm2::DoFullReset()
{
    // A connect that failed is resumed by trying it again; an accepted
    // connection whose handshake failed has nothing left to resume.
    if (FLink && FLink->State() == TSocketLink::TState::Failed) {
        if (CanReconnect())
            Reconnect(true);
        return;
    }
    // A connection the peer has closed has nothing left to resume, and one
    // still on its way reports by itself once it is up.
    if (!Connection || FPeerGone || (FLink && (FLink->Connecting() || FLink->Securing())))
        return;
    Connection->ResetLastError();
    FBusy = false;
    SetPolling(true);
    if (FLink && FLink->IsOpen())
        Entry.SetState(TConnectionState::Open);
}

void TForm2::SetPolling(bool AOn)
{
    FPolling = AOn;
    if (AOn) {
        FHalted = false;
        // One tick, to bring back green what the resume left.
        Timer1->start();
    } else {
        Timer1->stop();
    }
    if (FLink)
        FLink->SetReading(AOn);
}

void TForm2::DoActivity()
{
    if (!FPolling)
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
    menu->addActions({FileSend1->SendFileAction, FileSend1->CancelAction});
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
        if (FPaste)
            return true;
        const std::optional<QString> recalled
            = Key == Qt::Key_Up ? FHistory.Older(Edit1->text()) : FHistory.Newer(Edit1->text());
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
    if (FPaste)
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
        if (!DoSendLine(text, ARaw ? TLineEnd::None : Switches1->LineEnd(), column)) {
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

bool TForm2::DoSendLine(const QString &AText, TLineEnd AEnd, int &AErrorColumn, QByteArray *ABatch)
{
    AErrorColumn = 0;
    // What cannot go stays in the field, with the reason: typed text is
    // never dropped on the floor.
    const TParsedSend parsed = Switches1->Read(AText);
    if (!parsed.Ok()) {
        Status(parsed.Error, TStatus::Error);
        AErrorColumn = parsed.ErrorColumn;
        return false;
    }
    if (!FLink || !FLink->CanSend()) {
        ReportRefused(wsa::NotConnected);
        return false;
    }
    const QByteArray bytes = parsed.Bytes + SendLineEndBytes(AEnd);
    const bool queued = ABatch ? FLink->Queued() + ABatch->size() + bytes.size() <= TSocketLink::MaxQueued
                               : FLink->Enqueue(bytes);
    if (!queued) {
        ReportRefused(wsa::NoBufs);
        return false;
    }
    if (ABatch)
        *ABatch += bytes;
    else
        Entry.Sent(bytes.size(), AEnd == TLineEnd::None ? 0 : 1);
    // A send that fails later is recorded for the next tick to report.
    AddLine({TLineKind::Sent, QDateTime::currentMSecsSinceEpoch(), parsed.Bytes, AEnd});
    const QString shown = Switches1->Escapes()
        ? StatusBytesText(std::string_view(parsed.Bytes.constData(), static_cast<std::size_t>(parsed.Bytes.size())))
        : StatusTypedText(AText);
    Status(QStringLiteral("Sent ") + shown, TStatus::Action);
    DoActivity();
    FHistory.Add(AText);
    return true;
}

void TForm2::DoSendLines(const QString &AText, qsizetype ACursor, bool AEndLast)
{
    FPaste = std::make_unique<TPasteRun>(TPasteRun{TPastedLines(AText, AEndLast), ACursor, Switches1->LineEnd()});
    DoPasteTurn();
}

void TForm2::DoPasteTurn()
{
    if (!FPaste)
        return;
    QElapsedTimer clock;
    clock.start();
    int column = 0;
    bool refused = false;
    // The lines of a turn leave together: the same bytes in the same order,
    // without a system call for each line. Each is refused as a whole, all
    // the same, when it would not fit beside what waits.
    QByteArray batch;
    QStringView line;
    qint64 lines = 0;
    while (FPaste->Lines.Next(line) && clock.elapsed() < PasteSliceMs) {
        if (!DoSendLine(line.toString(), FPaste->End, column, &batch)) {
            refused = true;
            break;
        }
        FPaste->Lines.Take();
        ++lines;
    }
    if (!batch.isEmpty() && FLink->Enqueue(batch))
        Entry.Sent(batch.size(), FPaste->End == TLineEnd::None ? 0 : lines);
    if (!refused && FPaste->Lines.Next(line)) {
        // The field gets what is left once the lines are done; until then
        // it takes no keys, so that nothing typed meanwhile is lost.
        if (!Edit1->isReadOnly()) {
            Edit1->setReadOnly(true);
            FPaste->Locked = true;
        }
        QTimer::singleShot(0, this, [this] { Guarded([this] { DoPasteTurn(); }); });
        return;
    }
    const std::unique_ptr<TPasteRun> paste = std::move(FPaste);
    // What is left stays in the field exactly as it was, line breaks and all.
    const qsizetype offset = paste->Lines.Offset();
    Edit1->setText(paste->Lines.Rest());
    Edit1->setCursorPosition(static_cast<int>(column > 0 ? column - 1 : std::max<qsizetype>(0, paste->Cursor - offset)));
    // A connection that can send no more keeps its field read-only.
    if (paste->Locked && FLink && FLink->CanSend())
        Edit1->setReadOnly(false);
}

void TForm2::ReportRefused(int ACode)
{
    Status(SocketErrorText(ACode, wsa::ErrorDesc(ACode)), TStatus::Error);
}

void TForm2::closeEvent(QCloseEvent *AEvent)
{
    FormClose();
    TLoggingForm::closeEvent(AEvent);
}

void TForm2::FormClose()
{
    SetPolling(false);
    FUserClosed = true;
    FPaste.reset();
    FileSend1->Cancel();
    Entry.SetState(TConnectionState::Closed);
    // Bytes still queued get a moment to leave; the window goes once the
    // socket is closed (at once when nothing waits).
    if (FLink)
        FLink->Close();
    else
        deleteLater();
}

void TForm2::LinkClosed()
{
    if (FUserClosed)
        deleteLater();
}

void TForm2::Timer1Timer()
{
    Guarded([this] {
        if (!Connection) {
            Timer1->stop();
            return;
        }
        if (Connection->LastError() != 0) {
            ReportSocketError();
            return;
        }
        // A window without a live connection (its connect failed, and the
        // user resumed it) looks once, without waiting: the look records why
        // nothing can be read, and the next tick halts on it.
        bool reportDue = false;
        if (FLink && !FLink->IsOpen()) {
            Connection->CanRead(0);
            reportDue = Connection->LastError() != 0;
        }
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

void TForm2::LinkSecured()
{
    Guarded([this] {
        FSecured = true;
        Entry.SetTls(true);
        const bool middle = FTLSMiddle;
        FTLSMiddle = false;
        DoNote(TLSSessionNotes(Connection->TLSPeer(), FHost.isEmpty() ? TTLSSide::Server : TTLSSide::Client, middle));
        if (middle) {
            Status(QStringLiteral("TLS started"), TStatus::Action);
            DoActivity();
        }
    });
}

void TForm2::LinkConnected()
{
    Label1->hide();
    Label1->clear();
    SetPolling(true);
    Entry.SetPeer(QString::fromStdString(Connection->GetRemoteSinIP()), Connection->GetRemoteSinPort(),
                  Connection->GetLocalSinPort());
    Entry.SetState(TConnectionState::Open);
    Status(QStringLiteral("Connected to ") + PeerOf(*Connection), TStatus::alRight);
    emit ConnectFinished();
}

void TForm2::LinkConnectFailed()
{
    Label1->hide();
    Label1->clear();
    // The certificate was refused: what it was, and the way past it.
    FRefused = Connection && Connection->LastError() == wsa::TlsVerify;
    if (FRefused) {
        DoNote(TLSRefusalNotes(Connection->TLSPeer()));
        Button1->setVisible(CanReconnect());
    }
    // Polling a connection that never came up would only repeat the error:
    // stay halted until the user asks to resume.
    ReportSocketError();
    Entry.SetState(TConnectionState::Failed, Connection->LastError());
    emit ConnectFinished();
}

void TForm2::LinkReceived(const std::vector<TReceived> &AItems)
{
    Guarded([this, &AItems] {
        // One batch is one read: its lines arrived together.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        Entry.Received(AItems);
        for (const TReceived &item : AItems) {
            if (item.Kind == TReceived::TKind::Partner)
                DoCompleteLineEnd(item.End);
            else
                ShowReceived(TLineKind::Received, item.Bytes, now, item.End);
        }
    });
}

void TForm2::LinkPeerClosed(bool ALeftover, bool AReset)
{
    Guarded([this, ALeftover, AReset] {
        // The end of the stream reads as one last, empty line, unless the
        // unended rest of the data was the last thing shown.
        if (!ALeftover)
            ShowReceived(TLineKind::Closed, std::string_view(), QDateTime::currentMSecsSinceEpoch());
        // Without TLS's own end, an attacker's reset or FIN would look the same.
        if (FSecured && !AReset && !Connection->TLSCleanClose())
            DoNote({tr("The peer ended the connection without closing TLS: what it sent may have been cut short")});
        Status(QStringLiteral("Connection closed by peer"), TStatus::Action);
        Entry.SetState(TConnectionState::PeerClosed);
        FPeerGone = true;
        SetPolling(false);
        // The window stays, its transcript readable. A peer that only ended
        // its own stream may still be reading: what is queued keeps leaving
        // and the field keeps sending, until the connection fails or the
        // user closes the window.
        if (AReset)
            DoEndSending();
    });
}

void TForm2::LinkFailed()
{
    Guarded([this] {
        if (!Connection || Connection->LastError() == 0)
            return;
        // TLS started in the middle refused the certificate: what it was.
        if (FTLSMiddle && Connection->LastError() == wsa::TlsVerify)
            DoNote(TLSRefusalNotes(Connection->TLSPeer()));
        FTLSMiddle = false;
        const qint64 undelivered = FLink ? FLink->Undelivered() : 0;
        // A tick may have told it already; say it again only to add the loss.
        if (!FHalted || undelivered > 0)
            ReportSocketError(undelivered);
        if (FLink && !FLink->CanSend())
            DoEndSending();
    });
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

void TForm2::LinkQueueChanged(qint64 ABytes)
{
    // Start TLS waits for an empty queue; a queue that only grows or shrinks
    // (a file, a paste) changes nothing it offers.
    if ((ABytes == 0) != FQueueEmpty) {
        FQueueEmpty = ABytes == 0;
        QMetaObject::invokeMethod(this, &TForm2::DoUpdateConnectionActions, Qt::QueuedConnection);
    }
    if (ABytes == 0) {
        Label1->hide();
        Label1->clear();
        return;
    }
    Label1->setText(tr("%1 bytes waiting").arg(QLocale().toString(ABytes)));
    Label1->show();
}

void TForm2::AddLine(const TTranscriptLine &ALine)
{
    AppendShown(FTranscript, *Memo1, ALine);
}

void TForm2::ShowReceived(TLineKind AKind, std::string_view AData, qint64 ATimeMs, TLineEnd AEnd)
{
    const TTranscriptLine line{AKind, ATimeMs, QByteArrayView(AData.data(), static_cast<qsizetype>(AData.size())),
                               AEnd};
    AddLine(line);
    // The status always tells the line plainly, whatever the switches.
    Status(QStringLiteral("Incomming message: ") + StatusLineText(line), TStatus::Action);
    DoActivity();
}

void TForm2::DoCompleteLineEnd(TLineEnd AEnd)
{
    // Only a dump shows a received line's end, but the view reads the line
    // anew whatever it shows.
    const int index = FTranscript.FixLastReceivedEnd(AEnd);
    if (index >= 0)
        Memo1->LinesChanged(index, 1);
}

void TForm2::Memo1ContextPopup(const QPoint &APos)
{
    Menu1->Popup(Memo1->viewport()->mapToGlobal(APos));
}

void TForm2::DoFind()
{
    FindBar1->Open();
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
    QString text = FTranscript.Render(FOptions);
    if (FTranscript.Size() > 0)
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
    DoActivity();
    return true;
}

void TForm2::DoSendFile(const QString &AFileName)
{
    if (!FLink || !FLink->CanSend()) {
        ReportRefused(wsa::NotConnected);
        return;
    }
    FileSend1->Start(*FLink, AFileName);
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
    bool saved = file.open(QIODevice::WriteOnly) && FTranscript.WriteReceived(file);
    const qint64 written = file.pos();
    saved = saved && file.commit();
    if (!saved) {
        Status(QStringLiteral("Cannot save %1: %2").arg(AFileName, file.errorString()), TStatus::Error);
        return false;
    }
    QString message = tr("Saved %1 received bytes to %2").arg(QLocale().toString(written), AFileName);
    // The oldest lines went with the transcript's cap, and their bytes too.
    if (const qint64 dropped = FTranscript.DroppedReceivedBytes(); dropped > 0)
        message += tr("; %1 bytes received earlier are no longer held").arg(QLocale().toString(dropped));
    Status(message, TStatus::Action);
    DoActivity();
    return true;
}

void TForm2::DoClear()
{
    FTranscript.Clear();
    Memo1->LinesReset();
}

void TForm2::DoRender()
{
    FOptions = {Menu1->ShowTimesAction->isChecked(), Menu1->ShowHexAction->isChecked()};
    FTranscriptSource.SetOptions(FOptions);
    // The view renders the lines it shows, and only those, anew.
    Memo1->LinesReset();
}

void TForm2::DoNote(const QStringList &ALines)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const QString &text : ALines) {
        const QByteArray bytes = text.toUtf8();
        AddLine({TLineKind::Note, now, bytes});
    }
}

bool TForm2::CanReconnect() const
{
    if (FHost.isEmpty() || !FLink)
        return false;
    switch (FLink->State()) {
    case TSocketLink::TState::Failed:
    case TSocketLink::TState::Ended:
    case TSocketLink::TState::Closed:
        return !FUserClosed;
    default:
        return false;
    }
}

void TForm2::Reconnect(bool AVerify)
{
    Guarded([this, AVerify] {
        if (!CanReconnect()) {
            Status(tr("Reconnect: the connection is still open"), TStatus::Error);
            return;
        }
        TLinkTLS tls = FTLS;
        tls.Verify = tls.Verify && AVerify;
        const QString where = FHost + QLatin1Char(':') + FPort;
        DoNote({tls.On && !tls.Verify ? tr("Connecting to %1 again, accepting its certificate unverified").arg(where)
                                      : tr("Connecting to %1 again").arg(where)});
        FRefused = false;
        FSecured = false;
        Entry.SetTls(false);
        FTLSMiddle = false;
        FPeerGone = false;
        FBusy = false;
        Button1->hide();
        // The field sends again once the connection is up.
        Edit1->setReadOnly(false);
        Edit1->setPlaceholderText(QString());
        Edit1->setToolTip(QString());
        SetPolling(false);
        FHalted = false;
        Status(tr("Connecting to %1").arg(where), TStatus::Action);
        Label1->setText(tr("Connecting…"));
        Label1->show();
        // Until the outcome, the list counts the window as live.
        Entry.SetState(TConnectionState::Connecting);
        FLink->Reopen(FHost.toStdString(), FPort.toStdString(), tls);
        DoUpdateConnectionActions();
    });
}

void TForm2::StartTLS()
{
    Guarded([this] {
        if (!FLink || !FLink->CanStartTLS()) {
            const bool busy = FLink && FLink->Queued() > 0;
            Status(busy ? tr("Start TLS: bytes are still waiting to leave; try again once they are gone")
                        : (Connection && Connection->TLSActive()) ? tr("Start TLS: the connection is TLS already")
                                                                   : tr("Start TLS: the connection is not open"),
                   TStatus::Error);
            return;
        }
        bool started = false;
        if (!FHost.isEmpty()) {
            TLinkTLS tls = FTLS;
            tls.Verify = true;
            // Before the first step, which may finish the handshake (or
            // refuse the certificate) there and then.
            FTLSMiddle = true;
            started = FLink->StartTLSClient(FHost.toStdString(), tls);
            // The shared trust is still being read: the next try finds it.
            if (!started && Connection->LastError() == 0) {
                FTLSMiddle = false;
                Status(tr("Start TLS: the system's certificates are still being read; try again"), TStatus::Error);
                return;
            }
        } else {
            std::shared_ptr<const tls::TTLSContext> server = FServer;
            if (!server) {
                server = TServerIdentity::Shared().Context();
                if (!server) {
                    const tls::TError &error = TServerIdentity::Shared().Error();
                    Status(SocketErrorText(error.Code, error.Desc),
                           TStatus::Error);
                    return;
                }
            }
            // The server's answer to the request for TLS leaves in the clear
            // right before it, so that the client's first TLS bytes can never
            // be read as text in between.
            const QString draft = Edit1->text();
            if (!draft.isEmpty() && draft != SendHint) {
                SendAction(false);
                // Refused (the status says why), or still on its way out.
                if (!Edit1->text().isEmpty())
                    return;
                if (!FLink->CanStartTLS()) {
                    Status(tr("Start TLS: bytes are still waiting to leave; try again once they are gone"),
                           TStatus::Error);
                    return;
                }
            }
            FTLSMiddle = true;
            started = FLink->StartTLSServer(server);
        }
        if (!started) {
            FTLSMiddle = false;
            // The connection stays as it was, plain.
            Status(SocketErrorText(Connection->LastError(), Connection->LastErrorDesc()),
                   TStatus::Error);
            Connection->ResetLastError();
            return;
        }
        DoUpdateConnectionActions();
    });
}

void TForm2::DoUpdateConnectionActions()
{
    // The window goes on to be deleted once closed; nothing to offer then.
    if (!Actions1)
        return;
    Actions1->ReconnectAction->setEnabled(CanReconnect());
    Actions1->ConnectAnywayAction->setEnabled(CanConnectAnyway());
    Actions1->StartTLSAction->setEnabled(FLink && FLink->CanStartTLS());
}

void TForm2::ReportSocketError(qint64 AUndelivered)
{
    QString message = SocketErrorText(Connection->LastError(), Connection->LastErrorDesc());
    if (AUndelivered > 0)
        message += tr("; %1 bytes not delivered").arg(QLocale().toString(AUndelivered));
    Status(message, TStatus::Error, ResumeHint);
    SetPolling(false);
    FHalted = true;
    // An open connection halts; one the peer ended stays ended, and a
    // failed connect is told by its own handler.
    if (Entry.State() == TConnectionState::Open)
        Entry.SetState(TConnectionState::Halted, Connection->LastError());
}
