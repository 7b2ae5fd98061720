#pragma once

// What the connection-window tests share: plain POSIX peers on loopback, a
// capture of the system log, tick timing and transcript reading.

#include "eventlog.h"
#include "eventlogspy.h"
#include "formprobes.h"
#include "lineview.h"
#include "loggingform.h"
#include "statusbar.h"
#include "unit2.h"

#include <QElapsedTimer>
#include <QTest>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace form2test {

// Offscreen unless the runner chose a platform; must run before QApplication.
inline void UseOffscreenPlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

inline int PortOf(int AFd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(AFd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

inline sockaddr_in Loopback(int APort)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(APort));
    return address;
}

// One end of a loopback connection, closed when it goes.
class Peer {
public:
    Peer() = default;
    explicit Peer(int AFd) : Fd(AFd) {}
    ~Peer() { Close(); }
    Peer(Peer &&AOther) noexcept : Fd(AOther.Fd) { AOther.Fd = -1; }
    Peer &operator=(Peer &&AOther) noexcept
    {
        if (this != &AOther) {
            Close();
            Fd = AOther.Fd;
            AOther.Fd = -1;
        }
        return *this;
    }

    bool Valid() const { return Fd >= 0; }

    bool Send(const std::string &AData) const
    {
        std::size_t sent = 0;
        while (sent < AData.size()) {
            const ssize_t n = ::send(Fd, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Whatever arrives within AMilliseconds, stopping early once AWanted
    // bytes are there or the other side closed.
    std::string Receive(std::size_t AWanted, int AMilliseconds) const
    {
        std::string got;
        QElapsedTimer clock;
        clock.start();
        while (got.size() < AWanted) {
            const int left = AMilliseconds - static_cast<int>(clock.elapsed());
            if (left <= 0)
                break;
            pollfd p{Fd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0)
                break;
            char buffer[65536];
            const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    // True once the other side has closed: end of stream within AMilliseconds
    // (data still arriving before it is skipped).
    bool SeesClose(int AMilliseconds) const
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const int left = AMilliseconds - static_cast<int>(clock.elapsed());
            if (left <= 0)
                return false;
            pollfd p{Fd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return true;
        }
    }

    // Orderly close: the other side reads end of stream.
    void Close()
    {
        if (Fd >= 0)
            ::close(Fd);
        Fd = -1;
    }

    // Close with linger 0: the other side gets a reset.
    void Reset()
    {
        if (Fd < 0)
            return;
        linger option{1, 0};
        ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        Close();
    }

    int Fd = -1;
};

// A socket bound on 127.0.0.1 at a port the system chose; listening only
// when asked, so that an unlistened one gives a port nobody answers on.
class Listener {
public:
    explicit Listener(bool AListen = true)
    {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(0);
        ::bind(Fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        Port = PortOf(Fd);
        if (AListen)
            ::listen(Fd, 16);
    }
    ~Listener() { ::close(Fd); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // The next connection, waiting at most AMilliseconds. The event loop
    // runs meanwhile: a window connects from it.
    Peer Accept(int AMilliseconds = 5000) const
    {
        const bool pending = QTest::qWaitFor([this] {
            pollfd p{Fd, POLLIN, 0};
            return ::poll(&p, 1, 0) == 1;
        }, AMilliseconds);
        if (!pending)
            return Peer();
        return Peer(::accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC));
    }

    QString PortText() const { return QString::number(Port); }

    int Fd = -1;
    int Port = 0;
};

inline Peer ConnectTo(int APort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(APort);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return Peer();
    }
    return Peer(fd);
}

using LogCapture = EventLogSpy;

// Times every Timer1 tick of a window: the timer event is seen before the
// window's handler runs, and a slot connected after the window's own runs
// after it.
class TickClock : public QObject {
public:
    explicit TickClock(TForm2 *AForm) : FTimer(AForm->Timer1)
    {
        FTimer->installEventFilter(this);
        connect(FTimer, &QTimer::timeout, this, [this] {
            if (FRunning) {
                Durations.push_back(FClock.elapsed());
                FRunning = false;
            }
        });
    }

    qint64 Longest() const
    {
        qint64 longest = 0;
        for (const qint64 d : Durations)
            longest = std::max(longest, d);
        return longest;
    }
    int Ticks() const { return static_cast<int>(Durations.size()); }
    const QTimer *Timer() const { return FTimer; }

    std::vector<qint64> Durations;

protected:
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override
    {
        if (AWatched == FTimer && AEvent->type() == QEvent::Timer) {
            FClock.start();
            FRunning = true;
        }
        return false;
    }

private:
    QTimer *FTimer;
    QElapsedTimer FClock;
    bool FRunning = false;
};

// Lets a window go on for at least APolls of its ticks' time, then until it
// has nothing left to bring back: its tick stops once the tint is back to
// green (or stays red), and an idle window has no tick at all.
inline void Settle(const TickClock &ATicks, int APolls = 2)
{
    QTest::qWait(APolls * ATicks.Timer()->interval());
    QTRY_VERIFY_WITH_TIMEOUT(!ATicks.Timer()->isActive(), 10000);
}

// Every line the transcript view shows, as it shows it (a hex dump's rows
// joined by '\n').
inline QStringList Transcript(const TForm2 *AForm)
{
    return probes::Lines(AForm->Memo1);
}

// Lines the transcript view shows, the heading included.
inline int ShownLines(const TForm2 *AForm)
{
    const TLineSource *source = AForm->Memo1->Source();
    return source ? source->LineCount() : 0;
}

// Line ALine of the transcript view.
inline QString ShownLine(const TForm2 *AForm, int ALine)
{
    return AForm->Memo1->Source()->Look(ALine).Text;
}

// The transcript's last line, read without reading the others: waiting on
// it must not cost more the longer the transcript grows.
inline QString LastShown(const TForm2 *AForm)
{
    return probes::LastLine(AForm->Memo1);
}

// A received line is still arriving: the transcript's last line is open,
// shown as far as it came, and not yet reported.
inline bool LineOpen(const TForm2 *AForm)
{
    return AForm->Transcript().HasOpen();
}

// Lines of the transcript after the "Messages:" heading.
inline QStringList Received(const TForm2 *AForm)
{
    QStringList lines = Transcript(AForm);
    if (!lines.isEmpty() && lines.first() == QStringLiteral("Messages:"))
        lines.removeFirst();
    return lines;
}

// The bytes a transcript stands for, when every line ended in CR LF: a
// complete line gets its line end back, an unterminated piece its line-end
// escapes turned back into bytes. What the window sent is no part of it.
inline std::string Reassembled(const TForm2 *AForm)
{
    std::string bytes;
    for (const QString &line : Received(AForm)) {
        if (line.startsWith(TForm2::SentLine) || line.startsWith(TForm2::SentRaw))
            continue;
        QString text = line.mid(2);
        if (line.startsWith(TForm2::ReceivedRaw)) {
            // Line-end bytes inside a piece show as escapes.
            text.replace(QStringLiteral("\\r"), QStringLiteral("\r")).replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            bytes += text.toStdString();
        } else {
            bytes += text.toStdString() + "\r\n";
        }
    }
    return bytes;
}

inline QString Panel(const TForm2 *AForm, int AIndex)
{
    return AForm->StatusBar1->PanelText(AIndex);
}

// The window has seen the peer's close: it says so and polls no more.
inline bool ClosedByPeer(const TForm2 *AForm)
{
    return AForm->StatusBar1->PanelText(1) == QStringLiteral("Connection closed by peer") && !AForm->Polling();
}

inline QColor WindowColor(const QWidget *AWidget)
{
    return AWidget->palette().color(QPalette::Window);
}

inline QColor DefaultWindowColor()
{
    return QWidget().palette().color(QPalette::Window);
}

// What the connection-window test classes share: the windows' owners and a
// way to open a window joined to a loopback peer.
class Form2TestBase : public QObject {
protected:
    // Stands for the main window: the first window made owns the system log
    // writer, so it must outlive every test's windows.
    std::unique_ptr<TLoggingForm> FMain;
    // Owner of the current test's windows.
    std::unique_ptr<QWidget> FOwner;

    // A window connected to a fresh listener; APeer gets the far end. The
    // window is polling when this returns (or the accept failed: APeer is
    // then invalid).
    TForm2 *OpenConnected(Listener &AListener, Peer &APeer, bool AShow = true)
    {
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("127.0.0.1"), AListener.PortText());
        APeer = AListener.Accept();
        if (AShow)
            form->show();
        // A window that never got going shows in the test's own checks.
        if (APeer.Valid())
            (void)QTest::qWaitFor([form] { return form->Polling(); }, 5000);
        return form;
    }
};

} // namespace form2test

