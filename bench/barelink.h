// Shared by the window benchmarks: the reference a window's figures are
// set against in the same run. The same bytes from a loopback peer, read by
// a socket link as a connection window's link reads them and kept in a
// transcript model as the window keeps them, with no window, no status and
// no view: what the window adds is the rest.
#pragma once

#include "blocksocket.h"
#include "socketlink.h"
#include "transcript.h"
#include "turnwatch.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

struct TBareRun {
    bool Finished = false;
    double Seconds = 0;
    double LongestTurnMs = 0;
    double LongestTurnCpuMs = 0;
    qint64 Lines = 0;
};

// Sends all of AData on AFd, false when the peer went.
inline bool SendEverything(int AFd, const char *AData, std::size_t ASize)
{
    std::size_t sent = 0;
    while (sent < ASize) {
        const ssize_t n = ::send(AFd, AData + sent, ASize - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// AWire from a peer that ends its stream after it; the model holds
// APrefill lines before (a transcript at its cap when that is the cap).
inline TBareRun RunBareLink(const std::string &AWire, int APrefill = 0, int ATimeoutMs = 600000)
{
    TBareRun run;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("loopback listener");
        ::close(listener);
        return run;
    }
    TTCPBlockSocket socket;
    socket.ConvertLineEnd = true;
    TSocketLink link(socket);
    // As many lines as a connection window keeps.
    TTranscript model(100000);
    const QByteArray filler(38, '.');
    for (int i = 0; i < APrefill; ++i)
        model.Append(TLineKind::Received, 0, filler, TLineEnd::CRLF);
    QEventLoop loop;
    QObject::connect(&link, &TSocketLink::Received, &loop, [&](const std::vector<TReceived> &AItems) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (const TReceived &item : AItems) {
            if (item.Kind == TReceived::TKind::Partner) {
                model.FixLastReceivedEnd(item.End);
                continue;
            }
            model.Append(TLineKind::Received, now, QByteArrayView(item.Bytes.data(), qsizetype(item.Bytes.size())),
                         item.End);
            ++run.Lines;
        }
    });
    QObject::connect(&link, &TSocketLink::PeerClosed, &loop, [&] {
        run.Finished = true;
        loop.quit();
    });
    link.Open("127.0.0.1", std::to_string(ntohs(address.sin_port)));
    pollfd pending{listener, POLLIN, 0};
    QElapsedTimer connecting;
    connecting.start();
    while (::poll(&pending, 1, 0) != 1 && connecting.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (peer < 0)
        return run;
    // The link must be open before the bytes come, as a window's is.
    while (!link.IsOpen() && connecting.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    TTurnWatch turns;
    QElapsedTimer clock;
    clock.start();
    std::thread sender([&] {
        SendEverything(peer, AWire.data(), AWire.size());
        ::shutdown(peer, SHUT_WR);
    });
    QTimer::singleShot(ATimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    run.Seconds = clock.nsecsElapsed() / 1e9;
    run.LongestTurnMs = turns.LongestMs();
    run.LongestTurnCpuMs = turns.LongestCpuMs();
    sender.join();
    ::close(peer);
    return run;
}
