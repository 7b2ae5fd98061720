// A peer floods one connection window with 100,000 lines of 40 bytes (CR LF
// included); the window runs on the offscreen platform until every line is
// in its transcript. Prints the lines shown per second, how long the
// window's polls (Timer1 ticks) took, and the longest turn of the event loop:
// the longest time the window left its user waiting.
//
//   form2_flood [--lines N] [--no-syslog] [--times] [--hex]
//
// --no-syslog replaces the system log writer by a sink that drops entries,
// to tell the cost of one log entry per shown line from the rest. --times
// and --hex turn the window's switches on, so that every line is rendered
// with its time or as hex pairs; the check of the lines shown then only
// counts them.

#include "eventlog.h"
#include "turnwatch.h"
#include "loggingform.h"
#include "transcriptmenu.h"
#include "unit2.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>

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

const char *const Usage = "usage: form2_flood [--lines N] [--no-syslog] [--times] [--hex]\n"
                          "  --lines N     lines the peer sends (100000)\n"
                          "  --no-syslog   drop the system log entries instead of writing them\n"
                          "  --times       the window shows every line with its time\n"
                          "  --hex         the window shows every line as hex pairs\n";

constexpr int LineBytes = 40; // CR LF included

std::string Line(int AIndex)
{
    char text[LineBytes + 1];
    std::snprintf(text, sizeof text, "flood line %08d ", AIndex);
    std::string line(text);
    line.resize(LineBytes - 2, '.');
    return line;
}

void SendAll(int AFd, const std::string &AData)
{
    std::size_t sent = 0;
    while (sent < AData.size()) {
        const ssize_t n = ::send(AFd, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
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


} // namespace

int main(int argc, char **argv)
{
    int lines = 100000;
    bool syslogOff = false;
    bool times = false;
    bool hex = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc) {
            lines = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--no-syslog") == 0) {
            syslogOff = true;
        } else if (std::strcmp(argv[i], "--times") == 0) {
            times = true;
        } else if (std::strcmp(argv[i], "--hex") == 0) {
            hex = true;
        } else {
            std::fprintf(stderr, "form2_flood: unknown option %s\n%s", argv[i], Usage);
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (syslogOff)
        TEventLog::SetSink([](TEventType, const QString &) {});

    // Stands for the main window, which owns the system log writer.
    TLoggingForm mainWindow;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    const QString port = QString::number(ntohs(address.sin_port));

    TForm2 *form = TForm2::Connect(&mainWindow, QStringLiteral("127.0.0.1"), port);
    // The window connects from the event loop.
    QElapsedTimer connecting;
    connecting.start();
    pollfd pending{listener, POLLIN, 0};
    while (::poll(&pending, 1, 0) != 1 && connecting.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (::poll(&pending, 1, 0) != 1) {
        std::fprintf(stderr, "the window did not connect\n");
        return 1;
    }
    const int peer = ::accept(listener, nullptr, nullptr);
    form->Menu1->ShowTimesAction->setChecked(times);
    form->Menu1->ShowHexAction->setChecked(hex);
    const bool plain = !times && !hex;
    form->show();

    std::string wire;
    wire.reserve(static_cast<std::size_t>(lines) * LineBytes);
    for (int i = 1; i <= lines; ++i)
        wire += Line(i) + "\r\n";
    const QString lastLine = TForm2::ReceivedLine + QString::fromStdString(Line(lines));

    TickTimer ticks(form->Timer1);
    TTurnWatch turns;
    QElapsedTimer clock;
    qint64 doneAfterMs = -1;
    // With a switch on, the last line is known by the model instead.
    const QByteArray lastBytes = QByteArray::fromStdString(Line(lines));
    ticks.AfterTick = [&] {
        const TTranscript &model = form->Transcript();
        const bool done = plain ? form->Memo1->document()->lastBlock().text() == lastLine
                                : model.Size() > 0 && model.At(model.Size() - 1).Bytes == lastBytes
                                      && form->Memo1->document()->blockCount() == model.Size();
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
    std::thread flood([&] { SendAll(peer, wire); });
    application.exec();
    flood.join();

    // Every line, in order, each once: the transcript keeps the last
    // MaxTranscriptLines lines.
    const QTextDocument *document = form->Memo1->document();
    const int kept = std::min(lines, TForm2::MaxTranscriptLines);
    bool complete = doneAfterMs >= 0 && document->blockCount() >= kept;
    QTextBlock block = document->lastBlock();
    for (int i = lines; plain && complete && i > lines - kept; --i, block = block.previous())
        complete = block.isValid() && block.text() == TForm2::ReceivedLine + QString::fromStdString(Line(i));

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
    std::printf("  all shown after %.3f s: %.0f lines/s\n", seconds, lines / seconds);
    std::printf("  ticks: %zu, longest %.1f ms, median %.1f ms\n", durations.size(), longestMs, medianMs);
    std::printf("  longest event-loop turn: %.1f ms\n", turns.LongestMs());

    ::close(peer);
    ::close(listener);
    return 0;
}
