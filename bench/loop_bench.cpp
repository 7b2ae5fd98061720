// How the program holds up with many connection windows open: line latency
// beside idle windows; the rate shown and the longest busy turn of the event
// loop while one window receives beside 200 idle ones a flood of 40-byte
// lines, 100 MB of random bytes, a stream of 64 KiB lines, or a flood into a
// transcript already at its cap; a huge line received and a huge line sent;
// a burst of new connections, the CPU that idle windows take, and the memory
// left after opening and closing many connections. Real windows on the
// offscreen platform (or the one QT_QPA_PLATFORM names: xcb under xvfb-run
// for real windows), real loopback peers in this process. Every receiving
// case is set against its reference, run first beside the same idle windows:
// the same bytes read by a socket link alone into a transcript model, with
// no window (bench/barelink.h). Prints figures; asserts nothing.
//
//   loop_bench [--only NAME] [--quick] [--no-syslog]
//
// NAME is one of latency, flood, random, long, cap, huge, burst, cpu,
// memory. --quick runs fewer samples and smaller loads (for a build that
// polls with waits, where the full runs would take hours). --no-syslog drops
// the system log entries.

#include "benchargs.h"
#include "barelink.h"
#include "eventlog.h"
#include "floodwire.h"
#include "lineview.h"
#include "loggingform.h"
#include "quietgui.h"
#include "statusbar.h"
#include "turnwatch.h"
#include "unit1.h"
#include "unit2.h"
#include "windowpeers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextLayout>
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
    "  --only NAME   run one measurement: latency, flood, random, long, cap, huge, burst, cpu or memory\n"
    "  --quick       fewer samples and smaller loads\n"
    "  --no-syslog   drop the system log entries instead of writing them\n";

using TClock = std::chrono::steady_clock;

bool Quick = false;

double MsBetween(TClock::time_point AFrom, TClock::time_point ATo)
{
    return std::chrono::duration<double, std::milli>(ATo - AFrom).count();
}

// Calls back for every transcript line added to a window, with its text,
// at the moment the window tells its view: the view is given this source in
// place of the window's own, which it reads through, and asks how many lines
// there are whenever it is told of new ones.
class TTranscriptWatch : public TLineSource {
public:
    TTranscriptWatch(TForm2 *AForm, std::function<void(const QString &)> ALine)
        : FForm(AForm), FShown(AForm->Memo1->Source()), FLine(std::move(ALine))
    {
        FSeen = Total();
        FForm->Memo1->SetSource(this);
    }
    ~TTranscriptWatch() override
    {
        if (FForm)
            FForm->Memo1->SetSource(FShown);
    }

    int LineCount() const override
    {
        const TTranscript &model = FForm->Transcript();
        for (qint64 total = Total(); FSeen < total; ++FSeen) {
            const qint64 at = FSeen - model.DroppedLines();
            if (at >= 0)
                FLine(FShown->Look(static_cast<int>(at)).Text);
        }
        return FShown->LineCount();
    }
    TLineLook Look(int ALine) const override { return FShown->Look(ALine); }

private:
    qint64 Total() const { return FForm->Transcript().DroppedLines() + FForm->Transcript().Size(); }

    QPointer<TForm2> FForm;
    const TLineSource *FShown;
    std::function<void(const QString &)> FLine;
    mutable qint64 FSeen = 0;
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
                SendEverything(measured.Peer, line.data(), line.size());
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

bool ClosedByPeer(const TForm2 *AForm)
{
    return AForm->StatusBar1->PanelText(1) == QStringLiteral("Connection closed by peer");
}

constexpr int IdleWindows = 200;

// The first time a program shapes a script, Qt looks for a font that has
// it, tens of milliseconds each: once in a program's life, not once per
// flood. The first lines of AWire are laid out in AFonts (for AMs at most),
// so that the runs find the fonts of their scripts found; the time it took.
double WarmFonts(const QList<QFont> &AFonts, const std::string &AWire, int AMs)
{
    QElapsedTimer clock;
    clock.start();
    std::size_t at = 0;
    for (int lines = 0; lines < 3000 && at < AWire.size() && clock.elapsed() < AMs; ++lines) {
        std::size_t end = AWire.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = AWire.size();
        for (const QFont &font : AFonts) {
            QTextLayout layout(TranscriptText(std::string_view(AWire).substr(at, end - at)), font);
            layout.beginLayout();
            for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine())
                row.setLineWidth(300);
            layout.endLayout();
        }
        at = end + 1;
    }
    return clock.nsecsElapsed() / 1e6;
}

// One window beside IdleWindows idle ones receives AWire from a peer that
// then ends its stream; with APrefill, the window first receives that many
// lines (not measured), so that the measured lines arrive at a transcript
// at its cap. Prints what the window showed against the reference: the same
// bytes read by a socket link alone beside the same idle windows.
void Receiving(QWidget *AOwner, const char *ATitle, const std::string &AWire, int APrefill, bool AWarmFonts = false)
{
    TServer server;
    std::vector<TJoined> idle = OpenIdle(AOwner, server, IdleWindows);
    for (TJoined &joined : idle)
        joined.Form->show();
    RunFor(300);
    const TBareRun bare = RunBareLink(AWire, APrefill);

    TJoined window = OpenJoined(AOwner, server);
    window.Form->show();
    RunFor(300);
    // The transcript's font, and the status bar's.
    const double warming = AWarmFonts
        ? WarmFonts({window.Form->Memo1->font(), window.Form->StatusBar1->Panel(1)->font()}, AWire, 20000)
        : 0;
    if (APrefill > 0) {
        const std::string fill = FloodLines(0, APrefill);
        std::thread filler([&] { SendEverything(window.Peer, fill.data(), fill.size()); });
        const TTranscript &model = window.Form->Transcript();
        RunUntil([&] { return model.DroppedLines() + model.Size() >= APrefill + 1; }, 600000);
        filler.join();
        RunFor(300);
    }
    const TTranscript &model = window.Form->Transcript();
    const qint64 linesBefore = model.DroppedLines() + model.Size();
    TTurnWatch turns;
    const TClock::time_point started = TClock::now();
    std::thread peer([&] {
        SendEverything(window.Peer, AWire.data(), AWire.size());
        ::shutdown(window.Peer, SHUT_WR);
    });
    const bool finished = RunUntil([&] { return ClosedByPeer(window.Form); }, 1800000);
    const double seconds = MsBetween(started, TClock::now()) / 1000;
    const double longest = turns.LongestMs();
    const double longestCpu = turns.LongestCpuMs();
    peer.join();
    // The closed stream shows as one more, empty line.
    const qint64 lines = model.DroppedLines() + model.Size() - linesBefore - 1;
    const double megabytes = AWire.size() / 1e6;

    std::printf("%s, one window beside %d idle windows%s%s\n", ATitle, IdleWindows,
                APrefill > 0 ? ", its transcript at its cap" : "", finished ? "" : " (did not finish)");
    if (AWarmFonts)
        std::printf("  fonts for these scripts found before the run, as a program does once: %.0f ms\n", warming);
    std::printf("  window:    %9.0f lines/s %8.1f MB/s   longest busy turn %6.1f ms, %6.1f ms of CPU   (%lld lines)\n",
                lines / seconds, megabytes / seconds, longest, longestCpu, static_cast<long long>(lines));
    if (bare.Finished) {
        std::printf("  reference: %9.0f lines/s %8.1f MB/s   longest busy turn %6.1f ms, %6.1f ms of CPU   (the socket "
                    "link alone)\n",
                    bare.Lines / bare.Seconds, megabytes / bare.Seconds, bare.LongestTurnMs, bare.LongestTurnCpuMs);
        std::printf("  ratios:    %.2f of the reference's rate, %.2f times its longest turn (%.2f in CPU)\n",
                    bare.Seconds / seconds, longest / std::max(0.001, bare.LongestTurnMs),
                    longestCpu / std::max(0.001, bare.LongestTurnCpuMs));
    }
    std::printf("  goals: longest turn <= 16 ms; >= 200000 lines/s of 40 bytes, >= 30 MB/s of random bytes\n");
    std::fflush(stdout);
    ::close(window.Peer);
    CloseAll(idle);
    qDeleteAll(AOwner->findChildren<TForm2 *>(Qt::FindDirectChildrenOnly));
}

void Flood(QWidget *AOwner)
{
    const int lines = Quick ? 2000 : 100000;
    Receiving(AOwner, qPrintable(QStringLiteral("Flood of %1 lines of 40 bytes").arg(lines)), FloodLines(0, lines), 0);
}

void RandomBytes(QWidget *AOwner)
{
    const std::size_t megabytes = Quick ? 10 : 100;
    Receiving(AOwner, qPrintable(QStringLiteral("%1 MB of random bytes").arg(megabytes)), RandomWire(megabytes), 0,
              true);
}

void LongLines(QWidget *AOwner)
{
    // Printable bytes without a space: a base64 blob, split by nothing but
    // the line ends.
    const int lines = Quick ? 20 : 400;
    const std::size_t length = 64 * 1024 - 2;
    std::string wire;
    wire.reserve(lines * (length + 2));
    std::mt19937 random(7);
    for (int i = 0; i < lines; ++i) {
        for (std::size_t j = 0; j < length; ++j)
            wire += static_cast<char>('A' + random() % 26);
        wire += "\r\n";
    }
    Receiving(AOwner, qPrintable(QStringLiteral("A stream of %1 lines of 64 KiB").arg(lines)), wire, 0);
}

void AtTheCap(QWidget *AOwner)
{
    const int lines = Quick ? 2000 : 100000;
    Receiving(AOwner, qPrintable(QStringLiteral("Flood of %1 lines of 40 bytes").arg(lines)),
              FloodLines(TForm2::MaxTranscriptLines, lines), TForm2::MaxTranscriptLines);
}

// A line of megabytes, received and sent: the status and the log get a
// bounded text, the transcript the whole line; the window must not freeze.
void HugeLines(QWidget *AOwner)
{
    const std::size_t size = 5 * 1000 * 1000;
    std::string line(size, 'h');
    for (std::size_t i = 97; i < size; i += 97)
        line[i] = ' ';
    TServer server;
    std::vector<TJoined> idle = OpenIdle(AOwner, server, IdleWindows);
    for (TJoined &joined : idle)
        joined.Form->show();
    TJoined window = OpenJoined(AOwner, server);
    window.Form->show();
    RunFor(300);
    std::printf("Huge lines of %.0f MB, one window beside %d idle windows\n", size / 1e6, IdleWindows);

    // Received: the socket hands it out in pieces of 64 KiB.
    {
        const std::string wire = line + "\r\n";
        const TTranscript &model = window.Form->Transcript();
        const qint64 before = model.DroppedLines() + model.Size();
        const qint64 pieces = static_cast<qint64>((size + TTCPBlockSocket::MaxLineLength - 1)
                                                  / TTCPBlockSocket::MaxLineLength);
        TTurnWatch turns;
        const TClock::time_point started = TClock::now();
        std::thread peer([&] { SendEverything(window.Peer, wire.data(), wire.size()); });
        const bool finished
            = RunUntil([&] { return model.DroppedLines() + model.Size() - before >= pieces; }, 120000);
        const double ms = MsBetween(started, TClock::now());
        RunFor(100);
        const double longest = turns.LongestMs();
        const double longestCpu = turns.LongestCpuMs();
        peer.join();
        std::printf("  received: in the transcript after %.0f ms%s, longest busy turn %.1f ms (%.1f ms of CPU), "
                    "status %lld characters\n",
                    ms, finished ? "" : " (not all)", longest, longestCpu,
                    static_cast<long long>(window.Form->StatusBar1->PanelText(1).size()));
    }
    // Sent: typed into the field (not measured: the field is not the
    // transcript's), then Enter.
    {
        window.Form->Edit1->setText(QString::fromLatin1(line.data(), qsizetype(line.size())));
        RunFor(100);
        std::string got;
        std::atomic<bool> reading{true};
        std::thread reader([&] {
            char buffer[65536];
            while (reading && got.size() < size + 2) {
                pollfd p{window.Peer, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::recv(window.Peer, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                got.append(buffer, static_cast<std::size_t>(n));
            }
        });
        TTurnWatch turns;
        const TClock::time_point started = TClock::now();
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(window.Form->Edit1, &enter);
        const double sendMs = MsBetween(started, TClock::now());
        RunFor(300);
        const double longest = turns.LongestMs();
        const double longestCpu = turns.LongestCpuMs();
        reading = false;
        reader.join();
        std::printf("  sent: Enter handled in %.0f ms, longest busy turn %.1f ms (%.1f ms of CPU; the Enter "
                    "included), status %lld characters, the peer got %.1f MB\n",
                    sendMs, longest, longestCpu, static_cast<long long>(window.Form->StatusBar1->PanelText(1).size()),
                    got.size() / 1e6);
    }
    std::fflush(stdout);
    ::close(window.Peer);
    CloseAll(idle);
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
    std::string only;
    bool syslogOff = false;
    const int done = TBenchArgs("loop_bench", Usage)
        .Choice("--only", only, {"latency", "flood", "random", "long", "cap", "huge", "burst", "cpu", "memory"})
        .Switch("--quick", Quick).Switch("--no-syslog", syslogOff)
        .Parse(argc, argv);
    if (done >= 0)
        return done;
    PrepareQuietGui();
    QApplication application(argc, argv);
    if (syslogOff)
        TEventLog::SetSink([](TEventType, const QString &) {});
    RaiseFileLimit();
    std::printf("system log %s%s\n", syslogOff ? "off" : "on", Quick ? ", quick run" : "");

    // Stands for the main window, which owns the system log writer.
    TLoggingForm owner;
    auto wanted = [&](const char *AName) { return only.empty() || only == AName; };
    if (wanted("latency"))
        Latency(&owner);
    if (wanted("flood"))
        Flood(&owner);
    if (wanted("random"))
        RandomBytes(&owner);
    if (wanted("long"))
        LongLines(&owner);
    if (wanted("cap"))
        AtTheCap(&owner);
    if (wanted("huge"))
        HugeLines(&owner);
    if (wanted("burst"))
        Burst();
    if (wanted("cpu"))
        Cpu(&owner);
    if (wanted("memory"))
        Memory(&owner);
    return 0;
}
