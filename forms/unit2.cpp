#include "unit2.h"

#include "blocksocket.h"
#include "connectionactions.h"
#include "findbar.h"
#include "memoview.h"
#include "serveridentity.h"
#include "statusbar.h"
#include "tlsnotes.h"
#include "transcriptmenu.h"
#include "ui_unit2.h"
#include "wsaerrors.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

namespace {

const QString CourierNew = QStringLiteral("Courier New");

QString PeerOf(const TTCPBlockSocket &ASocket)
{
    return QString::fromStdString(ASocket.GetRemoteSinIP()) + QLatin1Char(':')
        + QString::number(ASocket.GetRemoteSinPort());
}

const QString SendHint = QStringLiteral("Send message");

// A line as the view shows it: the rows of a hex dump are broken inside
// their block, so that line i of the transcript stays block i of the view.
QString ViewText(const TTranscriptLine &ALine, const TTranscriptOptions &AOptions)
{
    QString text = RenderLine(ALine, AOptions);
    if (AOptions.Hex)
        text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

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
    MakeCappedLog(Memo1, MaxTranscriptLines);
    // The design's heading is the transcript's first line.
    FTranscript.Append({TLineKind::Note, 0, Memo1->toPlainText().toUtf8()});

    FindBar1 = FDesign->FindBar1;
    FindBar1->Attach(Memo1);
    Menu1 = new TTranscriptMenu(this, Memo1);
    connect(Memo1, &QPlainTextEdit::customContextMenuRequested, this, &TForm2::Memo1ContextPopup);
    connect(Menu1->CopyAction, &QAction::triggered, Memo1, &QPlainTextEdit::copy);
    connect(Menu1->SelectAllAction, &QAction::triggered, Memo1, &QPlainTextEdit::selectAll);
    connect(Menu1->FindAction, &QAction::triggered, this, &TForm2::DoFind);
    connect(Menu1->SaveAsAction, &QAction::triggered, this, &TForm2::DoSaveAs);
    connect(Menu1->ClearAction, &QAction::triggered, this, &TForm2::DoClear);
    connect(Menu1->ShowTimesAction, &QAction::toggled, this, &TForm2::DoRender);
    connect(Menu1->ShowHexAction, &QAction::toggled, this, &TForm2::DoRender);
    Actions1 = new TConnectionActions(this);
    Actions1->AddTo(Menu1->Menu);
    connect(Actions1->ReconnectAction, &QAction::triggered, this, [this] { Reconnect(true); });
    connect(Actions1->ConnectAnywayAction, &QAction::triggered, this, [this] { Reconnect(false); });
    connect(Actions1->StartTLSAction, &QAction::triggered, this, &TForm2::StartTLS);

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

    // No silent cut of a long paste: the field holds what the outgoing
    // queue can take, and a line too large for it is refused, not cut.
    Edit1->setMaxLength(static_cast<int>(TSocketLink::MaxQueued));
    Edit1->installEventFilter(this);
    // The field's own menu, with a paste that tells when it cannot take all.
    Edit1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Edit1, &QLineEdit::customContextMenuRequested, this, &TForm2::Edit1ContextPopup);
}

// The owner deletes its windows at program end without closing them: no
// close handler and no report here; the socket's destructor closes it.
TForm2::~TForm2() = default;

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
    connect(FLink.get(), &TSocketLink::QueueChanged, this, &TForm2::DoUpdateConnectionActions, Qt::QueuedConnection);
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
    Edit1->insert(AText);
}

void TForm2::Edit1ContextPopup(const QPoint &APos)
{
    QMenu *menu = Edit1->createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (QAction *paste = menu->findChild<QAction *>(QStringLiteral("edit-paste"))) {
        disconnect(paste, &QAction::triggered, nullptr, nullptr);
        connect(paste, &QAction::triggered, this,
                [this] { Edit1Paste(QGuiApplication::clipboard()->text(QClipboard::Clipboard)); });
    }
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
    Guarded([this, ARaw] {
        const QString text = Edit1->text();
        QByteArray bytes = text.toUtf8();
        if (!ARaw)
            bytes += "\r\n";
        // What cannot go stays in the field, with the reason: typed text is
        // never dropped on the floor.
        if (!FLink || !FLink->CanSend()) {
            ReportRefused(wsa::NotConnected);
            return;
        }
        if (!FLink->Enqueue(bytes)) {
            ReportRefused(wsa::NoBufs);
            return;
        }
        // A send that fails later is recorded for the next tick to report.
        if (!ARaw)
            bytes.chop(2);
        AddLine({TLineKind::Sent, QDateTime::currentMSecsSinceEpoch(), bytes,
                 ARaw ? TLineEnd::None : TLineEnd::CRLF});
        FlushTranscript();
        Status(QStringLiteral("Sent ") + TranscriptText(text), TStatus::Action);
        DoActivity();
        FHistory.Add(text);
        // Not clear(): that is an edit the field could undo, so every line
        // ever sent would stay in its undo history (and come back on
        // Ctrl+Z). The send history is the one place that remembers.
        Edit1->setText(QString());
    });
}

void TForm2::ReportRefused(int ACode)
{
    Status(QStringLiteral("E") + QString::number(ACode) + QStringLiteral(": ")
               + QString::fromStdString(wsa::ErrorDesc(ACode)),
           TStatus::Error);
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
    emit ConnectFinished();
}

void TForm2::LinkReceived(const std::vector<TReceived> &AItems)
{
    Guarded([this, &AItems] {
        // One batch is one read: its lines arrived together.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (const TReceived &item : AItems) {
            if (item.Kind == TReceived::TKind::Partner)
                DoCompleteLineEnd(item.End);
            else
                ShowReceived(TLineKind::Received, item.Bytes, now, item.End);
        }
        FlushTranscript();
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
        FlushTranscript();
        Status(QStringLiteral("Connection closed by peer"), TStatus::Action);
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
    FPendingLines.append(ViewText(ALine, FOptions));
    FTranscript.Append(ALine);
}

void TForm2::ShowReceived(TLineKind AKind, std::string_view AData, qint64 ATimeMs, TLineEnd AEnd)
{
    const TTranscriptLine line{AKind, ATimeMs, QByteArrayView(AData.data(), static_cast<qsizetype>(AData.size())),
                               AEnd};
    // The status always tells the line plainly, whatever the switches.
    const QString plain = RenderLine(line);
    FPendingLines.append(FOptions == TTranscriptOptions() ? plain : ViewText(line, FOptions));
    FTranscript.Append(line);
    Status(QStringLiteral("Incomming message: ") + plain, TStatus::Action);
    DoActivity();
}

void TForm2::DoCompleteLineEnd(TLineEnd AEnd)
{
    // The line is in the view before its end changes there.
    FlushTranscript();
    const int index = FTranscript.FixLastReceivedEnd(AEnd);
    // Only a dump shows a received line's end.
    if (index < 0 || !FOptions.Hex)
        return;
    const QTextBlock block = Memo1->document()->findBlockByNumber(index);
    if (!block.isValid())
        return;
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText(ViewText(FTranscript.At(index), FOptions));
}

void TForm2::FlushTranscript()
{
    if (FPendingLines.isEmpty())
        return;
    // Before the new lines are laid out.
    DoChooseWrap();
    // The lines hold no line breaks (the text rendering shows them as
    // tokens, a dump's rows are broken inside the line), so each becomes
    // exactly one transcript line, as in the model.
    AppendFollowing(Memo1, FPendingLines.join(QLatin1Char('\n')));
    FPendingLines.clear();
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
    FlushTranscript();
    // From the lines themselves: the view's own plain text turns no-break
    // spaces into spaces.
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

void TForm2::DoClear()
{
    FPendingLines.clear();
    FTranscript.Clear();
    Memo1->clear();
    DoChooseWrap();
}

void TForm2::DoRender()
{
    FlushTranscript();
    FOptions = {Menu1->ShowTimesAction->isChecked(), Menu1->ShowHexAction->isChecked()};
    QString all;
    for (int i = 0; i < FTranscript.Size(); ++i) {
        if (i > 0)
            all += QLatin1Char('\n');
        all += ViewText(FTranscript.At(i), FOptions);
    }
    ReplaceKeepingPlace(Memo1, all);
}

void TForm2::DoChooseWrap()
{
    // A whole view wraps one way. While a peer's long unbroken line (a
    // dump, a base64 blob) is in the transcript, every line wraps anywhere:
    // otherwise each of its rows would be looked for a word boundary along
    // the whole rest of it, and the window would stall for seconds at every
    // paint and resize.
    const QTextOption::WrapMode wrap = FTranscript.UnbrokenLines() > 0 ? QTextOption::WrapAnywhere
                                                                        : QTextOption::WrapAtWordBoundaryOrAnywhere;
    if (Memo1->wordWrapMode() != wrap)
        Memo1->setWordWrapMode(wrap);
}

void TForm2::DoNote(const QStringList &ALines)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const QString &text : ALines) {
        const QByteArray bytes = text.toUtf8();
        AddLine({TLineKind::Note, now, bytes});
    }
    FlushTranscript();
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
                    Status(QStringLiteral("E%1: %2").arg(error.Code).arg(QString::fromStdString(error.Desc)),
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
            Status(QStringLiteral("E%1: %2").arg(Connection->LastError()).arg(QString::fromStdString(Connection->LastErrorDesc())),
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
    QString message = QStringLiteral("E") + QString::number(Connection->LastError()) + QStringLiteral(": ")
        + QString::fromStdString(Connection->LastErrorDesc());
    if (AUndelivered > 0)
        message += tr("; %1 bytes not delivered").arg(QLocale().toString(AUndelivered));
    Status(message, TStatus::Error, ResumeHint);
    SetPolling(false);
    FHalted = true;
}
