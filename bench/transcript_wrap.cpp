// What wrapping costs a transcript: one long line is appended to a view set
// up as a connection window's (its font, its size, each wrap mode), and the
// time until it is laid out and painted is printed, then the time a resize
// takes to lay it out again. Lines without a break (a peer's base64 or hex
// dump) are the worst case for wrapping at word boundaries.
//
//   transcript_wrap [--kib N]     line length, 128 KiB unless told

#include "benchargs.h"
#include "lineview.h"
#include "loggingform.h"
#include "quietgui.h"
#include "unit2.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QRandomGenerator>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const Usage = "usage: transcript_wrap [--kib N]\n"
                          "  --kib N   length of the long line in KiB (128)\n";

struct TCase {
    const char *Name;
    QString Text;
};

struct TMode {
    const char *Name;
    QTextOption::WrapMode Mode;
};

double Ms(const QElapsedTimer &AClock)
{
    return AClock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    int kib = 128;
    const int done = TBenchArgs("transcript_wrap", Usage)
        .Number("--kib", kib)
        .Parse(argc, argv);
    if (done >= 0)
        return done;
    PrepareQuietGui();
    QApplication application(argc, argv);
    const int length = kib * 1024;

    // The transcript's own font, as a connection window sets it up.
    TLoggingForm owner;
    TForm2 *window = TForm2::Connect(&owner, QStringLiteral("127.0.0.1"), QStringLiteral("9"));
    window->show();
    QApplication::processEvents();
    const QFont font = window->Memo1->font();
    const QSize size = window->Memo1->size();
    window->hide();

    QString words;
    QRandomGenerator random(7);
    while (words.size() < length) {
        const int n = 2 + static_cast<int>(random.bounded(9));
        for (int i = 0; i < n; ++i)
            words += QLatin1Char(char('a' + random.bounded(26)));
        words += QLatin1Char(' ');
    }
    words.truncate(length);
    QString hex;
    while (hex.size() < length)
        hex += QStringLiteral("4F 4B ");
    hex.truncate(length);
    const std::vector<TCase> cases{
        {"unbroken", QStringLiteral(" >") + QString(length, QLatin1Char('x'))},
        {"words", QStringLiteral(" >") + words},
        {"hex pairs", QStringLiteral(" >") + hex},
    };
    const std::vector<TMode> modes{
        {"WrapAnywhere", QTextOption::WrapAnywhere},
        {"WrapAtWordBoundaryOrAnywhere", QTextOption::WrapAtWordBoundaryOrAnywhere},
    };

    std::printf("transcript_wrap: one line of %d KiB in a %dx%d view, font %s\n", kib, size.width(), size.height(),
                qPrintable(QFontInfo(font).family()));
    std::printf("  %-30s %-10s %12s %12s\n", "wrap mode", "line", "shown (ms)", "resize (ms)");
    for (const TMode &mode : modes) {
        for (const TCase &line : cases) {
            QPlainTextEdit view;
            view.setFont(font);
            view.setReadOnly(true);
            view.setLineWrapMode(QPlainTextEdit::WidgetWidth);
            view.setWordWrapMode(mode.Mode);
            view.resize(size);
            view.setPlainText(QStringLiteral("Messages:"));
            view.show();
            QApplication::processEvents();

            QElapsedTimer clock;
            clock.start();
            view.appendPlainText(line.Text);
            view.viewport()->repaint();
            const double shown = Ms(clock);

            clock.restart();
            view.resize(size.width() - 37, size.height());
            QApplication::processEvents();
            view.viewport()->repaint();
            const double resized = Ms(clock);
            std::printf("  %-30s %-10s %12.1f %12.1f\n", mode.Name, line.Name, shown, resized);
        }
    }
    delete window;
    return 0;
}
