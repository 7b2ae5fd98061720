// What a status message costs a window that reports thousands a second: a
// shown window (offscreen platform) takes its messages in batches, as a
// connection window takes a read's lines, and the event loop turns after
// each batch, so that layouts and paints are counted in. Beside it, in the
// same run, the same messages set as the text of one plain QLabel in a
// status bar: what a message cost when each one set a label's text. The
// system log is left out (a sink that drops entries): form2_flood tells its
// share.
//
//   status_bench [--messages N] [--batch B] [--rounds R]
//
// N messages per measurement (100,000 unless told), B per turn of the event
// loop (100), R rounds of both (5), whose medians are printed.

#include "benchargs.h"
#include "eventlog.h"
#include "loggingform.h"
#include "quietgui.h"
#include "statusbar.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

const char *const Usage = "usage: status_bench [--messages N] [--batch B] [--rounds R]\n"
                          "  --messages N  status messages per measurement (100000)\n"
                          "  --batch B     messages per turn of the event loop (100)\n"
                          "  --rounds R    rounds of every measurement; medians are printed (5)\n";

// Counts the layouts and paints a widget goes through.
class TEventCount : public QObject {
public:
    explicit TEventCount(QEvent::Type AType) : FType(AType) {}
    int Count = 0;

protected:
    bool eventFilter(QObject *, QEvent *AEvent) override
    {
        if (AEvent->type() == FType)
            ++Count;
        return false;
    }

private:
    QEvent::Type FType;
};

struct TRun {
    double MicrosPerMessage = 0;
    double LayoutsPerBatch = 0;
    double PaintsPerBatch = 0;
};

// Sets AMessages texts through ASet, ABatch before each turn of the loop.
TRun Measure(const std::vector<QString> &ATexts, int AMessages, int ABatch, QWidget *ABar,
             const std::vector<QWidget *> &APainted, const std::function<void(const QString &)> &ASet)
{
    TEventCount layouts(QEvent::LayoutRequest);
    TEventCount paints(QEvent::Paint);
    ABar->installEventFilter(&layouts);
    for (QWidget *widget : APainted)
        widget->installEventFilter(&paints);
    QApplication::processEvents();
    layouts.Count = 0;
    paints.Count = 0;
    QElapsedTimer clock;
    clock.start();
    int batches = 0;
    for (int sent = 0; sent < AMessages; ++batches) {
        for (int i = 0; i < ABatch && sent < AMessages; ++i, ++sent)
            ASet(ATexts[static_cast<std::size_t>(sent) % ATexts.size()]);
        QApplication::processEvents();
    }
    TRun run;
    run.MicrosPerMessage = clock.nsecsElapsed() / 1e3 / AMessages;
    run.LayoutsPerBatch = static_cast<double>(layouts.Count) / batches;
    run.PaintsPerBatch = static_cast<double>(paints.Count) / batches;
    ABar->removeEventFilter(&layouts);
    for (QWidget *widget : APainted)
        widget->removeEventFilter(&paints);
    return run;
}

double Median(std::vector<double> AValues)
{
    std::sort(AValues.begin(), AValues.end());
    return AValues[AValues.size() / 2];
}

std::vector<QString> Texts(int ALength)
{
    std::vector<QString> texts;
    for (int i = 0; i < 1000; ++i) {
        QString text = QStringLiteral("flood line %1 ").arg(i, 8, 10, QLatin1Char('0'));
        text += QString(std::max(0, ALength - static_cast<int>(text.size())), QLatin1Char('.'));
        texts.push_back(text);
    }
    return texts;
}

} // namespace

int main(int argc, char **argv)
{
    int messages = 100000;
    int batch = 100;
    int rounds = 5;
    const int done = TBenchArgs("status_bench", Usage)
        .Number("--messages", messages).Number("--batch", batch).Number("--rounds", rounds)
        .Parse(argc, argv);
    if (done >= 0)
        return done;
    PrepareQuietGui();
    QApplication application(argc, argv);
    TEventLog::SetSink([](TEventType, const QString &) {});

    TLoggingForm form;
    form.show();
    // The reference: a window of the same size whose status bar holds one
    // label that stretches, as the message panel does.
    QMainWindow plain;
    plain.resize(form.size());
    auto *label = new QLabel(QStringLiteral("Window opened"));
    label->setTextFormat(Qt::PlainText);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    plain.statusBar()->addWidget(label, 1);
    plain.show();
    QApplication::processEvents();

    const std::vector<QWidget *> panels{form.StatusBar1->Panel(0), form.StatusBar1->Panel(1)};
    std::printf("status_bench: %d messages in batches of %d, median of %d rounds, %s platform\n", messages, batch,
                rounds, qPrintable(QApplication::platformName()));
    std::printf("  %-8s %14s %14s %7s   %-22s %-22s\n", "message", "Status() us", "QLabel us", "ratio",
                "layouts/paints per turn", "(QLabel: layouts/paints)");
    for (const int length : {60, 1000}) {
        const std::vector<QString> texts = Texts(length);
        std::vector<double> ours, reference, ratio, oursLayouts, oursPaints, refLayouts, refPaints;
        for (int r = 0; r < rounds; ++r) {
            const TRun a = Measure(texts, messages, batch, form.StatusBar1, panels, [&](const QString &AText) {
                form.Status(QStringLiteral("Incomming message:  >") + AText, TStatus::Action);
            });
            const TRun b = Measure(texts, messages, batch, plain.statusBar(), {label}, [&](const QString &AText) {
                label->setText(QStringLiteral("Incomming message:  >") + AText);
            });
            ours.push_back(a.MicrosPerMessage);
            reference.push_back(b.MicrosPerMessage);
            ratio.push_back(a.MicrosPerMessage / b.MicrosPerMessage);
            oursLayouts.push_back(a.LayoutsPerBatch);
            oursPaints.push_back(a.PaintsPerBatch);
            refLayouts.push_back(b.LayoutsPerBatch);
            refPaints.push_back(b.PaintsPerBatch);
        }
        char name[16];
        std::snprintf(name, sizeof name, "%d ch", length);
        std::printf("  %-8s %14.2f %14.2f %7.2f   %9.2f / %-10.2f %9.2f / %-10.2f\n", name, Median(ours),
                    Median(reference), Median(ratio), Median(oursLayouts), Median(oursPaints), Median(refLayouts),
                    Median(refPaints));
    }
    std::printf("  ratio: Status() per message / one QLabel::setText per message, median of the rounds' ratios\n");
    return 0;
}
