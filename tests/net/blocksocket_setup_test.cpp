// Making, binding, listening, connecting and accepting.
#include "blocksocket.h"
#include "loopback.h"
#include "wsaerrors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace loopback;

namespace {

void ExpectError(const TTCPBlockSocket &Socket, int Code)
{
    // LastErrorDesc is streamed into the message, so a failed comparison names the actual error
    // next to its number.
    EXPECT_EQ(Socket.LastError(), Code) << Socket.LastErrorDesc();
    EXPECT_EQ(Socket.LastErrorDesc(), wsa::ErrorDesc(Code));
}

int IntOption(int Fd, int Level, int Name)
{
    // Stays -1 when getsockopt fails, which is neither 0 nor 1, so a failed query cannot pass for
    // an option that is off or on.
    int Value = -1;
    socklen_t Length = sizeof(Value);
    getsockopt(Fd, Level, Name, &Value, &Length);
    return Value;
}

bool CloseOnExec(std::uint32_t Handle)
{
    // INVALID_SOCKET turns into -1 here, fcntl then fails, and the answer is false.
    const int Flags = fcntl(static_cast<int>(Handle), F_GETFD);
    return Flags >= 0 && (Flags & FD_CLOEXEC);
}

TEST(Create, HasNoSocketErrorPeerNorData)
{
    TTCPBlockSocket Socket;
    EXPECT_EQ(Socket.Socket(), INVALID_SOCKET);
    // All 32 bits set, which becomes -1 when cast to int, the usual invalid descriptor on Linux.
    EXPECT_EQ(INVALID_SOCKET, 4294967295u);
    ExpectError(Socket, 0);
    EXPECT_EQ(Socket.GetRemoteSinIP(), "");
    EXPECT_EQ(Socket.GetRemoteSinPort(), 0);
    EXPECT_EQ(Socket.BufferedBytes(), 0u);
    EXPECT_FALSE(Socket.LineBuffered());
    EXPECT_FALSE(Socket.ConvertLineEnd);
}

// The parameter is the address family; each test of this suite runs once per family.
class PerFamily : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        // A machine without IPv6 skips these cases instead of failing them. A skip in SetUp also
        // keeps the test body from running.
        if (GetParam() == AF_INET6 && !HaveIPv6Loopback())
            GTEST_SKIP() << "no IPv6 loopback here";
    }
};

TEST_P(PerFamily, ConnectToAPortNobodyListensOnIsRefused)
{
    // Holding the port bound without listening guarantees the refusal: no other program can start
    // listening on it while this descriptor lives.
    const TFd Unlistened = BoundNotListening(GetParam());
    ASSERT_TRUE(Unlistened.Valid());
    TTCPBlockSocket Socket;
    Socket.Connect(LoopbackText(GetParam()), std::to_string(LocalPort(Unlistened.Get())));
    ExpectError(Socket, 10061);
}

TEST_P(PerFamily, ConnectReadsPeerAndLocalAddress)
{
    const TFd Listening = Listener(GetParam());
    ASSERT_TRUE(Listening.Valid());
    const int Port = LocalPort(Listening.Get());
    TTCPBlockSocket Socket;
    Socket.Connect(LoopbackText(GetParam()), std::to_string(Port));
    ExpectError(Socket, 0);
    EXPECT_EQ(Socket.GetRemoteSinIP(), LoopbackText(GetParam()));
    EXPECT_EQ(Socket.GetRemoteSinPort(), Port);
    EXPECT_EQ(Socket.GetLocalSinIP(), LoopbackText(GetParam()));
    // The local port is chosen by the system during connect, so only its presence can be checked.
    EXPECT_NE(Socket.GetLocalSinPort(), 0);
    EXPECT_TRUE(CloseOnExec(Socket.Socket()));
    EXPECT_EQ(IntOption(static_cast<int>(Socket.Socket()), SOL_SOCKET, SO_REUSEADDR), 0);
}

TEST_P(PerFamily, AcceptedAndAdoptedSocketKnowsItsPeer)
{
    TTCPBlockSocket Server;
    // On the loopback address port 0 lets the system pick a free port, which is then read back
    // through GetLocalSinPort.
    Server.Bind(LoopbackText(GetParam()), "0");
    ExpectError(Server, 0);
    Server.Listen();
    ExpectError(Server, 0);
    const int Port = Server.GetLocalSinPort();
    ASSERT_NE(Port, 0);

    const TFd Client = ConnectTo(Port, GetParam());
    ASSERT_TRUE(Client.Valid());
    // Accept does not wait, so the connection must have reached the queue before it is called.
    ASSERT_TRUE(Server.CanRead(5000));
    const std::uint32_t Handle = Server.Accept();
    ASSERT_NE(Handle, INVALID_SOCKET);
    EXPECT_EQ(Server.LastAcceptError(), 0);
    EXPECT_TRUE(CloseOnExec(Handle));

    TTCPBlockSocket Connection;
    // Accept returns a bare handle that nobody owns yet. SetSocket hands it to Connection, which
    // reads the addresses from it and closes it at the end.
    Connection.SetSocket(Handle);
    EXPECT_EQ(Connection.Socket(), Handle);
    EXPECT_EQ(Connection.GetRemoteSinIP(), LoopbackText(GetParam()));
    EXPECT_EQ(Connection.GetRemoteSinPort(), LocalPort(Client.Get()));
    EXPECT_EQ(Connection.GetLocalSinPort(), Port);

    // A line in each direction shows that an adopted handle works for input and output, not only
    // for address queries.
    ASSERT_TRUE(SendAll(Client.Get(), "hello\r\n"));
    EXPECT_EQ(Connection.RecvString(5000), "hello");
    Connection.SendString("back\r\n");
    EXPECT_EQ(ReceiveUpTo(Client.Get(), 6, 5000), "back\r\n");
}

// Every IPv6 address takes IPv4 connections too, mapped, whatever the
// system's default for IPV6_V6ONLY; their peers read as plain IPv4.
TEST(DualStack, EveryIPv6AddressTakesIPv4Too)
{
    if (!HaveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    TTCPBlockSocket Server;
    // The IPv6 address is written in brackets here and must be accepted in that form.
    Server.Bind("[::]", "0");
    ExpectError(Server, 0);
    Server.Listen();
    ExpectError(Server, 0);
    EXPECT_EQ(IntOption(static_cast<int>(Server.Socket()), IPPROTO_IPV6, IPV6_V6ONLY), 0);
    const int Port = Server.GetLocalSinPort();
    ASSERT_NE(Port, 0);
    for (const int Family : {AF_INET, AF_INET6}) {
        const TFd Client = ConnectTo(Port, Family);
        ASSERT_TRUE(Client.Valid());
        ASSERT_TRUE(Server.CanRead(5000));
        const std::uint32_t Handle = Server.Accept();
        ASSERT_NE(Handle, INVALID_SOCKET);
        EXPECT_EQ(Server.AcceptedIP(), LoopbackText(Family));
        EXPECT_EQ(Server.AcceptedPort(), LocalPort(Client.Get()));
        ::close(static_cast<int>(Handle));
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, PerFamily, testing::Values(AF_INET, AF_INET6),
                         [](const testing::TestParamInfo<int> &Info) {
                             return Info.param == AF_INET6 ? "IPv6" : "IPv4";
                         });

TEST(Connect, HostNameIsLookedUpForIPv4First)
{
    // Listens on IPv4 only, so the connection can succeed only through the IPv4 address of the
    // name, even if it also has an IPv6 one.
    const TFd Listening = Listener(AF_INET);
    ASSERT_TRUE(Listening.Valid());
    TTCPBlockSocket Socket;
    Socket.Connect("localhost", std::to_string(LocalPort(Listening.Get())));
    ExpectError(Socket, 0);
    EXPECT_EQ(Socket.GetRemoteSinIP(), "127.0.0.1");
}

TEST(Connect, UnknownHostIsReportedAndMakesNoSocket)
{
    TTCPBlockSocket Socket;
    // The top-level name "invalid" is reserved and never exists, so the lookup fails on any
    // properly set up system.
    Socket.Connect("no-such-host.invalid", "80");
    // "Not found" from a reachable name server, "try again" without one.
    EXPECT_TRUE(Socket.LastError() == 11001 || Socket.LastError() == 11002) << Socket.LastError();
    EXPECT_EQ(Socket.LastErrorDesc(), wsa::ErrorDesc(Socket.LastError()));
    // The lookup comes before the socket is made, so a failed one leaves nothing to close.
    EXPECT_EQ(Socket.Socket(), INVALID_SOCKET);
}

TEST(Connect, SuccessClearsAnEarlierError)
{
    const TFd Listening = Listener(AF_INET);
    ASSERT_TRUE(Listening.Valid());
    TTCPBlockSocket Socket;
    // Plants 10022, which the successful connect must replace with 0.
    Socket.CanRead(0);
    ExpectError(Socket, 10022);
    Socket.Connect("127.0.0.1", std::to_string(LocalPort(Listening.Get())));
    ExpectError(Socket, 0);
}

TEST(Connect, AppliesTheRememberedLinger)
{
    const TFd Listening = Listener(AF_INET);
    ASSERT_TRUE(Listening.Valid());
    TTCPBlockSocket Socket;
    // Called while no socket exists: the setting has to be remembered and applied to the one
    // Connect makes. The 2000 milliseconds become 2 seconds, the unit of l_linger.
    Socket.SetLinger(true, 2000);
    Socket.Connect("127.0.0.1", std::to_string(LocalPort(Listening.Get())));
    ExpectError(Socket, 0);
    linger Option{};
    socklen_t Length = sizeof(Option);
    ASSERT_EQ(getsockopt(static_cast<int>(Socket.Socket()), SOL_SOCKET, SO_LINGER, &Option, &Length), 0);
    EXPECT_EQ(Option.l_onoff, 1);
    EXPECT_EQ(Option.l_linger, 2);
}

// UseBind picks the call under test, Bind or Connect. IP and Port are passed to it as they stand.
struct TUnknownService {
    const char *Name;
    bool UseBind;
    const char *IP;
    const char *Port;
};

class UnknownService : public testing::TestWithParam<TUnknownService> {};

TEST_P(UnknownService, Gives10109AndNoSocketWhichListenKeepsAfterABind)
{
    TTCPBlockSocket Socket;
    if (GetParam().UseBind)
        Socket.Bind(GetParam().IP, GetParam().Port);
    else
        Socket.Connect(GetParam().IP, GetParam().Port);
    ExpectError(Socket, 10109);
    // The port text is judged before a socket is made, unlike a port in use, where Bind leaves an
    // unbound socket behind.
    EXPECT_EQ(Socket.Socket(), INVALID_SOCKET);
    // The real cause stays visible where the listener reports it.
    Socket.Listen();
    // Listen keeps the code of a failed Bind, since that explains why there is nothing to listen
    // on. A failed Connect says nothing about listening, so the plain 10038 replaces it.
    ExpectError(Socket, GetParam().UseBind ? 10109 : 10038);
}

const TUnknownService UnknownServices[] = {
    {"BindPortWord", true, "0.0.0.0", "Port"},
    {"BindNumberTooLarge", true, "0.0.0.0", "65536"},
    {"BindZeroOnEveryAddress", true, "0.0.0.0", "0"},
    {"BindZeroZeroOnEveryAddress", true, "0.0.0.0", "00"},
    {"BindPlusSign", true, "0.0.0.0", "+4321"},
    {"BindEmpty", true, "0.0.0.0", ""},
    {"BindServiceName", true, "127.0.0.1", "no-such-service-here"},
    {"ConnectPortWord", false, "127.0.0.1", "Port"},
    {"ConnectServiceName", false, "127.0.0.1", "no-such-service-here"},
    {"ConnectNumberTooLarge", false, "::1", "70000"},
    // Nothing listens on port 0 anywhere: it is no port to connect to.
    {"ConnectPortZero", false, "127.0.0.1", "0"},
    {"ConnectLeadingSpace", false, "127.0.0.1", " 80"},
};

INSTANTIATE_TEST_SUITE_P(Table, UnknownService, testing::ValuesIn(UnknownServices),
                         [](const testing::TestParamInfo<TUnknownService> &Info) { return Info.param.Name; });

TEST(Bind, AnyPortIsAskedForExplicitly)
{
    TTCPBlockSocket Socket;
    // The way to get a system-chosen port on all addresses, since Bind refuses "0" there.
    Socket.BindAnyPort("0.0.0.0");
    ExpectError(Socket, 0);
    ASSERT_NE(Socket.Socket(), INVALID_SOCKET);
    EXPECT_NE(Socket.GetLocalSinPort(), 0);
    Socket.Listen();
    ExpectError(Socket, 0);
    // SO_ACCEPTCONN reads 1 only for a socket that is listening, so this asks the system instead
    // of trusting the error code.
    EXPECT_EQ(IntOption(static_cast<int>(Socket.Socket()), SOL_SOCKET, SO_ACCEPTCONN), 1);
}

TEST(Bind, ASuccessfulBindForgetsAnEarlierFailure)
{
    const TFd Taken = BoundNotListening(AF_INET);
    ASSERT_TRUE(Taken.Valid());
    TTCPBlockSocket Socket;
    Socket.Bind("127.0.0.1", std::to_string(LocalPort(Taken.Get())));
    ExpectError(Socket, 10048);
    // The same object is used again. If the 10048 of the first attempt were still remembered,
    // Listen would report it although this bind succeeded.
    Socket.Bind("127.0.0.1", "0");
    ExpectError(Socket, 0);
    Socket.Listen();
    ExpectError(Socket, 0);
}

TEST(Bind, PortInUseKeepsAnUnboundSocketAndListenKeepsTheCause)
{
    const TFd Taken = BoundNotListening(AF_INET);
    ASSERT_TRUE(Taken.Valid());
    TTCPBlockSocket Socket;
    Socket.Bind("127.0.0.1", std::to_string(LocalPort(Taken.Get())));
    ExpectError(Socket, 10048);
    // The socket itself was made and stays with the object; only the binding failed.
    ASSERT_NE(Socket.Socket(), INVALID_SOCKET);
    EXPECT_EQ(IntOption(static_cast<int>(Socket.Socket()), SOL_SOCKET, SO_REUSEADDR), 0);

    // The listener reports why the bind failed, not that it is unbound.
    Socket.Listen();
    ExpectError(Socket, 10048);
    // Linux would have picked a port of its own on listen(): it must not.
    EXPECT_EQ(LocalPort(static_cast<int>(Socket.Socket())), 0);
    // The system must agree that no listening took place, whatever the object reports.
    EXPECT_NE(IntOption(static_cast<int>(Socket.Socket()), SOL_SOCKET, SO_ACCEPTCONN), 1);
}

TEST(Bind, MakesACloseOnExecSocketWithoutAddressReuse)
{
    TTCPBlockSocket Socket;
    Socket.Bind("127.0.0.1", "0");
    ExpectError(Socket, 0);
    ASSERT_NE(Socket.Socket(), INVALID_SOCKET);
    // Close-on-exec keeps programs started by this process from inheriting the socket and holding
    // its port.
    EXPECT_TRUE(CloseOnExec(Socket.Socket()));
    EXPECT_EQ(IntOption(static_cast<int>(Socket.Socket()), SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(Socket.GetLocalSinIP(), "127.0.0.1");
    EXPECT_NE(Socket.GetLocalSinPort(), 0);
}

TEST(Bind, ClearsAnEarlierError)
{
    TTCPBlockSocket Socket;
    // Plants 10022 for Bind to clear.
    Socket.CanRead(0);
    Socket.Bind("127.0.0.1", "0");
    ExpectError(Socket, 0);
}

// Enable and Ms go into SetLinger; On and Seconds are what the system must then report for the
// socket.
struct TLingerCase {
    const char *Name;
    bool Enable;
    int Ms;
    int On;
    int Seconds;  // -1: not looked at
};

class Linger : public testing::TestWithParam<TLingerCase> {};

TEST_P(Linger, RememberedAndAppliedWhenTheSocketIsMade)
{
    TTCPBlockSocket Socket;
    // Set before Bind has made the socket, so the test covers the remembered value and not a
    // direct change.
    Socket.SetLinger(GetParam().Enable, GetParam().Ms);
    Socket.Bind("127.0.0.1", "0");
    ExpectError(Socket, 0);
    linger Option{};
    socklen_t Length = sizeof(Option);
    ASSERT_EQ(getsockopt(static_cast<int>(Socket.Socket()), SOL_SOCKET, SO_LINGER, &Option, &Length), 0);
    EXPECT_EQ(Option.l_onoff, GetParam().On);
    if (GetParam().Seconds >= 0) {
        EXPECT_EQ(Option.l_linger, GetParam().Seconds);
    }
}

// Milliseconds are cut down to whole seconds, never rounded up: 2999 gives 2 and 999 gives 0, with
// lingering still on. When it is off the seconds have no effect and are not compared.
const TLingerCase LingerCases[] = {
    {"OneSecond", true, 1000, 1, 1},
    {"WholeSecondsOnly", true, 2999, 1, 2},
    {"BelowASecond", true, 999, 1, 0},
    {"Off", false, 3000, 0, -1},
};

INSTANTIATE_TEST_SUITE_P(Table, Linger, testing::ValuesIn(LingerCases),
                         [](const testing::TestParamInfo<TLingerCase> &Info) { return Info.param.Name; });

TEST(Linger, SetOnAnExistingSocketIsAppliedAtOnce)
{
    TTCPBlockSocket Socket;
    Socket.Bind("127.0.0.1", "0");
    // The socket already exists here, so the option has to reach it without another Bind.
    Socket.SetLinger(true, 3000);
    linger Option{};
    socklen_t Length = sizeof(Option);
    ASSERT_EQ(getsockopt(static_cast<int>(Socket.Socket()), SOL_SOCKET, SO_LINGER, &Option, &Length), 0);
    EXPECT_EQ(Option.l_onoff, 1);
    EXPECT_EQ(Option.l_linger, 3);
}

TEST(ReuseAddress, RememberedAndAppliedWhenTheSocketIsMade)
{
    TTCPBlockSocket Socket;
    // Has to come before Bind: the system looks at the option while binding, so setting it later
    // would not help that bind.
    Socket.SetReuseAddress(true);
    Socket.Bind("127.0.0.1", "0");
    ExpectError(Socket, 0);
    EXPECT_EQ(IntOption(static_cast<int>(Socket.Socket()), SOL_SOCKET, SO_REUSEADDR), 1);
}

// A listener whose old connections sit in TIME_WAIT can listen again at
// once; a second listener on the same port is still refused.
TEST(ReuseAddress, RestartDespiteTimeWaitButNeverTwoListeners)
{
    // Makes a listener that permits address reuse but checks nothing. The caller looks at the
    // error, because one of the listeners below is meant to fail.
    auto MakeListener = [](const std::string &Port) {
        auto Socket = std::make_unique<TTCPBlockSocket>();
        Socket->SetReuseAddress(true);
        Socket->Bind("127.0.0.1", Port);
        Socket->Listen();
        return Socket;
    };
    auto First = MakeListener("0");
    ExpectError(*First, 0);
    const std::string Port = std::to_string(First->GetLocalSinPort());

    // The listener's side closes first, so its port is the one in TIME_WAIT.
    TFd Client = ConnectTo(First->GetLocalSinPort());
    ASSERT_TRUE(First->CanRead(5000));
    TTCPBlockSocket Accepted;
    Accepted.SetSocket(First->Accept());
    // Whoever closes first keeps the connection in TIME_WAIT. Closing here, before the client
    // does, puts that state on the listener's port.
    Accepted.CloseSocket();
    EXPECT_EQ(WaitForEnd(Client.Get(), 5000), TEnd::Eof);
    // The client closes only after it has seen the end of the stream, which completes the shutdown
    // in the intended order.
    Client.Reset();
    First.reset();

    auto Again = MakeListener(Port);
    ExpectError(*Again, 0);
    // Again is still alive and listening, so the address is really taken. The reuse option does
    // not permit a second listener, and Listen keeps the cause found by Bind.
    auto Second = MakeListener(Port);
    ExpectError(*Second, 10048);
}

TEST(Listen, WithoutSocketGives10038EvenWhenNeverMade)
{
    TTCPBlockSocket Socket;
    Socket.Listen();
    // Differs from CanRead and RecvString, which report 10022 for an object that has never had a
    // socket.
    ExpectError(Socket, 10038);
}

TEST(Accept, NeverChangesTheRecordedError)
{
    TTCPBlockSocket Server;
    Server.Bind("127.0.0.1", "0");
    Server.Listen();
    ExpectError(Server, 0);
    const TFd Client = ConnectTo(Server.GetLocalSinPort());
    ASSERT_TRUE(Client.Valid());
    ASSERT_TRUE(Server.CanRead(5000));
    // Reading from a listening socket fails (ENOTCONN): an error to keep.
    Server.RecvPacket(0);
    // This code must survive the successful Accept below; results of Accept go to LastAcceptError
    // instead.
    ExpectError(Server, 10057);
    const std::uint32_t Handle = Server.Accept();
    ASSERT_NE(Handle, INVALID_SOCKET);
    TTCPBlockSocket Connection;
    // Gives the accepted handle an owner that closes it. Adopting it must not touch the listener's
    // error either.
    Connection.SetSocket(Handle);
    ExpectError(Server, 10057);
}

TEST(Accept, PassesOverAConnectionResetInTheBacklog)
{
    TTCPBlockSocket Server;
    Server.Bind("127.0.0.1", "0");
    Server.Listen();
    TFd Gone = ConnectTo(Server.GetLocalSinPort());
    ASSERT_TRUE(Gone.Valid());
    // Makes sure that the first connection is already in the queue, so that the reset hits a
    // waiting connection and not an unfinished handshake.
    ASSERT_TRUE(Server.CanRead(5000));
    // Reset before the accept: nobody is left at the other end.
    const linger Abort{1, 0};
    // Lingering switched on with zero seconds makes close() send a reset instead of an orderly
    // end.
    ASSERT_EQ(setsockopt(Gone.Get(), SOL_SOCKET, SO_LINGER, &Abort, sizeof(Abort)), 0);
    Gone.Reset();
    TFd Live = ConnectTo(Server.GetLocalSinPort());
    ASSERT_TRUE(Live.Valid());
    const int LivePort = LocalPort(Live.Get());
    // Time for the reset and the second connection to reach the listener before Accept looks at
    // the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const std::uint32_t Handle = Server.Accept();
    ASSERT_NE(Handle, INVALID_SOCKET);
    TFd Accepted(static_cast<int>(Handle));
    EXPECT_EQ(Server.LastAcceptError(), 0);
    EXPECT_EQ(Server.AcceptedIP(), "127.0.0.1");
    // The port tells the two clients apart: one call to Accept has to pass over the dead
    // connection and return the live one.
    EXPECT_EQ(Server.AcceptedPort(), LivePort);
    // Nothing else waits, and saying so does not wait either.
    EXPECT_EQ(Server.Accept(), INVALID_SOCKET);
    // 10035 means that nothing is pending. It appears only in LastAcceptError, so an idle listener
    // keeps LastError at 0.
    EXPECT_EQ(Server.LastAcceptError(), 10035);
    ExpectError(Server, 0);
}

TEST(Accept, NeverWaitsAndLeavesTheListenersLingerBehind)
{
    TTCPBlockSocket Server;
    Server.SetLinger(true, 1000);
    Server.Bind("127.0.0.1", "0");
    Server.Listen();
    ExpectError(Server, 0);
    const int Fd = static_cast<int>(Server.Socket());
    // The listener is in non-blocking mode, so accept() returns at once when the queue is empty.
    EXPECT_NE(fcntl(Fd, F_GETFL) & O_NONBLOCK, 0);
    // Nothing pending: an answer at once, not a wait.
    EXPECT_EQ(Server.Accept(), INVALID_SOCKET);
    EXPECT_EQ(Server.LastAcceptError(), 10035);

    TFd Client = ConnectTo(Server.GetLocalSinPort());
    ASSERT_TRUE(Client.Valid());
    ASSERT_TRUE(Server.CanRead(5000));
    const std::uint32_t Handle = Server.Accept();
    ASSERT_NE(Handle, INVALID_SOCKET);
    TFd Accepted(static_cast<int>(Handle));
    // The listener lingers; what it accepted must close without waiting.
    linger Option{};
    socklen_t Length = sizeof(Option);
    ASSERT_EQ(getsockopt(Fd, SOL_SOCKET, SO_LINGER, &Option, &Length), 0);
    EXPECT_EQ(Option.l_onoff, 1);
    // getsockopt writes the returned size into Length, so it is set again before the next call.
    Length = sizeof(Option);
    // On Linux an accepted socket takes over the listener's linger setting, so Accept has to
    // switch it off for the new handle.
    ASSERT_EQ(getsockopt(Accepted.Get(), SOL_SOCKET, SO_LINGER, &Option, &Length), 0);
    EXPECT_EQ(Option.l_onoff, 0);
}

TEST(Accept, WithoutSocketReturnsInvalid)
{
    TTCPBlockSocket Socket;
    EXPECT_EQ(Socket.Accept(), INVALID_SOCKET);
    // Only requires some failure code, without fixing which one. LastError stays 0 even though
    // there is no socket.
    EXPECT_NE(Socket.LastAcceptError(), 0);
    ExpectError(Socket, 0);
}

// Runs in a child process whose descriptor limit is used up. Returns the
// number of the first check that failed, 0 when all held.
int AcceptWithNoDescriptorLeft()
{
    // Results are returned as numbers because a googletest failure recorded in the child process
    // would never reach the parent.
    TTCPBlockSocket Server;
    Server.Bind("127.0.0.1", "0");
    Server.Listen();
    if (Server.LastError() != 0)
        return 1;
    const TFd Client = ConnectTo(Server.GetLocalSinPort());
    if (!Client.Valid())
        return 2;
    if (!Server.CanRead(5000))
        return 3;
    // Plants 10057, so that the check after the failed Accept can tell whether LastError was left
    // alone.
    Server.RecvPacket(0);
    if (Server.LastError() != 10057)
        return 4;

    rlimit Limit{};
    if (getrlimit(RLIMIT_NOFILE, &Limit) != 0)
        return 5;
    // Descriptor numbers must be below the limit. With the server at 5 and the client at 6 the
    // limit becomes 7, so both keep working and only gaps below them are free.
    Limit.rlim_cur = static_cast<rlim_t>(std::max(static_cast<int>(Server.Socket()), Client.Get()) + 1);
    if (setrlimit(RLIMIT_NOFILE, &Limit) != 0)
        return 6;
    // Fill any lower descriptors still free, so that none is left at all.
    for (int I = 0; I < 4096 && dup(static_cast<int>(Server.Socket())) >= 0; ++I) {
    }
    // Tells whether dup stopped because no descriptor was left. Any other reason would make the
    // following checks meaningless.
    if (errno != EMFILE)
        return 7;

    const std::uint32_t Handle = Server.Accept();
    if (Handle != INVALID_SOCKET)
        return 8;
    // 10024 is the code for running out of descriptors, and like the other Accept results it must
    // not replace the 10057 planted above.
    if (Server.LastAcceptError() != 10024)
        return 9;
    if (Server.LastError() != 10057)
        return 10;

    // Passes the invalid handle on as a caller would who did not check it. The mistake then
    // surfaces at the first use, as 10038 with exactly this text.
    TTCPBlockSocket Adopter;
    Adopter.SetSocket(Handle);
    if (Adopter.CanRead(0))
        return 11;
    if (Adopter.LastError() != 10038 || Adopter.LastErrorDesc() != "Socket operation on nonsocket")
        return 12;
    return 0;
}

TEST(Accept, OutOfDescriptorsGivesInvalidHandleAndKeepsTheError)
{
    // The lowered limit applies to the child alone, so later tests still have their descriptors.
    // The child leaves through _exit, which skips the exit handlers inherited from the test
    // program.
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0)
        _exit(AcceptWithNoDescriptorLeft());
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    // The exit status means something only after a normal exit, so a crash is reported separately
    // with its signal.
    ASSERT_TRUE(WIFEXITED(Status)) << "child ended by signal " << WTERMSIG(Status);
    EXPECT_EQ(WEXITSTATUS(Status), 0) << "check number " << WEXITSTATUS(Status) << " failed";
}

TEST(SetSocket, InvalidHandleIsAdoptedAndCanReadGives10038)
{
    TTCPBlockSocket Socket;
    Socket.SetSocket(INVALID_SOCKET);
    EXPECT_FALSE(Socket.CanRead(0));
    ExpectError(Socket, 10038);
    EXPECT_EQ(Socket.GetRemoteSinIP(), "");
    EXPECT_EQ(Socket.GetRemoteSinPort(), 0);
}

TEST(SetSocket, ClosedDescriptorNumberGives10038)
{
    // Declared outside the block because the number is needed after the descriptor has been closed
    // at the block's end.
    int Number;
    {
        const TFd Gone = BoundNotListening(AF_INET);
        ASSERT_TRUE(Gone.Valid());
        Number = Gone.Get();
    }
    TTCPBlockSocket Socket;
    // The number looks like a valid handle, so SetSocket takes it; that it is no longer open shows
    // when CanRead uses it.
    Socket.SetSocket(static_cast<std::uint32_t>(Number));
    EXPECT_FALSE(Socket.CanRead(0));
    ExpectError(Socket, 10038);
    // Let go of the number, or the destructor would close whatever reuses it.
    Socket.SetSocket(INVALID_SOCKET);
}

TEST(SetSocket, KeepsTheErrorAndTheReceiveBuffer)
{
    TConnected Pair;
    ASSERT_NO_FATAL_FAILURE(Connect(Pair));
    ASSERT_TRUE(SendAll(Pair.Peer.Get(), "abc"));
    EXPECT_EQ(Pair.Socket.RecvString(300), "");
    ExpectError(Pair.Socket, 10060);
    ASSERT_EQ(Pair.Socket.BufferedBytes(), 3u);

    TConnected Other;
    ASSERT_NO_FATAL_FAILURE(Connect(Other));
    // SetSocket replaces the handle without closing the old one, so it has to be kept here or it
    // would be lost.
    const std::uint32_t Previous = Pair.Socket.Socket();
    // Until the handles are handed back below, two objects hold the same one. The buffered "abc"
    // came from the old connection and still stays, as does the error.
    Pair.Socket.SetSocket(Other.Socket.Socket());
    ExpectError(Pair.Socket, 10060);
    EXPECT_EQ(Pair.Socket.BufferedBytes(), 3u);
    EXPECT_EQ(Pair.Socket.GetRemoteSinPort(), Other.Socket.GetRemoteSinPort());
    // Hand the handles back so that each is closed exactly once.
    Other.Socket.SetSocket(INVALID_SOCKET);
    // Takes over the replaced handle just to close it when the test ends.
    TTCPBlockSocket Owner;
    Owner.SetSocket(Previous);
}

// Atomic because the handler runs on the connecting thread while the test's own thread resets and
// reads the count.
std::atomic<int> SignalsSeen{0};

extern "C" void CountSignal(int)
{
    SignalsSeen.fetch_add(1);
}

// A connect() interrupted by a signal goes on in the kernel; the object
// must wait for its real outcome instead of reporting the interruption.
TEST(Connect, InterruptedBySignalStillCompletes)
{
    TFd Listening = Listener(AF_INET, 0);
    ASSERT_TRUE(Listening.Valid());
    const int Port = LocalPort(Listening.Get());

    // Fill the accept queue: further handshakes are dropped by the kernel
    // (and retried by the client) until someone accepts.
    std::vector<TFd> Fillers;
    bool Full = false;
    // Each filler starts a non-blocking connect and gets 300 ms to become writable. A poll that
    // returns 0 means the handshake is being held back, so the queue is full and the connect under
    // test will be held back too.
    for (int I = 0; I < 4 && !Full; ++I) {
        TFd Filler(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(static_cast<std::uint16_t>(Port));
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(Filler.Get(), reinterpret_cast<sockaddr *>(&Address), sizeof(Address));
        pollfd Poll{Filler.Get(), POLLOUT, 0};
        Full = poll(&Poll, 1, 300) == 0;
        // The fillers stay open, since a closed one would no longer hold its connection attempt in
        // place.
        Fillers.push_back(std::move(Filler));
    }
    if (!Full)
        GTEST_SKIP() << "the kernel did not hold back a handshake";

    struct sigaction Action {};
    struct sigaction Previous {};
    Action.sa_handler = CountSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = 0;  // no SA_RESTART: the call must see EINTR
    // The old handler is saved so that it can be put back at the end.
    ASSERT_EQ(sigaction(SIGUSR1, &Action, &Previous), 0);

    TTCPBlockSocket Socket;
    std::atomic<bool> Done{false};
    // Connect runs on its own thread because the test has to signal it, and later accept
    // connections, while the call is still waiting.
    std::thread Connector([&] {
        Socket.Connect("127.0.0.1", std::to_string(Port));
        Done = true;
    });
    SignalsSeen = 0;
    std::this_thread::sleep_for(TMs(100));
    // Taken before the first signal. If Connect had already returned, no interruption could be
    // tested, and the test is skipped further down.
    const bool HeldWhenSignalled = !Done;
    for (int I = 0; I < 3 && !Done; ++I) {
        // Sent to that one thread, because a signal to the whole process could be handled by
        // another thread and interrupt nothing.
        pthread_kill(Connector.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(TMs(100));
    }

    // Let the handshakes in; the client's retry gets through within seconds.
    std::vector<TFd> Accepted;
    const auto Start = std::chrono::steady_clock::now();
    // Accepting makes room in the queue for the held-back handshake. The 100 ms steps let the loop
    // notice Done soon, and 20 seconds leave time for the client's retries.
    while (!Done && ElapsedSince(Start) < TMs(20000)) {
        TFd One = AcceptWithin(Listening.Get(), 100);
        if (One.Valid())
            Accepted.push_back(std::move(One));
    }
    Connector.join();
    // Restored only after the join. By default SIGUSR1 ends the process, so a signal still on its
    // way must find the counting handler.
    sigaction(SIGUSR1, &Previous, nullptr);

    if (!HeldWhenSignalled)
        GTEST_SKIP() << "connect finished before it could be interrupted";
    // Proves that the handler really ran, so the success below was reached despite a signal.
    EXPECT_GT(SignalsSeen.load(), 0);
    ExpectError(Socket, 0);
    EXPECT_EQ(Socket.GetRemoteSinPort(), Port);
}

} // namespace
