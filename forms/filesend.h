#pragma once

#include "loggingform.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QAction;
class QMimeData;
class QProgressBar;
class QPushButton;
class QStatusBar;
class TSession;

// Sending a file from a connection window: Ctrl+O and its dialog, or a file
// dropped anywhere on the window, hand the file to the session, which
// streams it; while it does, a progress bar and a Cancel button at the right
// of the status bar. The session tells what became of the file.
class TFileSend : public QObject {
    Q_OBJECT
public:
    // The button goes in the window's Tab order after the widget ATabAfter
    // names when the button is made (the window's controls may come later).
    // What goes wrong before the session has the file is AWindow's to say.
    TFileSend(TLoggingForm *AWindow, QStatusBar *ABar, TSession &ASession, std::function<QWidget *()> ATabAfter);

    // Send File… (its key) and Cancel Sending the File, enabled while a
    // file streams, as Button1 is shown. Made when first asked for: most
    // windows send no file. The window carries the key (SendFileKey) from
    // the start, and the action once it is made.
    static constexpr QKeyCombination SendFileKey = Qt::CTRL | Qt::Key_O;
    QAction *SendFileAction();
    QAction *CancelAction();
    // Bytes sent of the file's bytes, and the way to stop it; shown only
    // while a file streams, and made when the first one starts (or when
    // asked for): a window that sends none pays nothing for them.
    QProgressBar *ProgressBar1();
    QPushButton *Button1();

    // Takes file drops on AWindow and on the widgets in it that take drops
    // of their own: the send field would insert the file's name as text, a
    // read-only transcript would refuse it.
    void TakeDrops(QWidget *AWindow);

    bool Sending() const;

    // The local files a drag carries, empty unless it carries only those.
    static QStringList LocalFiles(const QMimeData *AData);

signals:
    // A file to send, chosen in the dialog or dropped on the window.
    void Chosen(const QString &AFileName);

protected:
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override;

private:
    void DoChoose();
    void DoSend(const QString &AFileName);
    void DoMake();
    void DoMakeActions();
    void SessionFileStarted();
    void SessionFileProgress(qint64 ASent, qint64 ATotal);
    void SessionFileEnded();

    TLoggingForm *FWindow;
    QStatusBar *FBar;
    QPointer<TSession> FSession;
    std::function<QWidget *()> FTabAfter;
    QProgressBar *FProgressBar = nullptr;
    QPushButton *FButton = nullptr;
    QAction *FSendFileAction = nullptr;
    QAction *FCancelAction = nullptr;
    // Connected to the session's reports of files.
    bool FHeard = false;
};
