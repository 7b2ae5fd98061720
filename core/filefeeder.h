#pragma once

#include <QFile>
#include <QObject>
#include <QString>

#include <deque>

class QTimer;
class TSocketLink;

// Streams one file through a connection's outgoing queue without ever
// holding it: a chunk is read only while the queue holds less than
// FeedBelow, so a file of any size costs no more memory than that, and a
// line queued meanwhile leaves right behind the part of the file already
// queued (the rest of the queue's bound stays free for such lines). The
// reads happen on the thread the link lives on, in a bounded amount per
// event-loop turn: a local file's chunk takes far less than a frame.
//
// The file's size when it was opened is what is sent: a file that grows
// meanwhile sends no more, one that shrinks fails with what it still had.
class TFileFeeder : public QObject {
    Q_OBJECT
public:
    enum class TOutcome {
        Done,       // every byte of the file has left the queue for the socket
        Cancelled,  // Cancel(): nothing more is read; what was queued still leaves
        ReadFailed, // the file could not be read to its end; what was queued still leaves
        LinkFailed, // the connection can send no more
    };
    Q_ENUM(TOutcome)

    // Made a child of ALink, so that it never outlives the queue it feeds.
    explicit TFileFeeder(TSocketLink &ALink);
    ~TFileFeeder() override;

    // Opens AFileName and starts feeding from the next turn on. False, with
    // the reason in Error(), for what is no regular file (a pipe or a device
    // would block the thread, or never end) or cannot be opened.
    bool Start(const QString &AFileName);
    // Stops reading; Finished(Cancelled) comes before this returns.
    void Cancel();

    bool Running() const { return FRunning; }
    QString FileName() const { return FFileName; }
    // The file's size when it was opened.
    qint64 Total() const { return FTotal; }
    // Bytes of the file handed to the queue so far.
    qint64 Fed() const { return FFed; }
    // Bytes of the file that have left the queue for the socket.
    qint64 Sent() const;
    // Why Start() refused or the feeding failed.
    QString Error() const { return FError; }

    static constexpr qint64 ChunkBytes = 256 * 1024;
    // The queue level below which another chunk is read.
    static constexpr qint64 FeedBelow = 4 * 1024 * 1024;
    // Most bytes, and most time, spent reading in one event-loop turn.
    static constexpr qint64 ReadPerTurn = 1024 * 1024;
    static constexpr int ReadSliceMs = 5;

signals:
    void Finished(TFileFeeder::TOutcome AOutcome);

private:
    // Reads and queues what the queue has room for, or notices the end.
    void DoStep();
    void DoFinish(TOutcome AOutcome, const QString &AError = QString());
    // Forgets the chunks that have left the queue whole.
    void DoForgetSent();

    TSocketLink &FLink;
    QFile FFile;
    QString FFileName;
    QString FError;
    QTimer *FNext;
    qint64 FTotal = 0;
    qint64 FFed = 0;
    bool FRunning = false;
    bool FStepping = false;

    // Where each chunk still queued ends in the link's stream (in
    // SentTotal() terms), and its size; oldest first.
    struct TChunk {
        qint64 End;
        qint64 Size;
    };
    std::deque<TChunk> FChunks;
    // Bytes of the chunks that have left whole.
    qint64 FSentWhole = 0;
};
