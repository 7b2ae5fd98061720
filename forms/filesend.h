#pragma once

#include "filefeeder.h"
#include "loggingform.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QAction;
class QMainWindow;
class QMimeData;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QTimer;
class TSocketLink;

// Sending a file from a connection window: Ctrl+O and its dialog, or a file
// dropped anywhere on the window; while it streams through the outgoing
// queue (TFileFeeder), a progress bar and a Cancel button at the right of
// the status bar. The window decides whether a file may go and tells what
// became of it: Report() for the status bar, Note() for the transcript's one
// line about the file.
class TFileSend : public QObject {
    Q_OBJECT
public:
    TFileSend(QMainWindow *AWindow, QStatusBar *ABar);

    QAction *SendFileAction = nullptr;
    // Enabled while a file streams, as Button1 is shown.
    QAction *CancelAction = nullptr;
    // Bytes sent of the file's bytes; shown only while a file streams.
    QProgressBar *ProgressBar1 = nullptr;
    QPushButton *Button1 = nullptr;

    // Takes file drops on AWindow and on the widgets in it that take drops
    // of their own: the send field would insert the file's name as text, a
    // read-only transcript would refuse it.
    void TakeDrops(QWidget *AWindow);

    bool Sending() const { return FFeeder && FFeeder->Running(); }
    // Streams AFileName through ALink; false, with the reason reported, when
    // it cannot start.
    bool Start(TSocketLink &ALink, const QString &AFileName);
    void Cancel();
    // The window closes: as Cancel(), bytes already queued still leave,
    // but what became of the file is told by Closed(), once the socket is
    // closed and it is known what left.
    void Closing();
    // The socket is closed with AUndelivered bytes still queued, lost.
    // Reports a file that was streaming when the window closed; false when
    // there was none.
    bool Closed(qint64 AUndelivered);

    // The local files a drag carries, empty unless it carries only those.
    static QStringList LocalFiles(const QMimeData *AData);

signals:
    // A file to send, chosen in the dialog or dropped on the window.
    void Chosen(const QString &AFileName);
    void Report(const QString &AMessage, TStatus AKind);
    void Note(const QString &AText);
    // Bytes of the file put in the outgoing queue since last told, as sent
    // lines are counted.
    void Queued(qint64 ABytes);

protected:
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override;

private:
    void DoChoose();
    void DoProgress();
    void FeederFinished(TFileFeeder::TOutcome AOutcome);
    void DoTellQueued();

    QMainWindow *FWindow;
    // Belongs to the link it feeds, and goes with it.
    QPointer<TFileFeeder> FFeeder;
    QTimer *FTimer;
    qint64 FToldQueued = 0;
    // A file was cut short by the window's close; Closed() tells it.
    bool FCutByClose = false;
};
