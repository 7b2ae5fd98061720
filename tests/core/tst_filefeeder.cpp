// A file streamed through a real loopback connection's outgoing queue: every
// byte arrives in order, the queue never holds more than the feeder's level
// and a chunk, a line queued meanwhile leaves right behind what was queued,
// Cancel stops the reading but not what was queued, and what is no file, a
// file that shrinks and a connection that resets end it with a reason.

#include "blocksocket.h"
#include "filefeeder.h"
#include "filereader.h"
#include "socketlink.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

// Puts a TFileFeeder on one end of a loopback TCP pair and compares what it reports with what
// arrives at the other end, a bare descriptor. A test opens a TConnection, creates the feeder on
// its link and then lets the event loop run, since Start() itself moves no bytes. A TReader
// empties the peer; leaving it out fills the kernel's buffers and the link's queue, which stops
// the feeding partway at a known Fed(). From that point a test can queue a line, shrink the file
// or reset the peer. The link owns the feeders, so no test deletes one.
Q_DECLARE_METATYPE(TFileFeeder::TOutcome)

namespace {

using TOutcome = TFileFeeder::TOutcome;

// A loopback connection: the link drives one end as a window's does, the
// test holds the other as plain descriptor.
struct TConnection {
    TTCPBlockSocket Side;
    std::unique_ptr<TSocketLink> Link;
    // Owned here and -1 when there is none, so the destructor knows whether to close it.
    int Peer = -1;
    // The highest queue size the link has reported since Open(), kept because a look at the end
    // would find the queue empty again.
    qint64 MostQueued = 0;

    ~TConnection()
    {
        // The link goes first and takes the feeder, its child, along while Side and the peer's
        // descriptor still exist.
        Link.reset();
        if (Peer >= 0)
            ::close(Peer);
    }

    // Port 0 lets the kernel pick a free port, and getsockname() then writes it into the address
    // the peer connects to. One thread is enough for both ends, because connect() completes
    // against the listen backlog before anyone accepts.
    bool Open()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        Peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool joined = ::connect(Peer, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        // Accepting only after a successful connect matters: the listener blocks, so with nobody
        // in the backlog the call would never return.
        const int accepted = joined ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        ::close(listener);
        if (accepted < 0)
            return false;
        Side.SetSocket(static_cast<std::uint32_t>(accepted));
        Link = std::make_unique<TSocketLink>(Side);
        // Connected before Adopt(), so that no queue size reported from then on is missed.
        QObject::connect(Link.get(), &TSocketLink::QueueChanged, Link.get(),
                         [this](qint64 ABytes) { MostQueued = std::max(MostQueued, ABytes); });
        Link->Adopt();
        return Link->CanSend();
    }

    // The peer goes with a reset rather than an orderly end.
    void ResetPeer()
    {
        // Linger switched on with zero seconds makes close() discard what is unsent and send an
        // RST instead of a FIN.
        linger option{1, 0};
        ::setsockopt(Peer, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        ::close(Peer);
        // Without this the destructor would close the same number again, which by then may belong
        // to another descriptor.
        Peer = -1;
    }
};

// Runs the event loop until the feeder has stopped feeding for a while: the
// peer does not read, so the kernel's buffers and then the queue are full.
bool AwaitStall(const TFileFeeder &AFeeder)
{
    // Fed() can be 0 on the first look, and -1 differs from that too, so the clock starts afresh
    // with the first round.
    qint64 last = -1;
    QElapsedTimer still;
    still.start();
    // At 20 ms a round this gives up after about ten seconds; a stall needs some fifteen rounds
    // without a change.
    for (int i = 0; i < 500; ++i) {
        QTest::qWait(20);
        if (AFeeder.Fed() != last) {
            last = AFeeder.Fed();
            still.restart();
        } else if (still.elapsed() >= 300) {
            // This says only that Fed() stood still for 300 ms. A feeder that is done stands still
            // as well, so callers that need a half-fed file must also compare Fed() with a size.
            return true;
        }
    }
    return false;
}

} // namespace

class TestFileFeeder : public QObject {
    Q_OBJECT

private slots:
    // QSignalSpy keeps the outcome in a QVariant, and value<TOutcome>() can take it out only if
    // the meta-type system knows the type.
    void initTestCase() { qRegisterMetaType<TOutcome>(); }

    void streamsTheWholeFileInOrder_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("rate");
        QTest::newRow("empty") << qint64(0) << qint64(0);
        QTest::newRow("one byte") << qint64(1) << qint64(0);
        // One byte more than a single chunk can carry.
        QTest::newRow("a chunk and a byte") << TFileFeeder::ChunkBytes + 1 << qint64(0);
        QTest::newRow("40 MiB, fast reader") << qint64(40) * 1024 * 1024 << qint64(0);
        QTest::newRow("12 MiB, slow reader") << qint64(12) * 1024 * 1024 << qint64(20'000'000);
    }
    void streamsTheWholeFileInOrder()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, rate);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("data.bin"));
        const QByteArray bytes = Bytes(size);
        QVERIFY(WriteFile(path, bytes));
        TConnection connection;
        QVERIFY(connection.Open());
        TReader reader;
        // Declared after the connection, the reader is destroyed before it, so the peer's
        // descriptor is still open until then.
        reader.Start(connection.Peer, rate);

        auto *feeder = new TFileFeeder(*connection.Link);
        QCOMPARE(feeder->parent(), connection.Link.get());
        QSignalSpy finished(feeder, &TFileFeeder::Finished);
        QVERIFY(feeder->Start(path));
        QVERIFY(feeder->Running());
        QCOMPARE(feeder->Total(), size);
        // Nothing happens before the caller's next turn.
        QCOMPARE(feeder->Fed(), 0);
        QCOMPARE(finished.count(), 0);

        // wait() needs a new emission, so a Finished sent from within Start() would be missed
        // here; the count of 0 just above rules that out, even for the empty file.
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).value<TOutcome>(), TOutcome::Done);
        QVERIFY(!feeder->Running());
        QCOMPARE(feeder->Fed(), size);
        QCOMPARE(feeder->Sent(), size);
        // Done means gone from the queue.
        QCOMPARE(connection.Link->Queued(), 0);
        // A chunk added only while fewer than FeedBelow bytes wait can lift the queue to FeedBelow
        // - 1 plus one chunk at most.
        QVERIFY2(connection.MostQueued <= TFileFeeder::FeedBelow + TFileFeeder::ChunkBytes,
                 qPrintable(QString::number(connection.MostQueued)));
        // Done means the bytes were handed to the kernel, not that the peer has read them, so the
        // reader gets time to catch up.
        QTRY_COMPARE_WITH_TIMEOUT(reader.Count(), size, 30000);
        QVERIFY(reader.Data() == bytes);
        QCOMPARE(finished.count(), 1);
    }

    void aLineQueuedMeanwhileLeavesBehindWhatIsQueued()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("data.bin"));
        // 67,108,864 bytes, meant to be far more than the kernel's buffers and the queue hold
        // together, so that feeding stalls before the end.
        const QByteArray bytes = Bytes(64 * 1024 * 1024, 11);
        QVERIFY(WriteFile(path, bytes));
        TConnection connection;
        QVERIFY(connection.Open());
        auto *feeder = new TFileFeeder(*connection.Link);
        QSignalSpy finished(feeder, &TFileFeeder::Finished);
        QVERIFY(feeder->Start(path));
        // The peer does not read yet: the file waits, partly in the queue.
        QVERIFY(AwaitStall(*feeder));
        // The seam: everything fed so far is ahead of the line, and everything still in the file
        // comes after it.
        const qint64 before = feeder->Fed();
        QVERIFY(before > 0 && before < bytes.size());
        // A stalled feeder must have filled the queue up to its level; less would mean it stopped
        // for another reason.
        QVERIFY(connection.Link->Queued() >= TFileFeeder::FeedBelow);
        QVERIFY(connection.Link->Queued() <= TFileFeeder::FeedBelow + TFileFeeder::ChunkBytes);
        const QByteArray line("a line typed meanwhile\r\n");
        QVERIFY(connection.Link->Enqueue(line));

        TReader reader;
        reader.Start(connection.Peer);
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.at(0).at(0).value<TOutcome>(), TOutcome::Done);
        const qint64 total = bytes.size() + line.size();
        QTRY_COMPARE_WITH_TIMEOUT(reader.Count(), total, 30000);
        // Had 5 MiB been fed at the stall, the peer would get those, then the 24 bytes of the
        // line, then the file from 5 MiB on.
        QVERIFY(reader.Data() == bytes.left(before) + line + bytes.mid(before));
    }

    void cancelStopsReadingButQueuedBytesLeave()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("data.bin"));
        const QByteArray bytes = Bytes(64 * 1024 * 1024, 13);
        QVERIFY(WriteFile(path, bytes));
        TConnection connection;
        QVERIFY(connection.Open());
        TReader reader;
        // The slow reader keeps the file from being finished before the cancel.
        reader.Start(connection.Peer, 20'000'000);
        auto *feeder = new TFileFeeder(*connection.Link);
        QSignalSpy finished(feeder, &TFileFeeder::Finished);
        QVERIFY(feeder->Start(path));
        QTRY_VERIFY_WITH_TIMEOUT(feeder->Fed() >= 12 * 1024 * 1024, 30000);

        feeder->Cancel();
        // Checked without a turn of the event loop: Cancel() emits Finished before it returns.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).value<TOutcome>(), TOutcome::Cancelled);
        QVERIFY(!feeder->Running());
        const qint64 fed = feeder->Fed();
        QVERIFY(fed < bytes.size());
        // The connection goes on: a line after the cancel follows what was
        // queued before it.
        QVERIFY(connection.Link->CanSend());
        const QByteArray line("after\r\n");
        QVERIFY(connection.Link->Enqueue(line));
        QTRY_COMPARE_WITH_TIMEOUT(reader.Count(), fed + line.size(), 30000);
        // Time for a late read or a second Finished to show itself.
        QTest::qWait(100);
        QCOMPARE(feeder->Fed(), fed);
        // Sent() goes on counting after the cancel until the file's queued bytes are gone, and
        // leaves out the 7 bytes of the line.
        QCOMPARE(feeder->Sent(), fed);
        QCOMPARE(finished.count(), 1);
        QVERIFY(reader.Data() == bytes.left(fed) + line);
    }

    void refusesWhatIsNoFile_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "missing" << "No such file or directory";
        QTest::newRow("folder") << "folder" << "it is a folder";
        // Opening a pipe for reading normally blocks until a writer comes, so a plain open would
        // hang the test here.
        QTest::newRow("pipe") << "pipe" << "it is not a regular file";
        QTest::newRow("device") << "/dev/zero" << "it is not a regular file";
        QTest::newRow("unreadable") << "unreadable" << "Permission denied";
    }
    void refusesWhatIsNoFile()
    {
        QFETCH(QString, what);
        QFETCH(QString, reason);
        QTemporaryDir folder;
        // An absolute path is used as it stands; other names go into the temporary folder, where
        // "missing" is never created.
        QString path = what.startsWith(QLatin1Char('/')) ? what : folder.filePath(what);
        if (what == QLatin1String("folder")) {
            path = folder.path();
        } else if (what == QLatin1String("pipe")) {
            QCOMPARE(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
        } else if (what == QLatin1String("unreadable")) {
            // Permission bits do not stop root, so the open would succeed.
            if (::geteuid() == 0)
                QSKIP("root reads every file");
            QVERIFY(WriteFile(path, "secret"));
            QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
        }
        TConnection connection;
        QVERIFY(connection.Open());
        auto *feeder = new TFileFeeder(*connection.Link);
        QSignalSpy finished(feeder, &TFileFeeder::Finished);

        // A refused start is told by the return value and Error() alone; the wait below gives a
        // stray Finished the chance to appear.
        QVERIFY(!feeder->Start(path));
        QCOMPARE(feeder->Error(), reason);
        QVERIFY(!feeder->Running());
        QTest::qWait(50);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(connection.Link->Queued(), 0);
        QCOMPARE(connection.Link->SentTotal(), 0);
    }

    void oneFileAtATime()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("data.bin"));
        QVERIFY(WriteFile(path, Bytes(1024)));
        TConnection connection;
        QVERIFY(connection.Open());
        auto *feeder = new TFileFeeder(*connection.Link);
        QVERIFY(feeder->Start(path));
        // No event loop turn lies between the two starts, so even this small file is still
        // running. The refusal sets Error() but must leave the first transfer as it was.
        QVERIFY(!feeder->Start(path));
        QCOMPARE(feeder->Error(), path + QStringLiteral(" is still being sent"));
        QVERIFY(feeder->Running());
        QCOMPARE(feeder->FileName(), path);
    }

    void aFileThatShrinksFailsWithWhatItHad()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("data.bin"));
        const QByteArray bytes = Bytes(64 * 1024 * 1024, 17);
        QVERIFY(WriteFile(path, bytes));
        TConnection connection;
        QVERIFY(connection.Open());
        auto *feeder = new TFileFeeder(*connection.Link);
        QSignalSpy finished(feeder, &TFileFeeder::Finished);
        QVERIFY(feeder->Start(path));
        QVERIFY(AwaitStall(*feeder));
        // 50,331,648 of the 67,108,864 bytes. The cut has to lie beyond what was fed at the stall,
        // or the feeder would already have read past the new end.
        const qint64 kept = 48 * 1024 * 1024;
        QVERIFY(feeder->Fed() < kept);
        QVERIFY(QFile::resize(path, kept));

        TReader reader;
        reader.Start(connection.Peer);
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.at(0).at(0).value<TOutcome>(), TOutcome::ReadFailed);
        QCOMPARE(feeder->Error(), QStringLiteral("the file ended after %1 bytes").arg(kept));
        QCOMPARE(feeder->Fed(), kept);
        // The failure ends only the reading; what was queued before it still reaches the peer.
        QTRY_COMPARE_WITH_TIMEOUT(reader.Count(), kept, 30000);
        QVERIFY(reader.Data() == bytes.left(kept));
    }

    void aResetEndsTheFeeding()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("data.bin"));
        QVERIFY(WriteFile(path, Bytes(64 * 1024 * 1024, 19)));
        TConnection connection;
        QVERIFY(connection.Open());
        auto *feeder = new TFileFeeder(*connection.Link);
        QSignalSpy finished(feeder, &TFileFeeder::Finished);
        QVERIFY(feeder->Start(path));
        // The reset must find bytes waiting in the queue, otherwise Sent() could equal Fed() and
        // the last comparison would prove nothing.
        QVERIFY(AwaitStall(*feeder));
        const qint64 fed = feeder->Fed();

        connection.ResetPeer();
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).value<TOutcome>(), TOutcome::LinkFailed);
        QCOMPARE(feeder->Error(), QStringLiteral("the connection can send no more"));
        QCOMPARE(feeder->Fed(), fed);
        // What never left the queue is not counted as sent.
        QVERIFY(feeder->Sent() < fed);
        QVERIFY(!connection.Link->CanSend());
    }
};

// Timers and socket notifications need an application object with an event loop, but no display.
QTEST_GUILESS_MAIN(TestFileFeeder)
#include "tst_filefeeder.moc"
