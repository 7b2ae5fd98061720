// How the program holds up with many connection windows open: line latency
// beside idle windows, the longest busy turn of the event loop under a flood
// and under 100 MB of random bytes, a burst of new connections, the CPU that
// idle windows take, and the memory left after opening and closing many
// connections. Real windows on the offscreen platform, real loopback peers
// in this process. Prints figures; asserts nothing.
//
//   loop_bench [--only NAME] [--quick] [--no-syslog]
//
// NAME is one of latency, flood, random, burst, cpu, memory. --quick runs
// fewer samples and smaller loads (for a build that polls with waits, where
// the full runs would take hours). --no-syslog drops the system log entries.

#include "eventlog.h"
#include "turnwatch.h"
#include "loggingform.h"
#include "statusbar.h"
#include "unit1.h"
#include "unit2.h"
#include "windowpeers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const Usage =
    "usage: loop_bench [--only NAME] [--quick] [--no-syslog]\n"
    "  --only NAME   run one measurement: latency, flood, random, burst, cpu or memory\n"
    "  --quick       fewer samples and smaller loads\n"
    "  --no-syslog   drop the system log entries instead of writing them\n";

using TClock = std::chrono::steady_clock;

bool Quick = false;

double MsBetween(TClock::time_point AFrom, TClock::time_point ATo)
{
    return std::chrono::duration<double, std::milli>(ATo - AFrom).count();
}

bool SendAll(int AFd, const char *AData, std::size_t ASize)
{
    std::size_t sent = 0;
    while (sent < ASize) {
        const ssize_t n = ::send(AFd, AData + sent, ASize - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Calls back for every transcript line added to a window, with its text.
class TTranscriptWatch : public QObject {
public:
    TTranscriptWatch(TForm2 *AForm, std::function<void(const QString &)> ALine)
        : FDocument(AForm->Memo1->document()), FLine(std::move(ALine))
    {
        FSeen = FDocument->blockCount();
        connect(FDocument, &QTextDocument::contentsChanged, this, [this] {
            const int count = FDocument->blockCount();
            // A capped transcript drops lines at the top: look at the end.
            const int added = count - FSeen;
            QTextBlock block = FDocument->lastBlock();
            for (int i = 1; i < added && block.previous().isValid(); ++i)
                block = block.previous();
            for (; block.isValid(); block = block.next())
                FLine(block.text());
            FSeen = count;
        });
    }

private:
    QTextDocument *FDocument;
    std::function<void(const QString &)> FLine;
    int FSeen = 0;
};

double Percentile(std::vector<double> AValues, double AP)
{
    if (AValues.empty())
        return 0;
    std::sort(AValues.begin(), AValues.end());
    const auto index = static_cast<std::size_t>(AP * static_cast<double>(AValues.size() - 1) + 0.5);
    return AValues[std::min(index, AValues.size() - 1)];
}

// --- the measurements ---------------------------------------------------

void Latency(QWidget *AOwner)
{
    std::printf("Line latency, peer's send to the transcript, beside k idle windows\n");
    std::printf("  %5s %8s %9s %9s %9s\n", "k", "samples", "p50 ms", "p99 ms", "max ms");
    for (const int k : {0, 10, 100, 200}) {
        TServer server;
        std::vector<TJoined> idle = OpenIdle(AOwner, server, k);
        TJoined measured = OpenJoined(AOwner, server);
        measured.Form->show();
        RunFor(300);

        const int samples = Quick ? 6 : 200;
        std::vector<TClock::time_point> sent(samples);
        std::vector<double> latencies;
        std::atomic<int> shown{0};
        const QRegularExpression number(QStringLiteral("L(\\d+)$"));
        TTranscriptWatch watch(measured.Form, [&](const QString &ALine) {
            const auto match = number.match(ALine);
            if (!match.hasMatch())
                return;
            const int i = match.captured(1).toInt();
            if (i >= 0 && i < samples) {
                latencies.push_back(MsBetween(sent[i], TClock::now()));
                ++shown;
            }
        });
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            std::mt19937 jitter(7);
            for (int i = 0; i < samples && !stop; ++i) {
                const std::string line = "L" + std::to_string(i) + "\r\n";
                sent[i] = TClock::now();
                SendAll(measured.Peer, line.data(), line.size());
                // Spread the lines over the windows' ticks.
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + jitter() % 17));
            }
        });
        RunUntil([&] { return shown == samples; }, Quick ? 120000 : 60000);
        stop = true;
        peer.join();
        std::printf("  %5d %8zu %9.2f %9.2f %9.2f\n", k, latencies.size(), Percentile(latencies, 0.5),
                    Percentile(latencies, 0.99), Percentile(latencies, 1.0));
        std::fflush(stdout);
        ::close(measured.Peer);
        delete measured.Form;
        CloseAll(idle);
        qDeleteAll(AOwner->findChildren<TForm2 *>(Qt::FindDirectChildrenOnly));
    }
}

// Sends AData on a thread of its own, then closes.
std::thread SendAndClose(int APeer, std::shared_ptr<const std::string> AData, TClock::time_point *AStarted)
{
    return std::thread([APeer, AData, AStarted] {
        *AStarted = TClock::now();
        SendAll(APeer, AData->data(), AData->size());
        ::shutdown(APeer, SHUT_WR);
    });
}

bool ClosedByPeer(const TForm2 *AForm)
{
    return AForm->StatusBar1->PanelText(1) == QStringLiteral("Connection closed by peer");
}

void Flood(QWidget *AOwner)
{
    const int idleCount = 200;
    const int lines = Quick ? 2000 : 100000;
    TServer server;
    std::vector<TJoined> idle = OpenIdle(AOwner, server, idleCount);
    TJoined flooded = OpenJoined(AOwner, server);
    flooded.Form->show();
    RunFor(300);

    auto wire = std::make_shared<std::string>();
    for (int i = 0; i < lines; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "flood line %08d ", i);
        std::string line(text);
        line.resize(38, '.');
        *wire += line + "\r\n";
    }
    int shown = 0;
    TTranscriptWatch watch(flooded.Form, [&](const QString &ALine) {
        if (ALine.startsWith(QStringLiteral(" >flood line")))
            ++shown;
    });
    TTurnWatch turns;
    TClock::time_point started;
    std::thread peer = SendAndClose(flooded.Peer, wire, &started);
    RunUntil([&] { return shown >= lines; }, 600000);
    const TClock::time_point done = TClock::now();
    const double longest = turns.LongestMs();
    peer.join();
    const double seconds = MsBetween(started, done) / 1000;
    std::printf("Flood of %d lines into one window beside %d idle windows\n", lines, idleCount);
    std::printf("  shown %d, %.0f lines/s, longest busy turn %.1f ms\n", shown, shown / seconds, longest);
    std::fflush(stdout);
    ::close(flooded.Peer);
    CloseAll(idle);
    qDeleteAll(AOwner->findChildren<TForm2 *>(Qt::FindDirectChildrenOnly));
}

void RandomBytes(QWidget *AOwner)
{
    const std::size_t megabytes = Quick ? 10 : 100;
    TServer server;
    TJoined joined = OpenJoined(AOwner, server);
    joined.Form->show();
    RunFor(200);
    auto wire = std::make_shared<std::string>(megabytes * 1000 * 1000, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= wire->size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(wire->data() + i, &value, 8);
    }
    TTurnWatch turns;
    TClock::time_point started;
    std::thread peer = SendAndClose(joined.Peer, wire, &started);
    const bool finished = RunUntil([&] { return ClosedByPeer(joined.Form); }, 1800000);
    const TClock::time_point done = TClock::now();
    const double longest = turns.LongestMs();
    peer.join();
    const double seconds = MsBetween(started, done) / 1000;
    std::printf("%zu MB of random bytes from one peer%s\n", megabytes, finished ? "" : " (did not finish)");
    std::printf("  %.1f MB/s shown, longest busy turn %.1f ms\n", megabytes / seconds, longest);
    std::fflush(stdout);
    ::close(joined.Peer);
    qDeleteAll(AOwner->findChildren<TForm2 *>(Qt::FindDirectChildrenOnly));
}

void Burst()
{
    const int openCount = 200;
    const int burst = 20;
    TForm1 main;
    main.show();
    TServer server;
    std::vector<TJoined> open = OpenIdle(&main, server, openCount);
    main.Edit1->setText(QStringLiteral("0"));
    // Any free port: bind one, let it go, listen there.
    {
        TServer probe;
        main.Edit1->setText(QString::number(probe.Port));
    }
    main.Button1->click();
    RunFor(300);
    const auto incoming = [&] {
        int count = 0;
        for (const TForm2 *w : main.findChildren<TForm2 *>(Qt::FindDirectChildrenOnly))
            count += w->windowTitle().startsWith(QStringLiteral("Incomming from")) ? 1 : 0;
        return count;
    };
    std::vector<int> clients;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(main.Edit1->text().toInt()));
    const TClock::time_point started = TClock::now();
    for (int i = 0; i < burst; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        clients.push_back(fd);
    }
    RunUntil([&] { return incoming() >= burst; }, 120000);
    const double seconds = MsBetween(started, TClock::now()) / 1000;
    std::printf("Burst of %d new connections while %d windows are open\n", burst, openCount);
    std::printf("  accepted %d in %.2f s: %.1f per second\n", incoming(), seconds, incoming() / seconds);
    std::fflush(stdout);
    for (const int fd : clients)
        ::close(fd);
    CloseAll(open);
}

void Cpu(QWidget *AOwner)
{
    const int idleCount = 200;
    TServer server;
    std::vector<TJoined> idle = OpenIdle(AOwner, server, idleCount);
    for (TJoined &joined : idle)
        joined.Form->show();
    RunFor(1000);
    const int measureMs = Quick ? 3000 : 10000;
    const double before = CpuSeconds();
    const TClock::time_point started = TClock::now();
    RunFor(measureMs);
    const double cpu = CpuSeconds() - before;
    const double wall = MsBetween(started, TClock::now()) / 1000;
    std::printf("CPU with %d idle connection windows\n", idleCount);
    std::printf("  %.2f %% of one core over %.1f s\n", 100 * cpu / wall, wall);
    std::fflush(stdout);
    CloseAll(idle);
    qDeleteAll(AOwner->findChildren<TForm2 *>(Qt::FindDirectChildrenOnly));
}

void Memory(QWidget *AOwner)
{
    const int rounds = Quick ? 100 : 1000;
    TServer server;
    // One round first: what any first window costs (fonts, styles) is not
    // what this measures.
    auto round = [&] {
        TJoined joined = OpenJoined(AOwner, server);
        joined.Form->show();
        RunFor(1);
        joined.Form->close();
        ::close(joined.Peer);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    round();
    RunFor(200);
    malloc_trim(0);
    const long before = RssKiB();
    for (int i = 0; i < rounds; ++i)
        round();
    RunFor(500);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    malloc_trim(0);
    const long after = RssKiB();
    std::printf("Memory after opening and closing %d connections\n", rounds);
    std::printf("  RSS %.1f MB before, %.1f MB after: %.3f times\n", before / 1024.0, after / 1024.0,
                static_cast<double>(after) / static_cast<double>(before));
    std::fflush(stdout);
    qDeleteAll(AOwner->findChildren<TForm2 *>(Qt::FindDirectChildrenOnly));
}

} // namespace

int main(int argc, char **argv)
{
    static const char *const Names[] = {"latency", "flood", "random", "burst", "cpu", "memory"};
    QString only;
    bool syslogOff = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Usage, stdout);
            return 0;
        }
        const bool known = i + 1 < argc && std::find_if(std::begin(Names), std::end(Names), [&](const char *AName) {
                                               return std::strcmp(AName, argv[i + 1]) == 0;
                                           }) != std::end(Names);
        if (std::strcmp(argv[i], "--only") == 0 && known) {
            only = QString::fromLatin1(argv[++i]);
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            Quick = true;
        } else if (std::strcmp(argv[i], "--no-syslog") == 0) {
            syslogOff = true;
        } else {
            std::fprintf(stderr, "loop_bench: unknown option %s\n%s", argv[i], Usage);
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's notes about the offscreen platform and fonts would bury the figures.
    qInstallMessageHandler([](QtMsgType AType, const QMessageLogContext &, const QString &AMessage) {
        if (AType >= QtCriticalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(AMessage));
    });
    QApplication application(argc, argv);
    if (syslogOff)
        TEventLog::SetSink([](TEventType, const QString &) {});
    RaiseFileLimit();
    std::printf("system log %s%s\n", syslogOff ? "off" : "on", Quick ? ", quick run" : "");

    // Stands for the main window, which owns the system log writer.
    TLoggingForm owner;
    auto wanted = [&](const char *AName) { return only.isEmpty() || only == QLatin1String(AName); };
    if (wanted("latency"))
        Latency(&owner);
    if (wanted("flood"))
        Flood(&owner);
    if (wanted("random"))
        RandomBytes(&owner);
    if (wanted("burst"))
        Burst();
    if (wanted("cpu"))
        Cpu(&owner);
    if (wanted("memory"))
        Memory(&owner);
    return 0;
}
