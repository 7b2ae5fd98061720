#include "unit2.h"

#include "blocksocket.h"
#include "ui_unit2.h"
#include "wsaerrors.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>

namespace {

const QString CourierNew = QStringLiteral("Courier New");

// Waits of one poll, in milliseconds.
constexpr int ReadyWait = 50;     // for the connection to become readable
constexpr int LineWait = 1000;    // for the end of a line already begun
constexpr int ChunkWait = 100;    // for unterminated data after a line timeout

QString PeerOf(const TTCPBlockSocket &ASocket)
{
    return QString::fromStdString(ASocket.GetRemoteSinIP()) + QLatin1Char(':')
        + QString::number(ASocket.GetRemoteSinPort());
}

bool PlainAscii(char16_t c)
{
    return c >= 0x20 && c < 0x7F;
}

QChar Visible(char16_t c)
{
    if (c == u'\t')
        return QChar(c);
    if (c < 0x20)
        return QChar(char16_t(0x2400 + c)); // Control Pictures: NUL -> U+2400 ...
    if (c == 0x7F)
        return QChar(char16_t(0x2421));
    if (c == 0x85 || c == 0x2028 || c == 0x2029)
        return QChar(char16_t(0x2424)); // SYMBOL FOR NEWLINE
    if ((c >= 0x80 && c < 0xA0) || c == 0xFDD0 || c == 0xFDD1)
        return QChar::ReplacementCharacter;
    return QChar(c);
}

} // namespace

QString TranscriptText(const QString &AText)
{
    QString shown = AText;
    // Most text needs no change; avoid detaching the string for it.
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const char16_t c = shown.at(i).unicode();
        if (PlainAscii(c))
            continue;
        const QChar visible = Visible(c);
        if (visible.unicode() != c)
            shown[i] = visible;
    }
    return shown;
}

QString TranscriptText(std::string_view ABytes)
{
    bool ascii = true;
    for (const char c : ABytes) {
        if (!PlainAscii(static_cast<unsigned char>(c))) {
            ascii = false;
            break;
        }
    }
    const auto size = static_cast<qsizetype>(ABytes.size());
    if (ascii)
        return QString::fromLatin1(ABytes.data(), size);
    return TranscriptText(QString::fromUtf8(ABytes.data(), size));
}

TLineOutcome ClassifyLine(int AError, std::size_t AHeld)
{
    switch (AError) {
    case wsa::NoError: return TLineOutcome::Line;
    case wsa::TimedOut: return TLineOutcome::Unended;
    case wsa::ConnReset: return AHeld > 0 ? TLineOutcome::LostAtClose : TLineOutcome::Closed;
    default: return TLineOutcome::Failed;
    }
}

TChunkOutcome ClassifyChunk(int AError, bool AEmpty)
{
    switch (AError) {
    case wsa::NoError:
    case wsa::TimedOut: return AEmpty ? TChunkOutcome::Nothing : TChunkOutcome::Chunk;
    case wsa::ConnReset: return AEmpty ? TChunkOutcome::Closed : TChunkOutcome::ChunkAtClose;
    default: return TChunkOutcome::Failed;
    }
}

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

    Edit1->installEventFilter(this);
}

// The owner deletes its windows at program end without closing them: no
// close handler and no report here; the socket's destructor closes it.
TForm2::~TForm2() = default;

TForm2 *TForm2::Accept(QWidget *TheOwner, std::uint32_t ASocket)
{
    auto *form = new TForm2(TheOwner);
    const QString handle = QString::number(ASocket);
    form->setWindowTitle(QStringLiteral("Incomming #") + handle);
    form->Guarded([form, ASocket, &handle] {
        form->Connection = std::make_unique<TTCPBlockSocket>();
        form->Connection->SetSocket(ASocket);
        form->Connection->ConvertLineEnd = true;
        form->Timer1->start();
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
        form->Connection->Connect(AIP.toStdString(), APort.toStdString());
        form->Connection->ConvertLineEnd = true;
        if (form->Connection->LastError() != 0) {
            // Polling a connection that never came up would only repeat the
            // error: stay halted until the user asks to resume.
            form->ReportSocketError();
            return;
        }
        form->Timer1->start();
        form->Status(QStringLiteral("Connected to ") + PeerOf(*form->Connection), TStatus::alRight);
    });
    form->FormCreate();
    return form;
}

void TForm2::FormCreate()
{
    FOnFullReset = [this] { DoFullReset(); };
    // The transcript is this window's only log.
    FOnLog = nullptr;
}

void TForm2::DoFullReset()
{
    if (!Connection)
        return;
    Connection->ResetLastError();
    Timer1->start();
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
        if (Connection && !bytes.isEmpty())
            Connection->SendString(bytes.toStdString());
        // What the send recorded is for the next poll to report.
        const QString shown = TranscriptText(text);
        Memo1->appendPlainText((ARaw ? SentRaw : SentLine) + shown);
        Status(QStringLiteral("Sent ") + shown, TStatus::Action);
        Edit1->clear();
    });
}

void TForm2::closeEvent(QCloseEvent *AEvent)
{
    FormClose();
    TLoggingForm::closeEvent(AEvent);
}

void TForm2::FormClose()
{
    Timer1->stop();
    if (Connection)
        Connection->CloseSocket();
}

void TForm2::Timer1Timer()
{
    Guarded([this] { Poll(); });
}

void TForm2::Poll()
{
    if (!Connection) {
        Timer1->stop();
        return;
    }
    if (Connection->LastError() != 0) {
        ReportSocketError();
        return;
    }
    if (!HasWork(ReadyWait)) {
        Status(QString(), TStatus::alRight);
        if (Connection->LastError() == wsa::ConnReset)
            PeerClosed();
        return;
    }
    // Whatever way the poll ends, what it received reaches the transcript.
    struct TFlushOnExit {
        TForm2 *Form;
        ~TFlushOnExit() { Form->FlushTranscript(); }
    } flush{this};
    // Everything already there is shown now, not one line per tick; the
    // budget keeps a flood from freezing the window.
    QElapsedTimer spent;
    spent.start();
    while (ReceiveOnce() && spent.elapsed() < PollBudgetMs && HasWork(0)) {
    }
}

bool TForm2::HasWork(int AWait)
{
    // Held data first: it needs no wait, and a partial line held after the
    // last complete one would otherwise wait for the next traffic.
    return Connection->LineBuffered() || Connection->BufferedBytes() > 0 || Connection->CanRead(AWait);
}

bool TForm2::ReceiveOnce()
{
    const std::string line = Connection->RecvString(LineWait);
    const TLineOutcome lineOutcome = ClassifyLine(Connection->LastError(), Connection->BufferedBytes());
    switch (lineOutcome) {
    case TLineOutcome::Line:
        ShowReceived(ReceivedLine, line);
        return true;
    case TLineOutcome::Failed:
        // A read that failed received nothing: no empty line for it. The
        // error itself halts the window on the next poll.
        if (!line.empty())
            ShowReceived(ReceivedLine, line);
        return false;
    case TLineOutcome::Closed:
        ShowReceived(ReceivedLine, line);
        PeerClosed();
        return false;
    case TLineOutcome::LostAtClose:
    case TLineOutcome::Unended:
        // A failed RecvString hands out nothing; should it ever, show it.
        if (!line.empty())
            ShowReceived(ReceivedLine, line);
        break;
    }
    if (lineOutcome == TLineOutcome::LostAtClose) {
        ShowReceived(ReceivedRaw, Connection->RecvPacket(0));
        PeerClosed();
        return false;
    }

    const std::string chunk = Connection->RecvPacket(ChunkWait);
    switch (ClassifyChunk(Connection->LastError(), chunk.empty())) {
    case TChunkOutcome::Chunk:
        if (Connection->LastError() == wsa::TimedOut)
            Connection->ResetLastError();
        ShowReceived(ReceivedRaw, chunk);
        break;
    case TChunkOutcome::Nothing:
        Connection->ResetLastError();
        break;
    case TChunkOutcome::ChunkAtClose:
        ShowReceived(ReceivedRaw, chunk);
        PeerClosed();
        break;
    case TChunkOutcome::Closed:
        ShowReceived(ReceivedLine, std::string_view());
        PeerClosed();
        break;
    case TChunkOutcome::Failed:
        if (!chunk.empty())
            ShowReceived(ReceivedRaw, chunk);
        break;
    }
    // One wait for a line end per poll at most: the window answers again
    // within about a second even when a peer trickles.
    return false;
}

void TForm2::ShowReceived(const QString &AMarker, std::string_view AData)
{
    const QString shown = AMarker + TranscriptText(AData);
    FPendingLines.append(shown);
    Status(QStringLiteral("Incomming message: ") + shown, TStatus::Action);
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
    Timer1->stop();
}

void TForm2::PeerClosed()
{
    FlushTranscript();
    Status(QStringLiteral("Connection closed by peer"), TStatus::Action);
    close();
}
