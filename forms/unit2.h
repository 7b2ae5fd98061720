#pragma once

#include "loggingform.h"

#include <QString>

#include <cstdint>
#include <memory>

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
    void Timer1Timer();
    void FormClose();

    std::unique_ptr<Ui::Form2> FDesign;
};
