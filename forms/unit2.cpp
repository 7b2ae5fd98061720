#include "unit2.h"

#include "blocksocket.h"
#include "statusbar.h"
#include "ui_unit2.h"
#include "wsaerrors.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTimer>

namespace {

const QString CourierNew = QStringLiteral("Courier New");

QString PeerOf(const TTCPBlockSocket &ASocket)
{
    return QString::fromStdString(ASocket.GetRemoteSinIP()) + QLatin1Char(':')
        + QString::number(ASocket.GetRemoteSinPort());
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
    Memo1->setMaximumBlockCount(MaxTranscriptLines);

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

    Edit1->installEventFilter(this);
}

// The owner deletes its windows at program end without closing them: no
// close handler and no report here; the socket's destructor closes it.
TForm2::~TForm2() = default;

TForm2 *TForm2::Accept(QWidget *TheOwner, std::uint32_t ASocket, const QString &APeerIP, int APeerPort)
{
    auto *form = new TForm2(TheOwner);
    const QString handle = QString::number(ASocket);
    form->setWindowTitle(QStringLiteral("Incomming #") + handle);
    form->Guarded([form, ASocket, &handle, &APeerIP, APeerPort] {
        form->Connection = std::make_unique<TTCPBlockSocket>();
        form->Connection->SetSocket(ASocket, APeerIP.toStdString(), APeerPort);
        form->Connection->ConvertLineEnd = true;
        form->FLink = std::make_unique<TSocketLink>(*form->Connection);
        form->FLink->Adopt();
        form->SetPolling(true);
        const QString peer = PeerOf(*form->Connection);
        form->Status(QStringLiteral("Connection accepted for ") + peer, TStatus::Action);
        form->setWindowTitle(QStringLiteral("Incomming from ") + peer + QStringLiteral("(#") + handle
                             + QLatin1Char(')'));
    });
    form->FormCreate();
    return form;
}

TForm2 *TForm2::Connect(QWidget *TheOwner, const QString &AIP, const QString &APort)
{
    auto *form = new TForm2(TheOwner);
    form->setWindowTitle(AIP + QLatin1Char(':') + APort);
    form->Guarded([form, &AIP, &APort] {
        form->Connection = std::make_unique<TTCPBlockSocket>();
        form->Connection->ConvertLineEnd = true;
        form->FLink = std::make_unique<TSocketLink>(*form->Connection);
        form->FLink->Open(AIP.toStdString(), APort.toStdString());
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
    connect(FLink.get(), &TSocketLink::Connected, this, &TForm2::LinkConnected);
    connect(FLink.get(), &TSocketLink::ConnectFailed, this, &TForm2::LinkConnectFailed);
    connect(FLink.get(), &TSocketLink::Received, this, &TForm2::LinkReceived);
    connect(FLink.get(), &TSocketLink::PeerClosed, this, &TForm2::LinkPeerClosed);
    connect(FLink.get(), &TSocketLink::QueueChanged, this, &TForm2::LinkQueueChanged);
    connect(FLink.get(), &TSocketLink::Closed, this, &TForm2::LinkClosed);
}

void TForm2::DoFullReset()
{
    // A connection the peer has closed has nothing left to resume, and one
    // still on its way reports by itself once it is up.
    if (!Connection || FPeerGone || (FLink && FLink->Connecting()))
        return;
    Connection->ResetLastError();
    FBusy = false;
    SetPolling(true);
}

void TForm2::SetPolling(bool AOn)
{
    if (AOn)
        Timer1->start();
    else
        Timer1->stop();
    if (FLink)
        FLink->SetReading(AOn);
}

bool TForm2::eventFilter(QObject *AWatched, QEvent *AEvent)
{
    if (AWatched == Edit1) {
        if (AEvent->type() == QEvent::MouseButtonPress) {
            Edit1Click();
        } else if (AEvent->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(AEvent);
            if (Edit1KeyPress(AWatched, key->key(), key->modifiers()))
                return true;
        }
    }
    return TLoggingForm::eventFilter(AWatched, AEvent);
}

void TForm2::Edit1Click()
{
    if (Edit1->text() == QStringLiteral("Send message"))
        Edit1->clear();
}

bool TForm2::Edit1KeyPress(QObject *Sender, int Key, Qt::KeyboardModifiers AShift)
{
    Q_UNUSED(Sender);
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
        if (!FLink || !FLink->IsOpen()) {
            ReportRefused(wsa::NotConnected);
            return;
        }
        if (!FLink->Enqueue(bytes)) {
            ReportRefused(wsa::NoBufs);
            return;
        }
        // A send that fails later is recorded for the next tick to report.
        const QString shown = TranscriptText(text);
        Memo1->appendPlainText((ARaw ? SentRaw : SentLine) + shown);
        Status(QStringLiteral("Sent ") + shown, TStatus::Action);
        FBusy = true;
        Edit1->clear();
    });
}

void TForm2::ReportRefused(int ACode)
{
    Status(QStringLiteral("E") + QString::number(ACode) + QStringLiteral(": ")
               + QString::fromStdString(wsa::ErrorDesc(ACode)),
           TStatus::Error);
    FBusy = true;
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
        if (FLink && !FLink->IsOpen())
            Connection->CanRead(0);
        if (!FBusy)
            Status(QString(), TStatus::alRight);
        FBusy = false;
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
    // Polling a connection that never came up would only repeat the error:
    // stay halted until the user asks to resume.
    ReportSocketError();
    emit ConnectFinished();
}

void TForm2::LinkReceived(const std::vector<TReceived> &AItems)
{
    Guarded([this, &AItems] {
        for (const TReceived &item : AItems)
            ShowReceived(item.Kind == TReceived::TKind::Line ? ReceivedLine : ReceivedRaw, item.Bytes);
        FlushTranscript();
    });
}

void TForm2::LinkPeerClosed(bool ALeftover)
{
    Guarded([this, ALeftover] {
        // The end of the stream reads as one last, empty line, unless the
        // unended rest of the data was the last thing shown.
        if (!ALeftover)
            ShowReceived(ReceivedLine, std::string_view());
        FlushTranscript();
        Status(QStringLiteral("Connection closed by peer"), TStatus::Action);
        FPeerGone = true;
        SetPolling(false);
        FLink->Close();
        // The window stays, its transcript readable; there is nothing left
        // to send to.
        if (Edit1->text() == QStringLiteral("Send message"))
            Edit1->clear();
        Edit1->setPlaceholderText(tr("Connection closed"));
        Edit1->setToolTip(tr("The connection is closed"));
        Edit1->setEnabled(false);
    });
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

void TForm2::ShowReceived(const QString &AMarker, std::string_view AData)
{
    const QString shown = AMarker + TranscriptText(AData);
    FPendingLines.append(shown);
    Status(QStringLiteral("Incomming message: ") + shown, TStatus::Action);
    FBusy = true;
}

void TForm2::FlushTranscript()
{
    if (FPendingLines.isEmpty())
        return;
    // The lines hold no line breaks (TranscriptText sees to that), so each
    // becomes exactly one transcript line.
    Memo1->appendPlainText(FPendingLines.join(QLatin1Char('\n')));
    FPendingLines.clear();
}

void TForm2::ReportSocketError()
{
    Status(QStringLiteral("E") + QString::number(Connection->LastError()) + QStringLiteral(": ")
               + QString::fromStdString(Connection->LastErrorDesc()),
           TStatus::Error, ResumeHint);
    SetPolling(false);
}
