// The list of connections in the program itself: the main window with N
// idle connection windows, opened from its connect box over loopback, and
// the program's wake-ups and CPU over S seconds with the list open against
// the same program without it (goal: the same); the time to open the list
// over those rows and to filter it (goal: under 50 ms); and the time to
// place a new window among them. Real widgets on the offscreen platform.
// Prints figures; asserts nothing.
//
//   winlist_bench [--seconds S] [--windows N] [--hidden] [--help]

#include "benchargs.h"
#include "connlist.h"
#include "eventlog.h"
#include "paintwait.h"
#include "quietgui.h"
#include "unit1.h"
#include "unit2.h"
#include "wakeups.h"
#include "windowpeers.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// The defaults named here, 1000 and 30, are repeated by hand from the initial values in main;
// change both together.
const char *const Usage
    = "usage: winlist_bench [--seconds S] [--windows N] [--hidden] [--help]\n"
      "\n"
      "Opens N connections from the main window's connect box (default 1000) to a\n"
      "loopback listener, on the offscreen platform, and prints:\n"
      "  idle   event-loop turns, timer events, voluntary context switches and CPU\n"
      "         over S seconds (default 30): the program without the list (the\n"
      "         reference), with the list open and active, and with it closed again\n"
      "  open   the time from Ctrl+L to the list's first paint, the first time and\n"
      "         later, and the time a typed filter key takes, repaint included\n"
      "  place  the time to place one more window among the N\n"
      "\n"
      "  --hidden  the connection windows are not shown (their placement is kept)\n";

// The main thread's event-loop turns and timer events.
class TLoopCount : public QObject {
public:
    // Needs a living QApplication: both qApp and the dispatcher of the calling thread are used at
    // once.
    TLoopCount()
    {
        // A filter on the application object sees the events of every object in the main thread,
        // so no timer has to be known here by name.
        qApp->installEventFilter(this);
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, this, [this] { ++Turns; });
    }
    void Reset() { Turns = Timers = 0; }
    long long Turns = 0;
    long long Timers = 0;

protected:
    bool eventFilter(QObject *, QEvent *AEvent) override
    {
        if (AEvent->type() == QEvent::Timer)
            ++Timers;
        // False lets the event go on to its receiver; true would swallow it and stop the program
        // being measured.
        return false;
    }
};

// Rates per second, so runs of different length compare. CpuPercent is relative to one core and
// can pass 100 when several threads are busy.
struct TIdle {
    double Turns = 0;
    double Timers = 0;
    double Switches = 0;
    double CpuPercent = 0;
};

TIdle MeasureIdle(TLoopCount &ACount, int ASeconds)
{
    // What opening or showing left to do is not idling.
    RunFor(1000);
    ACount.Reset();
    const auto switches = VoluntarySwitches();
    const double cpu = CpuSeconds();
    QElapsedTimer clock;
    clock.start();
    // The timer that ends this wait is itself counted: one event in 30 s adds about 0.03 timers
    // per second, to the reference as to the others.
    RunFor(ASeconds * 1000);
    const double seconds = clock.elapsed() / 1e3;
    TIdle idle;
    idle.Turns = ACount.Turns / seconds;
    idle.Timers = ACount.Timers / seconds;
    idle.Switches = static_cast<double>(SwitchesSince(switches)) / seconds;
    idle.CpuPercent = 100 * (CpuSeconds() - cpu) / seconds;
    return idle;
}

// The column widths match the heading that main prints above the rows; change them together.
void PrintIdle(const char *ALabel, const TIdle &AIdle)
{
    std::printf("  %-40s %9.2f %9.2f %12.2f %9.3f\n", ALabel, AIdle.Turns, AIdle.Timers, AIdle.Switches,
                AIdle.CpuPercent);
    // The next row is many seconds away; into a pipe, stdout would hold this one back until its
    // buffer filled.
    std::fflush(stdout);
}

// Avoids dividing by zero: two idle values of 0 count as equal, while anything above a reference
// of 0 has no ratio. 3.0 against 2.0 gives "1.50".
QString Ratio(double AValue, double AReference)
{
    if (AReference <= 0)
        return AValue <= 0 ? QStringLiteral("1.00 (both 0)") : QStringLiteral("n/a (reference 0)");
    return QString::number(AValue / AReference, 'f', 2);
}

void PrintRatios(const char *ALabel, const TIdle &AIdle, const TIdle &AReference)
{
    // qPrintable points into a temporary, which lives until the end of this statement; the
    // pointers must not be kept beyond it.
    std::printf("  %-40s turns %s, timers %s, voluntary switches %s, CPU %s\n", ALabel,
                qPrintable(Ratio(AIdle.Turns, AReference.Turns)), qPrintable(Ratio(AIdle.Timers, AReference.Timers)),
                qPrintable(Ratio(AIdle.Switches, AReference.Switches)),
                qPrintable(Ratio(AIdle.CpuPercent, AReference.CpuPercent)));
}

// sendEvent delivers synchronously and does not take the event over, so the events may live on the
// stack, and whatever the widget does directly on the key has happened when this returns. The
// timings in main rest on that.
void Key(QWidget *AWidget, int AKey, Qt::KeyboardModifiers AModifiers = Qt::NoModifier, const QString &AText = {})
{
    QKeyEvent press(QEvent::KeyPress, AKey, AModifiers, AText);
    QCoreApplication::sendEvent(AWidget, &press);
    QKeyEvent release(QEvent::KeyRelease, AKey, AModifiers, AText);
    QCoreApplication::sendEvent(AWidget, &release);
}

// Sorts its own copy, so the caller keeps its order. Of an even number of values it takes the
// upper middle one: 1, 2, 3, 4 give 3. No values give 0.
double Median(std::vector<double> AValues)
{
    std::sort(AValues.begin(), AValues.end());
    return AValues.empty() ? 0 : AValues[AValues.size() / 2];
}

// Counts only rows that are open now. A connection that failed or was closed is missing here, so a
// wait for the full number then runs to its time limit.
int OpenRows(const TConnectionRegistry &ARegistry)
{
    int open = 0;
    for (int i = 0; i < ARegistry.Count(); ++i)
        open += ARegistry.At(i).State == TConnectionState::Open;
    return open;
}

} // namespace

// The order of the steps is part of the measurement: the reference is taken before the first
// Ctrl+L, and the first opening is timed before any other, since neither can be had again later in
// the same process.
int main(int argc, char **argv)
{
    int seconds = 30;
    int windows = 1000;
    bool hidden = false;
    // A result of 0 or more ends the program with that exit code; a negative one means go on.
    const int done = TBenchArgs("winlist_bench", Usage)
        .Number("--seconds", seconds).Number("--windows", windows).Switch("--hidden", hidden)
        .Parse(argc, argv);
    if (done >= 0)
        return done;
    PrepareQuietGui();
    QApplication application(argc, argv);
    // A thousand "Connected to" lines would go to the system log.
    TEventLog::SetSink([](TEventType, const QString &) {});
    // Each connection takes two descriptors in this process, the window's socket and the accepted
    // peer: 1000 windows need 2000 and more.
    RaiseFileLimit();
    TLoopCount count;

    TForm1 main;
    main.show();
    QApplication::setActiveWindow(&main);
    TServer server;
    main.Edit2->setText(QStringLiteral("127.0.0.1"));
    main.Edit3->setText(QString::number(server.Port));
    std::vector<int> peers;
    QElapsedTimer clock;
    clock.start();
    // One at a time: each Return is followed by its Accept, which also runs the event loop the
    // connect needs. An Accept that times out yields -1, and the loop goes on.
    for (int i = 0; i < windows; ++i) {
        Key(main.Edit2, Qt::Key_Return);
        peers.push_back(server.Accept());
        if (hidden)
            for (TForm2 *form : main.findChildren<TForm2 *>(Qt::FindDirectChildrenOnly))
                form->hide();
    }
    // An accepted peer only proves the listener's side. The window learns of its connection from
    // the event loop, so the registry is asked until every row is open or a minute has passed.
    RunUntil([&] { return OpenRows(*main.Registry) == windows; }, 60000);
    // The program's own loop deletes what windows hand over for deletion as
    // it goes; these nested loops leave it, so it goes now, not inside a
    // measurement.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const double opened = clock.elapsed() / 1e3;
    std::printf("winlist_bench: %d connection windows%s, %d s per measurement, %s platform\n", windows,
                hidden ? " (hidden)" : "", seconds, qPrintable(QApplication::platformName()));
    std::printf("  %d of %d connections open after %.1f s\n", OpenRows(*main.Registry), windows, opened);

    // Placing one more among them: the free-spot search over every open one.
    {
        std::vector<double> places;
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer place;
            // The clock is read before Accept, so only the direct handling of the key counts, not
            // the wait for the connection. The five windows stay open: with the default, what
            // follows runs over 1005 rows.
            place.start();
            Key(main.Edit2, Qt::Key_Return);
            places.push_back(place.nsecsElapsed() / 1e6);
            peers.push_back(server.Accept());
        }
        RunFor(500);
        std::printf("  one more window opened and placed among them (median of 5): %.2f ms\n", Median(places));
    }

    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    main.activateWindow();
    QApplication::setActiveWindow(&main);
    // A focused line edit normally blinks its cursor, which costs timer events. The reference has
    // one focused too, so that the comparison with the focused filter is fair.
    main.Edit2->setFocus();
    std::printf("Idle, per second:\n  %-40s %9s %9s %12s %9s\n", "", "turns", "timers", "vol.switch", "CPU %");
    const TIdle reference = MeasureIdle(count, seconds);
    PrintIdle("without the list (the reference)", reference);

    // Ctrl+L, to the list's first paint.
    clock.restart();
    // The clock already runs when the key is sent, so building the list counts. The list can be
    // asked for only afterwards, hence the paint wait is set up after the key here and before it
    // when reopening.
    Key(main.Edit2, Qt::Key_L, Qt::ControlModifier);
    TConnectionList *list = main.ConnectionList();
    double firstOpen = -1;
    if (list) {
        TPaintWait painted(list->TableView1->viewport());
        if (painted.Wait())
            firstOpen = clock.nsecsElapsed() / 1e6;
    }
    // Everything below works on the list, so there is nothing left to measure.
    if (!list) {
        std::printf("  Ctrl+L opened no list\n");
        return 1;
    }
    QApplication::setActiveWindow(list);
    const TIdle open = MeasureIdle(count, seconds);
    PrintIdle("list open and active, filter focused", open);
    // The table has no text cursor to blink, so this run shows what the open list costs by itself.
    list->TableView1->setFocus();
    const TIdle table = MeasureIdle(count, seconds);
    PrintIdle("list open and active, table focused", table);

    // Filtering by one window's local port, typed key by key.
    std::vector<double> keys;
    const QString filter = QString::number(main.Registry->At(main.Registry->Count() / 2).LocalPort);
    list->Edit1->setFocus();
    QElapsedTimer whole;
    whole.start();
    for (const QChar key : filter) {
        clock.restart();
        // Qt::Key_0 to Qt::Key_9 equal the character codes of the digits, so a digit of the port
        // serves as its own key code. Letters would need their upper-case code.
        Key(list->Edit1, key.unicode(), Qt::NoModifier, QString(key));
        // Delivers what the key has posted, the repaint included, before the clock is read.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        keys.push_back(clock.nsecsElapsed() / 1e6);
    }
    const double wholeFilter = whole.nsecsElapsed() / 1e6;
    const int left = list->Proxy()->rowCount();
    clock.restart();
    list->Edit1->clear();
    QCoreApplication::processEvents();
    const double cleared = clock.nsecsElapsed() / 1e6;

    // Opened again: closed (hidden) and shown by Ctrl+L from the main window.
    std::vector<double> reopens;
    for (int i = 0; i < 5; ++i) {
        list->close();
        QApplication::setActiveWindow(&main);
        RunFor(100);
        clock.restart();
        // Set up before the key, so that a paint during its handling is not missed. A wait that
        // fails adds no value, which is why the number of values is printed with the median.
        TPaintWait painted(list->TableView1->viewport());
        Key(main.Edit2, Qt::Key_L, Qt::ControlModifier);
        if (painted.Wait())
            reopens.push_back(clock.nsecsElapsed() / 1e6);
    }
    // Back to the state of the reference, with the main window active and its edit focused: what
    // still differs is what a closed list leaves running.
    list->close();
    QApplication::setActiveWindow(&main);
    main.Edit2->setFocus();
    const TIdle closed = MeasureIdle(count, seconds);
    PrintIdle("list closed again", closed);

    std::printf("  ratios to the reference (goal: the same):\n");
    PrintRatios("list open, filter focused", open, reference);
    PrintRatios("list open, table focused", table, reference);
    PrintRatios("list closed again", closed, reference);
    std::printf("Opening and filtering the list over %d rows (goal: under 50 ms each):\n", main.Registry->Count());
    // Shows -1.00 if no paint was seen in time.
    std::printf("  Ctrl+L to the first paint, first time:  %8.2f ms\n", firstOpen);
    std::printf("  Ctrl+L to the first paint, again (median of %zu): %8.2f ms\n", reopens.size(), Median(reopens));
    std::printf("  one typed filter key (median of %zu):     %8.2f ms (max %.2f)\n", keys.size(), Median(keys),
                keys.empty() ? 0.0 : *std::max_element(keys.begin(), keys.end()));
    std::printf("  filter \"%s\" typed whole:              %8.2f ms, %d row(s) left\n", qPrintable(filter),
                wholeFilter, left);
    std::printf("  clearing the filter:                      %8.2f ms\n", cleared);
    std::fflush(stdout);
    // No event loop runs after this, so the windows do not get to react to their peers closing.
    for (const int peer : peers)
        ::close(peer);
    return 0;
}
