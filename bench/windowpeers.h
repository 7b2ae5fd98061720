// Shared by the window benchmarks: connection windows joined over loopback
// to peers the benchmark holds itself, the event loop run until something
// happened, and what the process uses.
#pragma once

#include "unit2.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

// Runs the event loop, as the program's own would run, until ADone() or
// AMilliseconds passed. A condition that only changes on an event is
// checked as events arrive; a short timer catches the rest.
inline bool RunUntil(const std::function<bool()> &ADone, int AMilliseconds)
{
    if (ADone())
        return true;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    QTimer check;
    check.setInterval(2);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (ADone() || clock.elapsed() > AMilliseconds)
            loop.quit();
    });
    check.start();
    loop.exec();
    return ADone();
}

// Runs the event loop for AMilliseconds; one timer is all it adds.
inline void RunFor(int AMilliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(AMilliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// A loopback listener whose connections the bench accepts itself.
class TServer {
public:
    TServer()
    {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(FFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(FFd, SOMAXCONN) != 0
            || ::getsockname(FFd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            std::perror("loopback listener");
        Port = ntohs(address.sin_port);
    }
    ~TServer() { ::close(FFd); }
    TServer(const TServer &) = delete;
    TServer &operator=(const TServer &) = delete;

    // The next connection; the event loop runs meanwhile, since a window
    // may connect from it.
    int Accept()
    {
        pollfd p{FFd, POLLIN, 0};
        if (!RunUntil([&] { return ::poll(&p, 1, 0) == 1; }, 10000))
            return -1;
        return ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    int Port = 0;

private:
    int FFd = -1;
};

// A connection window joined to a peer the bench holds.
struct TJoined {
    TForm2 *Form = nullptr;
    int Peer = -1;
};

// A window that connected to AServer, once its connect has finished.
inline TJoined OpenJoined(QWidget *AOwner, TServer &AServer)
{
    TJoined joined;
    joined.Form = TForm2::Connect(AOwner, QStringLiteral("127.0.0.1"), QString::number(AServer.Port));
    // The connect starts from the event loop: nothing is missed by
    // listening only now.
    bool finished = false;
    const QMetaObject::Connection watch =
        QObject::connect(joined.Form, &TForm2::ConnectFinished, joined.Form, [&finished] { finished = true; });
    joined.Peer = AServer.Accept();
    RunUntil([&] { return finished; }, 10000);
    QObject::disconnect(watch);
    return joined;
}

inline std::vector<TJoined> OpenIdle(QWidget *AOwner, TServer &AServer, int ACount)
{
    std::vector<TJoined> windows;
    for (int i = 0; i < ACount; ++i)
        windows.push_back(OpenJoined(AOwner, AServer));
    return windows;
}

// Closes the peers; the windows stay until their owner deletes them.
inline void CloseAll(std::vector<TJoined> &AWindows)
{
    for (TJoined &joined : AWindows)
        ::close(joined.Peer);
    AWindows.clear();
}

inline long RssKiB()
{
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

// User and system time of the whole process, in seconds.
inline double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Hundreds of windows with a peer each need more descriptors than a
// session's usual soft limit.
inline void RaiseFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
