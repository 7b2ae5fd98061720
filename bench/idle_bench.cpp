// What open connection windows cost while nothing happens, and what
// connections leave behind once closed. The program as it starts (its main
// window, the host field focused) is the reference; then N connection
// windows, each joined over loopback to a peer this benchmark holds and
// sends nothing on, stay open. Over the same stretch of time both are
// measured in one run:
//   - wake-ups: turns of the event loop (each time it was about to block,
//     counted by the event dispatcher) and voluntary context switches of
//     all the program's threads (from /proc/self/task/*/status);
//   - the CPU the whole process used, as a share of one core;
//   - memory per open window: the growth of RSS over the reference, by N;
//   - a churn of connections opened and closed one after the other: RSS
//     before and after, their ratio and the growth per connection.
// Real windows on the offscreen platform (shown, as a user sees them,
// unless --hidden), real sockets. Prints figures and goals; asserts nothing.
//
//   idle_bench [--windows N] [--seconds S] [--churn C] [--hidden] [--no-syslog]

#include "benchargs.h"
#include "blocksocket.h"
#include "eventlog.h"
#include "quietgui.h"
#include "unit1.h"
#include "unit2.h"
#include "wakeups.h"
#include "windowpeers.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char *const Usage = "usage: idle_bench [--windows N] [--seconds S] [--churn C] [--hidden] [--no-syslog]\n"
                          "  --windows N   idle connection windows (200)\n"
                          "  --seconds S   length of each idle measurement (10)\n"
                          "  --churn C     connections opened and closed one after the other (10000; 0: none)\n"
                          "  --hidden      windows are never shown (no backing store, no paints)\n"
                          "  --no-syslog   drop the system log entries instead of writing them\n";

// Goals, printed beside the figures.
constexpr double CpuGoalPercent = 0.1;
constexpr double MemoryGoalKiB = 300;
constexpr double ChurnGoalRatio = 1.05;

struct TIdle {
    double Seconds = 0;
    double TurnsPerSecond = 0;
    double SwitchesPerSecond = 0;
    double CpuPercent = 0;
};

// Runs the event loop for AMilliseconds with nothing to do but what the
// windows do by themselves. The measurement adds one timer (its end) and
// the reads of /proc before and after.
TIdle MeasureIdle(int AMilliseconds)
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    long long turns = 0;
    QObject counter;
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &counter, [&turns] { ++turns; });
    QEventLoop loop;
    QTimer::singleShot(AMilliseconds, &loop, &QEventLoop::quit);
    const auto switchesBefore = VoluntarySwitches();
    const double cpuBefore = CpuSeconds();
    QElapsedTimer clock;
    clock.start();
    loop.exec();
    TIdle idle;
    idle.Seconds = clock.nsecsElapsed() / 1e9;
    idle.CpuPercent = 100 * (CpuSeconds() - cpuBefore) / idle.Seconds;
    idle.SwitchesPerSecond = SwitchesSince(switchesBefore) / idle.Seconds;
    idle.TurnsPerSecond = turns / idle.Seconds;
    return idle;
}

// RSS once freed memory went back to the system as far as it can.
long SettledRssKiB()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    RunFor(200);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    malloc_trim(0);
    return RssKiB();
}

// Opens one connection window, lets it show and closes it again, as a user
// closing a finished connection does.
bool OneConnection(QWidget *AOwner, TServer &AServer, bool AShow)
{
    TJoined joined = OpenJoined(AOwner, AServer);
    const bool connected = joined.Peer >= 0 && joined.Form->Connection && joined.Form->Connection->LastError() == 0;
    if (AShow)
        joined.Form->show();
    RunFor(1);
    joined.Form->close();
    ::close(joined.Peer);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return connected;
}

void PrintRow(const char *AName, double AReference, double AWindows, const char *AFormat)
{
    char reference[32];
    char windows[32];
    char ratio[32];
    std::snprintf(reference, sizeof reference, AFormat, AReference);
    std::snprintf(windows, sizeof windows, AFormat, AWindows);
    if (AReference > 0)
        std::snprintf(ratio, sizeof ratio, "%.2f", AWindows / AReference);
    else
        std::snprintf(ratio, sizeof ratio, "-");
    std::printf("  %-30s %14s %14s %14s %9s\n", AName, reference, windows,
                QByteArray::number(AWindows - AReference, 'f', 2).constData(), ratio);
}

} // namespace

int main(int argc, char **argv)
{
    int windows = 200;
    int seconds = 10;
    int churn = 10000;
    bool hidden = false;
    bool syslogOff = false;
    const int done = TBenchArgs("idle_bench", Usage)
        .Number("--windows", windows).Number("--seconds", seconds).Number("--churn", churn, 0)
        .Switch("--hidden", hidden).Switch("--no-syslog", syslogOff)
        .Parse(argc, argv);
    if (done >= 0)
        return done;
    PrepareQuietGui();
    QApplication application(argc, argv);
    if (syslogOff)
        TEventLog::SetSink([](TEventType, const QString &) {});
    RaiseFileLimit();

    // The program as it starts: its main window owns the connection windows.
    TForm1 main;
    main.show();
    TServer server;
    // What any first connection window costs once (its design, fonts,
    // styles) is not what the figures are about.
    OneConnection(&main, server, !hidden);
    main.activateWindow();
    RunFor(1500);

    const int flashMs = QApplication::cursorFlashTime();
    const double blinkPerSecond = flashMs > 0 ? 2000.0 / flashMs : 0;
    std::printf("idle_bench: %d idle connection windows%s, %d s per measurement, system log %s, %s platform\n",
                windows, hidden ? " (hidden)" : "", seconds, syslogOff ? "off" : "on",
                qPrintable(QApplication::platformName()));
    std::fflush(stdout);

    const TIdle reference = MeasureIdle(seconds * 1000);
    const long rssReference = SettledRssKiB();

    std::vector<TJoined> open = OpenIdle(&main, server, windows);
    int connected = 0;
    for (const TJoined &joined : open) {
        connected += joined.Peer >= 0 && joined.Form->Connection && joined.Form->Connection->LastError() == 0;
        if (!hidden)
            joined.Form->show();
    }
    RunFor(2000);
    const long rssWindows = SettledRssKiB();
    const TIdle busy = MeasureIdle(seconds * 1000);

    std::printf("  %-30s %14s %14s %14s %9s\n", "", "main window", "+ windows", "difference", "ratio");
    PrintRow("event-loop turns/s", reference.TurnsPerSecond, busy.TurnsPerSecond, "%.2f");
    PrintRow("voluntary context switches/s", reference.SwitchesPerSecond, busy.SwitchesPerSecond, "%.2f");
    PrintRow("CPU, % of one core", reference.CpuPercent, busy.CpuPercent, "%.3f");
    std::printf("  (%d of %d windows connected; measured over %.1f s and %.1f s)\n", connected, windows,
                reference.Seconds, busy.Seconds);
    std::printf("  goals: no wake-ups beyond a focused field's cursor blink (%.1f/s here), CPU <= %.1f %%\n",
                blinkPerSecond, CpuGoalPercent);
    const double perWindow = static_cast<double>(rssWindows - rssReference) / windows;
    std::printf("  memory: RSS %.1f MiB with the main window, %.1f MiB with %d windows: %.0f KiB per window "
                "(goal <= %.0f KiB)\n",
                rssReference / 1024.0, rssWindows / 1024.0, windows, perWindow, MemoryGoalKiB);
    if (!hidden && !open.empty()) {
        // What a shown window's pixels take (the backing store, width x
        // height x 4 bytes at the window's pixel ratio) is the window
        // system's price, not the program's: the rest is what is ours.
        const TForm2 *form = open.front().Form;
        const double ratio = form->devicePixelRatioF();
        const double backingKiB = form->width() * ratio * form->height() * ratio * 4 / 1024.0;
        std::printf("  of which the backing store of a %dx%d window: %.0f KiB; ours: %.0f KiB per window "
                    "(goal <= %.0f KiB)\n",
                    form->width(), form->height(), backingKiB, perWindow - backingKiB, MemoryGoalKiB);
    }
    std::fflush(stdout);

    CloseAll(open);
    qDeleteAll(main.findChildren<TForm2 *>(Qt::FindDirectChildrenOnly));

    if (churn > 0) {
        const long before = SettledRssKiB();
        int failed = 0;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < churn; ++i)
            failed += OneConnection(&main, server, !hidden) ? 0 : 1;
        const double took = clock.elapsed() / 1000.0;
        const long after = SettledRssKiB();
        std::printf("  churn: %d connections opened and closed in %.1f s%s: RSS %.1f MiB before, %.1f MiB after: "
                    "%.3f times (goal <= %.2f), %+.0f bytes per connection\n",
                    churn, took, failed ? qPrintable(QStringLiteral(" (%1 did not connect)").arg(failed)) : "",
                    before / 1024.0, after / 1024.0, static_cast<double>(after) / static_cast<double>(before),
                    ChurnGoalRatio, 1024.0 * static_cast<double>(after - before) / churn);
    }
    return 0;
}
