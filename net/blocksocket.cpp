#include "blocksocket.h"

#include "sockaddress.h"
#include "wsaerrors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// Bytes CloseSocket() discards at most before closing: enough for whatever a
// well-behaved peer still had in flight, without letting a flooding peer
// keep us there.
constexpr std::size_t DrainLimit = 4 * 1024 * 1024;

TClock::time_point DeadlineAfter(int TimeoutMs)
{
    return TClock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
}

// Whole milliseconds left, rounded up so that poll() never wakes before the
// deadline and then spins on zero-length waits.
int MsUntil(TClock::time_point Deadline)
{
    const auto Left = Deadline - TClock::now();
    if (Left <= TClock::duration::zero())
        return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(Left).count());
}

struct TWait {
    bool Ready = false;
    int Error = 0;  // Windows-sockets code of a failed wait
};

// Not POLLPRI: urgent data is never read here, so a wait that woke for it
// could find nothing to read.
constexpr short ReadableEvents = POLLIN | POLLRDHUP;

// Waits until Fd is ready for Events or the deadline passed. A wait that ran
// out ends with one more look without waiting: data that arrived at the last
// moment still counts.
TWait WaitReady(int Fd, short Events, TClock::time_point Deadline)
{
    for (;;) {
        const int Ms = MsUntil(Deadline);
        pollfd Poll{Fd, Events, 0};
        const int Rc = poll(&Poll, 1, Ms);
        if (Rc < 0) {
            if (errno == EINTR)
                continue;
            return {false, wsa::FromErrno(errno)};
        }
        if (Rc == 0) {
            if (Ms == 0)
                return {};
            continue;
        }
        if (Poll.revents & POLLNVAL)
            return {false, wsa::NotSocket};
        // A closed or reset connection is "readable": the read that follows
        // is what tells the caller about it.
        return {true, 0};
    }
}

TWait WaitReadable(int Fd, TClock::time_point Deadline)
{
    return WaitReady(Fd, ReadableEvents, Deadline);
}

// Waits without limit for room to send; only needed for adopted handles
// that someone switched to non-blocking mode, and for TLS, which may also
// have to wait for the peer's bytes before it can send (Events).
int WaitWritable(int Fd, short Events = POLLOUT)
{
    for (;;) {
        pollfd Poll{Fd, Events, 0};
        const int Rc = poll(&Poll, 1, -1);
        if (Rc >= 0)
            return (Poll.revents & POLLNVAL) ? wsa::NotSocket : wsa::NoError;
        if (errno != EINTR)
            return wsa::FromErrno(errno);
    }
}

// Waits without limit until a connect in progress has an outcome.
int WaitConnected(int Fd)
{
    for (;;) {
        pollfd Poll{Fd, POLLOUT, 0};
        if (poll(&Poll, 1, -1) >= 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// Linux would bind an ephemeral port on listen(); an unbound socket is a
// caller's mistake here and must be reported instead.
int BoundCheck(int Fd)
{
    sockaddr_storage Storage{};
    socklen_t Length = sizeof(Storage);
    if (getsockname(Fd, reinterpret_cast<sockaddr *>(&Storage), &Length) != 0)
        return wsa::FromErrno(errno);
    const sockaddr *Address = reinterpret_cast<const sockaddr *>(&Storage);
    return netaddr::ToEndpoint(Address, Length).Port == 0 ? wsa::Invalid : wsa::NoError;
}

// What accept(2) says to treat like "try again": the connection it was
// about died on the way, or the network under it hiccupped; the listener
// itself is fine.
bool AcceptErrorIsTransient(int Errno)
{
    switch (Errno) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// A connection reset while it waited in the backlog is still handed out by
// accept(), already closed: it has no peer any more.
bool StillConnected(int Fd)
{
    sockaddr_storage Peer{};
    socklen_t Length = sizeof(Peer);
    return getpeername(Fd, reinterpret_cast<sockaddr *>(&Peer), &Length) == 0 || errno != ENOTCONN;
}

// Unread data at close() makes the kernel answer with a reset instead of an
// orderly end of stream, and the peer would lose what we sent last.
void DrainReceived(int Fd)
{
    char Scratch[16384];
    std::size_t Drained = 0;
    while (Drained < DrainLimit) {
        const ssize_t Got = recv(Fd, Scratch, sizeof(Scratch), MSG_DONTWAIT);
        if (Got > 0) {
            Drained += static_cast<std::size_t>(Got);
            continue;
        }
        if (Got < 0 && errno == EINTR)
            continue;
        return;
    }
}

} // namespace

namespace {

std::atomic<long> OpenSocketCount{0};

} // namespace

TTCPBlockSocket::TTCPBlockSocket() = default;

long TTCPBlockSocket::OpenSockets()
{
    return OpenSocketCount.load();
}

void TTCPBlockSocket::Hold(std::uint32_t ASocket)
{
    if (FCounted)
        --OpenSocketCount;
    FSocket = ASocket;
    FCounted = ASocket != INVALID_SOCKET;
    if (FCounted)
        ++OpenSocketCount;
}

TTCPBlockSocket::~TTCPBlockSocket()
{
    CloseSocket();
}

void TTCPBlockSocket::SetError(int Code)
{
    FLastError = Code;
    FLastErrorDesc = wsa::ErrorDesc(Code);
}

void TTCPBlockSocket::SetError(int Code, const std::string &ADesc)
{
    FLastError = Code;
    FLastErrorDesc = ADesc.empty() ? wsa::ErrorDesc(Code) : ADesc;
}

void TTCPBlockSocket::ResetLastError()
{
    FLastError = wsa::NoError;
    FLastErrorDesc.clear();
}

int TTCPBlockSocket::NoSocketError() const
{
    return FEverHadSocket ? wsa::NotSocket : wsa::Invalid;
}

void TTCPBlockSocket::SetLinger(bool Enable, int Linger)
{
    FLingerSet = true;
    FLingerEnable = Enable;
    FLingerMs = std::max(Linger, 0);
    if (HasSocket())
        ApplyLinger();
}

void TTCPBlockSocket::ApplyLinger()
{
    if (!FLingerSet)
        return;
    linger Option{};
    Option.l_onoff = FLingerEnable ? 1 : 0;
    Option.l_linger = FLingerMs / 1000;
    // A linger time is a nicety of closing; the socket works without it.
    (void)setsockopt(Fd(), SOL_SOCKET, SO_LINGER, &Option, sizeof(Option));
}

bool TTCPBlockSocket::MakeSocket(int Family, int Flags)
{
    const int Made = socket(Family, SOCK_STREAM | SOCK_CLOEXEC | Flags, IPPROTO_TCP);
    if (Made < 0) {
        SetError(wsa::FromErrno(errno));
        return false;
    }
    Hold(static_cast<std::uint32_t>(Made));
    FEverHadSocket = true;
    // Bound to every IPv6 address ("[::]"), a listener takes IPv4 peers too,
    // mapped, whatever the system's default; for anything else it changes
    // nothing.
    if (Family == AF_INET6) {
        const int Off = 0;
        (void)setsockopt(Made, IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof(Off));
    }
    ApplyLinger();
    if (FReuseAddress)
        ApplyReuseAddress();
    return true;
}

void TTCPBlockSocket::ReadLocalAddress()
{
    const netaddr::TEndpoint Local = netaddr::LocalEndpoint(Fd());
    FLocalIP = Local.IP;
    FLocalPort = Local.Port;
}

void TTCPBlockSocket::ReadAddresses()
{
    ReadLocalAddress();
    const netaddr::TEndpoint Peer = netaddr::PeerEndpoint(Fd());
    FRemoteIP = Peer.IP;
    FRemotePort = Peer.Port;
}

bool TTCPBlockSocket::ResolveForSocket(const std::string &IP, const std::string &Port, netaddr::TAddress &Address)
{
    Address = netaddr::Resolve(IP, Port);
    if (Address.Error != 0) {
        SetError(Address.Error);
        return false;
    }
    return HasSocket() || MakeSocket(Address.Family());
}

void TTCPBlockSocket::Bind(const std::string &IP, const std::string &Port)
{
    // "Every address, port 0" is what a user gets by typing 0 (or 00) as the
    // port to listen on: no port at all, not whichever one the system would
    // pick.
    const netaddr::TPort Number = netaddr::ResolvePort(Port);
    if (!HasSocket() && IP == "0.0.0.0" && Number.Error == 0 && Number.Number == 0) {
        ResetLastError();
        SetError(wsa::TypeNotFound);
        FBindError = FLastError;
        return;
    }
    DoBind(IP, Port);
}

void TTCPBlockSocket::BindAnyPort(const std::string &IP)
{
    DoBind(IP, "0");
}

void TTCPBlockSocket::DoBind(const std::string &IP, const std::string &Port)
{
    ResetLastError();
    netaddr::TAddress Address;
    if (ResolveForSocket(IP, Port, Address) && bind(Fd(), Address.Get(), Address.Length) != 0)
        SetError(wsa::FromErrno(errno));
    FBindError = FLastError;
    if (FBindError == wsa::NoError)
        ReadLocalAddress();
}

void TTCPBlockSocket::SetReuseAddress(bool Enable)
{
    FReuseAddress = Enable;
    if (HasSocket())
        ApplyReuseAddress();
}

void TTCPBlockSocket::ApplyReuseAddress()
{
    const int Option = FReuseAddress ? 1 : 0;
    // Like the linger time: the socket works without it, only a restart
    // on the same port may then have to wait.
    (void)setsockopt(Fd(), SOL_SOCKET, SO_REUSEADDR, &Option, sizeof(Option));
}

void TTCPBlockSocket::Listen()
{
    ResetLastError();
    // A bind that failed knew why; "not bound" or "no socket" would hide it.
    if (FBindError != wsa::NoError) {
        SetError(FBindError);
        return;
    }
    if (!HasSocket()) {
        SetError(wsa::NotSocket);
        return;
    }
    if (const int Error = BoundCheck(Fd()); Error != 0) {
        SetError(Error);
        return;
    }
    if (listen(Fd(), SOMAXCONN) != 0) {
        SetError(wsa::FromErrno(errno));
        return;
    }
    // A connection that readiness announced can vanish before the accept
    // (reset by its peer): a blocking accept would then wait for the next
    // one, holding its caller.
    const int Flags = fcntl(Fd(), F_GETFL);
    if (Flags < 0 || fcntl(Fd(), F_SETFL, Flags | O_NONBLOCK) != 0) {
        SetError(wsa::FromErrno(errno));
        return;
    }
    FListening = true;
    ReadLocalAddress();
}

std::uint32_t TTCPBlockSocket::Accept()
{
    if (!HasSocket()) {
        FLastAcceptError = NoSocketError();
        return INVALID_SOCKET;
    }
    // Connections that died in the backlog are passed over, a bounded number
    // of them per call, so that a storm of them cannot hold the caller.
    for (int Tries = 0; Tries < MaxAcceptTries; ++Tries) {
        // The peer's address comes with the accept itself: a connection reset
        // right after it still names its peer.
        sockaddr_storage Peer{};
        socklen_t PeerLength = sizeof(Peer);
        const int Accepted = accept4(Fd(), reinterpret_cast<sockaddr *>(&Peer), &PeerLength, SOCK_CLOEXEC);
        if (Accepted < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                FLastAcceptError = wsa::WouldBlock;
                return INVALID_SOCKET;
            }
            if (AcceptErrorIsTransient(errno))
                continue;
            FLastAcceptError = wsa::FromErrno(errno);
            return INVALID_SOCKET;
        }
        // Reset before anyone took it: nobody is left to talk to.
        if (!StillConnected(Accepted)) {
            close(Accepted);
            continue;
        }
        // An accepted socket inherits the listener's lingering close, which
        // would make its close() wait while the peer has not taken the last
        // bytes; its owner closes it without waiting instead.
        linger Off{};
        (void)setsockopt(Accepted, SOL_SOCKET, SO_LINGER, &Off, sizeof(Off));
        FLastAcceptError = 0;
        const netaddr::TEndpoint Endpoint = netaddr::ToEndpoint(reinterpret_cast<const sockaddr *>(&Peer), PeerLength);
        FAcceptedIP = Endpoint.IP;
        FAcceptedPort = Endpoint.Port;
        return static_cast<std::uint32_t>(Accepted);
    }
    FLastAcceptError = wsa::WouldBlock;
    return INVALID_SOCKET;
}

void TTCPBlockSocket::SetSocket(std::uint32_t ASocket, const std::string &APeerIP, int APeerPort)
{
    SetSocket(ASocket);
    // The system forgets the peer of a connection already reset.
    if (HasSocket() && FRemoteIP.empty()) {
        FRemoteIP = APeerIP;
        FRemotePort = APeerPort;
    }
}

void TTCPBlockSocket::SetSocket(std::uint32_t ASocket)
{
    // A TLS layer belonged to the handle held before, which is not closed
    // here either.
    DoForgetTLS();
    FTLSPeer = {};
    FTLSCleanClose = false;
    Hold(ASocket);
    FEverHadSocket = true;
    if (HasSocket()) {
        ReadAddresses();
        return;
    }
    FLocalIP.clear();
    FLocalPort = 0;
    FRemoteIP.clear();
    FRemotePort = 0;
}

void TTCPBlockSocket::Connect(const std::string &IP, const std::string &Port)
{
    ResetLastError();
    netaddr::TAddress Address = netaddr::Resolve(IP, Port);
    if (Address.Error == 0 && netaddr::PortNumber(Address) == 0)
        Address.Error = wsa::TypeNotFound;
    if (Address.Error != 0) {
        SetError(Address.Error);
        return;
    }
    if (!HasSocket() && !MakeSocket(Address.Family()))
        return;
    if (StartConnect(Address) != TConnectStep::Pending)
        return;
    // An interrupted connect() goes on in the background; asking again would
    // only say EALREADY, so the outcome is awaited and read from SO_ERROR.
    if (const int Error = WaitConnected(Fd()); Error != 0) {
        SetError(wsa::FromErrno(Error));
        return;
    }
    FinishConnect();
}

TTCPBlockSocket::TConnectStep TTCPBlockSocket::StartConnect(const netaddr::TAddress &Address)
{
    ResetLastError();
    if (Address.Error != 0) {
        SetError(Address.Error);
        return TConnectStep::Failed;
    }
    // Nothing listens on port 0 anywhere: it is no port to connect to.
    if (netaddr::PortNumber(Address) == 0) {
        SetError(wsa::TypeNotFound);
        return TConnectStep::Failed;
    }
    // A socket made here is non-blocking, so connect() only starts; one made
    // by Connect() blocks until the outcome, and either way the blocking
    // operations still work (they wait for room or data themselves).
    if (!HasSocket() && !MakeSocket(Address.Family(), SOCK_NONBLOCK))
        return TConnectStep::Failed;
    FTLSPeer = {};
    FTLSCleanClose = false;
    if (connect(Fd(), Address.Get(), Address.Length) == 0) {
        ReadAddresses();
        FBuffer.Clear();
        FHeldBeforeTLS = 0;
        return TConnectStep::Done;
    }
    if (errno == EINPROGRESS || errno == EINTR)
        return TConnectStep::Pending;
    SetError(wsa::FromErrno(errno));
    return TConnectStep::Failed;
}

TTCPBlockSocket::TConnectStep TTCPBlockSocket::FinishConnect()
{
    if (!HasSocket()) {
        SetError(NoSocketError());
        return TConnectStep::Failed;
    }
    int Error = 0;
    socklen_t Length = sizeof(Error);
    if (getsockopt(Fd(), SOL_SOCKET, SO_ERROR, &Error, &Length) != 0)
        Error = errno;
    if (Error != 0) {
        SetError(wsa::FromErrno(Error));
        return TConnectStep::Failed;
    }
    // Writable with no error can still mean "not yet" after a spurious
    // wake-up; only a known peer means connected.
    sockaddr_storage Peer{};
    socklen_t PeerLength = sizeof(Peer);
    if (getpeername(Fd(), reinterpret_cast<sockaddr *>(&Peer), &PeerLength) != 0) {
        if (errno == ENOTCONN)
            return TConnectStep::Pending;
        SetError(wsa::FromErrno(errno));
        return TConnectStep::Failed;
    }
    ReadAddresses();
    FBuffer.Clear();
    FHeldBeforeTLS = 0;
    return TConnectStep::Done;
}

bool TTCPBlockSocket::CanRead(int Timeout)
{
    ResetLastError();
    if (!HasSocket()) {
        SetError(NoSocketError());
        return false;
    }
    if (TLSPending())
        return true;
    const TWait Wait = WaitReadable(Fd(), DeadlineAfter(Timeout));
    if (Wait.Error != 0)
        SetError(Wait.Error);
    return Wait.Ready;
}

std::string TTCPBlockSocket::RecvString(int Timeout)
{
    // The text always matches the code, so a clear code means a clear text.
    if (FLastError != wsa::NoError)
        ResetLastError();
    // Line is the return value itself (named return value optimisation):
    // a line taken from the buffer is built once, in place.
    bool Taken = false;
    const std::size_t Before = FBuffer.Size();
    std::string Line = FBuffer.TakeLine(ConvertLineEnd, Taken);
    if (Taken) {
        DoTaken(Before);
        return Line;
    }
    if (FBuffer.Overlong(ConvertLineEnd)) {
        SetError(wsa::TimedOut);
        return Line;
    }
    if (!HasSocket()) {
        SetError(NoSocketError());
        return Line;
    }
    // One deadline for the whole call: a peer trickling bytes just often
    // enough must not keep the caller here past its timeout.
    const TClock::time_point Deadline = DeadlineAfter(Timeout);
    for (;;) {
        // Reading first and waiting only when nothing came saves a poll()
        // per read while a fast peer keeps the connection busy.
        const TReadKind Read = ReadAvailable(ReadChunk);
        if (Read == TReadKind::Closed || Read == TReadKind::Failed)
            return Line;
        if (Read == TReadKind::Data) {
            const std::size_t Held = FBuffer.Size();
            if (Line = FBuffer.TakeLine(ConvertLineEnd, Taken); Taken) {
                DoTaken(Held);
                return Line;
            }
            if (FBuffer.Overlong(ConvertLineEnd) || TClock::now() >= Deadline) {
                SetError(wsa::TimedOut);
                return Line;
            }
            continue;
        }
        if (TClock::now() >= Deadline) {
            SetError(wsa::TimedOut);
            return Line;
        }
        const TWait Wait = WaitReady(Fd(), DoWaitEvents(), Deadline);
        if (!Wait.Ready) {
            SetError(Wait.Error != 0 ? Wait.Error : wsa::TimedOut);
            return Line;
        }
    }
}

std::string TTCPBlockSocket::RecvPacket(int Timeout)
{
    ResetLastError();
    if (!FBuffer.Empty()) {
        FHeldBeforeTLS = 0;
        return FBuffer.TakeAll();
    }
    if (!HasSocket()) {
        SetError(NoSocketError());
        return {};
    }
    const TClock::time_point Deadline = DeadlineAfter(Timeout);
    // TLS may hold decrypted bytes, or owe the peer the first message of its
    // handshake, and no readiness would tell of either: it tries first.
    bool Look = FTLS != nullptr;
    for (;;) {
        if (!Look) {
            const TWait Wait = WaitReady(Fd(), DoWaitEvents(), Deadline);
            if (!Wait.Ready) {
                SetError(Wait.Error != 0 ? Wait.Error : wsa::TimedOut);
                return {};
            }
        }
        Look = false;
        const TReadKind Read = ReadAvailable(ReadChunk);
        if (Read == TReadKind::Closed || Read == TReadKind::Failed)
            return {};
        // Empty after a read when all that came was the dropped partner of
        // the last lone CR/LF: there is nothing to hand out yet.
        if (!FBuffer.Empty())
            return FBuffer.TakeAll();
        if (TClock::now() >= Deadline) {
            SetError(wsa::TimedOut);
            return {};
        }
    }
}

void TTCPBlockSocket::SendString(const std::string &Data)
{
    if (Data.empty())
        return;
    if (!HasSocket()) {
        SetError(NoSocketError());
        return;
    }
    // All that is left goes to the system in one call each time: it takes
    // as much as it has room for, and fewer calls mean fewer copies set up
    // and fewer wake-ups of the reader than pieces of a fixed size would.
    std::size_t Sent = 0;
    while (Sent < Data.size()) {
        ResetLastError();
        const std::size_t Piece = Data.size() - Sent;
        if (FTLS) {
            // The same piece is offered again after a wait: TLS may hold
            // part of it in a record already.
            const long Taken = SendAvailable(Data.data() + Sent, Piece);
            if (Taken < 0)
                return;
            Sent += static_cast<std::size_t>(Taken);
            if (Taken == 0) {
                if (const int Error = WaitWritable(Fd(), DoWaitEvents()); Error != 0) {
                    SetError(Error);
                    return;
                }
            }
            continue;
        }
        const ssize_t Taken = send(Fd(), Data.data() + Sent, Piece, MSG_NOSIGNAL);
        if (Taken >= 0) {
            Sent += static_cast<std::size_t>(Taken);
            continue;
        }
        if (errno == EINTR)
            continue;
        const int Error = (errno == EAGAIN || errno == EWOULDBLOCK) ? WaitWritable(Fd())
                                                                    : wsa::FromErrno(errno);
        if (Error != 0) {
            SetError(Error);
            return;
        }
    }
}

TTCPBlockSocket::TReadKind TTCPBlockSocket::ReadAvailable(std::size_t AMax)
{
    if (!HasSocket()) {
        SetError(NoSocketError());
        return TReadKind::Failed;
    }
    if (FTLS)
        return DoReadTLS(AMax);
    std::size_t Taken = 0;
    // Never blocks, whatever the descriptor's mode: a caller that waited has
    // waited already, and a spurious wake-up must not become an endless wait.
    // What is left past AMax stays readable for the caller's next turn.
    while (Taken < AMax) {
        const std::size_t Want = std::min(ReadChunk, AMax - Taken);
        char *Room = FBuffer.Reserve(Want);
        const ssize_t Got = recv(Fd(), Room, Want, MSG_DONTWAIT);
        if (Got > 0) {
            FBuffer.Commit(static_cast<std::size_t>(Got));
            Taken += static_cast<std::size_t>(Got);
            if (static_cast<std::size_t>(Got) < Want)
                break;
            continue;
        }
        if (Got < 0 && errno == EINTR)
            continue;
        if (Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // Bytes taken before the end stay held: the caller hands them out
        // first and meets the end on the next read.
        if (Taken > 0)
            break;
        if (Got == 0 || errno == ECONNRESET) {
            FPeerReset = Got != 0;
            SetError(wsa::ConnReset);
            return TReadKind::Closed;
        }
        SetError(wsa::FromErrno(errno));
        return TReadKind::Failed;
    }
    return Taken > 0 ? TReadKind::Data : TReadKind::Nothing;
}

bool TTCPBlockSocket::TakeLine(std::string &ALine)
{
    TLineEnd End;
    return TakeLine(ALine, End);
}

bool TTCPBlockSocket::TakeLine(std::string &ALine, TLineEnd &AEnd)
{
    bool Taken = false;
    const std::size_t Before = FBuffer.Size();
    ALine = FBuffer.TakeLine(ConvertLineEnd, Taken, AEnd);
    DoTaken(Before);
    return Taken;
}

std::string TTCPBlockSocket::TakeHeld(std::size_t AMax)
{
    const std::size_t Before = FBuffer.Size();
    std::string Head = FBuffer.TakeHead(AMax);
    DoTaken(Before);
    return Head;
}

bool TTCPBlockSocket::HeldOverlong() const
{
    return FBuffer.Overlong(ConvertLineEnd);
}

long TTCPBlockSocket::SendAvailable(const char *AData, std::size_t ASize)
{
    if (ASize == 0)
        return 0;
    if (!HasSocket()) {
        SetError(NoSocketError());
        return -1;
    }
    if (FTLS)
        return DoSendTLS(AData, ASize);
    for (;;) {
        const ssize_t Taken = send(Fd(), AData, ASize, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (Taken >= 0)
            return static_cast<long>(Taken);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        SetError(wsa::FromErrno(errno));
        return -1;
    }
}

void TTCPBlockSocket::Abort(int Code)
{
    // Giving up for the very failure already recorded keeps its words
    // ("TLS: certificate verify failed: self-signed certificate").
    if (Code != FLastError || FLastErrorDesc.empty())
        SetError(Code);
    DoForgetTLS();
    CloseSocket();
}

void TTCPBlockSocket::CloseSocket()
{
    FBuffer.Clear();
    FHeldBeforeTLS = 0;
    if (!HasSocket()) {
        DoForgetTLS();
        return;
    }
    if (FTLS) {
        // The peer learns that the stream ended here and was not cut short;
        // its own close_notify is not waited for.
        FTLS->Shutdown();
        DoForgetTLS();
    }
    if (FLastError == wsa::NoError) {
        // Tell the peer we are done first, then take what it sent that nobody
        // read, so that close() ends the stream cleanly. No pause for bytes
        // still on their way: a caller closing a thousand sockets at exit
        // must not wait a moment for each.
        shutdown(Fd(), SHUT_WR);
        DrainReceived(Fd());
        ResetLastError();
    }
    close(Fd());
    Hold(INVALID_SOCKET);
    FListening = false;
}

bool TTCPBlockSocket::LineBuffered() const
{
    return FBuffer.HasLine(ConvertLineEnd);
}

std::size_t TTCPBlockSocket::BufferedBytes() const
{
    return FBuffer.Size();
}

// ---- TLS ------------------------------------------------------------------

bool TTCPBlockSocket::StartTLSClient(const std::string &AHost, bool AVerify)
{
    return StartTLSClient(AHost, AVerify, tls::TTLSContext::SystemClient());
}

bool TTCPBlockSocket::StartTLSClient(const std::string &AHost, bool AVerify, const tls::TTLSContext &AContext)
{
    ResetLastError();
    if (!HasSocket() || FTLS)
        return DoStartTLS(nullptr);
    return DoStartTLS(std::make_unique<tls::TTLSLayer>(AContext, Fd(), AHost.empty() ? FRemoteIP : AHost, AVerify));
}

bool TTCPBlockSocket::StartTLSServer(const tls::TTLSContext &AContext)
{
    ResetLastError();
    if (!HasSocket() || FTLS)
        return DoStartTLS(nullptr);
    return DoStartTLS(std::make_unique<tls::TTLSLayer>(AContext, Fd()));
}

bool TTCPBlockSocket::DoStartTLS(std::unique_ptr<tls::TTLSLayer> ALayer)
{
    if (!HasSocket()) {
        SetError(NoSocketError());
        return false;
    }
    // One layer per connection: TLS inside TLS is nothing a peer expects.
    if (!ALayer) {
        SetError(wsa::Invalid);
        return false;
    }
    FTLSPeer = {};
    FTLSCleanClose = false;
    if (!ALayer->Usable()) {
        SetError(ALayer->Error().Code, ALayer->Error().Desc);
        return false;
    }
    FTLS = std::move(ALayer);
    FHeldBeforeTLS = FBuffer.Size();
    return true;
}

void TTCPBlockSocket::RefuseTLSPeer()
{
    if (!FTLS) {
        SetError(HasSocket() ? wsa::Invalid : NoSocketError());
        return;
    }
    SetError(wsa::TlsVerify, tls::VerifyFailureText(FTLS->Peer()));
    FTLS->Shutdown();
}

void TTCPBlockSocket::DoForgetTLS()
{
    FTLS.reset();
}

void TTCPBlockSocket::DoRecordTLSError()
{
    const tls::TError &Error = FTLS->Error();
    SetError(Error.Code != 0 ? Error.Code : wsa::TlsProtocol, Error.Desc);
}

TTCPBlockSocket::TTLSStep TTCPBlockSocket::ContinueTLS()
{
    if (!FTLS) {
        SetError(HasSocket() ? wsa::Invalid : NoSocketError());
        return TTLSStep::Failed;
    }
    const bool WasDone = FTLS->HandshakeDone();
    const TTLSStep Step = FTLS->Handshake();
    if (Step == TTLSStep::Failed) {
        FTLSPeer = FTLS->Peer();
        DoRecordTLSError();
    } else if (Step == TTLSStep::Done && !WasDone) {
        FTLSPeer = FTLS->Peer();
    }
    return Step;
}

TTCPBlockSocket::TTLSStep TTCPBlockSocket::DoHandshakeFirst()
{
    return FTLS->HandshakeDone() ? TTLSStep::Done : ContinueTLS();
}

bool TTCPBlockSocket::TLSEstablished() const
{
    return FTLS && FTLS->HandshakeDone();
}

TTCPBlockSocket::TTLSWant TTCPBlockSocket::TLSWants() const
{
    return FTLS ? FTLS->Wants() : TTLSWant::Nothing;
}

bool TTCPBlockSocket::TLSPending() const
{
    return FTLS && FTLS->Pending();
}

short TTCPBlockSocket::DoWaitEvents() const
{
    return TLSWants() == TTLSWant::Write ? POLLOUT : ReadableEvents;
}

TTCPBlockSocket::TReadKind TTCPBlockSocket::DoReadTLS(std::size_t AMax)
{
    switch (DoHandshakeFirst()) {
    case TTLSStep::Done:
        break;
    case TTLSStep::Failed:
        return TReadKind::Failed;
    default:
        return TReadKind::Nothing;
    }
    std::size_t Taken = 0;
    while (Taken < AMax) {
        const std::size_t Want = std::min(ReadChunk, AMax - Taken);
        std::size_t Got = 0;
        const tls::TTLSLayer::TIo Io = FTLS->Read(FBuffer.Reserve(Want), Want, Got);
        if (Io == tls::TTLSLayer::TIo::Ok) {
            FBuffer.Commit(Got);
            Taken += Got;
            continue;
        }
        if (Io == tls::TTLSLayer::TIo::WantRead || Io == tls::TTLSLayer::TIo::WantWrite)
            break;
        // As with a plain socket: the bytes before the end are handed out
        // first, and the next read meets the end (the layer keeps it).
        if (Taken > 0)
            break;
        // A reset is the peer closing, as on a plain socket, whether this
        // read or an earlier send met it, and whatever OpenSSL made of the
        // dead connection afterwards.
        if (Io == tls::TTLSLayer::TIo::CleanEnd || Io == tls::TTLSLayer::TIo::CutEnd || FTLS->PeerReset()) {
            FTLSCleanClose = Io == tls::TTLSLayer::TIo::CleanEnd;
            FPeerReset = !FTLSCleanClose && FTLS->PeerReset();
            SetError(wsa::ConnReset);
            return TReadKind::Closed;
        }
        DoRecordTLSError();
        return TReadKind::Failed;
    }
    return Taken > 0 ? TReadKind::Data : TReadKind::Nothing;
}

long TTCPBlockSocket::DoSendTLS(const char *AData, std::size_t ASize)
{
    switch (DoHandshakeFirst()) {
    case TTLSStep::Done:
        break;
    case TTLSStep::Failed:
        return -1;
    default:
        return 0;
    }
    // TLS hands over a record at a time; the system may take many.
    std::size_t Total = 0;
    while (Total < ASize) {
        std::size_t Sent = 0;
        const tls::TTLSLayer::TIo Io = FTLS->Write(AData + Total, ASize - Total, Sent);
        if (Io == tls::TTLSLayer::TIo::Ok) {
            Total += Sent;
            continue;
        }
        if (Io == tls::TTLSLayer::TIo::WantRead || Io == tls::TTLSLayer::TIo::WantWrite)
            break;
        // What left before the break is the caller's to count; the next
        // send meets the failure.
        if (Total > 0)
            break;
        if (Io == tls::TTLSLayer::TIo::CutEnd) {
            SetError(wsa::ConnReset);
            return -1;
        }
        DoRecordTLSError();
        return -1;
    }
    return static_cast<long>(Total);
}
