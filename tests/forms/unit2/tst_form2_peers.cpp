// Connection windows against peers that misbehave, all on loopback: a host
// that never answers, a peer that never reads, one that trickles beside a
// normal one, floods of lines and of random bytes, a close behind a partial
// line, an over-long line, many idle windows, many closes at once, a name
// lookup that stalls, and the loopback test cut short by closing the main
// window. Whatever a peer does, every window keeps answering and no byte is
// lost or reordered.

#include "form2harness.h"

#include "blocksocket.h"
#include "formprobes.h"
#include "linebuffer.h"
#include "lookup.h"
#include "sockaddress.h"
#include "socketlink.h"
#include "statustext.h"
#include "unit1.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>

#include <sys/ioctl.h>
#include <sys/resource.h>

using namespace form2test;

namespace {

using probes::ConnectionWindows;

// --- Descriptors -------------------------------------------------------

// Many windows need many descriptors: one per window and one per peer the
// test holds. A soft limit of 1024 is common; main() raises it to the hard
// limit, and the tests that need more than that skip.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

rlim_t DescriptorLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// Bytes that arrived at AFd and wait to be read.
// Memory the process holds in RAM now.
qint64 ResidentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

int Unread(int AFd)
{
    int count = 0;
    return ::ioctl(AFd, FIONREAD, &count) == 0 ? count : -1;
}

int WindowFd(const TForm2 *AForm)
{
    return static_cast<int>(AForm->Connection->Socket());
}

// --- Peers that misbehave ----------------------------------------------

// A loopback port that never answers: its listener has a backlog of 0 and
// never accepts, and two connections made here fill its queue. The kernel
// then drops every further SYN, so a connect there hangs.
class BlackHole {
public:
    BlackHole()
    {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(0);
        ::bind(FListener, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        Port = PortOf(FListener);
        ::listen(FListener, 0);
        const sockaddr_in target = Loopback(Port);
        for (int &filler : FFillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<const sockaddr *>(&target), sizeof target);
        }
        // The first completes and sits in the queue; from then on it is full.
        pollfd p{FFillers[0], POLLOUT, 0};
        Ready = ::poll(&p, 1, 5000) == 1;
    }
    ~BlackHole()
    {
        for (const int filler : FFillers)
            ::close(filler);
        ::close(FListener);
    }
    BlackHole(const BlackHole &) = delete;
    BlackHole &operator=(const BlackHole &) = delete;

    QString PortText() const { return QString::number(Port); }

    bool Ready = false;
    int Port = 0;

private:
    int FListener = -1;
    int FFillers[2] = {-1, -1};
};

// A listener whose connections have the smallest receive buffer the system
// allows, set before listen() so that the window offered is small from the
// handshake on: a peer that never reads then holds back almost everything.
class TightListener : public Listener {
public:
    TightListener() : Listener(false)
    {
        const int tiny = 1;
        ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        ::listen(Fd, 16);
    }
};

// The window's own socket keeps next to nothing in the kernel: what the
// peer does not take waits in the window's queue, where it shows, and a
// close has only that queue to let go of rather than megabytes in flight.
void KeepLittleInKernel(const TForm2 *AForm)
{
    const int small = 4096;
    ::setsockopt(WindowFd(AForm), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

// Reads all a peer is sent on a thread of its own, so that the window's
// event loop runs meanwhile; starts only when asked, so that until then the
// peer is one that never reads.
class Collector {
public:
    ~Collector() { Stop(); }

    // APauseMs: a slow reader, taking 4 KiB at a time with a pause after each.
    void Start(int AFd, int APauseMs = 0)
    {
        FThread = std::jthread([this, AFd, APauseMs](std::stop_token AStop) {
            char buffer[65536];
            const std::size_t piece = APauseMs > 0 ? 4096 : sizeof buffer;
            while (!AStop.stop_requested()) {
                pollfd p{AFd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                if (APauseMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(APauseMs));
                const ssize_t n = ::recv(AFd, buffer, piece, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                std::lock_guard<std::mutex> lock(FMutex);
                if (n <= 0) {
                    FEnd = n == 0 ? End::Eof : End::Reset;
                    return;
                }
                FData.append(buffer, static_cast<std::size_t>(n));
                FSize = FData.size();
            }
        });
    }
    void Stop()
    {
        if (FThread.joinable()) {
            FThread.request_stop();
            FThread.join();
        }
    }

    enum class End { None, Eof, Reset };

    std::size_t Size() const { return FSize.load(); }
    std::string Data() const
    {
        std::lock_guard<std::mutex> lock(FMutex);
        return FData;
    }
    End Ended() const
    {
        std::lock_guard<std::mutex> lock(FMutex);
        return FEnd;
    }

private:
    mutable std::mutex FMutex;
    std::string FData;
    std::atomic<std::size_t> FSize{0};
    End FEnd = End::None;
    std::jthread FThread;
};

// Sends from a thread of its own. However the test ends, the socket is shut
// down before the thread is joined, so that a send blocked on a window that
// no longer reads ends too.
class SendingThread {
public:
    SendingThread(int AFd, std::function<void(std::stop_token)> AWork) : FFd(AFd), FThread(std::move(AWork)) {}
    ~SendingThread()
    {
        FThread.request_stop();
        ::shutdown(FFd, SHUT_RDWR);
    }
    SendingThread(const SendingThread &) = delete;
    SendingThread &operator=(const SendingThread &) = delete;

private:
    int FFd;
    std::jthread FThread;
};

// A resolver that does not answer until the test lets it. Once let go it
// answers with 127.0.0.1 and a port the test chose: a lookup whose answer
// were wrongly used after it was abandoned would connect there.
class Stall {
public:
    static void Arm(int AAnswerPort)
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FReleased = false;
        FEntered = 0;
        FReturned = 0;
        FAnswerPort = AAnswerPort;
    }
    static void Release()
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FReleased = true;
        FChanged.notify_all();
    }
    static bool AwaitEntered(int ACount, int AMilliseconds)
    {
        std::unique_lock<std::mutex> lock(FMutex);
        return FChanged.wait_for(lock, std::chrono::milliseconds(AMilliseconds), [&] { return FEntered >= ACount; });
    }
    static bool AwaitReturned(int ACount, int AMilliseconds)
    {
        std::unique_lock<std::mutex> lock(FMutex);
        return FChanged.wait_for(lock, std::chrono::milliseconds(AMilliseconds), [&] { return FReturned >= ACount; });
    }

    static netaddr::TAddress Resolve(const std::string &, const std::string &)
    {
        std::unique_lock<std::mutex> lock(FMutex);
        ++FEntered;
        FChanged.notify_all();
        // Bounded all the same: a test that failed before releasing it must
        // not leave the thread waiting for good.
        FChanged.wait_for(lock, std::chrono::seconds(30), [] { return FReleased; });
        netaddr::TAddress address = netaddr::Resolve("127.0.0.1", std::to_string(FAnswerPort));
        ++FReturned;
        FChanged.notify_all();
        return address;
    }

private:
    static inline std::mutex FMutex;
    static inline std::condition_variable FChanged;
    static inline bool FReleased = true;
    static inline int FEntered = 0;
    static inline int FReturned = 0;
    static inline int FAnswerPort = 0;
};

// The stalling resolver for one test; released and taken out again when
// the test ends, however it ends.
class StallingResolver {
public:
    explicit StallingResolver(int AAnswerPort)
    {
        Stall::Arm(AAnswerPort);
        FPrevious = TLookup::SetResolveFunction(&Stall::Resolve);
    }
    ~StallingResolver()
    {
        Stall::Release();
        TLookup::SetResolveFunction(FPrevious);
    }
    StallingResolver(const StallingResolver &) = delete;
    StallingResolver &operator=(const StallingResolver &) = delete;

private:
    TLookup::TResolveFunction FPrevious = nullptr;
};

class ConnectTimeout {
public:
    explicit ConnectTimeout(int AMilliseconds) : FSaved(TSocketLink::ConnectTimeoutMs())
    {
        TSocketLink::SetConnectTimeoutMs(AMilliseconds);
    }
    ~ConnectTimeout() { TSocketLink::SetConnectTimeoutMs(FSaved); }
    ConnectTimeout(const ConnectTimeout &) = delete;
    ConnectTimeout &operator=(const ConnectTimeout &) = delete;

private:
    int FSaved;
};

// --- Reading the windows -----------------------------------------------

// Sends a line from the window as a user does; true when the window took it
// (a refused line stays in the field).
bool SendLine(TForm2 *AForm, const QString &AText)
{
    AForm->Edit1->setText(AText);
    QTest::keyClick(AForm->Edit1, Qt::Key_Return);
    return AForm->Edit1->text().isEmpty();
}

// Distinct lines as long as the send field takes, numbered, so that a lost or
// swapped line shows. Euro signs are three bytes each: a queue of 16 MiB
// fills with a third of the typing, and of the transcript.
QString LongLine(int AIndex)
{
    const QString head = QStringLiteral("%1:").arg(AIndex, 6, 10, QLatin1Char('0'));
    return head + QString(32767 - head.size(), QChar(u'\u20AC'));
}

// The byte count Label1 shows, -1 when it shows none.
qint64 BytesWaiting(const TForm2 *AForm)
{
    const QString suffix = QStringLiteral(" bytes waiting");
    const QString text = AForm->Label1->text();
    if (AForm->Label1->isHidden() || !text.endsWith(suffix))
        return -1;
    bool ok = false;
    const qint64 bytes = QLocale().toLongLong(text.chopped(suffix.size()), &ok);
    return ok ? bytes : -1;
}

// Transcript lines after the heading, counted without reading them.
int ShownCount(const TForm2 *AForm)
{
    return ShownLines(AForm) - 1;
}

// Runs the event loop a turn at a time until ADone(), for AMilliseconds at
// most. A flooded window shows a thousand lines a turn: looks 50 ms apart,
// as QTRY's are, would tell when something happened only to within tens of
// thousands of lines.
bool TurnsUntil(const std::function<bool()> &ADone, int AMilliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (!ADone() && clock.elapsed() < AMilliseconds)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return ADone();
}

bool AllGreen(const QList<TForm2 *> &AForms)
{
    for (const TForm2 *form : AForms)
        if (WindowColor(form) != TLoggingForm::ColorOf(TStatus::alRight))
            return false;
    return true;
}

// Replaces the system log for as long as it lives, as LogCapture does, but
// hands every entry to a function instead of keeping it: a flood of a
// hundred megabytes makes too many entries to keep.
class LogWatch {
public:
    explicit LogWatch(TEventLog::TSink ASink) : FPrevious(TEventLog::SetSink(std::move(ASink))) {}
    ~LogWatch() { TEventLog::SetSink(std::move(FPrevious)); }
    LogWatch(const LogWatch &) = delete;
    LogWatch &operator=(const LogWatch &) = delete;

private:
    TEventLog::TSink FPrevious;
};

// A reproducible stream of random bytes, made twice: once to send and once
// to work out what the window must show.
class RandomBytes {
public:
    RandomBytes(std::uint64_t ASeed, std::size_t ASize) : FEngine(ASeed), FLeft(ASize) {}
    bool Done() const { return FLeft == 0; }
    std::string Next(std::size_t AMax)
    {
        std::string chunk(std::min(AMax, FLeft) & ~std::size_t{7}, '\0');
        if (chunk.empty())
            chunk.resize(FLeft);
        for (std::size_t i = 0; i < chunk.size(); i += 8) {
            const std::uint64_t word = FEngine();
            std::memcpy(&chunk[i], &word, std::min<std::size_t>(8, chunk.size() - i));
        }
        FLeft -= chunk.size();
        return chunk;
    }

private:
    std::mt19937_64 FEngine;
    std::size_t FLeft;
};

// What a window must show for a stream of bytes, worked out from the line
// rules of net/ and the window's text for bytes, one line at a time.
class ExpectedLines {
public:
    ExpectedLines(std::uint64_t ASeed, std::size_t ASize, std::string ATail)
        : FSource(ASeed, ASize), FTail(std::move(ATail))
    {
    }

    std::optional<QString> Next()
    {
        for (;;) {
            if (std::optional<std::string> line = FBuffer.TakeLine(true))
                return TForm2::ReceivedLine + TranscriptText(*line);
            if (FBuffer.Overlong(true))
                return TForm2::ReceivedRaw + TranscriptText(FBuffer.TakeHead(TTCPBlockSocket::MaxLineLength));
            if (!FSource.Done()) {
                FBuffer.Append(FSource.Next(1 << 20));
            } else if (!FTail.empty()) {
                FBuffer.Append(FTail);
                FTail.clear();
            } else {
                return std::nullopt;
            }
        }
    }

private:
    RandomBytes FSource;
    std::string FTail;
    TLineBuffer FBuffer{TTCPBlockSocket::MaxLineLength};
};

} // namespace

class TestForm2Peers : public Form2TestBase {
    Q_OBJECT

    // Runs the window through a few more polls.
    // Shown windows for connections to a listener of the test's own, adopted
    // as the main window adopts what it accepts; APeers gets the far ends in
    // the same order.
    QList<TForm2 *> AcceptMany(QWidget *AOwner, int ACount, std::vector<Peer> &APeers)
    {
        Listener listener;
        QList<TForm2 *> forms;
        for (int i = 0; i < ACount; ++i) {
            Peer client = ConnectTo(listener.Port);
            Peer accepted = listener.Accept();
            if (!client.Valid() || !accepted.Valid())
                break;
            TForm2 *form = TForm2::Accept(AOwner, static_cast<std::uint32_t>(accepted.Fd));
            accepted.Fd = -1; // the window adopts it
            form->show();
            forms << form;
            APeers.push_back(std::move(client));
        }
        return forms;
    }

private slots:
    void initTestCase() { FMain = std::make_unique<TLoggingForm>(); }
    void init() { FOwner = std::make_unique<QWidget>(); }
    void cleanup() { FOwner.reset(); }
    void cleanupTestCase() { FMain.reset(); }

    void connectTimeoutIsTwentySeconds() { QCOMPARE(TSocketLink::ConnectTimeoutMs(), 20000); }

    // --- A connect that never completes ---------------------------------

    void connectThatHangs_data()
    {
        QTest::addColumn<bool>("stalledLookup");
        QTest::addColumn<bool>("userCloses");
        QTest::newRow("host never answers, times out") << false << false;
        QTest::newRow("host never answers, window closed") << false << true;
        QTest::newRow("resolver stalls, times out") << true << false;
        QTest::newRow("resolver stalls, window closed") << true << true;
    }
    void connectThatHangs()
    {
        QFETCH(bool, stalledLookup);
        QFETCH(bool, userCloses);
        constexpr int timeout = 3000;
        BlackHole hole;
        QVERIFY2(hole.Ready, "the backlog-0 listener never took its first connection");
        TForm1 main;
        main.show();
        // A window beside it with a live peer, to see the program answer.
        Listener otherListener;
        Peer otherPeer;
        TForm2 *other = OpenConnected(otherListener, otherPeer);
        QVERIFY(otherPeer.Valid());

        // Where a stalled lookup's answer would lead if it were wrongly used.
        Listener answer;
        std::optional<StallingResolver> resolver;
        if (stalledLookup)
            resolver.emplace(answer.Port);
        ConnectTimeout shortened(timeout);

        const QString host = stalledLookup ? QStringLiteral("stalls.example") : QStringLiteral("127.0.0.1");
        const QString port = stalledLookup ? QStringLiteral("4242") : hole.PortText();
        main.Edit2->setText(host);
        main.Edit3->setText(port);
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        QTest::keyClick(main.Edit2, Qt::Key_Return);

        // The window is there at once, says what it is doing, and waits for
        // nothing.
        QCOMPARE(ConnectionWindows(main).size(), 1);
        QPointer<TForm2> form = ConnectionWindows(main).first();
        QVERIFY(form->isVisible());
        QCOMPARE(form->windowTitle(), host + QLatin1Char(':') + port);
        QVERIFY(!form->Label1->isHidden());
        QCOMPARE(form->Label1->text(), QStringLiteral("Connecting…"));
        if (stalledLookup)
            QVERIFY(Stall::AwaitEntered(1, 5000));

        // Meanwhile the program answers: another window shows its line, and
        // a key typed into the waiting window is handled there and then.
        QVERIFY(otherPeer.Send("meanwhile\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastShown(other), QStringLiteral(" >meanwhile"), timeout / 2);
        QTest::mouseClick(form->Edit1, Qt::LeftButton);
        QTest::keyClicks(form->Edit1, QStringLiteral("early"));
        QCOMPARE(form->Edit1->text(), QStringLiteral("early"));
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        QCOMPARE(Panel(form, 1), QStringLiteral("E10057: Socket is not connected"));
        QCOMPARE(form->Edit1->text(), QStringLiteral("early"));
        QCOMPARE(Transcript(form), QStringList{QStringLiteral("Messages:")});
        QVERIFY2(clock.elapsed() < timeout, "the program did not answer before the connect's deadline");
        QVERIFY(!form->Label1->isHidden());

        if (userCloses) {
            QVERIFY(form->close());
            // Nothing waits to leave, so the window goes at once.
            QTRY_VERIFY_WITH_TIMEOUT(form.isNull(), 2000);
            if (stalledLookup) {
                Stall::Release();
                QVERIFY(Stall::AwaitReturned(1, 5000));
            }
            // Past the deadline the attempt had: nothing reports, nothing
            // connects. A wrongly kept attempt gets time to show itself.
            QVERIFY(QTest::qWaitFor([&] { return clock.elapsed() > timeout + 300; }, 2 * timeout));
            QVERIFY2(log.Starting(QStringLiteral("Connect to")).isEmpty(), qPrintable(log.Messages().join('\n')));
            QVERIFY(log.Starting(QStringLiteral("E10060")).isEmpty());
            QVERIFY(!main.Memo1->toPlainText().contains(QStringLiteral("failed")));
            pollfd p{answer.Fd, POLLIN, 0};
            QCOMPARE(::poll(&p, 1, 0), 0);
            QVERIFY(ConnectionWindows(main).isEmpty());
        } else {
            const QString timedOut = QStringLiteral("E10060: Connection timed out");
            QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), timedOut + ResumeHint, 4 * timeout);
            // Not before its deadline (timers may be a few percent early).
            QVERIFY2(clock.elapsed() >= timeout * 95 / 100, qPrintable(QString::number(clock.elapsed())));
            QCOMPARE(Panel(form, 1), QStringLiteral("E10060: Connection timed out (click here to resume)"));
            QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
            QVERIFY(!form->Polling());
            QVERIFY(form->Label1->isHidden());
            QCOMPARE(form->Connection->Socket(), INVALID_SOCKET);
            const QString report = QStringLiteral("Connect to %1:%2 failed: %3").arg(host, port, timedOut);
            QTRY_COMPARE_WITH_TIMEOUT(main.StatusBar1->PanelText(1), report, 2000);
            QCOMPARE(WindowColor(&main), TLoggingForm::ColorOf(TStatus::Error));
            if (stalledLookup) {
                // The lookup answers after all: it was given up, so nothing
                // more happens.
                Stall::Release();
                QVERIFY(Stall::AwaitReturned(1, 5000));
                QTest::qWait(300);
                pollfd p{answer.Fd, POLLIN, 0};
                QCOMPARE(::poll(&p, 1, 0), 0);
                QCOMPARE(Panel(form, 1), timedOut + ResumeHint);
            }
            QCOMPARE(log.Starting(QStringLiteral("Connect to")), QStringList{report});
        }
        // The other window is untouched by all this.
        QVERIFY(otherPeer.Send("after\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastShown(other), QStringLiteral(" >after"), 5000);
    }

    // --- A peer that never reads ----------------------------------------

    void neverReadingPeer()
    {
        TightListener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        QVERIFY(form->Edit1->maxLength() >= LongLine(0).size());
        QVERIFY(form->Label1->isHidden());
        TickClock ticks(form);

        // Lines until one does not fit beside what waits: the kernel takes
        // a little, the queue up to its bound.
        std::string accepted;
        QString refused;
        qint64 waitingBefore = -1;
        for (int i = 0; i < 1000 && refused.isEmpty(); ++i) {
            const QString text = LongLine(i);
            waitingBefore = BytesWaiting(form);
            if (SendLine(form, text))
                accepted += text.toStdString() + "\r\n";
            else
                refused = text;
        }
        QVERIFY2(!refused.isEmpty(), "the queue took 1000 lines of 96 KiB");
        QCOMPARE(Panel(form, 1), QStringLiteral("E10055: No Buffer space available"));
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        QCOMPARE(form->Edit1->text(), refused);
        QVERIFY(!Transcript(form).contains(TForm2::SentLine + refused));
        // Refused exactly because it would pass the bound.
        const qint64 waiting = BytesWaiting(form);
        QCOMPARE(waiting, waitingBefore);
        QVERIFY2(waiting > 0 && waiting <= TSocketLink::MaxQueued, qPrintable(form->Label1->text()));
        QVERIFY(waiting + refused.toUtf8().size() + 2 > TSocketLink::MaxQueued);

        // The window still answers: it ticks, and it shows what arrives.
        Settle(ticks);
        QVERIFY(peer.Send("still here\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastShown(form), QStringLiteral(" >still here"), 5000);
        QCOMPARE(form->Edit1->text(), refused);

        // Now the peer reads: every byte taken arrives, in order, and the
        // queue empties.
        Collector reader;
        reader.Start(peer.Fd);
        QTRY_VERIFY_WITH_TIMEOUT(reader.Size() >= accepted.size(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(form->Label1->isHidden(), 5000);
        QVERIFY(reader.Data() == accepted);
        // With room again the refused line goes too, behind everything else.
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        QCOMPARE(form->Edit1->text(), QString());
        const std::string last = refused.toStdString() + "\r\n";
        QTRY_VERIFY_WITH_TIMEOUT(reader.Size() >= accepted.size() + last.size(), 10000);
        QVERIFY(reader.Data() == accepted + last);
        QCOMPARE(form->Connection->LastError(), 0);
    }

    void halfClosingPeer_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("reads slowly after its half-close") << false;
        QTest::newRow("resets after its half-close") << true;
    }
    void halfClosingPeer()
    {
        QFETCH(bool, reset);
        TightListener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        KeepLittleInKernel(form);
        std::string accepted;
        for (int i = 0; i < 8; ++i) {
            const QString text = LongLine(i);
            QVERIFY(SendLine(form, text));
            accepted += text.toStdString() + "\r\n";
        }
        QVERIFY2(BytesWaiting(form) > 0, qPrintable(form->Label1->text()));

        // The peer has said all it will say, but it is still listening.
        QCOMPARE(::shutdown(peer.Fd, SHUT_WR), 0);
        QTRY_VERIFY_WITH_TIMEOUT(ClosedByPeer(form), 5000);
        QVERIFY(form->Edit1->isEnabled() && !form->Edit1->isReadOnly());
        if (!reset) {
            // Every queued byte arrives, however long the peer takes, and
            // the field still sends.
            Collector reader;
            reader.Start(peer.Fd, 5);
            QTest::qWait(TSocketLink::LingerMs + 500);
            QVERIFY(SendLine(form, QStringLiteral("after the end")));
            accepted += "after the end\r\n";
            QTRY_VERIFY_WITH_TIMEOUT(reader.Size() >= accepted.size(), 60000);
            QVERIFY(reader.Data() == accepted);
            QTRY_VERIFY_WITH_TIMEOUT(form->Label1->isHidden(), 5000);
            QCOMPARE(form->Connection->LastError(), 0);
            return;
        }
        // A reset ends the sending too, and the error names what was lost.
        const qint64 waiting = BytesWaiting(form);
        QVERIFY(waiting > 0);
        form->Edit1->setText(QStringLiteral("a draft"));
        peer.Reset();
        QTRY_COMPARE_WITH_TIMEOUT(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error), 5000);
        const QRegularExpression lost(QStringLiteral("^E10054: Connection reset by peer; ([\\d,.\\s\u00a0\u202f]+) bytes not delivered \\(click here to resume\\)$"));
        const QRegularExpressionMatch match = lost.match(Panel(form, 1));
        QVERIFY2(match.hasMatch(), qPrintable(Panel(form, 1)));
        QVERIFY(QLocale().toLongLong(match.captured(1)) > 0);
        QVERIFY(QLocale().toLongLong(match.captured(1)) <= waiting);
        // The draft stays, to be selected and copied.
        QCOMPARE(form->Edit1->text(), QStringLiteral("a draft"));
        QVERIFY(form->Edit1->isReadOnly());
        QTRY_VERIFY_WITH_TIMEOUT(form->Label1->isHidden(), 5000);
    }

    void longPasteIsSentWholeOrRefusedAndKept()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        Collector reader;
        reader.Start(peer.Fd);

        std::string paste;
        paste.reserve(5'000'000);
        for (int i = 0; paste.size() < 5'000'000; ++i)
            paste += std::to_string(i) + ',';
        paste.resize(5'000'000);
        QApplication::clipboard()->setText(QString::fromStdString(paste));
        form->Edit1->setFocus();
        QTest::keyClick(form->Edit1, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(form->Edit1->text().size(), qsizetype(paste.size()));
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        QCOMPARE(form->Edit1->text(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(reader.Size() >= paste.size() + 2, 30000);
        QVERIFY(reader.Data() == paste + "\r\n");

        // More than the queue could ever take: refused, and nothing is lost.
        form->Edit1->setText(QStringLiteral("typed"));
        QApplication::clipboard()->setText(QString(int(TSocketLink::MaxQueued), QLatin1Char('y')));
        QTest::keyClick(form->Edit1, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(form->Edit1->text(), QStringLiteral("typed"));
        QVERIFY2(Panel(form, 1).startsWith(QStringLiteral("Paste refused")), qPrintable(Panel(form, 1)));
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        QApplication::clipboard()->clear();
    }

    void sentLinesLeaveNothingBehindInTheField()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        Collector reader;
        reader.Start(peer.Fd);
        const qint64 before = ResidentBytes();
        for (int i = 0; i < 100; ++i)
            QVERIFY(SendLine(form, QStringLiteral("%1:").arg(i) + QString(32000, QLatin1Char('z'))));
        // Undo has nothing to bring back: the field forgot what it sent.
        QTest::keyClick(form->Edit1, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(form->Edit1->text(), QString());
        QVERIFY(!form->Edit1->isUndoAvailable());
        // The history keeps the lines; the field's undo no longer holds a
        // copy of each (that cost over a megabyte a line).
        const qint64 grown = ResidentBytes() - before;
        QVERIFY2(grown < 40 * 1024 * 1024, qPrintable(QString::number(grown)));
    }

    void closeWithBytesQueued_data()
    {
        QTest::addColumn<bool>("peerReads");
        QTest::newRow("peer reads after the close") << true;
        QTest::newRow("peer never reads") << false;
    }
    void closeWithBytesQueued()
    {
        QFETCH(bool, peerReads);
        TightListener listener;
        Peer peer;
        QPointer<TForm2> form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        KeepLittleInKernel(form);
        std::string accepted;
        for (int i = 0; i < 1000 && BytesWaiting(form) < 100000; ++i) {
            const QString text = LongLine(i);
            QVERIFY(SendLine(form, text));
            accepted += text.toStdString() + "\r\n";
        }
        const qint64 queued = BytesWaiting(form);
        QVERIFY2(queued >= 100000, qPrintable(form->Label1->text()));

        Collector reader;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(form->close());
        QVERIFY(!form->isVisible());
        if (peerReads) {
            // The queued bytes leave, then the stream ends; the window goes
            // once they are gone.
            reader.Start(peer.Fd);
            QTRY_VERIFY_WITH_TIMEOUT(form.isNull(), 5000);
            QTRY_VERIFY_WITH_TIMEOUT(reader.Ended() != Collector::End::None, 20000);
            QCOMPARE(reader.Ended(), Collector::End::Eof);
            QCOMPARE(reader.Size(), accepted.size());
            QVERIFY(reader.Data() == accepted);
        } else {
            // They get their second, no more: then the socket is closed and
            // the window gone.
            QTRY_VERIFY_WITH_TIMEOUT(form.isNull(), 5000);
            QVERIFY2(clock.elapsed() >= TSocketLink::LingerMs * 95 / 100, qPrintable(QString::number(clock.elapsed())));
            QVERIFY2(clock.elapsed() < 3 * TSocketLink::LingerMs, qPrintable(QString::number(clock.elapsed())));
            // What the kernel had taken still arrives, in order, then the
            // end; what never left the queue is gone.
            reader.Start(peer.Fd);
            QTRY_VERIFY_WITH_TIMEOUT(reader.Ended() != Collector::End::None, 20000);
            QCOMPARE(reader.Ended(), Collector::End::Eof);
            const std::string got = reader.Data();
            QVERIFY(got.size() < accepted.size());
            QVERIFY(accepted.compare(0, got.size(), got) == 0);
        }
    }

    // --- A trickling peer beside a normal one ----------------------------

    void tricklingPeerBesideANormalOne()
    {
        Listener slowListener;
        Listener fastListener;
        Peer slowPeer;
        Peer fastPeer;
        TForm2 *slow = OpenConnected(slowListener, slowPeer);
        TForm2 *fast = OpenConnected(fastListener, fastPeer);
        QVERIFY(slowPeer.Valid() && fastPeer.Valid());

        // A byte every 20 ms, lines that take a fifth of a second to come.
        const int slowLines = 6;
        std::jthread trickler([&slowPeer](std::stop_token AStop) {
            for (int i = 0; i < slowLines && !AStop.stop_requested(); ++i) {
                for (const char c : "slow " + std::to_string(i) + "\r\n") {
                    slowPeer.Send(std::string(1, c));
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        });
        for (int i = 0; i < 5; ++i) {
            const QString line = QStringLiteral("fast %1").arg(i);
            QElapsedTimer clock;
            clock.start();
            QVERIFY(fastPeer.Send(line.toStdString() + "\r\n"));
            QTRY_COMPARE_WITH_TIMEOUT(LastShown(fast), TForm2::ReceivedLine + line, 5000);
            // About a tick, with room to spare: this is about the trickle
            // holding nothing up, not about speed.
            QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
            QTest::qWait(50);
        }
        QStringList expected;
        for (int i = 0; i < slowLines; ++i)
            expected << QStringLiteral(" >slow %1").arg(i);
        QTRY_COMPARE_WITH_TIMEOUT(Received(slow), expected, 10000);
        QCOMPARE(Received(fast).size(), 5);
    }

    // --- Floods ----------------------------------------------------------

    void floodOfLines()
    {
        Listener floodListener;
        Listener otherListener;
        Peer flooder;
        Peer otherPeer;
        TForm2 *flooded = OpenConnected(floodListener, flooder);
        TForm2 *other = OpenConnected(otherListener, otherPeer);
        QVERIFY(flooder.Valid() && otherPeer.Valid());
        TickClock ticks(flooded);

        // Lines of many lengths, a few past the bound; fewer in all than the
        // transcript keeps, so that it can be read back whole.
        constexpr int lines = 60000;
        std::string sent;
        for (int i = 0; i < lines; ++i) {
            if (i % 15000 == 7)
                sent += std::string(TTCPBlockSocket::MaxLineLength + 100 * i % 5000 + 1, 'L');
            else
                sent += "flood " + std::to_string(i) + std::string(i % 97, '.');
            sent += "\r\n";
        }
        std::atomic<bool> allSent{false};
        SendingThread sender(flooder.Fd, [&](std::stop_token) {
            flooder.Send(sent);
            allSent = true;
        });

        // The flood is under way; the other window still shows its line, the
        // flooded one still ticks and still sends what is typed into it.
        QVERIFY(TurnsUntil([&] { return ShownCount(flooded) > 1000; }, 10000));
        const int ticksBefore = ticks.Ticks();
        QVERIFY(otherPeer.Send("ping\r\n"));
        QVERIFY(TurnsUntil([&] { return LastShown(other) == QStringLiteral(" >ping"); }, 5000));
        const int shownAtPing = ShownCount(flooded);
        QVERIFY(SendLine(flooded, QStringLiteral("answer")));
        QCOMPARE(flooder.Receive(8, 5000), std::string("answer\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(ticks.Ticks() >= ticksBefore + 2, 10000);

        QTRY_VERIFY_WITH_TIMEOUT(allSent.load(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(ShownCount(flooded) >= lines, 60000);
        // Served in turns: the other window's line came while the flood was
        // still being shown, not after it.
        QVERIFY2(shownAtPing < lines, qPrintable(QString::number(shownAtPing)));
        QVERIFY(Reassembled(flooded) == sent);
        qsizetype longest = 0;
        for (const QString &line : Received(flooded))
            longest = std::max(longest, line.size() - 2);
        QCOMPARE(longest, qsizetype(TTCPBlockSocket::MaxLineLength));
        QCOMPARE(flooded->Connection->LastError(), 0);
        QVERIFY(flooded->Polling());
    }

    // Random bytes hold line ends of every kind in every place, invalid
    // UTF-8, controls and every script there is. What the window shows is
    // worked out apart, line by line, as the entries reach the system log.
    // Laying out so many scripts is slow: a few megabytes by default, the
    // hundred of the slow run (LINETALK_RANDOM_MB=100) take minutes.
    void randomBytes()
    {
        constexpr std::uint64_t seed = 20260101;
        const int megabytes = qEnvironmentVariableIsSet("LINETALK_RANDOM_MB")
            ? qEnvironmentVariableIntValue("LINETALK_RANDOM_MB")
            : 4;
        QVERIFY(megabytes > 0);
        const std::size_t size = std::size_t(megabytes) * 1000 * 1000;
        const std::string tail = "\r\nend of the random bytes\r\n";
        const QString prefix = QStringLiteral("Incomming message: ");
        ExpectedLines expected(seed, size, tail);
        qint64 shown = 0;
        qint64 firstWrong = -1;
        QString wrongShown;
        QString wrongExpected;
        qsizetype longest = 0;
        LogWatch watch([&](TEventType, const QString &AMessage) {
            if (!AMessage.startsWith(prefix))
                return;
            const QString line = AMessage.mid(prefix.size());
            longest = std::max(longest, line.size() - 2);
            const std::optional<QString> want = expected.Next();
            // The log tells a line as the status does: its first
            // MaxStatusChars characters.
            if (firstWrong < 0 && (!want || BoundedText(*want) != line)) {
                firstWrong = shown;
                wrongShown = line.left(200);
                wrongExpected = want ? want->left(200) : QStringLiteral("(nothing)");
            }
            ++shown;
        });

        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        TickClock ticks(form);
        Collector answers;
        answers.Start(peer.Fd);
        std::atomic<bool> allSent{false};
        SendingThread sender(peer.Fd, [&](std::stop_token AStop) {
            RandomBytes bytes(seed, size);
            while (!bytes.Done() && !AStop.stop_requested())
                if (!peer.Send(bytes.Next(1 << 20)))
                    return;
            peer.Send(tail);
            allSent = true;
        });

        // While the bytes are being shown the window still ticks and still
        // sends what is typed into it.
        QTRY_VERIFY_WITH_TIMEOUT(shown > 1000, 20000);
        const int ticksBefore = ticks.Ticks();
        QVERIFY(SendLine(form, QStringLiteral("answer")));
        QTRY_COMPARE_WITH_TIMEOUT(answers.Data(), std::string("answer\r\n"), 5000);
        const qint64 shownAtAnswer = shown;
        QTRY_VERIFY_WITH_TIMEOUT(ticks.Ticks() >= ticksBefore + 2, 10000);

        const QString last = QStringLiteral(" >end of the random bytes");
        QTRY_VERIFY_WITH_TIMEOUT(LastShown(form) == last, 60000 + megabytes * 10000);
        QVERIFY(allSent.load());
        QVERIFY2(shownAtAnswer < shown, qPrintable(QString::number(shown)));
        QVERIFY2(firstWrong < 0, qPrintable(QStringLiteral("line %1 shown as\n%2\ninstead of\n%3")
                                                .arg(firstWrong)
                                                .arg(wrongShown, wrongExpected)));
        QVERIFY(!expected.Next());
        QVERIFY(longest <= qsizetype(TTCPBlockSocket::MaxLineLength));
        QCOMPARE(form->Connection->LastError(), 0);
        QVERIFY(form->Polling());
    }

    // --- Line ends and bounds at the close ------------------------------

    void closeBehindAPartialLine_data()
    {
        QTest::addColumn<QByteArrayList>("pieces");
        QTest::addColumn<QStringList>("shown");
        const QStringList abcThenPartial{QStringLiteral(" >abc"), QStringLiteral("]>partial")};
        QTest::newRow("lone CR line, its LF alone, then a partial line")
            << QByteArrayList{"abc\r", "\n", "partial"} << abcThenPartial;
        QTest::newRow("lone LF line, its CR alone, then a partial line")
            << QByteArrayList{"abc\n", "\r", "partial"} << abcThenPartial;
        QTest::newRow("lone CR line, another CR alone, then a partial line")
            << QByteArrayList{"abc\r", "\r", "partial"}
            << QStringList{QStringLiteral(" >abc"), QStringLiteral(" >"), QStringLiteral("]>partial")};
        QTest::newRow("CR LF line, then a partial line") << QByteArrayList{"abc\r\n", "partial"} << abcThenPartial;
    }
    void closeBehindAPartialLine()
    {
        QFETCH(QByteArrayList, pieces);
        QFETCH(QStringList, shown);
        LogCapture log;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        TickClock ticks(form);

        // Each piece arrives on its own: the window has read the one before.
        for (const QByteArray &piece : pieces) {
            QTRY_COMPARE_WITH_TIMEOUT(Unread(WindowFd(form)), 0, 5000);
            Settle(ticks);
            QVERIFY(peer.Send(piece.toStdString()));
        }
        peer.Close();
        QTRY_VERIFY_WITH_TIMEOUT(ClosedByPeer(form), 10000);

        QCOMPARE(Received(form), shown);
        QStringList reports;
        for (const QString &line : shown)
            reports << QStringLiteral("Incomming message: ") + line;
        reports << QStringLiteral("Connection closed by peer");
        QCOMPARE(log.Messages().mid(1), reports); // after "Connected to ..."
        QVERIFY(form->isVisible());
        // Only the peer's stream ended: this side can still send.
        QVERIFY(form->Edit1->isEnabled() && !form->Edit1->isReadOnly());
    }

    void overlongLine_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("linesBehind");
        QTest::addColumn<QStringList>("shown");
        constexpr int bound = int(TTCPBlockSocket::MaxLineLength);
        const QString full(bound, QLatin1Char('x'));
        auto behind = [](int ACount) {
            QStringList lines;
            for (int i = 0; i < ACount; ++i)
                lines << QStringLiteral(" >behind %1").arg(i);
            return lines;
        };
        QTest::newRow("at the bound") << bound << 2 << (QStringList{QStringLiteral(" >") + full} + behind(2));
        QTest::newRow("one past the bound")
            << bound + 1 << 2 << (QStringList{QStringLiteral("]>") + full, QStringLiteral(" >x")} + behind(2));
        QTest::newRow("far past the bound, many lines behind")
            << 150000 << 1500
            << (QStringList{QStringLiteral("]>") + full, QStringLiteral("]>") + full,
                            QStringLiteral(" >") + QString(150000 - 2 * bound, QLatin1Char('x'))}
                + behind(1500));
    }
    void overlongLine()
    {
        QFETCH(int, length);
        QFETCH(int, linesBehind);
        QFETCH(QStringList, shown);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        std::string sent = std::string(std::size_t(length), 'x') + "\r\n";
        for (int i = 0; i < linesBehind; ++i)
            sent += "behind " + std::to_string(i) + "\r\n";
        SendingThread sender(peer.Fd, [&](std::stop_token) { peer.Send(sent); });
        QTRY_COMPARE_WITH_TIMEOUT(ShownCount(form), int(shown.size()), 10000);
        QCOMPARE(Received(form), shown);
        QCOMPARE(form->Connection->LastError(), 0);
    }

    // --- Many connections -----------------------------------------------

    void twoHundredIdleWindows()
    {
        constexpr int count = 200;
        if (DescriptorLimit() < rlim_t(2 * count + 100))
            QSKIP("the descriptor limit is too low for 200 connections and their peers");
        std::vector<Peer> peers;
        const QList<TForm2 *> forms = AcceptMany(FOwner.get(), count, peers);
        QCOMPARE(forms.size(), count);
        // Every window has ticked once idle.
        QTRY_VERIFY_WITH_TIMEOUT(AllGreen(forms), 20000);

        const int chosen = 137;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(peers[chosen].Send("to one of many\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastShown(forms[chosen]), QStringLiteral(" >to one of many"), 5000);
        QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));

        // The others saw nothing and stay green, polling.
        TickClock ticks(forms.first());
        Settle(ticks, 3);
        for (int i = 0; i < count; ++i) {
            if (i == chosen)
                continue;
            QCOMPARE(Transcript(forms[i]), QStringList{QStringLiteral("Messages:")});
            QCOMPARE(WindowColor(forms[i]), TLoggingForm::ColorOf(TStatus::alRight));
            QVERIFY(forms[i]->Polling());
        }
        // And one of them still answers when it is its turn.
        QVERIFY(peers[3].Send("and another\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastShown(forms[3]), QStringLiteral(" >and another"), 5000);
    }

    void exitWithAThousandWindows()
    {
        constexpr int count = 1000;
        if (DescriptorLimit() < rlim_t(2 * count + 100))
            QSKIP("the descriptor limit is too low for 1000 connections and their peers");
        std::vector<Peer> peers;
        const QList<TForm2 *> forms = AcceptMany(FOwner.get(), count, peers);
        QCOMPARE(forms.size(), count);
        // Something sent last, just before the end, from every window.
        for (TForm2 *form : forms)
            QVERIFY(SendLine(form, QStringLiteral("bye")));
        // As at a real exit, the windows have been shown and painted.
        QTRY_VERIFY_WITH_TIMEOUT(AllGreen(forms), 30000);

        // The program ends: the owner goes with every window in it.
        QElapsedTimer clock;
        clock.start();
        FOwner.reset();
        // Most of this is the platform letting go of the windows; the
        // sockets' part is bounded on its own in the socket layer's tests.
        qInfo("closing %d windows at exit took %lld ms", count, clock.elapsed());
        // Each peer got every byte, then a clean end of stream.
        for (Peer &peer : peers) {
            QCOMPARE(peer.Receive(5, 5000), std::string("bye\r\n"));
            QVERIFY(peer.SeesClose(5000));
            char byte = 0;
            QCOMPARE(::recv(peer.Fd, &byte, 1, 0), ssize_t(0));
        }
    }

    void threeHundredCloseAtOnce()
    {
        constexpr int count = 300;
        constexpr int throughListener = 5;
        if (DescriptorLimit() < rlim_t(2 * count + 100))
            QSKIP("the descriptor limit is too low for 300 connections and their peers");
        const int port = [] {
            Listener probe;
            return probe.Port;
        }();

        TForm1 main;
        main.show();
        main.Edit1->setText(QString::number(port));
        QTest::mouseClick(main.Button1, Qt::LeftButton);
        QVERIFY(main.Timer1->isActive());
        // A few through the main window's listener, one per poll ...
        std::vector<Peer> peers;
        for (int i = 0; i < throughListener; ++i) {
            peers.push_back(ConnectTo(port));
            QVERIFY(peers.back().Valid());
        }
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(main).size(), throughListener, 10000);
        // ... and the rest adopted directly, which is what the listener does.
        const QList<TForm2 *> adopted = AcceptMany(&main, count - throughListener, peers);
        QCOMPARE(adopted.size(), count - throughListener);
        const QList<TForm2 *> forms = ConnectionWindows(main);
        QCOMPARE(forms.size(), count);
        QTRY_VERIFY_WITH_TIMEOUT(AllGreen(forms), 20000);

        // Every peer goes at once, every other one with a reset.
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (i % 2)
                peers[i].Reset();
            else
                peers[i].Close();
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(forms.begin(), forms.end(), ClosedByPeer), 30000);
        int resets = 0;
        for (const TForm2 *form : forms) {
            QCOMPARE(Panel(form, 1), QStringLiteral("Connection closed by peer"));
            QVERIFY(form->isVisible());
            // A reset connection is given up at once; one the peer only ended
            // stays up for what this side may still send.
            const bool reset = form->Connection->Socket() == INVALID_SOCKET;
            QCOMPARE(form->Edit1->isReadOnly(), reset);
            resets += reset ? 1 : 0;
        }
        QCOMPARE(resets, count / 2);

        // The main window still answers: its listener takes the next one.
        Peer late = ConnectTo(port);
        QVERIFY(late.Valid());
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(main).size(), count + 1, 5000);
        QVERIFY(main.StatusBar1->PanelText(1).endsWith(QStringLiteral(" accepted")));
        TForm2 *newest = nullptr;
        for (TForm2 *form : ConnectionWindows(main))
            if (!forms.contains(form))
                newest = form;
        QVERIFY(newest);
        QVERIFY(late.Send("still serving\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastShown(newest), QStringLiteral(" >still serving"), 5000);
    }

    // --- The loopback test cut short ------------------------------------

    void toSelfThenCloseMainWindow()
    {
        const int port = [] {
            Listener probe;
            return probe.Port;
        }();
        auto *main = new TForm1;
        QPointer<TForm1> watch = main;
        main->show();
        QVERIFY(QTest::qWaitForWindowExposed(main));
        main->Edit1->setText(QString::number(port));
        QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);

        // The click starts listening; its other steps are still due when the
        // user closes the window right after.
        QTest::mouseClick(main->Button3, Qt::LeftButton);
        QVERIFY(!main->Button1->isEnabled());
        QVERIFY(main->Edit2->text() != QStringLiteral("localhost"));
        QObject context;
        QTimer::singleShot(0, &context, [main] { main->close(); });
        // The program's own loop: the signal only comes from there. Should it
        // never come, the loop ends anyway.
        QTimer::singleShot(10000, &context, [] { QCoreApplication::exit(1); });
        const int exitCode = QCoreApplication::exec();
        QCOMPARE(exitCode, 0);
        QCOMPARE(lastClosed.count(), 1);

        // Well past the steps' time: none of them ran.
        QTest::qWait(3 * TForm1::ToSelfStepMs);
        QVERIFY(watch);
        QVERIFY(main->Edit2->text() != QStringLiteral("localhost"));
        QVERIFY(ConnectionWindows(*main).isEmpty());
        delete main;
    }
};

int main(int argc, char **argv)
{
    RaiseDescriptorLimit();
    UseOffscreenPlatform();
    QApplication application(argc, argv);
    TestForm2Peers test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_form2_peers.moc"
