/*
 * Takes a file from the dialog or from a drop to the session, and shows how the sending goes. Both
 * ways end in the signal Chosen, which DoSend answers by calling the session; the session's own
 * signals then show, fill and hide the progress bar and button. Actions and widgets are made on
 * first need, so code that touches them either makes them first or checks for null. The session is
 * held by a QPointer and may go away earlier than this object.
 */
#include "filesend.h"

#include "session.h"

#include <QAction>
#include <QDropEvent>
#include <QFileDialog>
#include <QLocale>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QUrl>

namespace {

// The bar counts in thousandths: its range is an int, a file's size is not.
constexpr int BarSteps = 1000;

QString Count(qint64 ABytes)
{
    return QLocale().toString(ABytes);
}

} // namespace

TFileSend::TFileSend(TLoggingForm *AWindow, QStatusBar *ABar, TSession &ASession,
                     std::function<QWidget *()> ATabAfter)
    : QObject(AWindow), FWindow(AWindow), FBar(ABar), FSession(&ASession), FTabAfter(std::move(ATabAfter))
{
    setObjectName(QStringLiteral("FileSend"));
    connect(this, &TFileSend::Chosen, this, &TFileSend::DoSend);
}

void TFileSend::DoSend(const QString &AFileName)
{
    if (!FSession)
        return;
    // What the session tells of files is heard from the first one on: most
    // windows send none, and every window would pay for the connections.
    if (!FHeard) {
        // Set once, as connecting again for a second file would run each slot twice per signal.
        // The connections come before SendFile so that a start reported during that call is heard.
        FHeard = true;
        connect(FSession, &TSession::FileStarted, this, &TFileSend::SessionFileStarted);
        connect(FSession, &TSession::FileProgress, this, &TFileSend::SessionFileProgress);
        connect(FSession, &TSession::FileEnded, this, &TFileSend::SessionFileEnded);
    }
    // A refusal is the session's to report.
    FSession->SendFile(AFileName);
}

QAction *TFileSend::SendFileAction()
{
    DoMakeActions();
    return FSendFileAction;
}

QAction *TFileSend::CancelAction()
{
    DoMakeActions();
    return FCancelAction;
}

void TFileSend::DoMakeActions()
{
    // The two actions are made together, so one pointer answers for both.
    if (FSendFileAction)
        return;
    FSendFileAction = new QAction(tr("Send &File…"), this);
    FSendFileAction->setObjectName(QStringLiteral("SendFileAction"));
    FSendFileAction->setShortcut(SendFileKey);
    connect(FSendFileAction, &QAction::triggered, this, &TFileSend::DoChoose);
    FCancelAction = new QAction(tr("Ca&ncel Sending the File"), this);
    FCancelAction->setObjectName(QStringLiteral("CancelAction"));
    // The action may be asked for while a file is already streaming, so it starts from the current
    // state; later the session's signals switch it.
    FCancelAction->setEnabled(Sending());
    if (FSession)
        connect(FCancelAction, &QAction::triggered, FSession, &TSession::CancelFile);
}

QProgressBar *TFileSend::ProgressBar1()
{
    DoMake();
    return FProgressBar;
}

QPushButton *TFileSend::Button1()
{
    DoMake();
    return FButton;
}

void TFileSend::DoMake()
{
    if (FProgressBar)
        return;
    FProgressBar = new QProgressBar(FBar);
    FProgressBar->setObjectName(QStringLiteral("ProgressBar1"));
    FProgressBar->setAccessibleName(tr("File sent"));
    FProgressBar->setRange(0, BarSteps);
    FProgressBar->setMaximumWidth(160);
    // Hidden before it goes into the status bar, so that it stays out of sight until a file
    // starts.
    FProgressBar->hide();
    FBar->addPermanentWidget(FProgressBar);
    FButton = new QPushButton(tr("Cancel"), FBar);
    FButton->setObjectName(QStringLiteral("CancelFileButton"));
    FButton->setAccessibleName(tr("Cancel sending the file"));
    FButton->setToolTip(tr("Stop reading the file; what is queued already still leaves"));
    // Reached by Tab, but a click leaves the focus in the send field.
    FButton->setFocusPolicy(Qt::TabFocus);
    FButton->hide();
    FBar->addPermanentWidget(FButton);
    // Without a function, or when it returns null, the button keeps its default place in the Tab
    // order.
    if (QWidget *after = FTabAfter ? FTabAfter() : nullptr)
        QWidget::setTabOrder(after, FButton);
    if (FSession)
        connect(FButton, &QPushButton::clicked, FSession, &TSession::CancelFile);
}

bool TFileSend::Sending() const
{
    return FSession && FSession->SendingFile();
}

void TFileSend::TakeDrops(QWidget *AWindow)
{
    AWindow->setAcceptDrops(true);
    AWindow->installEventFilter(this);
    // Only the children that exist now are covered, so call this once the window's controls are
    // made. A child that takes no drops needs no filter: its drags go on to a parent that does.
    for (QWidget *child : AWindow->findChildren<QWidget *>())
        if (child->acceptDrops())
            child->installEventFilter(this);
}

QStringList TFileSend::LocalFiles(const QMimeData *AData)
{
    QStringList files;
    if (!AData || !AData->hasUrls())
        return files;
    for (const QUrl &url : AData->urls()) {
        // One address that is not a local file voids the whole list: two files and a web link give
        // an empty one.
        if (!url.isLocalFile())
            return QStringList();
        files << url.toLocalFile();
    }
    return files;
}

bool TFileSend::eventFilter(QObject *AWatched, QEvent *AEvent)
{
    switch (AEvent->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so this cast serves both cases.
        auto *drag = static_cast<QDragMoveEvent *>(AEvent);
        // Anything else, such as dragged text, is left to the widget's own handling.
        if (LocalFiles(drag->mimeData()).isEmpty())
            break;
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        return true;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(AEvent);
        const QStringList files = LocalFiles(drop->mimeData());
        if (files.isEmpty())
            break;
        // Always a copy: if a move were reported, the source might remove the original file.
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        // Several files are accepted as well, only to be answered with a message; passed on, the
        // drop would reach the widget underneath.
        if (files.size() == 1)
            emit Chosen(files.first());
        else
            FWindow->Status(tr("Drop one file at a time: %1 files were dropped").arg(files.size()), TStatus::Error);
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(AWatched, AEvent);
}

void TFileSend::DoChoose()
{
    // Not modal for the application: the other windows go on meanwhile.
    auto *dialog = new QFileDialog(FWindow, tr("Send file"));
    dialog->setObjectName(QStringLiteral("SendFileDialog"));
    // Each call makes a new dialog that deletes itself, so no pointer to it is kept.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    connect(dialog, &QFileDialog::fileSelected, this, &TFileSend::Chosen);
    // Returns at once; the choice arrives later through fileSelected, and a cancelled dialog sends
    // nothing.
    dialog->open();
}

void TFileSend::SessionFileStarted()
{
    DoMake();
    // The same bar serves every file, so what the last one left is cleared.
    FProgressBar->setValue(0);
    FProgressBar->show();
    FButton->show();
    if (FCancelAction)
        FCancelAction->setEnabled(true);
}

void TFileSend::SessionFileProgress(qint64 ASent, qint64 ATotal)
{
    DoMake();
    // Multiplied before dividing, in 64 bits, or the whole division would give 0 until the end:
    // 1,500,000 of 4,000,000 bytes gives 375. An empty file shows a full bar instead of dividing
    // by zero.
    FProgressBar->setValue(ATotal > 0 ? static_cast<int>(ASent * BarSteps / ATotal) : BarSteps);
    const QLocale locale;
    FProgressBar->setFormat(tr("%1 of %2").arg(locale.formattedDataSize(ASent), locale.formattedDataSize(ATotal)));
    const QString exact = tr("%1 of %2 bytes sent").arg(Count(ASent), Count(ATotal));
    FProgressBar->setToolTip(exact);
    FProgressBar->setAccessibleDescription(exact);
}

void TFileSend::SessionFileEnded()
{
    // The bar is not made just to be hidden; the button exists whenever the bar does.
    if (FProgressBar) {
        FProgressBar->hide();
        FButton->hide();
    }
    if (FCancelAction)
        FCancelAction->setEnabled(false);
}
