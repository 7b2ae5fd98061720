#pragma once

#include "loggingform.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

class QLineEdit;
class QPlainTextEdit;
class QTimer;
class TTCPBlockSocket;

namespace Ui {
class Form2;
}

// The window of one TCP connection: sends what the user types, polls the
// socket every 100 ms and shows what arrives, line by line.
class TForm2 : public TLoggingForm {
    Q_OBJECT
public:
    // For a connection the listener accepted; adopts ASocket.
    static TForm2 *Accept(QWidget *TheOwner, std::uint32_t ASocket);
    // For an outgoing connection; connects (blocking) before it returns.
    static TForm2 *Connect(QWidget *TheOwner, const QString &AIP, const QString &APort);

    ~TForm2() override;

    // Designed controls.
    QLineEdit *Edit1 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QTimer *Timer1 = nullptr;

    std::unique_ptr<TTCPBlockSocket> Connection;

    // Transcript markers.
    static inline const QString SentLine = QStringLiteral(" <");
    static inline const QString SentRaw = QStringLiteral("]<");
    static inline const QString ReceivedLine = QStringLiteral(" >");
    static inline const QString ReceivedRaw = QStringLiteral("]>");

    // Most transcript lines kept; older ones scroll away.
    static constexpr int MaxTranscriptLines = 100000;

    // Work one poll may do while the connection keeps delivering at once;
    // the rest waits for the next tick so the window stays responsive.
    static constexpr int PollBudgetMs = 50;

protected:
    void closeEvent(QCloseEvent *AEvent) override;
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override;

private:
    explicit TForm2(QWidget *TheOwner);

    void FormCreate();
    void DoFullReset();
    void Edit1Click();
    // True when the key was the send key and has been consumed.
    bool Edit1KeyPress(QObject *Sender, int Key, Qt::KeyboardModifiers AShift);
    void SendAction(bool ARaw);
    void Timer1Timer();
    void FormClose();

    // Pieces of the receive poll.
    void Poll();
    bool HasWork(int AWait);
    // Takes one line (or one piece of unterminated data); false when this
    // poll must end.
    bool ReceiveOnce();
    void ShowReceived(const QString &AMarker, std::string_view AData);
    // Received lines reach the transcript in one insertion per poll: one
    // insertion per line scrolled and laid out the view for every line.
    void FlushTranscript();
    void ReportSocketError();
    void PeerClosed();

    std::unique_ptr<Ui::Form2> FDesign;
    QStringList FPendingLines;
};

// Text that is safe to put on one transcript line: bytes are decoded as
// UTF-8 (invalid sequences become U+FFFD), C0 controls other than TAB and DEL
// become their Control Pictures (U+2400 + code, DEL U+2421), characters that
// would break the line (NEL, U+2028, U+2029) become U+2424, and the remaining
// invisible controls (C1, and U+FDD0/U+FDD1 which a text document takes as
// frame marks) become U+FFFD. Nothing is dropped.
QString TranscriptText(std::string_view ABytes);
QString TranscriptText(const QString &AText);

// What a poll does after RecvString(1000), decided only from the error it
// recorded and the bytes the socket still holds.
enum class TLineOutcome {
    Line,        // show " >" + the line, read on
    Unended,     // no line end in time: RecvPacket(100) takes what is there
    LostAtClose, // the peer closed behind a partial line: show it as "]>", close
    Closed,      // the peer closed, nothing held: show " >" + the line, close
    Failed,      // show the line if it holds anything; the error waits for the next poll
};
TLineOutcome ClassifyLine(int AError, std::size_t AHeld);

// What a poll does after the RecvPacket(100) that follows a line timeout.
enum class TChunkOutcome {
    Chunk,        // show "]>" + the data; the poll is over
    ChunkAtClose, // show "]>" + the data, then close
    Nothing,      // nothing came (a lone line-end byte was dropped): forget the timeout
    Closed,       // nothing came and the peer closed: show " >", close
    Failed,       // show "]>" + the data if any; the error waits for the next poll
};
TChunkOutcome ClassifyChunk(int AError, bool AEmpty);
