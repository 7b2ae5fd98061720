/*
 * Gives the socket tests plain system-call endpoints on the loopback interface, so the far end of
 * a connection is independent of the class under test. Descriptors travel in a move-only owner
 * that closes them on destruction, and an invalid owner is how the creating calls report failure,
 * with no exception. A typical path makes a listener, reads back the port the system chose,
 * connects to it, then accepts within a time limit. Further calls move bytes and tell how a stream
 * ended.
 */
#include "loopback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace loopback {

TFd &TFd::operator=(TFd &&Other) noexcept
{
    // Without this check, moving an object onto itself would close its descriptor and leave it at
    // -1.
    if (this != &Other) {
        Reset();
        FFd = Other.Release();
    }
    return *this;
}

int TFd::Release()
{
    const int Fd = FFd;
    // The caller now owns the descriptor; -1 keeps the destructor from closing it too.
    FFd = -1;
    return Fd;
}

void TFd::Reset()
{
    // Descriptor 0 is valid, so only negative values count as empty.
    if (FFd >= 0)
        close(FFd);
    FFd = -1;
}

const char *LoopbackText(int Family)
{
    return Family == AF_INET6 ? "::1" : "127.0.0.1";
}

namespace {

// Port 0 asks bind for a free port. The returned length is that of the family's own structure, not
// of the larger storage.
socklen_t LoopbackAddress(int Family, int Port, sockaddr_storage &Storage)
{
    std::memset(&Storage, 0, sizeof(Storage));
    if (Family == AF_INET6) {
        auto *V6 = reinterpret_cast<sockaddr_in6 *>(&Storage);
        V6->sin6_family = AF_INET6;
        V6->sin6_port = htons(static_cast<std::uint16_t>(Port));
        V6->sin6_addr = in6addr_loopback;
        return sizeof(*V6);
    }
    auto *V4 = reinterpret_cast<sockaddr_in *>(&Storage);
    V4->sin_family = AF_INET;
    V4->sin_port = htons(static_cast<std::uint16_t>(Port));
    V4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(*V4);
}

// True also when poll reports only an error or hang-up, so the caller's next call must find out
// which. A timeout and a failed poll both give false.
bool WaitFor(int Fd, short Events, int Ms)
{
    pollfd Poll{Fd, Events, 0};
    return poll(&Poll, 1, Ms) > 0;
}

} // namespace

bool HaveIPv6Loopback()
{
    TFd Probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!Probe.Valid())
        return false;
    sockaddr_storage Storage;
    const socklen_t Length = LoopbackAddress(AF_INET6, 0, Storage);
    // A system may create IPv6 sockets and still have no ::1 address, so only a successful bind
    // counts.
    return bind(Probe.Get(), reinterpret_cast<sockaddr *>(&Storage), Length) == 0;
}

TFd BoundNotListening(int Family)
{
    TFd Fd(socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!Fd.Valid())
        return {};
    sockaddr_storage Storage;
    const socklen_t Length = LoopbackAddress(Family, 0, Storage);
    if (bind(Fd.Get(), reinterpret_cast<sockaddr *>(&Storage), Length) != 0)
        return {};
    return Fd;
}

TFd Listener(int Family, int Backlog)
{
    TFd Fd = BoundNotListening(Family);
    if (Fd.Valid() && listen(Fd.Get(), Backlog) != 0)
        return {};
    return Fd;
}

int LocalPort(int Fd)
{
    sockaddr_storage Storage{};
    socklen_t Length = sizeof(Storage);
    if (getsockname(Fd, reinterpret_cast<sockaddr *>(&Storage), &Length) != 0)
        return 0;
    if (Storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&Storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&Storage)->sin_port);
}

TFd ConnectTo(int Port, int Family)
{
    TFd Fd(socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!Fd.Valid())
        return {};
    sockaddr_storage Storage;
    const socklen_t Length = LoopbackAddress(Family, Port, Storage);
    // The kernel completes the handshake from the listener's queue, so this can return before
    // anyone accepts.
    if (connect(Fd.Get(), reinterpret_cast<sockaddr *>(&Storage), Length) != 0)
        return {};
    return Fd;
}

TFd AcceptWithin(int ListenFd, int Ms)
{
    if (!WaitFor(ListenFd, POLLIN, Ms))
        return {};
    return TFd(accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC));
}

bool SendAll(int Fd, const std::string &Data)
{
    std::size_t Sent = 0;
    while (Sent < Data.size()) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
        // test process.
        const ssize_t Got = send(Fd, Data.data() + Sent, Data.size() - Sent, MSG_NOSIGNAL);
        if (Got < 0 && errno == EINTR)
            continue;
        if (Got <= 0)
            return false;
        Sent += static_cast<std::size_t>(Got);
    }
    return true;
}

std::string ReceiveUpTo(int Fd, std::size_t Count, int Ms)
{
    // One deadline covers all reads, so a peer that trickles bytes cannot extend the wait.
    const auto Deadline = std::chrono::steady_clock::now() + TMs(Ms);
    std::string Got;
    char Chunk[65536];
    while (Got.size() < Count) {
        const auto Left = std::chrono::duration_cast<TMs>(Deadline - std::chrono::steady_clock::now());
        if (Left.count() <= 0 || !WaitFor(Fd, POLLIN, static_cast<int>(Left.count())))
            break;
        // Never takes bytes beyond Count: for 70000, a full first read of 65536 leaves at most
        // 4464 for the next.
        const ssize_t N = recv(Fd, Chunk, std::min(sizeof(Chunk), Count - Got.size()), 0);
        if (N <= 0)
            break;
        Got.append(Chunk, static_cast<std::size_t>(N));
    }
    return Got;
}

TEnd WaitForEnd(int Fd, int Ms)
{
    if (!WaitFor(Fd, POLLIN, Ms))
        return TEnd::Timeout;
    char Byte;
    // A waiting byte is consumed here, so after TEnd::Data the stream is one byte short.
    const ssize_t N = recv(Fd, &Byte, 1, MSG_DONTWAIT);
    if (N == 0)
        return TEnd::Eof;
    if (N > 0)
        return TEnd::Data;
    return errno == ECONNRESET ? TEnd::Reset : TEnd::Error;
}

bool EndedWithoutReset(int Fd)
{
    tcp_info Info{};
    socklen_t Length = sizeof(Info);
    if (getsockopt(Fd, IPPROTO_TCP, TCP_INFO, &Info, &Length) != 0)
        return false;
    int Error = -1;
    Length = sizeof(Error);
    if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0)
        return false;
    // A reset moves the connection out of CLOSE_WAIT, so the state check catches it even if an
    // earlier call already took the pending error.
    return Info.tcpi_state == TCP_CLOSE_WAIT && Error == 0;
}

void SetAbortiveClose(int Fd)
{
    // Lingering switched on with zero seconds makes close drop unsent data and send a reset.
    linger Option{1, 0};
    setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Option, sizeof(Option));
}

// A failed ASSERT only returns from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop as well. The listener closes on return; the accepted connection lives on.
void Connect(TConnected &Pair, int Family)
{
    TFd Listening = Listener(Family);
    ASSERT_TRUE(Listening.Valid()) << std::strerror(errno);
    Pair.Socket.Connect(LoopbackText(Family), std::to_string(LocalPort(Listening.Get())));
    ASSERT_EQ(Pair.Socket.LastError(), 0) << Pair.Socket.LastErrorDesc();
    Pair.Peer = AcceptWithin(Listening.Get(), 5000);
    ASSERT_TRUE(Pair.Peer.Valid());
}

TMs ElapsedSince(std::chrono::steady_clock::time_point Start)
{
    return std::chrono::duration_cast<TMs>(std::chrono::steady_clock::now() - Start);
}

} // namespace loopback
