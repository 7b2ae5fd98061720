// A peer floods one connection window with 100,000 lines of 40 bytes (CR LF
// included); the window runs on the offscreen platform (or the one
// QT_QPA_PLATFORM names: xcb under xvfb-run for a real window) until every
// line is in its transcript. Prints the lines shown per second, how long the
// window's polls (Timer1 ticks) took, and the longest turn of the event loop:
// the longest time the window left its user waiting. The reference, run
// first in the same process: the same lines read by a socket link alone,
// into a transcript model, with no window. Then, on the full transcript:
// the memory it took against the bytes of its lines, and the time "Show
// bytes as hex" takes to show the transcript anew (until it is painted)
// against a repaint of the same view. Last, the main window's log filled
// with as many messages of 40 bytes: its memory against their bytes.
//
//   form2_flood [--lines N] [--no-syslog] [--times] [--hex] [--no-reference]
//
// --no-syslog replaces the system log writer by a sink that drops entries,
// to tell the cost of one log entry per shown line from the rest. --times
// and --hex turn the window's switches on, so that every line is rendered
// with its time or as hex pairs; the check of the lines shown then only
// counts them.

#include "benchargs.h"
#include "barelink.h"
#include "eventlog.h"
#include "lineview.h"
#include "loggingform.h"
#include "quietgui.h"
#include "transcriptmenu.h"
#include "turnwatch.h"
#include "unit1.h"
#include "unit2.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <malloc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const Usage = "usage: form2_flood [--lines N] [--no-syslog] [--times] [--hex] [--no-reference]\n"
                          "  --lines N        lines the peer sends (100000)\n"
                          "  --no-syslog      drop the system log entries instead of writing them\n"
                          "  --times          the window shows every line with its time\n"
                          "  --hex            the window shows every line as hex pairs\n"
                          "  --no-reference   skip the socket link without a window\n";

constexpr int LineBytes = 40; // CR LF included

std::string Line(int AIndex)
{
    char text[LineBytes + 1];
    std::snprintf(text, sizeof text, "flood line %08d ", AIndex);
    std::string line(text);
    line.resize(LineBytes - 2, '.');
    return line;
}

// Times the window's ticks: the timer event arrives before the window's
// handler runs, and a slot connected after the window's runs after it.
class TickTimer : public QObject {
public:
    explicit TickTimer(QTimer *ATimer) : FTimer(ATimer)
    {
        FTimer->installEventFilter(this);
        connect(FTimer, &QTimer::timeout, this, [this] {
            if (!FRunning)
                return;
            FRunning = false;
            Durations.push_back(FClock.nsecsElapsed() / 1000);
            if (AfterTick)
                AfterTick();
        });
    }

    std::vector<qint64> Durations; // microseconds
    std::function<void()> AfterTick;

protected:
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override
    {
        if (AWatched == FTimer && AEvent->type() == QEvent::Timer) {
            FRunning = true;
            FClock.start();
        }
        return false;
    }

private:
    QTimer *FTimer;
    QElapsedTimer FClock;
    bool FRunning = false;
};

// A loopback listener on a port the system picks.
int ListenAnyPort(int *APort)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("listen");
        return -1;
    }
    *APort = ntohs(address.sin_port);
    return listener;
}

// The connection a window or a link makes to AListener, once it is there;
// the event loop runs meanwhile.
int AcceptFrom(int AListener)
{
    QElapsedTimer connecting;
    connecting.start();
    pollfd pending{AListener, POLLIN, 0};
    while (::poll(&pending, 1, 0) != 1 && connecting.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (::poll(&pending, 1, 0) != 1)
        return -1;
    return ::accept4(AListener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Resident memory once freed memory went back to the system.
long SettledRssKiB()
{
    QCoreApplication::processEvents();
    malloc_trim(0);
    FILE *statm = std::fopen("/proc/self/statm", "r");
    long pages = 0;
    long resident = 0;
    if (statm) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Milliseconds from AChange until AView has painted what it changed.
double UntilPainted(TLineView *AView, const std::function<void()> &AChange)
{
    const qint64 paints = AView->Stats().Paints;
    QElapsedTimer clock;
    clock.start();
    AChange();
    while (AView->Stats().Paints == paints && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    int lines = 100000;
    bool syslogOff = false;
    bool times = false;
    bool hex = false;
    bool reference = true;
    const int done = TBenchArgs("form2_flood", Usage)
        .Number("--lines", lines).Switch("--no-syslog", syslogOff).Switch("--times", times).Switch("--hex", hex)
        .Switch("--no-reference", reference, false)
        .Parse(argc, argv);
    if (done >= 0)
        return done;
    PrepareQuietGui();
    QApplication application(argc, argv);
    if (syslogOff)
        TEventLog::SetSink([](TEventType, const QString &) {});

    // Stands for the main window, which owns the system log writer.
    TLoggingForm mainWindow;

    std::string wire;
    wire.reserve(static_cast<std::size_t>(lines) * LineBytes);
    for (int i = 1; i <= lines; ++i)
        wire += Line(i) + "\r\n";
    const QString lastLine = TForm2::ReceivedLine + QString::fromStdString(Line(lines));

    const TBareRun bare = reference ? RunBareLink(wire) : TBareRun();

    int portNumber = 0;
    const int listener = ListenAnyPort(&portNumber);
    if (listener < 0)
        return 1;
    const QString port = QString::number(portNumber);
    TForm2 *form = TForm2::Connect(&mainWindow, QStringLiteral("127.0.0.1"), port);
    // The window connects from the event loop.
    const int peer = AcceptFrom(listener);
    if (peer < 0) {
        std::fprintf(stderr, "the window did not connect\n");
        return 1;
    }
    form->Menu1()->ShowTimesAction->setChecked(times);
    form->Menu1()->ShowHexAction->setChecked(hex);
    const bool plain = !times && !hex;
    form->show();
    const TLineSource *shown = form->Memo1->Source();
    const long rssBefore = SettledRssKiB();

    TickTimer ticks(form->Timer1);
    TTurnWatch turns;
    QElapsedTimer clock;
    qint64 doneAfterMs = -1;
    // With a switch on, the last line is known by the model instead.
    const QByteArray lastBytes = QByteArray::fromStdString(Line(lines));
    ticks.AfterTick = [&] {
        const TTranscript &model = form->Transcript();
        const bool done = plain ? shown->Look(shown->LineCount() - 1).Text == lastLine
                                : model.Size() > 0 && model.At(model.Size() - 1).Bytes == lastBytes
                                      && shown->LineCount() == model.Size();
        if (done) {
            doneAfterMs = clock.elapsed();
            // exit, not quit: quit closes the windows first, and the
            // transcript is read after the loop.
            QCoreApplication::exit(0);
        }
    };
    // However it goes, the run ends.
    QTimer::singleShot(120000, &application, [] { QCoreApplication::exit(1); });

    clock.start();
    std::thread flood([&] { SendEverything(peer, wire.data(), wire.size()); });
    application.exec();
    flood.join();

    // Every line, in order, each once: the transcript keeps the last
    // MaxTranscriptLines lines.
    const int kept = std::min(lines, TForm2::MaxTranscriptLines);
    bool complete = doneAfterMs >= 0 && shown->LineCount() >= kept;
    for (int i = lines, at = shown->LineCount() - 1; plain && complete && i > lines - kept; --i, --at)
        complete = at >= 0 && shown->Look(at).Text == TForm2::ReceivedLine + QString::fromStdString(Line(i));

    std::vector<qint64> durations = ticks.Durations;
    std::sort(durations.begin(), durations.end());
    const double longestMs = durations.empty() ? 0.0 : durations.back() / 1000.0;
    const double medianMs = durations.empty() ? 0.0 : durations[durations.size() / 2] / 1000.0;
    const double seconds = doneAfterMs / 1000.0;

    std::printf("form2_flood: %d lines of %d bytes, system log %s%s%s\n", lines, LineBytes,
                syslogOff ? "off (dropping sink)" : "on", times ? ", Show times" : "", hex ? ", Show bytes as hex" : "");
    if (!complete) {
        std::printf("  NOT all lines shown in order (done after %lld ms)\n", static_cast<long long>(doneAfterMs));
        ::close(peer);
        ::close(listener);
        return 1;
    }
    const double turnMs = turns.LongestMs();
    const double turnCpuMs = turns.LongestCpuMs();
    std::printf("  all shown after %.3f s: %.0f lines/s (goal >= 200000)\n", seconds, lines / seconds);
    std::printf("  ticks: %zu, longest %.1f ms, median %.1f ms\n", durations.size(), longestMs, medianMs);
    std::printf("  longest event-loop turn: %.1f ms, %.1f ms of CPU (goal <= 16)\n", turnMs, turnCpuMs);
    if (bare.Finished) {
        std::printf("  reference, the socket link alone into a model: %.0f lines/s, longest turn %.1f ms, %.1f ms of "
                    "CPU\n",
                    lines / bare.Seconds, bare.LongestTurnMs, bare.LongestTurnCpuMs);
        std::printf("  window against the reference: %.2f of its rate, %.2f times its longest turn (%.2f in CPU)\n",
                    bare.Seconds / seconds, turnMs / std::max(0.001, bare.LongestTurnMs),
                    turnCpuMs / std::max(0.001, bare.LongestTurnCpuMs));
    }
    ::close(peer);
    ::close(listener);

    // What the full transcript holds, against the bytes of its lines.
    QCoreApplication::processEvents();
    const long rssAfter = SettledRssKiB();
    const TTranscript &model = form->Transcript();
    qint64 bytes = 0;
    for (int i = 0; i < model.Size(); ++i)
        bytes += model.At(i).Bytes.size() + 2;
    std::printf("  full transcript: %d lines, %.2f MB of lines; model %.2f MB (%.2f times), RSS grew %.2f MB "
                "(%.2f times; goal <= 3)\n",
                model.Size(), bytes / 1e6, model.MemoryBytes() / 1e6,
                static_cast<double>(model.MemoryBytes()) / static_cast<double>(bytes), (rssAfter - rssBefore) / 1024.0,
                1024.0 * static_cast<double>(rssAfter - rssBefore) / static_cast<double>(bytes));

    // Showing the full transcript anew, against a repaint of the same view.
    TLineView *view = form->Memo1;
    const double repaintMs = UntilPainted(view, [view] { view->viewport()->update(); });
    const double hexMs = UntilPainted(view, [form, hex] { form->Menu1()->ShowHexAction->setChecked(!hex); });
    const double backMs = UntilPainted(view, [form, hex] { form->Menu1()->ShowHexAction->setChecked(hex); });
    std::printf("  Show bytes as hex switched %s for %d lines: %.1f ms until painted, back %.1f ms (goal < 100); "
                "a repaint %.1f ms: %.1f times\n",
                hex ? "off" : "on", model.Size(), hexMs, backMs, repaintMs, hexMs / std::max(0.001, repaintMs));

    // The main window's log at its cap, against the bytes of its lines.
    {
        TForm1 main;
        main.show();
        QCoreApplication::processEvents();
        const long logBefore = SettledRssKiB();
        for (int i = 1; i <= TForm1::MaxLogLines; ++i)
            main.Status(QString::fromStdString(Line(i)), TStatus::Action);
        QCoreApplication::processEvents();
        const long logAfter = SettledRssKiB();
        const qint64 logBytes = qint64(TForm1::MaxLogLines) * (LineBytes - 2);
        std::printf("  main log of %d messages of %d bytes: model %.2f MB (%.2f times), RSS grew %.2f MB "
                    "(%.2f times; goal <= 3)\n",
                    main.Log().Size(), LineBytes - 2, main.Log().MemoryBytes() / 1e6,
                    static_cast<double>(main.Log().MemoryBytes()) / static_cast<double>(logBytes),
                    (logAfter - logBefore) / 1024.0,
                    1024.0 * static_cast<double>(logAfter - logBefore) / static_cast<double>(logBytes));
    }
    return 0;
}
