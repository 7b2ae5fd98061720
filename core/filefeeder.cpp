#include "filefeeder.h"

#include "socketlink.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

TFileFeeder::TFileFeeder(TSocketLink &ALink) : QObject(&ALink), FLink(ALink), FNext(new QTimer(this))
{
    FNext->setSingleShot(true);
    FNext->setInterval(0);
    connect(FNext, &QTimer::timeout, this, &TFileFeeder::DoStep);
    // Every change of the queue may have made room, or ended the file's
    // bytes; a failure or a close ends the feeding.
    connect(&FLink, &TSocketLink::QueueChanged, this, &TFileFeeder::DoStep);
    connect(&FLink, &TSocketLink::Failed, this, &TFileFeeder::DoStep);
    connect(&FLink, &TSocketLink::PeerClosed, this, &TFileFeeder::DoStep);
    connect(&FLink, &TSocketLink::Closed, this, &TFileFeeder::DoStep);
}

TFileFeeder::~TFileFeeder() = default;

bool TFileFeeder::Start(const QString &AFileName)
{
    if (FRunning) {
        FError = tr("%1 is still being sent").arg(FFileName);
        return false;
    }
    FFileName = AFileName;
    FError.clear();
    FFed = 0;
    FTotal = 0;
    FChunks.clear();
    FSentWhole = 0;
    const QFileInfo info(AFileName);
    // Opening a pipe waits for a writer, and reading a device may never end.
    if (info.exists() && !info.isFile()) {
        FError = info.isDir() ? tr("it is a folder") : tr("it is not a regular file");
        return false;
    }
    FFile.setFileName(AFileName);
    // Unbuffered: the chunks are large, and a second copy would only cost.
    if (!FFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        FError = FFile.errorString();
        return false;
    }
    FTotal = FFile.size();
    FRunning = true;
    // The caller tells the start before anything can end.
    FNext->start();
    return true;
}

void TFileFeeder::Cancel()
{
    if (FRunning)
        DoFinish(TOutcome::Cancelled);
}

qint64 TFileFeeder::Sent() const
{
    const qint64 gone = FLink.SentTotal();
    qint64 sent = FSentWhole;
    for (const TChunk &chunk : FChunks) {
        const qint64 start = chunk.End - chunk.Size;
        if (gone <= start)
            break;
        sent += std::min(gone, chunk.End) - start;
    }
    return sent;
}

void TFileFeeder::DoForgetSent()
{
    const qint64 gone = FLink.SentTotal();
    while (!FChunks.empty() && FChunks.front().End <= gone) {
        FSentWhole += FChunks.front().Size;
        FChunks.pop_front();
    }
}

void TFileFeeder::DoStep()
{
    // Queueing a chunk changes the queue, which calls here again.
    if (!FRunning || FStepping)
        return;
    if (!FLink.CanSend()) {
        DoFinish(TOutcome::LinkFailed, tr("the connection can send no more"));
        return;
    }
    DoForgetSent();
    FStepping = true;
    QElapsedTimer clock;
    clock.start();
    qint64 readNow = 0;
    QString failure;
    while (FFed < FTotal && FLink.Queued() < FeedBelow && FLink.CanSend()) {
        // The rest waits for the next turn: other windows and the keyboard
        // come first.
        if (readNow >= ReadPerTurn || clock.elapsed() >= ReadSliceMs) {
            FNext->start();
            break;
        }
        const QByteArray chunk = FFile.read(std::min(ChunkBytes, FTotal - FFed));
        if (chunk.isEmpty()) {
            failure = FFile.error() != QFileDevice::NoError
                ? FFile.errorString()
                : tr("the file ended after %1 bytes").arg(FFed);
            break;
        }
        // FeedBelow plus a chunk is far below the queue's bound, so this
        // does not happen; should it, the chunk is read again later.
        if (!FLink.Enqueue(chunk)) {
            FFile.seek(FFed);
            break;
        }
        FFed += chunk.size();
        readNow += chunk.size();
        FChunks.push_back({FLink.SentTotal() + FLink.Queued(), chunk.size()});
    }
    FStepping = false;
    if (!failure.isEmpty()) {
        DoFinish(TOutcome::ReadFailed, failure);
        return;
    }
    if (!FLink.CanSend()) {
        DoFinish(TOutcome::LinkFailed, tr("the connection can send no more"));
        return;
    }
    if (FFed == FTotal) {
        FFile.close();
        DoForgetSent();
        if (FChunks.empty())
            DoFinish(TOutcome::Done);
    }
}

void TFileFeeder::DoFinish(TOutcome AOutcome, const QString &AError)
{
    FRunning = false;
    FNext->stop();
    FFile.close();
    FError = AError;
    emit Finished(AOutcome);
}
