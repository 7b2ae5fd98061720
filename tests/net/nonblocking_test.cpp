// The event-driven calls against raw loopback peers, including peers that
// misbehave: a host that never answers, a peer that never reads, one that
// resets, and a name lookup that stalls. Every wait here has a bound; a
// call that blocked where it must not would fail the bound, not hang.
#include "blocksocket.h"
#include "lookup.h"
#include "loopback.h"
#include "sockaddress.h"
#include "wsaerrors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace loopback;

namespace {

using TClock = std::chrono::steady_clock;
using TStep = TTCPBlockSocket::TConnectStep;
using TRead = TTCPBlockSocket::TReadKind;

// A call that must not wait returns well within this; it says nothing
// about speed, only that nothing waited on the network.
constexpr TMs Margin{500};

void ExpectError(const TTCPBlockSocket &Socket, int Code)
{
    EXPECT_EQ(Socket.LastError(), Code) << Socket.LastErrorDesc();
    EXPECT_EQ(Socket.LastErrorDesc(), wsa::ErrorDesc(Code));
}

int FdOf(const TTCPBlockSocket &Socket)
{
    return static_cast<int>(Socket.Socket());
}

bool WaitFor(int Fd, short Events, int Ms)
{
    pollfd Poll{Fd, Events, 0};
    return poll(&Poll, 1, Ms) > 0;
}

int Unread(int Fd)
{
    int Count = 0;
    return ioctl(Fd, FIONREAD, &Count) == 0 ? Count : -1;
}

// Until at least Count bytes wait unread on Fd: a read then finds them all.
bool AwaitUnread(int Fd, int Count, int Ms)
{
    const auto Deadline = TClock::now() + TMs(Ms);
    while (Unread(Fd) < Count) {
        if (TClock::now() >= Deadline)
            return false;
        WaitFor(Fd, POLLIN, 10);
        std::this_thread::sleep_for(TMs(1));
    }
    return true;
}

// Drives a connect the way an event loop would: wait for writability, ask.
TStep ConnectWithin(TTCPBlockSocket &Socket, const netaddr::TAddress &Address, int Ms)
{
    TStep Step = Socket.StartConnect(Address);
    const auto Deadline = TClock::now() + TMs(Ms);
    while (Step == TStep::Pending && TClock::now() < Deadline) {
        if (WaitFor(FdOf(Socket), POLLOUT, 50))
            Step = Socket.FinishConnect();
    }
    return Step;
}

netaddr::TAddress LoopbackAddress(int Family, int Port)
{
    return netaddr::Resolve(LoopbackText(Family), std::to_string(Port));
}

std::string Pattern(std::size_t Size, std::uint32_t Seed = 0)
{
    std::string Data(Size, '\0');
    std::uint32_t State = Seed * 2654435761u + 1;
    for (char &C : Data) {
        State = State * 1103515245u + 12345u;
        C = static_cast<char>(State >> 24);
    }
    return Data;
}

// A loopback port that never answers: its listener has a backlog of 0 and
// never accepts, and its queue is filled by connections made here. The
// kernel then drops every further SYN, so a connect there neither succeeds
// nor fails until the client gives up.
struct TBlackHole {
    TFd Listening;
    std::vector<TFd> Fillers;
    int Port = 0;
};

bool MakeBlackHole(TBlackHole &Hole)
{
    Hole.Listening = Listener(AF_INET, 0);
    if (!Hole.Listening.Valid())
        return false;
    Hole.Port = LocalPort(Hole.Listening.Get());
    const netaddr::TAddress Address = LoopbackAddress(AF_INET, Hole.Port);
    for (int I = 0; I < 2; ++I) {
        TFd Filler(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        connect(Filler.Get(), Address.Get(), Address.Length);
        Hole.Fillers.push_back(std::move(Filler));
    }
    // The first one completes and sits in the queue: from then on it is full.
    return WaitFor(Hole.Fillers.front().Get(), POLLOUT, 5000);
}

// --- StartConnect / FinishConnect --------------------------------------

class StartConnect : public testing::TestWithParam<int> {};

TEST_P(StartConnect, ReachesAListenerAndReadsBothAddresses)
{
    const int Family = GetParam();
    if (Family == AF_INET6 && !HaveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    const TFd Listening = Listener(Family);
    ASSERT_TRUE(Listening.Valid());
    const int Port = LocalPort(Listening.Get());
    TTCPBlockSocket Socket;
    Socket.ConvertLineEnd = true;

    const auto Start = TClock::now();
    const TStep First = Socket.StartConnect(LoopbackAddress(Family, Port));
    EXPECT_LT(ElapsedSince(Start), Margin);
    ASSERT_NE(First, TStep::Failed) << Socket.LastErrorDesc();
    if (First == TStep::Pending) {
        ASSERT_TRUE(WaitFor(FdOf(Socket), POLLOUT, 5000));
        ASSERT_EQ(Socket.FinishConnect(), TStep::Done) << Socket.LastErrorDesc();
    }
    ExpectError(Socket, 0);
    EXPECT_EQ(Socket.GetRemoteSinIP(), LoopbackText(Family));
    EXPECT_EQ(Socket.GetRemoteSinPort(), Port);
    EXPECT_NE(Socket.GetLocalSinPort(), 0);

    const TFd Peer = AcceptWithin(Listening.Get(), 5000);
    ASSERT_TRUE(Peer.Valid());
    ASSERT_TRUE(SendAll(Peer.Get(), "hello\r\n"));
    ASSERT_TRUE(WaitFor(FdOf(Socket), POLLIN, 5000));
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Data);
    std::string Line;
    EXPECT_TRUE(Socket.TakeLine(Line));
    EXPECT_EQ(Line, "hello");
    const char Reply[] = "back";
    EXPECT_EQ(Socket.SendAvailable(Reply, 4), 4);
    EXPECT_EQ(ReceiveUpTo(Peer.Get(), 4, 5000), "back");
    // The peer sees the very address and port this side reports as its own.
    EXPECT_EQ(LocalPort(FdOf(Socket)), Socket.GetLocalSinPort());
}

INSTANTIATE_TEST_SUITE_P(Family, StartConnect, testing::Values(AF_INET, AF_INET6),
                         [](const testing::TestParamInfo<int> &Info) {
                             return std::string(Info.param == AF_INET6 ? "IPv6" : "IPv4");
                         });

TEST(StartConnectRefused, Records10061)
{
    const TFd Unlistened = BoundNotListening();
    ASSERT_TRUE(Unlistened.Valid());
    TTCPBlockSocket Socket;
    const TStep Step = ConnectWithin(Socket, LoopbackAddress(AF_INET, LocalPort(Unlistened.Get())), 5000);
    EXPECT_EQ(Step, TStep::Failed);
    ExpectError(Socket, wsa::ConnRefused);
}

TEST(StartConnectToPortZero, IsRefusedAsNoPortWithoutASocket)
{
    TTCPBlockSocket Socket;
    EXPECT_EQ(Socket.StartConnect(LoopbackAddress(AF_INET, 0)), TStep::Failed);
    ExpectError(Socket, wsa::TypeNotFound);
    EXPECT_EQ(Socket.Socket(), INVALID_SOCKET);
}

TEST(StartConnectBlackHole, StaysPendingUntilAbortedWith10060)
{
    TBlackHole Hole;
    ASSERT_TRUE(MakeBlackHole(Hole)) << "the backlog-0 listener never took its first connection";
    TTCPBlockSocket Socket;

    const auto Start = TClock::now();
    ASSERT_EQ(Socket.StartConnect(LoopbackAddress(AF_INET, Hole.Port)), TStep::Pending);
    EXPECT_LT(ElapsedSince(Start), Margin);
    const int Fd = FdOf(Socket);
    // Nothing comes back: neither a handshake nor a refusal.
    EXPECT_FALSE(WaitFor(Fd, POLLOUT, 300));
    // A wake-up without an outcome is "not yet", never a success.
    EXPECT_EQ(Socket.FinishConnect(), TStep::Pending);
    ExpectError(Socket, 0);

    Socket.Abort(wsa::TimedOut);
    ExpectError(Socket, wsa::TimedOut);
    EXPECT_EQ(Socket.LastErrorDesc(), "Connection timed out");
    EXPECT_EQ(Socket.Socket(), INVALID_SOCKET);
    EXPECT_EQ(fcntl(Fd, F_GETFD), -1) << "the descriptor of the given-up connect is still open";
    // A later, unrelated step starts from a clean slate.
    const TFd Listening = Listener();
    EXPECT_NE(ConnectWithin(Socket, LoopbackAddress(AF_INET, LocalPort(Listening.Get())), 5000), TStep::Failed);
    ExpectError(Socket, 0);
}

struct TFailedLookupCase {
    const char *Name;
    netaddr::TAddress Address;
    int Code;
};

netaddr::TAddress FailedWith(int Code)
{
    netaddr::TAddress Address;
    Address.Error = Code;
    return Address;
}

class StartConnectAfterFailedLookup : public testing::TestWithParam<TFailedLookupCase> {};

TEST_P(StartConnectAfterFailedLookup, RecordsItAndMakesNoSocket)
{
    const TFailedLookupCase &Case = GetParam();
    TTCPBlockSocket Socket;
    EXPECT_EQ(Socket.StartConnect(Case.Address), TStep::Failed);
    ExpectError(Socket, Case.Code);
    EXPECT_EQ(Socket.Socket(), INVALID_SOCKET);
    // Nothing was made, so there is nothing to finish either.
    EXPECT_EQ(Socket.FinishConnect(), TStep::Failed);
    ExpectError(Socket, wsa::Invalid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartConnectAfterFailedLookup,
    testing::Values(TFailedLookupCase{"HostNotFound", FailedWith(wsa::HostNotFound), wsa::HostNotFound},
                    TFailedLookupCase{"TryAgain", FailedWith(wsa::TryAgain), wsa::TryAgain},
                    TFailedLookupCase{"UnknownService", netaddr::Resolve("127.0.0.1", "no-such-service-here"),
                                      wsa::TypeNotFound},
                    TFailedLookupCase{"PortOutOfRange", netaddr::Resolve("127.0.0.1", "70000"), wsa::TypeNotFound}),
    [](const testing::TestParamInfo<TFailedLookupCase> &Info) { return Info.param.Name; });

TEST(EventDrivenCalls, WithoutSocketTellNeverFromClosed)
{
    TTCPBlockSocket Socket;
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Failed);
    ExpectError(Socket, wsa::Invalid);
    EXPECT_EQ(Socket.SendAvailable("x", 1), -1);
    ExpectError(Socket, wsa::Invalid);
    std::string Line;
    EXPECT_FALSE(Socket.TakeLine(Line));
    EXPECT_EQ(Socket.TakeHeld(), "");
    EXPECT_FALSE(Socket.HeldOverlong());

    TConnected Pair;
    ASSERT_NO_FATAL_FAILURE(Connect(Pair));
    Pair.Socket.CloseSocket();
    EXPECT_EQ(Pair.Socket.ReadAvailable(), TRead::Failed);
    ExpectError(Pair.Socket, wsa::NotSocket);
    EXPECT_EQ(Pair.Socket.SendAvailable("x", 1), -1);
    ExpectError(Pair.Socket, wsa::NotSocket);
    // An empty send has nothing to fail on.
    Pair.Socket.ResetLastError();
    EXPECT_EQ(Pair.Socket.SendAvailable("", 0), 0);
    ExpectError(Pair.Socket, 0);
}

// --- ReadAvailable, TakeLine, TakeHeld ---------------------------------

// How the connected socket came to be: every kind a window can hold.
enum class TWay { Connect, StartConnect, Adopted };

std::string WayName(TWay Way)
{
    switch (Way) {
    case TWay::Connect:
        return "Connect";
    case TWay::StartConnect:
        return "StartConnect";
    case TWay::Adopted:
        return "Adopted";
    }
    return "?";
}

// Connects Socket to a raw Peer on 127.0.0.1 the way Way says; fails the
// current test (fatally) when it cannot.
void ConnectVia(TWay Way, TTCPBlockSocket &Socket, TFd &Peer)
{
    const TFd Listening = Listener();
    ASSERT_TRUE(Listening.Valid());
    const int Port = LocalPort(Listening.Get());
    switch (Way) {
    case TWay::Connect:
        // A blocking descriptor: the event-driven calls must not wait on it
        // either.
        Socket.Connect("127.0.0.1", std::to_string(Port));
        ASSERT_EQ(Socket.LastError(), 0) << Socket.LastErrorDesc();
        Peer = AcceptWithin(Listening.Get(), 5000);
        break;
    case TWay::StartConnect:
        ASSERT_EQ(ConnectWithin(Socket, LoopbackAddress(AF_INET, Port), 5000), TStep::Done);
        Peer = AcceptWithin(Listening.Get(), 5000);
        break;
    case TWay::Adopted: {
        Peer = ConnectTo(Port);
        TFd Accepted = AcceptWithin(Listening.Get(), 5000);
        ASSERT_TRUE(Accepted.Valid());
        Socket.SetSocket(static_cast<std::uint32_t>(Accepted.Release()));
        break;
    }
    }
    ASSERT_TRUE(Peer.Valid());
}

const TWay Ways[] = {TWay::Connect, TWay::StartConnect, TWay::Adopted};

class EventDriven : public testing::TestWithParam<TWay> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ConnectVia(GetParam(), Socket, Peer));
        Socket.ConvertLineEnd = true;
    }

    void PeerSends(const std::string &Data) { ASSERT_TRUE(SendAll(Peer.Get(), Data)); }
    // Until Count bytes wait for this side, so that one read can see them.
    void AwaitArrival(int Count) { ASSERT_TRUE(AwaitUnread(FdOf(Socket), Count, 5000)); }

    TTCPBlockSocket Socket;
    TFd Peer;
};

TEST_P(EventDriven, NothingWaitingIsNothingAndNoWait)
{
    const auto Start = TClock::now();
    for (int I = 0; I < 3; ++I)
        EXPECT_EQ(Socket.ReadAvailable(), TRead::Nothing);
    EXPECT_LT(ElapsedSince(Start), Margin);
    ExpectError(Socket, 0);
    EXPECT_EQ(Socket.BufferedBytes(), 0u);
}

TEST_P(EventDriven, DataIsHeldUntilHandedOut)
{
    PeerSends("one\r\ntwo\r\nthr");
    AwaitArrival(13);
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Data);
    ExpectError(Socket, 0);
    EXPECT_EQ(Socket.BufferedBytes(), 13u);
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Nothing);

    std::string Line;
    ASSERT_TRUE(Socket.TakeLine(Line));
    EXPECT_EQ(Line, "one");
    ASSERT_TRUE(Socket.TakeLine(Line));
    EXPECT_EQ(Line, "two");
    EXPECT_FALSE(Socket.TakeLine(Line));
    EXPECT_FALSE(Socket.HeldOverlong());
    EXPECT_EQ(Socket.TakeHeld(), "thr");
    EXPECT_EQ(Socket.BufferedBytes(), 0u);
    // What follows a piece handed out unended starts a line of its own.
    PeerSends("ee\r\n");
    AwaitArrival(4);
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Data);
    ASSERT_TRUE(Socket.TakeLine(Line));
    EXPECT_EQ(Line, "ee");
}

// A CR LF cut between two reads: the line comes with CR, and the LF of
// the next read is reported as its partner instead of ending a line.
TEST_P(EventDriven, LineEndsAndALatePartnerAreTold)
{
    PeerSends("one\ntwo\r");
    AwaitArrival(8);
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Data);
    std::string Line;
    TLineEnd End = TLineEnd::None;
    ASSERT_TRUE(Socket.TakeLine(Line, End));
    EXPECT_EQ(Line, "one");
    EXPECT_EQ(End, TLineEnd::LF);
    ASSERT_TRUE(Socket.TakeLine(Line, End));
    EXPECT_EQ(Line, "two");
    EXPECT_EQ(End, TLineEnd::CR);
    EXPECT_EQ(Socket.TakePartner(), TLineEnd::None);

    PeerSends("\nthree\r\n");
    AwaitArrival(8);
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Data);
    EXPECT_EQ(Socket.TakePartner(), TLineEnd::CRLF);
    EXPECT_EQ(Socket.TakePartner(), TLineEnd::None);
    ASSERT_TRUE(Socket.TakeLine(Line, End));
    EXPECT_EQ(Line, "three");
    EXPECT_EQ(End, TLineEnd::CRLF);
    EXPECT_FALSE(Socket.TakeLine(Line, End));
    EXPECT_EQ(End, TLineEnd::None);
    ExpectError(Socket, 0);
}

TEST_P(EventDriven, ReadsNoMoreThanAsked)
{
    const std::string Sent = Pattern(100000);
    PeerSends(Sent);
    AwaitArrival(static_cast<int>(Sent.size()));

    EXPECT_EQ(Socket.ReadAvailable(0), TRead::Nothing);
    EXPECT_EQ(Socket.BufferedBytes(), 0u);
    EXPECT_EQ(Socket.ReadAvailable(1000), TRead::Data);
    EXPECT_EQ(Socket.BufferedBytes(), 1000u);
    EXPECT_EQ(Socket.ReadAvailable(1), TRead::Data);
    EXPECT_EQ(Socket.BufferedBytes(), 1001u);
    // More than one system read's worth in one call.
    EXPECT_EQ(Socket.ReadAvailable(TTCPBlockSocket::ReadChunk + 5000), TRead::Data);
    EXPECT_EQ(Socket.BufferedBytes(), 1001u + TTCPBlockSocket::ReadChunk + 5000);
    // What is left past the bound stays readable for the next turn.
    EXPECT_EQ(Socket.ReadAvailable(1 << 20), TRead::Data);
    EXPECT_EQ(Socket.BufferedBytes(), Sent.size());
    EXPECT_EQ(Socket.ReadAvailable(1 << 20), TRead::Nothing);
    ExpectError(Socket, 0);
    EXPECT_EQ(Socket.TakeHeld(Sent.size()), Sent);
}

// The same bytes give the same lines whether a caller reads with
// RecvString or with ReadAvailable and TakeLine.
struct TRulesCase {
    const char *Name;
    bool Convert;
    std::string Sent;
    std::vector<std::string> Lines;
    std::string Rest;
};

class SameLineRules : public testing::TestWithParam<std::tuple<TWay, TRulesCase>> {};

TEST_P(SameLineRules, AsRecvString)
{
    const auto &[Way, Case] = GetParam();
    std::vector<std::string> Taken;
    std::string Held;
    std::vector<std::string> Received;
    std::string Packet;
    {
        TTCPBlockSocket Socket;
        TFd Peer;
        ASSERT_NO_FATAL_FAILURE(ConnectVia(Way, Socket, Peer));
        Socket.ConvertLineEnd = Case.Convert;
        ASSERT_TRUE(SendAll(Peer.Get(), Case.Sent));
        ASSERT_TRUE(AwaitUnread(FdOf(Socket), static_cast<int>(Case.Sent.size()), 5000));
        EXPECT_EQ(Socket.ReadAvailable(), TRead::Data);
        for (int I = 0; I < 100 && Socket.ReadAvailable() == TRead::Data; ++I) {
        }
        std::string Line;
        while (Taken.size() <= Case.Sent.size() && Socket.TakeLine(Line))
            Taken.push_back(Line);
        EXPECT_FALSE(Socket.HeldOverlong());
        Held = Socket.TakeHeld();
        ExpectError(Socket, 0);
    }
    {
        TTCPBlockSocket Socket;
        TFd Peer;
        ASSERT_NO_FATAL_FAILURE(ConnectVia(Way, Socket, Peer));
        Socket.ConvertLineEnd = Case.Convert;
        ASSERT_TRUE(SendAll(Peer.Get(), Case.Sent));
        // The end of stream tells RecvString that nothing more will come,
        // so the unended rest is left over at once instead of at a timeout.
        ASSERT_EQ(shutdown(Peer.Get(), SHUT_WR), 0);
        for (std::size_t I = 0; I <= Case.Sent.size(); ++I) {
            std::string Line = Socket.RecvString(5000);
            if (Socket.LastError() != 0)
                break;
            Received.push_back(std::move(Line));
        }
        ExpectError(Socket, wsa::ConnReset);
        Packet = Socket.RecvPacket(0);
    }
    EXPECT_EQ(Taken, Case.Lines);
    EXPECT_EQ(Held, Case.Rest);
    EXPECT_EQ(Taken, Received);
    EXPECT_EQ(Held, Packet);
}

const TRulesCase RulesCases[] = {
    {"ConvertEveryLineEnd", true, "a\r\nb\n\rc\rd\ne", {"a", "b", "c", "d"}, "e"},
    {"ConvertEmptyLines", true, "\r\n\r\r\n\nx", {"", "", "", ""}, "x"},
    {"PlainOnlyLfEnds", false, "a\rb\r\nc\n\rd", {"a\rb", "c"}, "\rd"},
    {"PlainBinary", false, std::string("\0\xff\n\x1b\n", 5), {std::string("\0\xff", 2), "\x1b"}, ""},
    {"AtTheBoundIsALine", true, std::string(TTCPBlockSocket::MaxLineLength, 'L') + "\r\n",
     {std::string(TTCPBlockSocket::MaxLineLength, 'L')}, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, SameLineRules, testing::Combine(testing::ValuesIn(Ways), testing::ValuesIn(RulesCases)),
                         [](const testing::TestParamInfo<std::tuple<TWay, TRulesCase>> &Info) {
                             return WayName(std::get<0>(Info.param)) + "_" + std::get<1>(Info.param).Name;
                         });

TEST_P(EventDriven, SplitCrLfEndsOneLine)
{
    std::string Line;
    PeerSends("abc\r");
    AwaitArrival(4);
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Data);
    ASSERT_TRUE(Socket.TakeLine(Line));
    EXPECT_EQ(Line, "abc");
    // The partner arrives alone: it ends nothing more.
    PeerSends("\n");
    AwaitArrival(1);
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Data);
    EXPECT_FALSE(Socket.TakeLine(Line));
    EXPECT_EQ(Socket.BufferedBytes(), 0u);
    PeerSends("def\r\n");
    AwaitArrival(5);
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Data);
    ASSERT_TRUE(Socket.TakeLine(Line));
    EXPECT_EQ(Line, "def");
}

// A line past the bound is never a line: it is cut at the bound, and the
// complete lines behind the cut still come out as lines.
TEST_P(EventDriven, OverlongLineIsCutAtTheBound)
{
    constexpr std::size_t Bound = TTCPBlockSocket::MaxLineLength;
    const std::string Long(Bound + 1000, 'x');
    const std::string Sent = Long + "\r\nnext\r\nlast\r\n";
    std::thread Sender([this, &Sent] { SendAll(Peer.Get(), Sent); });
    const auto Deadline = TClock::now() + TMs(5000);
    while (Socket.BufferedBytes() < Sent.size() - 4 && TClock::now() < Deadline) {
        WaitFor(FdOf(Socket), POLLIN, 100);
        Socket.ReadAvailable();
    }
    Sender.join();

    std::string Line;
    EXPECT_TRUE(Socket.HeldOverlong());
    EXPECT_FALSE(Socket.TakeLine(Line));
    const std::string Head = Socket.TakeHeld(Bound);
    EXPECT_EQ(Head, Long.substr(0, Bound));
    EXPECT_FALSE(Socket.HeldOverlong());
    std::vector<std::string> Lines;
    while (Lines.size() < 10 && Socket.TakeLine(Line))
        Lines.push_back(Line);
    EXPECT_EQ(Lines, (std::vector<std::string>{std::string(1000, 'x'), "next", "last"}));
    EXPECT_EQ(Socket.BufferedBytes(), 0u);
    ExpectError(Socket, 0);
}

TEST_P(EventDriven, UnendedDataPastTheBoundIsOverlong)
{
    constexpr std::size_t Bound = TTCPBlockSocket::MaxLineLength;
    std::string Unended = Pattern(Bound, 7);
    for (char &C : Unended)
        if (C == '\r' || C == '\n')
            C = '.';
    PeerSends(Unended);
    AwaitArrival(static_cast<int>(Bound));
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Data);
    // Exactly at the bound it may still become a line.
    EXPECT_FALSE(Socket.HeldOverlong());
    PeerSends("y");
    AwaitArrival(1);
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Data);
    EXPECT_TRUE(Socket.HeldOverlong());
    EXPECT_EQ(Socket.TakeHeld(Bound), Unended);
    EXPECT_FALSE(Socket.HeldOverlong());
    EXPECT_EQ(Socket.TakeHeld(), "y");
}

INSTANTIATE_TEST_SUITE_P(Way, EventDriven, testing::ValuesIn(Ways),
                         [](const testing::TestParamInfo<TWay> &Info) { return WayName(Info.param); });

struct TEndCase {
    const char *Name;
    bool Reset;
    std::string Sent;
    std::vector<std::string> Lines;
    std::string Rest;
};

class PeerEnds : public testing::TestWithParam<std::tuple<TWay, TEndCase>> {};

// End of stream and reset read alike: the data before them is handed out
// first, then the read says Closed with 10054, and keeps saying it.
TEST_P(PeerEnds, DataBeforeTheEndComesFirstThenClosedWith10054)
{
    const auto &[Way, Case] = GetParam();
    TTCPBlockSocket Socket;
    TFd Peer;
    ASSERT_NO_FATAL_FAILURE(ConnectVia(Way, Socket, Peer));
    Socket.ConvertLineEnd = true;
    if (!Case.Sent.empty()) {
        ASSERT_TRUE(SendAll(Peer.Get(), Case.Sent));
    }
    if (Case.Reset)
        SetAbortiveClose(Peer.Get());
    Peer.Reset();
    // The end has arrived, so the data before it has too.
    ASSERT_TRUE(WaitFor(FdOf(Socket), POLLRDHUP, 5000));

    if (!Case.Sent.empty()) {
        EXPECT_EQ(Socket.ReadAvailable(), TRead::Data);
        ExpectError(Socket, 0);
    }
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Closed);
    ExpectError(Socket, wsa::ConnReset);
    // An orderly end leaves the peer reading what this side still sends.
    EXPECT_EQ(Socket.PeerReset(), Case.Reset);
    EXPECT_EQ(Socket.ReadAvailable(), TRead::Closed);

    std::vector<std::string> Lines;
    std::string Line;
    while (Lines.size() < 10 && Socket.TakeLine(Line))
        Lines.push_back(Line);
    EXPECT_EQ(Lines, Case.Lines);
    EXPECT_EQ(Socket.TakeHeld(), Case.Rest);
    // Handing out what was held clears nothing: the close waits to be seen.
    ExpectError(Socket, wsa::ConnReset);
}

const TEndCase EndCases[] = {
    {"EndOfStream", false, "", {}, ""},
    {"EndOfStreamBehindLines", false, "a\r\nb\r\npartial", {"a", "b"}, "partial"},
    {"Reset", true, "", {}, ""},
    {"ResetBehindLines", true, "a\r\nb\r\npartial", {"a", "b"}, "partial"},
};

INSTANTIATE_TEST_SUITE_P(Table, PeerEnds, testing::Combine(testing::ValuesIn(Ways), testing::ValuesIn(EndCases)),
                         [](const testing::TestParamInfo<std::tuple<TWay, TEndCase>> &Info) {
                             return WayName(std::get<0>(Info.param)) + "_" + std::get<1>(Info.param).Name;
                         });

// --- SendAvailable -----------------------------------------------------

// A peer that never reads, with the smallest receive buffer the system
// allows: set before listen() so that the window it offers is small from
// the handshake on.
class NeverReadingPeer : public testing::Test {
protected:
    void SetUp() override
    {
        TFd Listening = BoundNotListening();
        ASSERT_TRUE(Listening.Valid());
        const int Tiny = 1;
        ASSERT_EQ(setsockopt(Listening.Get(), SOL_SOCKET, SO_RCVBUF, &Tiny, sizeof(Tiny)), 0);
        ASSERT_EQ(listen(Listening.Get(), 4), 0);
        ASSERT_EQ(ConnectWithin(Socket, LoopbackAddress(AF_INET, LocalPort(Listening.Get())), 5000), TStep::Done);
        Peer = AcceptWithin(Listening.Get(), 5000);
        ASSERT_TRUE(Peer.Valid());
    }

    // Offers Data from Offset on until the system takes nothing more; the
    // bound on the number of calls keeps a broken SendAvailable from
    // spinning for ever.
    std::size_t FillUp(const std::string &Data, std::size_t &Offset, int &Partial)
    {
        std::size_t Taken = 0;
        for (int Call = 0; Call < 10000 && Offset < Data.size(); ++Call) {
            const long Sent = Socket.SendAvailable(Data.data() + Offset, Data.size() - Offset);
            EXPECT_GE(Sent, 0) << Socket.LastErrorDesc();
            if (Sent <= 0)
                break;
            if (static_cast<std::size_t>(Sent) < Data.size() - Offset)
                ++Partial;
            Offset += static_cast<std::size_t>(Sent);
            Taken += static_cast<std::size_t>(Sent);
        }
        return Taken;
    }

    TTCPBlockSocket Socket;
    TFd Peer;
};

TEST_F(NeverReadingPeer, SendAvailableTakesWhatFitsThenZeroWithoutError)
{
    const std::string Data = Pattern(16 * 1024 * 1024, 3);
    std::size_t Offset = 0;
    int Partial = 0;
    const auto Start = TClock::now();
    const std::size_t First = FillUp(Data, Offset, Partial);
    EXPECT_LT(ElapsedSince(Start), TMs(5000));
    ASSERT_GT(First, 0u);
    ASSERT_LT(Offset, Data.size()) << "the system took everything from a peer that never reads";
    EXPECT_GE(Partial, 1) << "a send the system could take only in part";
    // Full: nothing taken, and that is no error.
    for (int I = 0; I < 3; ++I)
        EXPECT_EQ(Socket.SendAvailable(Data.data() + Offset, Data.size() - Offset), 0);
    ExpectError(Socket, 0);

    // Once the peer reads, everything taken arrives, in order, and there is
    // room again.
    EXPECT_EQ(ReceiveUpTo(Peer.Get(), Offset, 20000), Data.substr(0, Offset));
    const std::size_t Before = Offset;
    FillUp(Data, Offset, Partial);
    EXPECT_GT(Offset, Before);
    EXPECT_EQ(ReceiveUpTo(Peer.Get(), Offset - Before, 20000), Data.substr(Before, Offset - Before));
    ExpectError(Socket, 0);
}

TEST_F(NeverReadingPeer, SendAvailableAfterResetFailsWith10054)
{
    const std::string Data = Pattern(4 * 1024 * 1024, 5);
    std::size_t Offset = 0;
    int Partial = 0;
    FillUp(Data, Offset, Partial);
    SetAbortiveClose(Peer.Get());
    Peer.Reset();
    ASSERT_TRUE(WaitFor(FdOf(Socket), POLLERR | POLLHUP, 5000));
    // Every further try fails the same way, and without SIGPIPE.
    for (int I = 0; I < 3; ++I) {
        EXPECT_EQ(Socket.SendAvailable(Data.data(), 100), -1);
        ExpectError(Socket, wsa::ConnReset);
    }
}

// --- TLookup -----------------------------------------------------------

// What a lookup delivered, waited for with a bound.
struct TDelivery {
    std::promise<TLookup::TResult> Result;
    std::thread::id Thread;
};

TLookup::TResult AwaitResult(std::future<TLookup::TResult> &Future, int Ms = 10000)
{
    if (Future.wait_for(TMs(Ms)) != std::future_status::ready)
        return nullptr;
    return Future.get();
}

class LookupDelivers : public testing::TestWithParam<const char *> {};

TEST_P(LookupDelivers, WhatResolveFinds)
{
    const std::string Host = GetParam();
    auto Delivery = std::make_shared<TDelivery>();
    std::future<TLookup::TResult> Future = Delivery->Result.get_future();
    const auto Start = TClock::now();
    const std::shared_ptr<TLookup> Lookup = TLookup::Start(Host, "8080", [Delivery](TLookup::TResult Address) {
        Delivery->Thread = std::this_thread::get_id();
        Delivery->Result.set_value(std::move(Address));
    });
    EXPECT_LT(ElapsedSince(Start), Margin);
    const TLookup::TResult Address = AwaitResult(Future);
    ASSERT_TRUE(Address) << "no answer within the bound";
    EXPECT_NE(Delivery->Thread, std::this_thread::get_id());

    const netaddr::TAddress Direct = netaddr::Resolve(Host, "8080");
    ASSERT_EQ(Address->Error, Direct.Error);
    ASSERT_EQ(Address->Error, 0);
    const netaddr::TEndpoint Found = netaddr::ToEndpoint(Address->Get(), Address->Length);
    EXPECT_EQ(Found.IP, netaddr::ToEndpoint(Direct.Get(), Direct.Length).IP);
    EXPECT_EQ(Found.Port, 8080);
}

INSTANTIATE_TEST_SUITE_P(Host, LookupDelivers, testing::Values("127.0.0.1", "localhost", "::1"),
                         [](const testing::TestParamInfo<const char *> &Info) {
                             const std::string Host = Info.param;
                             return Host == "::1" ? std::string("IPv6Loopback")
                                                  : Host == "localhost" ? std::string("Localhost")
                                                                        : std::string("IPv4Loopback");
                         });

TEST(Lookup, UnknownHostFailsAsResolveDoes)
{
    auto Delivery = std::make_shared<TDelivery>();
    std::future<TLookup::TResult> Future = Delivery->Result.get_future();
    const auto Lookup = TLookup::Start("nonexistent.invalid", "80", [Delivery](TLookup::TResult Address) {
        Delivery->Result.set_value(std::move(Address));
    });
    // The resolver's own timeouts are short in these tests (RES_OPTIONS).
    const TLookup::TResult Address = AwaitResult(Future, 30000);
    ASSERT_TRUE(Address);
    // Where no name server answers the resolver says "try again".
    EXPECT_TRUE(Address->Error == wsa::HostNotFound || Address->Error == wsa::TryAgain) << Address->Error;
}

// A resolver that does not answer until the test lets it: the only way to
// have a lookup outlive the one who asked for it on demand.
class TStall {
public:
    static TStall &Get()
    {
        static TStall Stall;
        return Stall;
    }

    void Arm(int APort)
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        FReleased = false;
        FEntered = 0;
        FReturned = 0;
        FPort = APort;
    }
    void Release()
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        FReleased = true;
        FChanged.notify_all();
    }
    bool AwaitEntered(int Count, int Ms)
    {
        std::unique_lock<std::mutex> Lock(FMutex);
        return FChanged.wait_for(Lock, TMs(Ms), [&] { return FEntered >= Count; });
    }
    bool AwaitReturned(int Count, int Ms)
    {
        std::unique_lock<std::mutex> Lock(FMutex);
        return FChanged.wait_for(Lock, TMs(Ms), [&] { return FReturned >= Count; });
    }

    static netaddr::TAddress Resolve(const std::string &, const std::string &)
    {
        TStall &Stall = Get();
        std::unique_lock<std::mutex> Lock(Stall.FMutex);
        ++Stall.FEntered;
        Stall.FChanged.notify_all();
        // Bounded all the same: a test that forgot to release must not leave
        // a thread behind for good.
        Stall.FChanged.wait_for(Lock, TMs(30000), [&] { return Stall.FReleased; });
        netaddr::TAddress Address = netaddr::Resolve("127.0.0.1", std::to_string(Stall.FPort));
        ++Stall.FReturned;
        Stall.FChanged.notify_all();
        return Address;
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FReleased = true;
    int FEntered = 0;
    int FReturned = 0;
    int FPort = 0;
};

// Puts the stalling resolver in for one test and takes it out again, with
// the stall released so that no lookup thread waits on after the test.
class StalledLookup : public testing::Test {
protected:
    void SetUp() override
    {
        TStall::Get().Arm(4242);
        FPrevious = TLookup::SetResolveFunction(&TStall::Resolve);
    }
    void TearDown() override
    {
        TStall::Get().Release();
        TLookup::SetResolveFunction(FPrevious);
    }

    TLookup::TResolveFunction FPrevious = nullptr;
};

// Waits until every owner of a lookup has let go of it, its thread
// included: from then on nothing of the lookup runs any more.
bool AwaitGone(const std::weak_ptr<TLookup> &Lookup, int Ms)
{
    const auto Deadline = TClock::now() + TMs(Ms);
    while (!Lookup.expired()) {
        if (TClock::now() >= Deadline)
            return false;
        std::this_thread::sleep_for(TMs(1));
    }
    return true;
}

TEST_F(StalledLookup, AnswerComesOnceReleased)
{
    auto Delivery = std::make_shared<TDelivery>();
    std::future<TLookup::TResult> Future = Delivery->Result.get_future();
    const auto Start = TClock::now();
    const auto Lookup = TLookup::Start("stalls.example", "1", [Delivery](TLookup::TResult Address) {
        Delivery->Result.set_value(std::move(Address));
    });
    EXPECT_LT(ElapsedSince(Start), Margin);
    ASSERT_TRUE(TStall::Get().AwaitEntered(1, 5000));
    EXPECT_EQ(Future.wait_for(TMs(0)), std::future_status::timeout);

    TStall::Get().Release();
    const TLookup::TResult Address = AwaitResult(Future, 5000);
    ASSERT_TRUE(Address);
    EXPECT_EQ(Address->Error, 0);
    EXPECT_EQ(netaddr::ToEndpoint(Address->Get(), Address->Length).Port, 4242);
}

TEST_F(StalledLookup, AbandonReturnsAtOnceAndTheAnswerIsDropped)
{
    auto Calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<TLookup> Lookup = TLookup::Start("stalls.example", "1", [Calls](TLookup::TResult) { ++*Calls; });
    const std::weak_ptr<TLookup> Watch = Lookup;
    ASSERT_TRUE(TStall::Get().AwaitEntered(1, 5000));

    // Abandon must not wait for the resolver; run it where a wait would show
    // as a missed bound rather than as a hung test.
    TLookup *Abandoning = Lookup.get();
    std::future<void> Abandoned = std::async(std::launch::async, [Abandoning] { Abandoning->Abandon(); });
    ASSERT_EQ(Abandoned.wait_for(TMs(5000)), std::future_status::ready) << "Abandon waited for the stalled resolver";
    Lookup.reset();

    // The resolver answers long after nobody wants it: no callback, no crash.
    TStall::Get().Release();
    ASSERT_TRUE(TStall::Get().AwaitReturned(1, 5000));
    ASSERT_TRUE(AwaitGone(Watch, 5000)) << "the lookup thread never finished";
    EXPECT_EQ(Calls->load(), 0);
}

TEST_F(StalledLookup, ManyAbandonedLookupsFinishLaterWithoutCallbacks)
{
    auto Calls = std::make_shared<std::atomic<int>>(0);
    std::vector<std::weak_ptr<TLookup>> Watches;
    for (int I = 0; I < 20; ++I) {
        auto Lookup = TLookup::Start("stalls.example", "1", [Calls](TLookup::TResult) { ++*Calls; });
        Watches.push_back(Lookup);
        Lookup->Abandon();
    }
    ASSERT_TRUE(TStall::Get().AwaitEntered(20, 5000));
    TStall::Get().Release();
    ASSERT_TRUE(TStall::Get().AwaitReturned(20, 5000));
    for (const auto &Watch : Watches)
        ASSERT_TRUE(AwaitGone(Watch, 5000));
    EXPECT_EQ(Calls->load(), 0);
}

// A callback already running when its owner abandons the lookup finishes
// before Abandon returns: whatever it reaches must still be alive.
TEST(Lookup, AbandonWaitsForARunningCallback)
{
    std::mutex Mutex;
    std::condition_variable Changed;
    bool InCallback = false;
    bool Open = false;
    std::atomic<bool> CallbackDone{false};

    const auto Lookup = TLookup::Start("127.0.0.1", "1", [&](TLookup::TResult) {
        std::unique_lock<std::mutex> Lock(Mutex);
        InCallback = true;
        Changed.notify_all();
        Changed.wait_for(Lock, TMs(10000), [&] { return Open; });
        CallbackDone = true;
    });
    {
        std::unique_lock<std::mutex> Lock(Mutex);
        ASSERT_TRUE(Changed.wait_for(Lock, TMs(10000), [&] { return InCallback; }));
    }
    std::atomic<bool> Calling{false};
    std::future<bool> SawDone = std::async(std::launch::async, [&] {
        Calling = true;
        Lookup->Abandon();
        return CallbackDone.load();
    });
    while (!Calling)
        std::this_thread::yield();
    // Gives an Abandon that does not wait the chance to return too early;
    // the test passes without it, it only makes such a fault show.
    std::this_thread::sleep_for(TMs(50));
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Open = true;
        Changed.notify_all();
    }
    ASSERT_EQ(SawDone.wait_for(TMs(10000)), std::future_status::ready);
    EXPECT_TRUE(SawDone.get());
}

} // namespace
