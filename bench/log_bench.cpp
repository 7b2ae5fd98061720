// The system log under a flood. One connection window receives a flood of
// 40-byte lines, or random bytes, from a loopback peer, while a receiver on
// a thread of its own reads the log's socket as fast as it can, as a log
// daemon would. Prints the lines the window showed per second beside the
// entries the receiver got per second, how many entries were lost (those
// the writer dropped, and those that never arrived), and the longest turn
// of the event loop meanwhile: the longest time the window left its user
// waiting. Each case runs again with the log off (a sink that drops the
// entries), so that the log's cost shows in the same run.
//
//   log_bench [--lines N] [--mb N] [--only flood|random] [--no-reference]
//
// The receiver's queue is the system's (net.unix.max_dgram_qlen): a desktop
// has 512 datagrams, a container often 10.

#include "benchargs.h"
#include "barelink.h"
#include "eventlog.h"
#include "floodwire.h"
#include "loggingform.h"
#include "quietgui.h"
#include "statusbar.h"
#include "turnwatch.h"
#include "unit2.h"
#include "windowpeers.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const Usage = "usage: log_bench [--lines N] [--mb N] [--only flood|random] [--no-reference]\n"
                          "  --lines N        lines of 40 bytes in the flood (1000000)\n"
                          "  --mb N           megabytes of random bytes (100)\n"
                          "  --only NAME      run one case: flood or random\n"
                          "  --no-reference   skip the runs with the log off\n";

using TClock = std::chrono::steady_clock;

const QByteArray Incoming = "Incomming message: ";
const QByteArray FloodPrefix = Incoming + " >flood line ";
const QByteArray ClosedText = "Connection closed by peer";

long long MaxDatagramQueue()
{
    std::ifstream file("/proc/sys/net/unix/max_dgram_qlen");
    long long value = -1;
    file >> value;
    return value;
}

// The log daemon's end: a datagram socket bound to a path of the bench's
// own, read by a thread of its own as fast as it can. It counts the entries
// of received lines, checks a flood's numbers come in order, and notes when
// the last one came.
class TLogReceiver {
public:
    explicit TLogReceiver(const QByteArray &APath)
    {
        FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, APath.constData(), static_cast<std::size_t>(APath.size()));
        if (::bind(FFd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            std::perror("log receiver");
        FThread = std::thread([this] { Run(); });
    }
    ~TLogReceiver()
    {
        FStop = true;
        FThread.join();
        ::close(FFd);
    }
    TLogReceiver(const TLogReceiver &) = delete;
    TLogReceiver &operator=(const TLogReceiver &) = delete;

    // Forgets what came so far; entries of a flood start again at 0.
    void Restart()
    {
        FLines = 0;
        FOutOfOrder = 0;
        FDropReports = 0;
        FClosed = false;
        FNextNumber = 0;
    }

    long long Lines() const { return FLines; }
    long long OutOfOrder() const { return FOutOfOrder; }
    long long DropReports() const { return FDropReports; }
    bool Closed() const { return FClosed; }
    TClock::time_point LastLineAt() const { return TClock::time_point(TClock::duration(FLastLineAt.load())); }

private:
    void Run()
    {
        constexpr int Batch = 64;
        constexpr std::size_t Room = 64 * 1024;
        std::vector<char> buffers(Batch * Room);
        std::vector<iovec> parts(Batch);
        std::vector<mmsghdr> messages(Batch);
        while (!FStop) {
            pollfd p{FFd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            for (int i = 0; i < Batch; ++i) {
                parts[i] = {buffers.data() + i * Room, Room};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = ::recvmmsg(FFd, messages.data(), Batch, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < got; ++i)
                Take(QByteArrayView(buffers.data() + i * Room, messages[i].msg_len));
        }
    }

    void Take(QByteArrayView AEntry)
    {
        // "<PRI>Mmm dd hh:mm:ss TAG[PID]: message"
        const qsizetype tagEnd = AEntry.indexOf("]: ");
        if (tagEnd < 0)
            return;
        const QByteArrayView message = AEntry.sliced(tagEnd + 3);
        if (message.startsWith(Incoming)) {
            if (message.startsWith(FloodPrefix)) {
                const long long number = message.sliced(FloodPrefix.size(), 8).toLongLong();
                if (number != FNextNumber)
                    ++FOutOfOrder;
                FNextNumber = number + 1;
            }
            FLastLineAt = TClock::now().time_since_epoch().count();
            ++FLines;
        } else if (message == ClosedText) {
            FClosed = true;
        } else if (message.startsWith("Dropped ")) {
            ++FDropReports;
        }
    }

    int FFd = -1;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::atomic<long long> FLines{0};
    std::atomic<long long> FOutOfOrder{0};
    std::atomic<long long> FDropReports{0};
    std::atomic<bool> FClosed{false};
    std::atomic<TClock::rep> FLastLineAt{0};
    std::atomic<long long> FNextNumber{0};
};

double SecondsBetween(TClock::time_point AFrom, TClock::time_point ATo)
{
    return std::chrono::duration<double>(ATo - AFrom).count();
}

struct TRun {
    bool Finished = false;
    long long Lines = 0;
    double ShownSeconds = 0;
    long long Entries = 0;
    double LoggedSeconds = 0;
    qint64 Dropped = 0;
    long long OutOfOrder = 0;
    long long DropReports = 0;
    double LongestTurnMs = 0;
    double LongestTurnCpuMs = 0;
};

// AWire into a fresh window; with AReceiver, the log goes to it, and the
// run lasts until the receiver has the window's last entry too.
TRun Flood(QWidget *AOwner, TServer &AServer, const std::string &AWire, TLogReceiver *AReceiver)
{
    TRun run;
    TJoined window = OpenJoined(AOwner, AServer);
    window.Form->show();
    RunFor(300);
    if (AReceiver)
        AReceiver->Restart();
    const qint64 droppedBefore = GlobalEventLog->Dropped();
    const TTranscript &model = window.Form->Transcript();
    const qint64 linesBefore = model.DroppedLines() + model.Size();

    TTurnWatch turns;
    const TClock::time_point started = TClock::now();
    std::thread peer([&] {
        SendEverything(window.Peer, AWire.data(), AWire.size());
        ::shutdown(window.Peer, SHUT_WR);
    });
    run.Finished = RunUntil(
        [&] {
            return window.Form->StatusBar1->PanelText(1) == QString::fromLatin1(ClosedText);
        },
        600000);
    const TClock::time_point shown = TClock::now();
    peer.join();
    run.Lines = model.DroppedLines() + model.Size() - linesBefore;
    run.ShownSeconds = SecondsBetween(started, shown);
    if (AReceiver) {
        // Whatever still waits leaves now; a writer that lost entries never
        // gets them all there, so the wait ends a while after the last came.
        TClock::time_point lastSeen = TClock::now();
        long long seen = -1;
        RunUntil(
            [&] {
                if (AReceiver->Lines() >= run.Lines && AReceiver->Closed())
                    return true;
                if (AReceiver->Lines() != seen) {
                    seen = AReceiver->Lines();
                    lastSeen = TClock::now();
                }
                return SecondsBetween(lastSeen, TClock::now()) > 3;
            },
            600000);
        run.Entries = AReceiver->Lines();
        run.LoggedSeconds = SecondsBetween(started, AReceiver->LastLineAt());
        run.OutOfOrder = AReceiver->OutOfOrder();
        run.DropReports = AReceiver->DropReports();
    }
    run.Dropped = GlobalEventLog->Dropped() - droppedBefore;
    run.LongestTurnMs = turns.LongestMs();
    run.LongestTurnCpuMs = turns.LongestCpuMs();
    ::close(window.Peer);
    delete window.Form;
    return run;
}

void Report(const char *ATitle, double AMegabytes, const TRun &ALogged, const TRun *AReference)
{
    std::printf("%s%s\n", ATitle, ALogged.Finished ? "" : " (did not finish)");
    std::printf("  shown:     %9.0f lines/s %7.1f MB/s   (%lld lines in %.3f s)\n", ALogged.Lines / ALogged.ShownSeconds,
                AMegabytes / ALogged.ShownSeconds, ALogged.Lines, ALogged.ShownSeconds);
    std::printf("  logged:    %9.0f entries/s            (%lld of %lld entries in %.3f s, %lld missing, "
                "%lld dropped by the writer, %lld out of order, %lld drop warnings)\n",
                ALogged.Entries / std::max(1e-9, ALogged.LoggedSeconds), ALogged.Entries, ALogged.Lines,
                ALogged.LoggedSeconds, ALogged.Lines - ALogged.Entries, static_cast<long long>(ALogged.Dropped),
                ALogged.OutOfOrder, ALogged.DropReports);
    std::printf("  longest event-loop turn: %.1f ms, %.1f ms of CPU\n", ALogged.LongestTurnMs, ALogged.LongestTurnCpuMs);
    if (AReference) {
        std::printf("  log off:   %9.0f lines/s %7.1f MB/s   longest turn %.1f ms, %.1f ms of CPU\n",
                    AReference->Lines / AReference->ShownSeconds, AMegabytes / AReference->ShownSeconds,
                    AReference->LongestTurnMs, AReference->LongestTurnCpuMs);
        std::printf("  with the log: %.2f of the rate without it\n",
                    AReference->ShownSeconds / ALogged.ShownSeconds);
    }
    std::fflush(stdout);
}

void Case(QWidget *AOwner, TLogReceiver &AReceiver, const char *ATitle, const std::string &AWire, bool AReference)
{
    TServer server;
    // The first time a program shows a script, Qt looks for a font that has
    // it: once in a program's life, not in every flood. A first piece of
    // the same bytes, not measured, finds them.
    {
        TEventLog::TSink previous = TEventLog::SetSink([](TEventType, const QString &) {});
        Flood(AOwner, server, AWire.substr(0, std::min<std::size_t>(AWire.size(), 2 * 1000 * 1000)), nullptr);
        TEventLog::SetSink(std::move(previous));
    }
    const TRun logged = Flood(AOwner, server, AWire, &AReceiver);
    TRun reference;
    if (AReference) {
        TEventLog::TSink previous = TEventLog::SetSink([](TEventType, const QString &) {});
        reference = Flood(AOwner, server, AWire, nullptr);
        TEventLog::SetSink(std::move(previous));
    }
    Report(ATitle, AWire.size() / 1e6, logged, AReference ? &reference : nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    int lines = 1000000;
    int megabytes = 100;
    std::string only;
    bool reference = true;
    const int done = TBenchArgs("log_bench", Usage)
        .Number("--lines", lines).Number("--mb", megabytes).Choice("--only", only, {"flood", "random"})
        .Switch("--no-reference", reference, false)
        .Parse(argc, argv);
    if (done >= 0)
        return done;
    PrepareQuietGui();
    QApplication application(argc, argv);
    QTemporaryDir directory(QDir::tempPath() + QStringLiteral("/logbench-XXXXXX"));
    const QByteArray path = QFile::encodeName(directory.filePath(QStringLiteral("log")));
    TLogReceiver receiver(path);

    // Stands for the main window, which owns the system log writer.
    TLoggingForm owner;
    GlobalEventLog->SetSocketPath(path);
    std::printf("log_bench: receiver's queue %lld datagrams (net.unix.max_dgram_qlen)\n", MaxDatagramQueue());

    if (only.empty() || only == "flood")
        Case(&owner, receiver, qPrintable(QStringLiteral("Flood of %1 lines of 40 bytes").arg(lines)),
             FloodLines(0, lines), reference);
    if (only.empty() || only == "random")
        Case(&owner, receiver, qPrintable(QStringLiteral("%1 MB of random bytes").arg(megabytes)),
             RandomWire(static_cast<std::size_t>(megabytes)), reference);
    return 0;
}
