// What the list of all connections costs: the program's wake-ups and CPU
// with 1,000 idle connections and the list open, against the same program
// with its main window alone; how long the list takes to open and to apply a filter;
// how often a flood updates it; and what counting one received line costs.
// Real widgets on the offscreen platform. Prints figures; asserts nothing.
//
//   connlist_bench [--seconds S] [--rows N] [--only NAME] [--help]
//
// --seconds: length of each idle measurement (default 30). --rows: idle
// connections in the registry (default 1000). NAME is one of count, idle,
// open, flood.

#include "connections.h"
#include "connlist.h"
#include "paintwait.h"
#include "quietgui.h"
#include "wakeups.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const char *const Usage
    = "usage: connlist_bench [--seconds S] [--rows N] [--only NAME] [--help]\n"
      "\n"
      "Measures the list of all connections on the offscreen platform and prints:\n"
      "  count  the cost of one \"count a received line\" call, in ns\n"
      "  idle   wake-ups (event-loop turns, timer events, voluntary context\n"
      "         switches) and CPU over S seconds with N idle connections: with no\n"
      "         window, with a stand-in main window only (the reference), with the\n"
      "         list open (focus in the filter, then in the table), and hidden again\n"
      "  open   the time to open the list over N rows and to apply a filter\n"
      "  flood  how often the list is updated while lines keep arriving\n"
      "\n"
      "  --seconds S  length of each idle measurement (default 30)\n"
      "  --rows N     idle connections in the registry (default 1000)\n"
      "  --only NAME  one of count, idle, open, flood\n";

// Both are set by main() from the options, to at least 1, before a measurement starts. CountCost()
// reads the first connection's id and so counts on Rows not being 0.
int Seconds = 30;
int Rows = 1000;

// CPU time of the whole process, its threads included, so only the difference of two readings
// tells anything. 2 s and 500,000,000 ns come out as 2500 ms.
double CpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Runs a nested event loop, so timers, paints and queued calls go on during the wait. Its own
// timer ends it, which puts at least one wake-up into whatever is being counted.
void RunFor(int AMilliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(AMilliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Everything delivered to the main thread's objects, and its event loop's
// turns (each return from waiting).
class TLoopCount : public QObject {
public:
    TLoopCount()
    {
        // A filter on the application object sees the events of the other main-thread objects too.
        // Both qApp and the dispatcher must exist by now, so the counter is made after
        // QApplication.
        qApp->installEventFilter(this);
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, this, [this] { ++Turns; });
    }
    void Reset() { Turns = Timers = Events = 0; }

    long long Turns = 0;
    long long Timers = 0;
    long long Events = 0;

protected:
    bool eventFilter(QObject *, QEvent *AEvent) override
    {
        // Timer events are counted in Events as well. Returning false passes the event on; true
        // would swallow it and stop the program being measured from working.
        ++Events;
        if (AEvent->type() == QEvent::Timer)
            ++Timers;
        return false;
    }
};

// One row of the idle table. Turns, Timers, Events, Switches and CpuMs belong to the timed stretch
// alone; Threads is the number found at its end.
struct TIdleFigures {
    long long Turns = 0;
    long long Timers = 0;
    long long Events = 0;
    long long Switches = 0;
    double CpuMs = 0;
    long long Flushes = 0;
    double WallS = 0;
    int Threads = 0;
};

// Measures one state of the program for Seconds seconds. AModel may be null, as when no list
// exists; then no signal is watched and Flushes stays 0.
TIdleFigures MeasureIdle(TLoopCount &ACount, const TConnectionModel *AModel)
{
    long long flushes = 0;
    QMetaObject::Connection watch;
    if (AModel)
        watch = QObject::connect(AModel, &QAbstractItemModel::dataChanged, AModel, [&] { ++flushes; });
    // Settle first: what showing a window leaves to do is not idling.
    RunFor(1000);
    ACount.Reset();
    const std::map<std::string, long long> switches = VoluntarySwitches();
    // The order of the readings matters: CPU time is read after the switch counts here and before
    // them at the end, so that the work of collecting those counts stays out of the CPU figure.
    const double cpu = CpuMs();
    QElapsedTimer clock;
    clock.start();
    RunFor(Seconds * 1000);
    TIdleFigures figures;
    figures.WallS = clock.elapsed() / 1e3;
    figures.CpuMs = CpuMs() - cpu;
    figures.Switches = SwitchesSince(switches);
    figures.Threads = static_cast<int>(VoluntarySwitches().size());
    figures.Turns = ACount.Turns;
    figures.Timers = ACount.Timers;
    figures.Events = ACount.Events;
    figures.Flushes = flushes;
    // The lambda writes to a local variable of this call while the model lives on, so the
    // connection must end here. With a null AModel, watch is an empty connection and there is
    // nothing to undo.
    QObject::disconnect(watch);
    return figures;
}

void PrintIdle(const char *ALabel, const TIdleFigures &AFigures)
{
    std::printf("  %-44s %6lld %7lld %7lld %8lld %8.1f %8lld %8d\n", ALabel, AFigures.Turns, AFigures.Timers,
                AFigures.Events, AFigures.Switches, AFigures.CpuMs, AFigures.Flushes, AFigures.Threads);
    std::fflush(stdout);
}

// Gives the quotient with two decimals, 45 against 30 as "1.50", and words where the reference is
// 0 and no division is possible.
QString Ratio(double AValue, double AReference)
{
    // Every measurement has at least its own end to wake up for.
    if (AReference <= 0)
        return AValue <= 0 ? QStringLiteral("1.00 (both 0)") : QStringLiteral("n/a (reference 0)");
    return QString::number(AValue / AReference, 'f', 2);
}

// Fills a registry with connections that have no sockets behind them; plain objects stand in for
// their windows. Registry is declared first and so destroyed last, after the objects whose
// pointers it was given.
struct TIdleConnections {
    TConnectionRegistry Registry;
    std::vector<std::unique_ptr<QObject>> Windows;
    QList<TConnectionId> Ids;

    explicit TIdleConnections(int ACount)
    {
        for (int i = 0; i < ACount; ++i) {
            Windows.push_back(std::make_unique<QObject>());
            const QString peer = QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1);
            const TConnectionId id = Registry.Add(i % 2 ? TConnectionDirection::In : TConnectionDirection::Out,
                                                  Windows.back().get(), peer, 30000 + i, 12525);
            Registry.SetState(id, i % 9 == 4 ? TConnectionState::PeerClosed : TConnectionState::Open);
            // The multiplication scatters the totals, so that sorting by bytes has rows to move:
            // connection 1 gets 7919 and connection 13 gets 102947 % 100003 = 2944.
            Registry.CountReceived(id, (i * 7919) % 100003, i % 97);
            Registry.CountSent(id, (i * 104729) % 1009, i % 13);
            Ids.append(id);
        }
    }
};

// --- the measurements ---------------------------------------------------

void CountCost()
{
    std::printf("Cost of one \"count a received line\" call (CountReceived), %d connections\n", Rows);
    std::printf("  %-44s %10s\n", "case (best of 5 runs)", "ns/call");
    TIdleConnections connections(Rows);
    // The best of five runs: the machine may be shared.
    const int calls = 4'000'000;
    const int runs = 5;
    // Times one case. next advances even when only the first connection is used, so both cases
    // carry the same loop overhead. 20,000,000 ns for the 4,000,000 calls would print as 5.0.
    auto measure = [&](const char *ALabel, bool ARoundRobin) {
        const QList<TConnectionId> &ids = connections.Ids;
        const qsizetype count = ids.size();
        double best = 1e9;
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer clock;
            clock.start();
            qsizetype next = 0;
            for (int i = 0; i < calls; ++i) {
                connections.Registry.CountReceived(ARoundRobin ? ids[next] : ids[0], 40);
                if (++next == count)
                    next = 0;
            }
            best = std::min(best, static_cast<double>(clock.nsecsElapsed()) / calls);
        }
        std::printf("  %-44s %10.1f\n", ALabel, best);
        std::fflush(stdout);
        // Whatever the model has to send goes now, outside the clock.
        QCoreApplication::processEvents();
    };
    measure("no list, one connection", false);
    measure("no list, all connections in turn", true);
    // The cases build on each other and cannot be reordered: the first two need a registry without
    // a model, the third a model that is not watched, the last two a watched one.
    TConnectionModel model(connections.Registry);
    measure("hidden list, all connections in turn", true);
    model.SetWatched(true);
    measure("list open, one connection", false);
    measure("list open, all connections in turn", true);

    // Reading a clock, for reference: the registry's coarse one is part of
    // every call; the precise one is what a line's time in a transcript costs.
    qint64 sum = 0;
    // Both clocks are called through a function pointer, so they bear the same call cost. Adding
    // the lowest bit uses the result, which keeps the compiler from dropping the calls; the test
    // of sum further down serves the same end and is never true.
    auto clockCost = [&](const char *ALabel, qint64 (*ARead)()) {
        double best = 1e9;
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; i < calls; ++i)
                sum += ARead() & 1;
            best = std::min(best, static_cast<double>(clock.nsecsElapsed()) / calls);
        }
        std::printf("  %-44s %10.1f\n", ALabel, best);
    };
    clockCost("reference: the registry's clock", &TConnectionRegistry::NowMs);
    clockCost("reference: QDateTime::currentMSecsSinceEpoch", &QDateTime::currentMSecsSinceEpoch);
    if (sum < 0)
        std::printf("\n");
    std::fflush(stdout);
}

void PrintRatios(const char *ALabel, const TIdleFigures &AFigures, const TIdleFigures &AReference)
{
    std::printf("  %-44s turns %s, voluntary switches %s, CPU %s\n", ALabel,
                qPrintable(Ratio(AFigures.Turns, AReference.Turns)),
                qPrintable(Ratio(AFigures.Switches, AReference.Switches)),
                qPrintable(Ratio(AFigures.CpuMs, AReference.CpuMs)));
}

void Idle(TLoopCount &ACount)
{
    std::printf("Idle: %d connections, nothing arriving, %d s each\n", Rows, Seconds);
    std::printf("  %-44s %6s %7s %7s %8s %8s %8s %8s\n", "", "turns", "timers", "events", "vol.sw.", "CPU ms",
                "batches", "threads");
    TIdleConnections connections(Rows);

    const TIdleFigures bare = MeasureIdle(ACount, nullptr);
    PrintIdle("no window at all", bare);

    // The program without the list: its main window active, the focus in a
    // field whose text cursor blinks (every focused field of the active
    // window blinks, in the list as in the main window).
    QWidget main;
    auto *layout = new QVBoxLayout(&main);
    auto *host = new QLineEdit(&main);
    host->setPlaceholderText(QStringLiteral("IP/Host"));
    layout->addWidget(host);
    layout->addWidget(new QPushButton(QStringLiteral("Start"), &main));
    main.show();
    QApplication::setActiveWindow(&main);
    host->setFocus();
    const TIdleFigures reference = MeasureIdle(ACount, nullptr);
    PrintIdle("main window only (the reference)", reference);

    // main is the parent, yet the unique_ptr owns the list. That works because list is declared
    // later and destroyed first, which takes it off main's children before main deletes those that
    // are left.
    auto list = std::make_unique<TConnectionList>(connections.Registry, &main);
    list->show();
    QApplication::setActiveWindow(list.get());
    const TIdleFigures typing = MeasureIdle(ACount, list->Model());
    PrintIdle("list open and active, filter focused", typing);

    list->TableView1->setFocus();
    const TIdleFigures open = MeasureIdle(ACount, list->Model());
    PrintIdle("list open and active, table focused", open);

    list->close();
    QApplication::setActiveWindow(&main);
    const TIdleFigures hidden = MeasureIdle(ACount, list->Model());
    PrintIdle("list hidden again, main window active", hidden);

    std::printf("  ratios to the reference (main window only):\n");
    PrintRatios("list open, filter focused", typing, reference);
    PrintRatios("list open, table focused", open, reference);
    PrintRatios("list hidden again", hidden, reference);
    std::printf("  ratios to no window at all:\n");
    PrintRatios("list open, table focused", open, bare);
    std::fflush(stdout);
}

// Takes its own copy, as sorting changes the order. An even count gives the upper of the two
// middle values: for the six later openings that is the fourth smallest, at index 6 / 2 = 3. No
// values give 0.
double Median(std::vector<double> AValues)
{
    std::sort(AValues.begin(), AValues.end());
    return AValues.empty() ? 0 : AValues[AValues.size() / 2];
}

// Sends the key straight to the widget and returns after it was handled. Qt's key codes for
// letters are those of the capitals, hence toUpper(); the text carries the character as typed.
void TypeKey(QWidget *AWidget, QChar AKey)
{
    const int key = AKey.toUpper().unicode();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(AKey));
    QCoreApplication::sendEvent(AWidget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(AKey));
    QCoreApplication::sendEvent(AWidget, &release);
}

// Lets the event loop do what a change left to do, the repaint included
// (a change that leaves the rows in view as they were repaints nothing).
void Settle()
{
    // Neither call waits for new events, so a timing that ends after them holds the work done and
    // no idle time.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// A window with the usual controls, shown and painted: the list opens in a
// program that already shows its main window, whose first paint loaded the
// fonts and the style.
void WarmUp()
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLineEdit(QStringLiteral("Port"), &window));
    layout->addWidget(new QPushButton(QStringLiteral("Start"), &window));
    layout->addWidget(new QLabel(QStringLiteral("Listening on 0.0.0.0:12525"), &window));
    TPaintWait painted(&window);
    window.show();
    painted.Wait();
}

void OpenAndFilter()
{
    std::printf("Opening the list over %d connections, and filtering it (goal: under 50 ms each)\n", Rows);
    TIdleConnections connections(Rows);
    const int rounds = 7;
    std::vector<double> opens;
    std::vector<double> keys;
    std::vector<double> wholeFilters;
    std::vector<double> clears;
    std::vector<double> sorts;
    double firstOpen = 0;
    const QString filter = QStringLiteral("10.0.3.17:");
    WarmUp();
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        auto list = std::make_unique<TConnectionList>(connections.Registry);
        // A table paints its rows in the viewport, so that is the widget to wait for. The clock is
        // already running, and the figure covers building the list as well as showing it.
        TPaintWait painted(list->TableView1->viewport());
        list->show();
        QApplication::setActiveWindow(list.get());
        if (!painted.Wait())
            std::printf("  the list was not painted\n");
        const double open = clock.nsecsElapsed() / 1e6;
        if (round == 0)
            firstOpen = open;
        else
            opens.push_back(open);
        RunFor(50);

        // Typed key by key, each key filtering all rows and repainting.
        QElapsedTimer whole;
        whole.start();
        for (const QChar key : filter) {
            clock.restart();
            TypeKey(list->Edit1, key);
            Settle();
            keys.push_back(clock.nsecsElapsed() / 1e6);
        }
        wholeFilters.push_back(whole.nsecsElapsed() / 1e6);
        if (list->Proxy()->rowCount() != 1)
            std::printf("  the filter left %d rows, not 1\n", list->Proxy()->rowCount());
        RunFor(20);

        clock.restart();
        list->Edit1->clear();
        Settle();
        clears.push_back(clock.nsecsElapsed() / 1e6);
        RunFor(20);

        clock.restart();
        list->TableView1->sortByColumn(TConnectionModel::BytesInColumn, Qt::DescendingOrder);
        Settle();
        sorts.push_back(clock.nsecsElapsed() / 1e6);
        list->close();
    }
    std::printf("  open, first time (after another window): %7.2f ms\n", firstOpen);
    std::printf("  open, later (median of %d):               %8.2f ms (max %.2f)\n", rounds - 1, Median(opens),
                *std::max_element(opens.begin(), opens.end()));
    std::printf("  one typed filter key (median of %zu):     %8.2f ms (max %.2f)\n", keys.size(), Median(keys),
                *std::max_element(keys.begin(), keys.end()));
    std::printf("  filter \"%s\" typed whole (median):    %8.2f ms\n", qPrintable(filter), Median(wholeFilters));
    std::printf("  clearing the filter (median):           %8.2f ms\n", Median(clears));
    std::printf("  sorting by bytes in (median):           %8.2f ms\n", Median(sorts));
    std::fflush(stdout);
}

void Flood(TLoopCount &ACount)
{
    const int floodMs = std::min(Seconds, 5) * 1000;
    std::printf("Flood: 10 of %d connections receive 100,000 lines a second, list open, %.0f s\n", Rows,
                floodMs / 1e3);
    TIdleConnections connections(Rows);
    TConnectionList list(connections.Registry);
    list.show();
    QApplication::setActiveWindow(&list);
    list.TableView1->setFocus();
    RunFor(500);
    long long batches = 0;
    QObject::connect(list.Model(), &QAbstractItemModel::dataChanged, &list, [&] { ++batches; });
    // Every 10 ms 1,000 lines, as a window's read batches would report them.
    QTimer feed;
    feed.setTimerType(Qt::PreciseTimer);
    feed.setInterval(10);
    // Counted as they are fed, since a timer that falls behind brings fewer than the 100,000 a
    // second aimed at.
    long long lines = 0;
    QObject::connect(&feed, &QTimer::timeout, &feed, [&] {
        for (int i = 0; i < 1000; ++i)
            connections.Registry.CountReceived(connections.Ids[(i % 10) * 97], 40);
        lines += 1000;
    });
    int flushes = 0;
    // Counts the timeouts of the model's own timer, while batches counts its dataChanged signals;
    // the report gives the first per second and the second as a total.
    QObject::connect(list.Model()->Timer1, &QTimer::timeout, &feed, [&] { ++flushes; });
    ACount.Reset();
    const double cpu = CpuMs();
    feed.start();
    RunFor(floodMs);
    feed.stop();
    const double seconds = floodMs / 1e3;
    std::printf("  lines counted %lld; list updates (batches) %.1f per second, %lld dataChanged signals\n", lines,
                flushes / seconds, batches);
    // The CPU share covers the feeding as well as the list: 500 ms used in 5000 ms print as 10.0
    // %, and several busy threads could pass 100.
    std::printf("  event-loop turns %.0f per second (the feeding timer alone: 100), CPU %.1f %% of one core\n",
                ACount.Turns / seconds, 100 * (CpuMs() - cpu) / floodMs);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    // Help is looked for before anything graphical starts, and wins wherever it stands among the
    // arguments.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Usage, stdout);
            return 0;
        }
    // Comes before QApplication, whose constructor picks the platform.
    PrepareQuietGui();
    QApplication application(argc, argv);
    QString only;
    // Read after QApplication is made, which takes the options it knows, such as -style, out of
    // argc and argv.
    for (int i = 1; i < argc; ++i) {
        // An option at the end with its value missing falls through to the usage and code 2. A
        // value that is no number reads as 0 in atoi() and is raised to 1.
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--seconds") == 0 && hasValue)
            Seconds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--rows") == 0 && hasValue)
            Rows = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--only") == 0 && hasValue)
            only = QString::fromLatin1(argv[++i]);
        else {
            std::fputs(Usage, stderr);
            return 2;
        }
    }
    TLoopCount count;
    auto wanted = [&](const char *AName) { return only.isEmpty() || only == QLatin1String(AName); };
    if (wanted("count"))
        CountCost();
    if (wanted("open"))
        OpenAndFilter();
    if (wanted("flood"))
        Flood(count);
    if (wanted("idle"))
        Idle(count);
    return 0;
}
