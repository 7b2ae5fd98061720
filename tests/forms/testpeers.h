#pragma once

// Plain POSIX peers for driving windows over real loopback connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace testpeers {

inline int PortOf(int AFd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(AFd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// A socket bound on 127.0.0.1 (or every address) at a port the system chose.
class BoundSocket {
public:
    explicit BoundSocket(bool AAnyAddress = false)
    {
        Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(AAnyAddress ? INADDR_ANY : INADDR_LOOPBACK);
        bind(Fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        Port = PortOf(Fd);
    }
    ~BoundSocket() { Close(); }
    BoundSocket(const BoundSocket &) = delete;
    BoundSocket &operator=(const BoundSocket &) = delete;

    void Listen() { listen(Fd, 16); }
    void Close()
    {
        if (Fd >= 0)
            close(Fd);
        Fd = -1;
    }
    // The next pending connection, waiting up to AMilliseconds; -1 if none.
    int Accept(int AMilliseconds = 5000)
    {
        pollfd p{Fd, POLLIN, 0};
        if (poll(&p, 1, AMilliseconds) != 1)
            return -1;
        return accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    int Fd = -1;
    int Port = 0;
};

// A port that is free on every address right now: bound once, then released.
inline int FreePort()
{
    BoundSocket probe(true);
    return probe.Port;
}

// One end of a connection the test holds.
class Peer {
public:
    explicit Peer(int AFd = -1) : Fd(AFd) {}
    ~Peer() { Close(); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    static int ConnectTo(int APort)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(APort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    bool Send(const std::string &AData)
    {
        std::size_t sent = 0;
        while (sent < AData.size()) {
            const ssize_t n = send(Fd, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads until AExpected bytes arrived, the peer closed, or the time ran out.
    std::string Receive(std::size_t AExpected, int AMilliseconds = 5000)
    {
        std::string data;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
        while (data.size() < AExpected) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{Fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) != 1)
                break;
            char buffer[4096];
            const ssize_t n = recv(Fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        return data;
    }

    // True when the other side has closed its sending direction.
    bool SeesEndOfStream(int AMilliseconds = 5000)
    {
        pollfd p{Fd, POLLIN, 0};
        if (poll(&p, 1, AMilliseconds) != 1)
            return false;
        char byte;
        return recv(Fd, &byte, 1, MSG_PEEK) == 0;
    }

    int LocalPort() const { return PortOf(Fd); }

    void Close()
    {
        if (Fd >= 0)
            close(Fd);
        Fd = -1;
    }

    int Fd = -1;
};

} // namespace testpeers
