#include "filesend.h"

#include "socketlink.h"

#include <QAction>
#include <QDir>
#include <QDropEvent>
#include <QFileDialog>
#include <QLocale>
#include <QMainWindow>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>

namespace {

// How often the progress shows anew while a file streams.
constexpr int ProgressMs = 100;
// The bar counts in thousandths: its range is an int, a file's size is not.
constexpr int BarSteps = 1000;

QString Count(qint64 ABytes)
{
    return QLocale().toString(ABytes);
}

} // namespace

TFileSend::TFileSend(QMainWindow *AWindow, QStatusBar *ABar) : QObject(AWindow), FWindow(AWindow), FTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("FileSend"));
    SendFileAction = new QAction(tr("Send &File…"), this);
    SendFileAction->setObjectName(QStringLiteral("SendFileAction"));
    SendFileAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    AWindow->addAction(SendFileAction);
    connect(SendFileAction, &QAction::triggered, this, &TFileSend::DoChoose);
    CancelAction = new QAction(tr("Ca&ncel Sending the File"), this);
    CancelAction->setObjectName(QStringLiteral("CancelAction"));
    CancelAction->setEnabled(false);
    connect(CancelAction, &QAction::triggered, this, &TFileSend::Cancel);

    ProgressBar1 = new QProgressBar(ABar);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setAccessibleName(tr("File sent"));
    ProgressBar1->setRange(0, BarSteps);
    ProgressBar1->setMaximumWidth(160);
    ProgressBar1->hide();
    ABar->addPermanentWidget(ProgressBar1);
    Button1 = new QPushButton(tr("Cancel"), ABar);
    Button1->setObjectName(QStringLiteral("CancelFileButton"));
    Button1->setAccessibleName(tr("Cancel sending the file"));
    Button1->setToolTip(tr("Stop reading the file; what is queued already still leaves"));
    // Reached by Tab, but a click leaves the focus in the send field.
    Button1->setFocusPolicy(Qt::TabFocus);
    Button1->hide();
    ABar->addPermanentWidget(Button1);
    connect(Button1, &QPushButton::clicked, this, &TFileSend::Cancel);

    FTimer->setInterval(ProgressMs);
    connect(FTimer, &QTimer::timeout, this, &TFileSend::DoProgress);
}

void TFileSend::TakeDrops(QWidget *AWindow)
{
    AWindow->setAcceptDrops(true);
    AWindow->installEventFilter(this);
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
        auto *drag = static_cast<QDragMoveEvent *>(AEvent);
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
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        if (files.size() == 1)
            emit Chosen(files.first());
        else
            emit Report(tr("Drop one file at a time: %1 files were dropped").arg(files.size()), TStatus::Error);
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
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    connect(dialog, &QFileDialog::fileSelected, this, &TFileSend::Chosen);
    dialog->open();
}

bool TFileSend::Start(TSocketLink &ALink, const QString &AFileName)
{
    const QString shown = QDir::toNativeSeparators(AFileName);
    if (Sending()) {
        emit Report(tr("Cannot send %1: %2 is still being sent, one file at a time")
                        .arg(shown, QDir::toNativeSeparators(FFeeder->FileName())),
                    TStatus::Error);
        return false;
    }
    if (FFeeder)
        FFeeder->deleteLater();
    FFeeder = new TFileFeeder(ALink);
    connect(FFeeder, &TFileFeeder::Finished, this, &TFileSend::FeederFinished);
    if (!FFeeder->Start(AFileName)) {
        emit Report(tr("Cannot send %1: %2").arg(shown, FFeeder->Error()), TStatus::Error);
        return false;
    }
    FToldQueued = 0;
    ProgressBar1->setValue(0);
    DoProgress();
    ProgressBar1->show();
    Button1->show();
    CancelAction->setEnabled(true);
    FTimer->start();
    emit Report(tr("Sending file %1 (%2 bytes)").arg(shown, Count(FFeeder->Total())), TStatus::Action);
    return true;
}

void TFileSend::Cancel()
{
    if (Sending())
        FFeeder->Cancel();
}

void TFileSend::Closing()
{
    FCutByClose = Sending();
    Cancel();
}

bool TFileSend::Closed(qint64 AUndelivered)
{
    if (!FCutByClose || !FFeeder)
        return false;
    FCutByClose = false;
    // Sent(): what left the queue for the socket, all the peer will get.
    QString text = tr("Sending file %1 cancelled after %2 of %3 bytes")
                       .arg(QDir::toNativeSeparators(FFeeder->FileName()), Count(FFeeder->Sent()),
                            Count(FFeeder->Total()));
    if (AUndelivered > 0)
        text += tr("; %1 bytes not delivered").arg(Count(AUndelivered));
    emit Note(text);
    emit Report(text, AUndelivered > 0 ? TStatus::Error : TStatus::Action);
    return true;
}

void TFileSend::DoProgress()
{
    if (!FFeeder)
        return;
    DoTellQueued();
    const qint64 sent = FFeeder->Sent();
    const qint64 total = FFeeder->Total();
    ProgressBar1->setValue(total > 0 ? static_cast<int>(sent * BarSteps / total) : BarSteps);
    const QLocale locale;
    ProgressBar1->setFormat(tr("%1 of %2").arg(locale.formattedDataSize(sent), locale.formattedDataSize(total)));
    const QString exact = tr("%1 of %2 bytes sent").arg(Count(sent), Count(total));
    ProgressBar1->setToolTip(exact);
    ProgressBar1->setAccessibleDescription(exact);
}

void TFileSend::DoTellQueued()
{
    const qint64 fed = FFeeder->Fed();
    if (fed > FToldQueued) {
        emit Queued(fed - FToldQueued);
        FToldQueued = fed;
    }
}

void TFileSend::FeederFinished(TFileFeeder::TOutcome AOutcome)
{
    FTimer->stop();
    DoTellQueued();
    ProgressBar1->hide();
    Button1->hide();
    CancelAction->setEnabled(false);
    const QString name = QDir::toNativeSeparators(FFeeder->FileName());
    const QString total = Count(FFeeder->Total());
    // Told once the close has shown what left.
    if (FCutByClose && AOutcome == TFileFeeder::TOutcome::Cancelled)
        return;
    QString text;
    TStatus kind = TStatus::Action;
    switch (AOutcome) {
    case TFileFeeder::TOutcome::Done:
        text = tr("Sent file %1 (%2 bytes)").arg(name, total);
        break;
    case TFileFeeder::TOutcome::Cancelled:
        // What was queued still leaves: that is what went of the file.
        text = tr("Sending file %1 cancelled after %2 of %3 bytes").arg(name, Count(FFeeder->Fed()), total);
        break;
    case TFileFeeder::TOutcome::ReadFailed:
        text = tr("Sending file %1 failed after %2 of %3 bytes: %4")
                   .arg(name, Count(FFeeder->Fed()), total, FFeeder->Error());
        kind = TStatus::Error;
        break;
    case TFileFeeder::TOutcome::LinkFailed:
        // What still waited in the queue is lost with the connection.
        text = tr("Sending file %1 failed after %2 of %3 bytes: %4")
                   .arg(name, Count(FFeeder->Sent()), total, FFeeder->Error());
        kind = TStatus::Error;
        break;
    }
    emit Note(text);
    emit Report(text, kind);
}
