#include "eventlog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

Q_DECLARE_METATYPE(TEventType)

namespace {

// The end a system log daemon holds: a datagram socket bound to a path of
// the test's own.
class TLogReader {
public:
    explicit TLogReader(const QByteArray &APath) : FPath(APath)
    {
        FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, APath.constData(), static_cast<std::size_t>(APath.size()));
        if (::bind(FFd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(FFd);
            FFd = -1;
        }
    }
    ~TLogReader()
    {
        if (FFd >= 0)
            Close(true);
    }
    TLogReader(const TLogReader &) = delete;
    TLogReader &operator=(const TLogReader &) = delete;

    bool IsOpen() const { return FFd >= 0; }

    // Without its path the log is missing; with it left behind, nobody
    // listens there and a writer is refused.
    void Close(bool ARemovePath)
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
        if (ARemovePath)
            ::unlink(FPath.constData());
    }

    // Every entry the writer has for it now, oldest first: the writer sends
    // from the event loop, as room comes, so the loop runs between reads.
    QList<QByteArray> Take()
    {
        QList<QByteArray> entries;
        for (int round = 0; round < 100000 && FFd >= 0; ++round) {
            QCoreApplication::processEvents();
            const qsizetype before = entries.size();
            for (QByteArray entry = Receive(0); !entry.isNull(); entry = Receive(0))
                entries << entry;
            if (entries.size() == before)
                break;
        }
        return entries;
    }

    // Entries until there are ACount of them, for at most AMilliseconds.
    QList<QByteArray> TakeAtLeast(qsizetype ACount, int AMilliseconds = 20000)
    {
        QList<QByteArray> entries;
        QElapsedTimer clock;
        clock.start();
        while (entries.size() < ACount && clock.elapsed() < AMilliseconds) {
            const QList<QByteArray> taken = Take();
            entries << taken;
            if (taken.isEmpty())
                QTest::qWait(5);
        }
        return entries;
    }

    // The next entry, waiting at most AMilliseconds for it while the event
    // loop runs.
    QByteArray Next(int AMilliseconds = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        do {
            QCoreApplication::processEvents();
            const QByteArray entry = Receive(10);
            if (!entry.isNull())
                return entry;
        } while (clock.elapsed() < AMilliseconds);
        return {};
    }

    // The next entry to come within AMilliseconds, without the event loop:
    // for a thread of its own.
    QByteArray Receive(int AMilliseconds)
    {
        pollfd p{FFd, POLLIN, 0};
        if (FFd < 0 || ::poll(&p, 1, AMilliseconds) != 1)
            return {};
        const ssize_t got = ::recv(FFd, FBuffer.data(), FBuffer.size(), MSG_DONTWAIT);
        return got < 0 ? QByteArray() : QByteArray(FBuffer.data(), got);
    }

private:
    QByteArray FPath;
    int FFd = -1;
    std::vector<char> FBuffer = std::vector<char>(256 * 1024);
};

// An entry taken apart: "<PRI>" stamp " " tag ": " message.
struct TEntry {
    int Priority = -1;
    QByteArray Stamp;
    QByteArray Tag;
    QByteArray Message;
};

TEntry Parse(const QByteArray &AEntry)
{
    TEntry entry;
    const qsizetype close = AEntry.indexOf('>');
    if (!AEntry.startsWith('<') || close < 0)
        return entry;
    bool number = false;
    entry.Priority = AEntry.mid(1, close - 1).toInt(&number);
    if (!number)
        entry.Priority = -1;
    const QByteArray rest = AEntry.mid(close + 1);
    entry.Stamp = rest.left(15);
    const qsizetype tagEnd = rest.indexOf(": ", 16);
    if (rest.size() < 16 || rest[15] != ' ' || tagEnd < 0)
        return entry;
    entry.Tag = rest.mid(16, tagEnd - 16);
    entry.Message = rest.mid(tagEnd + 2);
    return entry;
}

QList<QByteArray> Messages(const QList<QByteArray> &AEntries)
{
    QList<QByteArray> messages;
    for (const QByteArray &entry : AEntries)
        messages << Parse(entry).Message;
    return messages;
}

// A writer active at APath, as the first window makes one for the system
// log.
std::unique_ptr<TEventLog> WriterAt(const QByteArray &APath)
{
    auto log = std::make_unique<TEventLog>(nullptr);
    log->SetSocketPath(APath);
    log->Activate();
    return log;
}

// ACount entries "entry N " followed by APadding dots, N from 0.
void WriteNumbered(TEventLog &ALog, int ACount, int APadding)
{
    const QString padding(APadding, QLatin1Char('.'));
    for (int i = 0; i < ACount; ++i)
        ALog.Write(TEventType::Plain, QStringLiteral("entry %1 ").arg(i) + padding);
}

// Whether AEntries are the first of those WriteNumbered wrote, in order.
bool Numbered(const QList<QByteArray> &AEntries)
{
    for (qsizetype i = 0; i < AEntries.size(); ++i)
        if (!Parse(AEntries[i]).Message.startsWith("entry " + QByteArray::number(i) + ' '))
            return false;
    return true;
}

QByteArray ExpectedTag()
{
    return "tst_eventlog[" + QByteArray::number(QCoreApplication::applicationPid()) + "]";
}

// The stamp syslog(3) would have written for a moment in [AFrom, ATo].
bool StampWithin(const QByteArray &AStamp, std::time_t AFrom, std::time_t ATo)
{
    for (std::time_t t = AFrom; t <= ATo; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        if (SyslogHeader(local, "x", 1).left(15) == AStamp)
            return true;
    }
    return false;
}

std::tm Moment(int AMonth, int ADay, int AHour, int AMinute, int ASecond)
{
    std::tm moment{};
    moment.tm_year = 124;
    moment.tm_mon = AMonth;
    moment.tm_mday = ADay;
    moment.tm_hour = AHour;
    moment.tm_min = AMinute;
    moment.tm_sec = ASecond;
    return moment;
}

} // namespace

class TestEventLog : public QObject {
    Q_OBJECT
private:
    QTemporaryDir FDir;
    int FRun = 0;

    // A fresh socket path per test, short enough for sun_path.
    QByteArray NewPath() { return QFile::encodeName(FDir.filePath(QStringLiteral("log%1").arg(++FRun))); }

private slots:
    void initTestCase()
    {
        QVERIFY(FDir.isValid());
        QVERIFY(FDir.path().size() < 80);
    }

    void header_data()
    {
        QTest::addColumn<int>("month");
        QTest::addColumn<int>("day");
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("minute");
        QTest::addColumn<int>("second");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QByteArray>("expected");

        // One-digit days are padded with a space, not a zero.
        QTest::newRow("first second of the year") << 0 << 1 << 0 << 0 << 0 << "C" << QByteArray("Jan  1 00:00:00 lt[42]: ");
        QTest::newRow("last second of the year") << 11 << 31 << 23 << 59 << 59 << "C" << QByteArray("Dec 31 23:59:59 lt[42]: ");
        QTest::newRow("one-digit day, morning") << 8 << 9 << 9 << 5 << 9 << "C" << QByteArray("Sep  9 09:05:09 lt[42]: ");
        // Log readers parse the month: never in the user's language.
        QTest::newRow("German locale") << 2 << 14 << 13 << 7 << 0 << "de_DE" << QByteArray("Mar 14 13:07:00 lt[42]: ");
        QTest::newRow("French locale") << 4 << 20 << 1 << 2 << 3 << "fr_FR" << QByteArray("May 20 01:02:03 lt[42]: ");
    }
    void header()
    {
        QFETCH(int, month);
        QFETCH(int, day);
        QFETCH(int, hour);
        QFETCH(int, minute);
        QFETCH(int, second);
        QFETCH(QString, locale);
        QFETCH(QByteArray, expected);
        const QLocale previous;
        QLocale::setDefault(QLocale(locale));
        const QByteArray header = SyslogHeader(Moment(month, day, hour, minute, second), "lt", 42);
        QLocale::setDefault(previous);
        QCOMPARE(header, expected);
    }

    void priority_data()
    {
        QTest::addColumn<TEventType>("kind");
        QTest::addColumn<int>("priority");
        QTest::newRow("Info") << TEventType::Info << (LOG_USER | LOG_INFO);
        QTest::newRow("Error") << TEventType::Error << (LOG_USER | LOG_ERR);
        QTest::newRow("Plain") << TEventType::Plain << (LOG_USER | LOG_NOTICE);
        QTest::newRow("Debug") << TEventType::Debug << (LOG_USER | LOG_DEBUG);
    }
    void priority()
    {
        QFETCH(TEventType, kind);
        QFETCH(int, priority);
        const QByteArray path = NewPath();
        TLogReader reader(path);
        QVERIFY(reader.IsOpen());
        TEventLog log(nullptr);
        log.SetSocketPath(path);
        log.Activate();

        const std::time_t before = std::time(nullptr);
        log.Write(kind, QStringLiteral("Connected to 127.0.0.1:7"));
        const std::time_t after = std::time(nullptr);

        const QByteArray raw = reader.Next();
        const TEntry entry = Parse(raw);
        QCOMPARE(EventPriority(kind), priority);
        QCOMPARE(entry.Priority, priority);
        QVERIFY2(StampWithin(entry.Stamp, before, after), raw.constData());
        QCOMPARE(entry.Tag, ExpectedTag());
        QCOMPARE(entry.Message, QByteArray("Connected to 127.0.0.1:7"));
        QVERIFY(reader.Take().isEmpty());
    }

    void messageGoesOutAsIs_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("expected");
        // A peer's line that printf would read as a format.
        QTest::newRow("conversions") << "%s%s%s%s%n%x" << QByteArray("%s%s%s%s%n%x");
        QTest::newRow("percent signs") << "100% done %% %1" << QByteArray("100% done %% %1");
        QTest::newRow("UTF-8") << QStringLiteral("Gr\u00FC\u00DFe \u2713") << QByteArray("Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93");
        QTest::newRow("empty") << QString() << QByteArray();
        QTest::newRow("long") << QString(20000, QLatin1Char('y')) << QByteArray(20000, 'y');
        // As syslog(3) had it: the entry ends at a NUL.
        QTest::newRow("NUL") << QString::fromLatin1("before\0after", 12) << QByteArray("before");
    }
    void messageGoesOutAsIs()
    {
        QFETCH(QString, message);
        QFETCH(QByteArray, expected);
        const QByteArray path = NewPath();
        TLogReader reader(path);
        TEventLog log(nullptr);
        log.SetSocketPath(path);
        log.Activate();

        log.Write(TEventType::Plain, message);
        // Told in UTF-8 already, whole or as a head and a body, it goes out
        // the same.
        const QByteArray utf8 = message.toUtf8();
        log.WriteUtf8(TEventType::Plain, {}, utf8);
        log.WriteUtf8(TEventType::Plain, QByteArrayView(utf8).first(utf8.size() / 2),
                      QByteArrayView(utf8).sliced(utf8.size() / 2));

        for (int i = 0; i < 3; ++i) {
            const TEntry entry = Parse(reader.Next());
            QCOMPARE(entry.Tag, ExpectedTag());
            QCOMPARE(entry.Message, expected);
        }
    }

    void inactiveWritesNothing()
    {
        const QByteArray path = NewPath();
        TLogReader reader(path);
        TEventLog log(nullptr);
        log.SetSocketPath(path);
        log.Write(TEventType::Error, QStringLiteral("before Activate"));
        QVERIFY(reader.Take().isEmpty());
    }

    void keepsWhatASlowReaderCannotTakeYet()
    {
        const QByteArray path = NewPath();
        TLogReader reader(path);
        const auto log = WriterAt(path);
        // Far more than the log's socket holds.
        const int count = 3000;
        WriteNumbered(*log, count, 900);
        // The reader takes nothing for a while; the event loop goes on.
        QTest::qWait(200);
        QCOMPARE(log->Dropped(), qint64(0));

        // Then every entry arrives, in order, and no loss is told.
        const QList<QByteArray> entries = reader.TakeAtLeast(count);
        QCOMPARE(entries.size(), qsizetype(count));
        QVERIFY(Numbered(entries));
        QCOMPARE(log->Dropped(), qint64(0));
        log->Write(TEventType::Info, QStringLiteral("after"));
        QCOMPARE(Messages(reader.Take()), QList<QByteArray>{"after"});
    }

    void dropsPastTheBoundAndTellsOnce()
    {
        const QByteArray path = NewPath();
        TLogReader reader(path);
        const auto log = WriterAt(path);
        log->SetWaitLimit(64 * 1024);
        const int count = 300;
        WriteNumbered(*log, count, 1000);
        // What got in waits within the bound, or has left already.
        const qint64 kept = count - log->Dropped();
        QVERIFY(kept > 0 && kept < count);
        QVERIFY(log->Waiting() > 0);
        QVERIFY(log->WaitingBytes() <= 64 * 1024);

        // The first entries, then one warning with the count.
        QList<QByteArray> entries = reader.TakeAtLeast(kept + 1);
        QCOMPARE(entries.size(), kept + 1);
        const TEntry report = Parse(entries.takeLast());
        QVERIFY(Numbered(entries));
        QCOMPARE(report.Priority, LOG_USER | LOG_WARNING);
        QCOMPARE(report.Tag, ExpectedTag());
        QCOMPARE(report.Message, "Dropped " + QByteArray::number(count - kept) + " entries the system log did not take");
        log->Write(TEventType::Info, QStringLiteral("later"));
        QCOMPARE(Messages(reader.Take()), QList<QByteArray>{"later"});
        QCOMPARE(log->Dropped(), count - kept);
    }

    void entriesShareTheirHead()
    {
        const QByteArray path = NewPath();
        TLogReader reader(path);
        const auto log = WriterAt(path);
        log->SetWaitLimit(64 * 1024);
        // A hundred entries of 4 kB wait in 64 KiB: their head is kept once.
        const QByteArray head(4000, 'h');
        const int count = 100;
        for (int i = 0; i < count; ++i)
            log->WriteUtf8(TEventType::Plain, head, "entry " + QByteArray::number(i));
        QCOMPARE(log->Dropped(), qint64(0));
        // Heads beyond those kept go whole into their entries.
        const int heads = 40;
        for (int i = 0; i < heads; ++i)
            log->WriteUtf8(TEventType::Info, "head " + QByteArray::number(i) + ": ", "body");
        QCOMPARE(log->Dropped(), qint64(0));

        const QList<QByteArray> messages = Messages(reader.TakeAtLeast(count + heads));
        QCOMPARE(messages.size(), qsizetype(count + heads));
        for (int i = 0; i < count; ++i)
            QCOMPARE(messages[i], head + "entry " + QByteArray::number(i));
        for (int i = 0; i < heads; ++i)
            QCOMPARE(messages[count + i], "head " + QByteArray::number(i) + ": body");
    }

    void idleOnceAllHasLeft()
    {
        const QByteArray path = NewPath();
        TLogReader reader(path);
        const auto log = WriterAt(path);
        log->Write(TEventType::Plain, QStringLiteral("one"));
        QCOMPARE(Messages(reader.Take()), QList<QByteArray>{"one"});
        // A writable socket watched with nothing to send would wake the
        // event loop at every turn.
        QCOMPARE(log->Waiting(), qint64(0));
        for (const QSocketNotifier *notifier : log->findChildren<QSocketNotifier *>())
            QVERIFY(!notifier->isEnabled());
    }

    void quitSendsWhatWaits_data()
    {
        QTest::addColumn<bool>("reading");
        QTest::newRow("reader reading") << true;
        QTest::newRow("reader that never reads") << false;
    }
    void quitSendsWhatWaits()
    {
        QFETCH(bool, reading);
        const QByteArray path = NewPath();
        TLogReader reader(path);
        auto log = WriterAt(path);
        const int count = 3000;
        WriteNumbered(*log, count, 900);

        // The reader starts only once the writer goes.
        std::atomic<bool> quitting{false};
        QList<QByteArray> entries;
        std::thread daemon([&] {
            while (!quitting)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            QElapsedTimer clock;
            clock.start();
            while (reading && entries.size() < count && clock.elapsed() < 20000)
                if (const QByteArray entry = reader.Receive(100); !entry.isNull())
                    entries << entry;
        });
        QElapsedTimer clock;
        clock.start();
        quitting = true;
        log.reset();
        const qint64 quitMs = clock.elapsed();
        daemon.join();
        // Waits for the log, but not for ever.
        QVERIFY2(quitMs < TEventLog::QuitWaitMs + 3000, QByteArray::number(quitMs).constData());
        if (!reading)
            entries = reader.Take();
        QVERIFY(Numbered(entries));
        if (reading)
            QCOMPARE(entries.size(), qsizetype(count));
        else
            QVERIFY(!entries.isEmpty() && entries.size() < count);
    }

    void looksForAMissingLogOnceASecond_data()
    {
        QTest::addColumn<bool>("pathLeftBehind");
        QTest::newRow("no socket at the path") << false;
        QTest::newRow("socket nobody listens on") << true;
    }
    void looksForAMissingLogOnceASecond()
    {
        QFETCH(bool, pathLeftBehind);
        const QByteArray path = NewPath();
        if (pathLeftBehind)
            TLogReader(path).Close(false);
        TEventLog log(nullptr);
        log.SetSocketPath(path);
        log.Activate();

        log.Write(TEventType::Plain, QStringLiteral("nobody listens"));
        ::unlink(path.constData());
        TLogReader reader(path);
        QVERIFY(reader.IsOpen());
        log.Write(TEventType::Plain, QStringLiteral("too soon"));
        QVERIFY(reader.Take().isEmpty());

        QTest::qWait(TEventLog::RetryMs + 200);
        log.Write(TEventType::Plain, QStringLiteral("found"));
        QCOMPARE(Messages(reader.Take()), QList<QByteArray>{"found"});
        // Entries lost to a missing log are not counted as dropped.
        QCOMPARE(log.Dropped(), qint64(0));
    }

    void findsARestartedLogAtOnce()
    {
        const QByteArray path = NewPath();
        auto reader = std::make_unique<TLogReader>(path);
        TEventLog log(nullptr);
        log.SetSocketPath(path);
        log.Activate();
        log.Write(TEventType::Plain, QStringLiteral("first"));
        QCOMPARE(Messages(reader->Take()), QList<QByteArray>{"first"});

        // A daemon's restart: the old socket is gone, a new one listens at
        // the same path.
        reader.reset();
        TLogReader restarted(path);
        log.Write(TEventType::Plain, QStringLiteral("after the restart"));
        QCOMPARE(Messages(restarted.Take()), QList<QByteArray>{"after the restart"});

        // Gone for good: the writer neither waits nor counts a drop.
        restarted.Close(false);
        log.Write(TEventType::Plain, QStringLiteral("lost"));
        log.Write(TEventType::Plain, QStringLiteral("lost too"));
        QCOMPARE(log.Dropped(), qint64(0));
    }
};

QTEST_GUILESS_MAIN(TestEventLog)
#include "tst_eventlog.moc"
