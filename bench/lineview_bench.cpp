// The line view against QPlainTextEdit, both fed the same lines from the
// event loop in batches as a receiving window gets them (one read of up to
// 64 KiB a turn, a 64 KiB line alone): first as fast as the loop turns, then
// at the rate the program must keep up with (200,000 lines/s of 40 bytes,
// 30 MB/s of random bytes or of 64 KiB lines), as a peer sending at that
// rate would. Prints the lines/s and MB/s shown, the longest turn of the
// event loop (bench/turnwatch.h), the processor time spent in the view
// itself (told what changed, painting; longest in one turn and in all),
// and the paints, for both and as ratios. QPlainTextEdit is fed as the
// windows feed it today: one insertion per batch, capped, keeping its place.
// Both keep the lines in a model too, as the windows do. Last, the memory a
// view takes over its source with 100,000 lines shown.
//
//   lineview_bench [--case NAME]... [--lines N] [--mb N] [--long N] [--more N]
//                  [--no-reference] [--help]
//
// Cases: ascii (N lines of 40 bytes, 200,000 unless told), random (N MB of
// random bytes split into lines at CR and LF and rendered with escapes, 10
// unless told), long (N lines of 64 KiB without a space, 30 unless told),
// cap (a source at its cap of 100,000 lines dropping the oldest while N more
// lines of 40 bytes arrive, 200,000 unless told), memory. All of them unless
// told. Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise
// (QT_QPA_PLATFORM=xcb xvfb-run ... for real X11 painting). The first use of
// each script's fonts is paid before the runs, so that neither pays it.

#include "lineview.h"
#include "quietgui.h"
#include "turnwatch.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// QPlainTextEdit as the windows fed it before they had the line view: one
// insertion per batch, the oldest lines cut at a cap, the view kept where
// it was (at the end, or on the lines the user scrolled to).
const char *const ReferenceCapProperty = "referenceLineCap";

void MakeCappedLog(QPlainTextEdit *AMemo, int ACap)
{
    AMemo->setMaximumBlockCount(0);
    AMemo->document()->setUndoRedoEnabled(false);
    AMemo->setProperty(ReferenceCapProperty, ACap);
}

void AppendFollowing(QPlainTextEdit *AMemo, const QString &AText)
{
    QScrollBar *bar = AMemo->verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    int topLine = 0;
    int topRow = 0;
    if (!atEnd) {
        const QTextBlock top = AMemo->document()->findBlockByLineNumber(bar->value());
        topLine = top.blockNumber();
        topRow = std::max(0, bar->value() - top.firstLineNumber());
    }
    AMemo->appendPlainText(AText);
    // Cut by the position of the first line kept: no layout of the lines cut.
    QTextDocument *document = AMemo->document();
    const int cap = AMemo->property(ReferenceCapProperty).toInt();
    const int excess = document->blockCount() - cap;
    int dropped = 0;
    if (cap > 0 && excess > 0) {
        QTextCursor cut(document);
        cut.setPosition(0);
        cut.setPosition(document->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
        cut.removeSelectedText();
        dropped = excess;
    }
    if (atEnd) {
        bar->setValue(bar->maximum());
        return;
    }
    const int line = topLine - dropped;
    const QTextBlock top = document->findBlockByNumber(std::max(0, line));
    bar->setValue(top.firstLineNumber() + (line >= 0 ? topRow : 0));
}

constexpr int Cap = 100000;
constexpr qsizetype ReadBytes = 64 * 1024;
const QSize ViewSize(800, 500);

// A source as a window's model will be: the bytes of each line, rendered
// when asked (printable ASCII and valid UTF-8 as text, other bytes as
// escapes drawn as tokens).
class TBytesSource : public TLineSource {
public:
    explicit TBytesSource(int ACap) : FCap(ACap) {}

    int LineCount() const override { return static_cast<int>(FLines.size()); }
    TLineLook Look(int ALine) const override { return Render(FLines[static_cast<std::size_t>(ALine)]); }

    // Adds the lines, drops past the cap; how many went.
    int Append(const std::vector<QByteArray> &ALines, std::size_t AFrom, std::size_t ATo)
    {
        for (std::size_t i = AFrom; i < ATo; ++i)
            FLines.push_back(ALines[i]);
        int dropped = 0;
        while (FCap > 0 && static_cast<int>(FLines.size()) > FCap) {
            FLines.pop_front();
            ++dropped;
        }
        return dropped;
    }

    static TLineLook Render(const QByteArray &ABytes)
    {
        static constexpr char Digits[] = "0123456789ABCDEF";
        TLineLook look;
        look.Role = TLineRole::Received;
        look.Text.reserve(ABytes.size() + 2);
        look.Text += QLatin1String(" >");
        auto token = [&look](const QString &AText) {
            look.Tokens.append({static_cast<int>(look.Text.size()), static_cast<int>(AText.size())});
            look.Text += AText;
        };
        const auto *bytes = reinterpret_cast<const unsigned char *>(ABytes.constData());
        const qsizetype size = ABytes.size();
        for (qsizetype i = 0; i < size;) {
            const unsigned char b = bytes[i];
            if (b >= 0x20 && b < 0x7F) {
                if (b == '\\')
                    token(QStringLiteral("\\\\"));
                else
                    look.Text += QLatin1Char(char(b));
                ++i;
                continue;
            }
            if (b == '\t') {
                look.Text += QLatin1Char('\t');
                ++i;
                continue;
            }
            // A valid two- or three-byte sequence is shown as the character.
            if (b >= 0xC2 && b <= 0xDF && i + 1 < size && (bytes[i + 1] & 0xC0) == 0x80) {
                look.Text += QChar(char16_t(((b & 0x1F) << 6) | (bytes[i + 1] & 0x3F)));
                i += 2;
                continue;
            }
            if (b >= 0xE1 && b <= 0xEC && i + 2 < size && (bytes[i + 1] & 0xC0) == 0x80
                && (bytes[i + 2] & 0xC0) == 0x80) {
                look.Text += QChar(char16_t(((b & 0x0F) << 12) | ((bytes[i + 1] & 0x3F) << 6) | (bytes[i + 2] & 0x3F)));
                i += 3;
                continue;
            }
            if (b == '\r')
                token(QStringLiteral("\\r"));
            else if (b == 0)
                token(QStringLiteral("\\0"));
            else
                token(QStringLiteral("\\x") + QLatin1Char(Digits[b >> 4]) + QLatin1Char(Digits[b & 15]));
            ++i;
        }
        return look;
    }

private:
    std::deque<QByteArray> FLines;
    int FCap;
};

struct TLoad {
    const char *Name;
    std::vector<QByteArray> Lines;
    // Lines of each turn: [Batches[i], Batches[i + 1]), and the bytes
    // before each turn's.
    std::vector<std::size_t> Batches;
    std::vector<qint64> Before;
    qint64 Bytes = 0;
    bool Unbroken = false;
};

void Batch(TLoad &ALoad, qsizetype ALineEnd)
{
    ALoad.Batches.clear();
    ALoad.Batches.push_back(0);
    qsizetype read = 0;
    for (std::size_t i = 0; i < ALoad.Lines.size(); ++i) {
        read += ALoad.Lines[i].size() + ALineEnd;
        ALoad.Bytes += ALoad.Lines[i].size() + ALineEnd;
        if (read >= ReadBytes) {
            ALoad.Batches.push_back(i + 1);
            read = 0;
        }
    }
    if (ALoad.Batches.back() != ALoad.Lines.size())
        ALoad.Batches.push_back(ALoad.Lines.size());
    qint64 before = 0;
    for (std::size_t b = 0; b + 1 < ALoad.Batches.size(); ++b) {
        ALoad.Before.push_back(before);
        for (std::size_t i = ALoad.Batches[b]; i < ALoad.Batches[b + 1]; ++i)
            before += ALoad.Lines[i].size() + ALineEnd;
    }
}

QByteArray AsciiLine(int AIndex)
{
    char text[48];
    std::snprintf(text, sizeof text, "flood line %08d ", AIndex);
    QByteArray line(text);
    line.resize(38, '.');
    return line;
}

TLoad AsciiLoad(int ALines, int AFirst = 0)
{
    TLoad load{"40-byte lines", {}, {}, {}, 0, false};
    load.Lines.reserve(static_cast<std::size_t>(ALines));
    for (int i = 0; i < ALines; ++i)
        load.Lines.push_back(AsciiLine(AFirst + i));
    Batch(load, 2);
    return load;
}

// Random bytes cut into lines where the line splitter would cut them (CR,
// LF, CR LF, LF CR), a line without an end at 64 KiB.
TLoad RandomLoad(int AMegabytes)
{
    TLoad load{"random bytes", {}, {}, {}, 0, false};
    std::mt19937_64 random(42);
    const qint64 total = qint64(AMegabytes) * 1000 * 1000;
    QByteArray line;
    qint64 made = 0;
    while (made < total) {
        const std::uint64_t value = random();
        for (int k = 0; k < 8 && made < total; ++k, ++made) {
            const char c = static_cast<char>(value >> (8 * k));
            if (c == '\r' || c == '\n') {
                load.Lines.push_back(line);
                line.clear();
            } else {
                line += c;
                if (line.size() == ReadBytes) {
                    load.Lines.push_back(line);
                    line.clear();
                }
            }
        }
    }
    Batch(load, 1);
    return load;
}

TLoad LongLoad(int ALines)
{
    TLoad load{"64 KiB lines", {}, {}, {}, 0, true};
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(7);
    for (int i = 0; i < ALines; ++i) {
        QByteArray line(ReadBytes, Qt::Uninitialized);
        for (char &c : line)
            c = Alphabet[random() % 64];
        load.Lines.push_back(line);
    }
    // One line a read.
    load.Batches.clear();
    for (std::size_t i = 0; i <= load.Lines.size(); ++i) {
        load.Batches.push_back(i);
        if (i < load.Lines.size())
            load.Before.push_back(qint64(i) * (ReadBytes + 2));
    }
    load.Bytes = qint64(ALines) * (ReadBytes + 2);
    return load;
}

QFont TranscriptFont()
{
    // As a connection window sets it: the fixed font, the pictures' family
    // behind it.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setFamilies({QFontInfo(font).family(), QStringLiteral("FreeMono")});
    return font;
}

// Counts the paints of a viewport.
class TPaintCount : public QObject {
public:
    explicit TPaintCount(QWidget *AViewport) { AViewport->installEventFilter(this); }
    int Paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *AEvent) override
    {
        if (AEvent->type() == QEvent::Paint)
            ++Paints;
        return false;
    }
};

// Processor time of this thread, which other programs on a busy machine do
// not add to.
qint64 CpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Processor time spent in the view itself (told what changed, painting),
// per turn of the event loop: the rest of a turn is the source's and the
// loop's.
struct TViewClock {
    qint64 Turn = 0;
    qint64 Longest = 0;
    qint64 Total = 0;
    void Add(qint64 ANs)
    {
        Turn += ANs;
        Total += ANs;
    }
    void EndTurn()
    {
        Longest = std::max(Longest, Turn);
        Turn = 0;
    }
};

class TTimedView : public TLineView {
public:
    TViewClock Clock;

protected:
    void paintEvent(QPaintEvent *AEvent) override
    {
        const qint64 start = CpuNs();
        TLineView::paintEvent(AEvent);
        Clock.Add(CpuNs() - start);
    }
};

class TTimedMemo : public QPlainTextEdit {
public:
    TViewClock Clock;

protected:
    void paintEvent(QPaintEvent *AEvent) override
    {
        const qint64 start = CpuNs();
        QPlainTextEdit::paintEvent(AEvent);
        Clock.Add(CpuNs() - start);
    }
};

struct TResult {
    double Seconds = 0;
    double LongestMs = 0;
    double ViewLongestMs = 0;
    double ViewSeconds = 0;
    double CpuSeconds = 0;
    int Paints = 0;
    bool Finished = false;
};

// Feeds ALoad's batches, one a turn, through AAppend; done when the view
// has painted after the last one.
// Feeds ALoad's batches, one a turn at most, through AAppend: as fast as
// the loop turns, or at ARate bytes a second as a peer sending at that rate
// would; done when the view has painted after the last one.
TResult Feed(const TLoad &ALoad, double ARate, QWidget *AViewport, TViewClock &AClock,
             const std::function<void(std::size_t, std::size_t)> &AAppend)
{
    TPaintCount paints(AViewport);
    TTurnWatch turns;
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    feeder.setInterval(ARate > 0 ? 1 : 0);
    std::size_t next = 0;
    int paintsAtEnd = -1;
    QElapsedTimer clock;
    QObject::connect(&feeder, &QTimer::timeout, &feeder, [&] {
        AClock.EndTurn();
        if (next + 1 < ALoad.Batches.size()) {
            if (ARate > 0 && ALoad.Before[next] > ARate * clock.nsecsElapsed() / 1e9)
                return;
            AAppend(ALoad.Batches[next], ALoad.Batches[next + 1]);
            ++next;
            // Shown once the view has painted after the last batch.
            if (next + 1 == ALoad.Batches.size()) {
                // A view that painted while taking the lines in has nothing
                // new to paint: ask for one more.
                paintsAtEnd = paints.Paints;
                AViewport->update();
            }
            return;
        }
        if (paints.Paints > paintsAtEnd)
            QCoreApplication::exit(0);
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &limit, [] { QCoreApplication::exit(1); });
    limit.start(600000);
    turns.Restart();
    AClock = TViewClock();
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    const double cpuStart = cpu.tv_sec + cpu.tv_nsec / 1e9;
    clock.start();
    feeder.start();
    TResult result;
    result.Finished = QApplication::exec() == 0;
    result.Seconds = clock.nsecsElapsed() / 1e9;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    result.CpuSeconds = cpu.tv_sec + cpu.tv_nsec / 1e9 - cpuStart;
    result.LongestMs = turns.LongestMs();
    result.Paints = paints.Paints;
    AClock.EndTurn();
    result.ViewLongestMs = AClock.Longest / 1e6;
    result.ViewSeconds = AClock.Total / 1e9;
    return result;
}

void Print(const char *AWho, const TLoad &ALoad, const TResult &AResult)
{
    std::printf("  %-15s %10.0f lines/s %8.1f MB/s   longest turn %7.1f ms   view CPU: longest %6.1f ms a turn, "
                "%6.2f s in all (the program: %.2f s in %.2f s), %d paints%s\n",
                AWho, ALoad.Lines.size() / AResult.Seconds, ALoad.Bytes / 1e6 / AResult.Seconds, AResult.LongestMs,
                AResult.ViewLongestMs, AResult.ViewSeconds, AResult.CpuSeconds, AResult.Seconds, AResult.Paints, AResult.Finished ? "" : "   (did not finish)");
}

TResult RunView(const TLoad &ALoad, double ARate, int ACap, int APrefill)
{
    TBytesSource source(ACap);
    TTimedView view;
    view.setFont(TranscriptFont());
    view.resize(ViewSize);
    view.SetSource(&source);
    // The window's heading: its first paint, fonts and all, is not the
    // flood's.
    source.Append({QByteArray("Messages:")}, 0, 1);
    view.LinesAppended(1);
    if (APrefill > 0) {
        const TLoad fill = AsciiLoad(APrefill, -APrefill);
        source.Append(fill.Lines, 0, fill.Lines.size());
        view.LinesAppended(APrefill);
    }
    view.show();
    QApplication::processEvents();
    return Feed(ALoad, ARate, view.viewport(), view.Clock, [&](std::size_t AFrom, std::size_t ATo) {
        const int dropped = source.Append(ALoad.Lines, AFrom, ATo);
        const qint64 start = CpuNs();
        view.LinesAppended(static_cast<int>(ATo - AFrom));
        view.LinesDropped(dropped);
        view.Clock.Add(CpuNs() - start);
    });
}

TResult RunReference(const TLoad &ALoad, double ARate, int ACap, int APrefill)
{
    // The windows keep the lines in their model too.
    TBytesSource source(ACap);
    TTimedMemo memo;
    memo.setReadOnly(true);
    memo.setFont(TranscriptFont());
    memo.resize(ViewSize);
    MakeCappedLog(&memo, ACap);
    if (ALoad.Unbroken)
        memo.setWordWrapMode(QTextOption::WrapAnywhere);
    memo.setPlainText(QStringLiteral("Messages:"));
    if (APrefill > 0) {
        const TLoad fill = AsciiLoad(APrefill, -APrefill);
        QStringList lines;
        for (const QByteArray &line : fill.Lines)
            lines << TBytesSource::Render(line).Text;
        memo.setPlainText(lines.join(QLatin1Char('\n')));
        source.Append(fill.Lines, 0, fill.Lines.size());
    }
    memo.show();
    QApplication::processEvents();
    memo.verticalScrollBar()->setValue(memo.verticalScrollBar()->maximum());
    return Feed(ALoad, ARate, memo.viewport(), memo.Clock, [&](std::size_t AFrom, std::size_t ATo) {
        source.Append(ALoad.Lines, AFrom, ATo);
        QString text;
        for (std::size_t i = AFrom; i < ATo; ++i) {
            if (i > AFrom)
                text += QLatin1Char('\n');
            text += TBytesSource::Render(ALoad.Lines[i]).Text;
        }
        const qint64 start = CpuNs();
        AppendFollowing(&memo, text);
        memo.Clock.Add(CpuNs() - start);
    });
}

// The first time a program shapes a script, Qt looks for a font that has
// it, which takes tens of milliseconds each; a window that has shown such
// text once does not pay it again. Both contenders start with it paid.
double WarmUp(const TLoad &ALoad)
{
    QElapsedTimer clock;
    clock.start();
    const QFont font = TranscriptFont();
    for (std::size_t i = 0; i < std::min<std::size_t>(ALoad.Lines.size(), 3000); ++i) {
        QTextLayout layout(TBytesSource::Render(ALoad.Lines[i]).Text, font);
        QTextOption option;
        option.setWrapMode(ALoad.Unbroken ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine())
            row.setLineWidth(ViewSize.width());
        layout.endLayout();
    }
    return clock.nsecsElapsed() / 1e6;
}

void Compare(const char *ATitle, const TLoad &ALoad, double AGoal, int APrefill, bool AReference)
{
    std::printf("%s: %zu lines, %.1f MB, %zu turns%s\n", ATitle, ALoad.Lines.size(), ALoad.Bytes / 1e6,
                ALoad.Batches.size() - 1, APrefill > 0 ? ", source full at its cap of 100,000 lines" : "");
    std::printf("  fonts for these lines found before the runs: %.0f ms\n", WarmUp(ALoad));
    for (const double rate : {0.0, AGoal}) {
        if (rate > 0)
            std::printf(" at %.1f MB/s (%.0f lines/s), as a peer sending at the goal's rate:\n", rate / 1e6,
                        rate / (ALoad.Bytes / double(ALoad.Lines.size())));
        else
            std::printf(" as fast as the event loop turns:\n");
        const TResult view = RunView(ALoad, rate, Cap, APrefill);
        Print("TLineView", ALoad, view);
        if (!AReference)
            continue;
        const TResult reference = RunReference(ALoad, rate, Cap, APrefill);
        Print("QPlainTextEdit", ALoad, reference);
        std::printf("  ratio           %10.2fx the speed, %.3fx the longest turn, %.3fx the view's CPU\n",
                    reference.Seconds / view.Seconds, view.LongestMs / reference.LongestMs,
                    view.ViewSeconds / reference.ViewSeconds);
    }
}

double ResidentMiB()
{
    malloc_trim(0);
    long pages = 0;
    long resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * double(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

void Memory(bool AReference)
{
    const int lines = Cap;
    std::printf("memory: %d lines of 40 bytes (%.1f MiB of line bytes)\n", lines, lines * 40 / 1048576.0);
    {
        // What any first window with text costs once (the style, the font
        // caches) is not the view's.
        TBytesSource few(0);
        few.Append({AsciiLine(0), AsciiLine(1)}, 0, 2);
        TLineView view;
        view.setFont(TranscriptFont());
        view.resize(ViewSize);
        view.SetSource(&few);
        view.show();
        QApplication::processEvents();
        view.viewport()->repaint();
    }
    QApplication::processEvents();
    const double start = ResidentMiB();
    TBytesSource source(Cap);
    const TLoad load = AsciiLoad(lines);
    source.Append(load.Lines, 0, load.Lines.size());
    const double filled = ResidentMiB();
    {
        TLineView view;
        view.setFont(TranscriptFont());
        view.resize(ViewSize);
        view.SetSource(&source);
        view.show();
        QApplication::processEvents();
        // Shown at the end, at the start and in the middle.
        view.verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
        view.viewport()->repaint();
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() / 2);
        view.viewport()->repaint();
        QApplication::processEvents();
        const double shown = ResidentMiB();
        std::printf("  source (lines and their load, with the bench's own copy) %6.1f MiB\n", filled - start);
        std::printf("  TLineView over its source  %6.1f MiB  (%.0f bytes a line; the window's own image is %.1f MiB "
                    "of it)\n",
                    shown - filled, (shown - filled) * 1048576 / lines,
                    ViewSize.width() * ViewSize.height() * 4 / 1048576.0);
    }
    if (!AReference)
        return;
    const double before = ResidentMiB();
    {
        QPlainTextEdit memo;
        memo.setReadOnly(true);
        memo.setFont(TranscriptFont());
        memo.resize(ViewSize);
        MakeCappedLog(&memo, Cap);
        {
            QStringList text;
            for (int i = 0; i < source.LineCount(); ++i)
                text << source.Look(i).Text;
            memo.setPlainText(text.join(QLatin1Char('\n')));
        }
        memo.show();
        QApplication::processEvents();
        memo.verticalScrollBar()->setValue(0);
        memo.viewport()->repaint();
        memo.verticalScrollBar()->setValue(memo.verticalScrollBar()->maximum() / 2);
        memo.viewport()->repaint();
        QApplication::processEvents();
        const double shown = ResidentMiB();
        std::printf("  QPlainTextEdit             %6.1f MiB  (%.0f bytes a line)\n", shown - before,
                    (shown - before) * 1048576 / lines);
    }
}

void Usage()
{
    std::printf("usage: lineview_bench [--case ascii|random|long|cap|memory]... [--lines N] [--mb N] [--long N]\n"
                "                      [--more N] [--no-reference]\n"
                "  --case NAME     run only these cases (all unless told)\n"
                "  --lines N       ascii: lines of 40 bytes (200000)\n"
                "  --mb N          random: megabytes of random bytes (10)\n"
                "  --long N        long: lines of 64 KiB (30)\n"
                "  --more N        cap: lines arriving at a full source of 100,000 (200000)\n"
                "  --no-reference  skip QPlainTextEdit\n");
}

} // namespace

int main(int argc, char **argv)
{
    // Figures as they come, also into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage();
            return 0;
        }
    }
    PrepareQuietGui();
    QApplication application(argc, argv);

    std::vector<std::string> cases;
    int lines = 200000;
    int megabytes = 10;
    int longLines = 30;
    int more = 200000;
    bool reference = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--case" && value)
            cases.push_back(argv[++i]);
        else if (arg == "--lines" && value)
            lines = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--mb" && value)
            megabytes = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--long" && value)
            longLines = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--more" && value)
            more = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--no-reference")
            reference = false;
        else {
            Usage();
            return 2;
        }
    }
    auto wanted = [&cases](const char *AName) {
        return cases.empty() || std::find(cases.begin(), cases.end(), AName) != cases.end();
    };

    std::printf("lineview_bench: platform %s, view %dx%d, font %s\n", qPrintable(QGuiApplication::platformName()),
                ViewSize.width(), ViewSize.height(), qPrintable(QFontInfo(TranscriptFont()).family()));
    if (wanted("ascii"))
        Compare("ascii", AsciiLoad(lines), 200000.0 * 40, 0, reference);
    if (wanted("random"))
        Compare("random", RandomLoad(megabytes), 30e6, 0, reference);
    if (wanted("long"))
        Compare("long", LongLoad(longLines), 30e6, 0, reference);
    if (wanted("cap"))
        Compare("cap", AsciiLoad(more), 200000.0 * 40, Cap, reference);
    if (wanted("memory"))
        Memory(reference);
    return 0;
}
