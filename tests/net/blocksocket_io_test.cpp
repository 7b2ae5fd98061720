// Waiting, receiving, sending and closing against a raw loopback peer.
#include "blocksocket.h"
#include "loopback.h"
#include "wsaerrors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace loopback;

namespace {

using TClock = std::chrono::steady_clock;

// Margin for "returns within its timeout": proves the call does not hang,
// says nothing about speed.
constexpr TMs Margin{500};

// The text is compared with the table entry for the expected code, so number and description are
// checked as a pair. A mismatch is reported at these lines, not at the caller's.
void ExpectError(const TTCPBlockSocket &Socket, int Code)
{
    EXPECT_EQ(Socket.LastError(), Code) << Socket.LastErrorDesc();
    EXPECT_EQ(Socket.LastErrorDesc(), wsa::ErrorDesc(Code));
}

// Gives each test its own fresh connection. The far end is a bare descriptor driven by plain
// system calls, so what it sees does not depend on the class under test.
class Connected : public testing::Test {
protected:
    // A fatal failure inside Connect returns from SetUp, and googletest then skips the test body,
    // so no test runs on half a pair.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Connect(Pair)); }

    // ASSERT in a helper leaves only the helper: the calling test is marked as failed but carries
    // on.
    void PeerSends(const std::string &Data) { ASSERT_TRUE(SendAll(Pair.Peer.Get(), Data)); }
    // Closes the sending direction only. The peer's descriptor stays open and can still receive,
    // unlike after Peer.Reset().
    void PeerEndsStream() { ASSERT_EQ(shutdown(Pair.Peer.Get(), SHUT_WR), 0); }
    // Waits until what the peer sent has arrived, without taking it.
    void AwaitArrival() { ASSERT_TRUE(Pair.Socket.CanRead(5000)); }

    // Has to stay declared before the reference below, which is bound to a member of it.
    TConnected Pair;
    TTCPBlockSocket &Socket = Pair.Socket;
};

// --- CanRead -----------------------------------------------------------

TEST_F(Connected, CanReadTimesOutWithoutError)
{
    // Plants 10060 first, so that the 0 expected after CanRead shows that a plain timeout clears
    // an older error and sets none of its own.
    Socket.RecvString(0);
    ExpectError(Socket, 10060);
    const auto Start = TClock::now();
    EXPECT_FALSE(Socket.CanRead(200));
    const TMs Took = ElapsedSince(Start);
    ExpectError(Socket, 0);
    // The lower bound proves that the call really waited; 10 ms are allowed for rounding.
    EXPECT_GE(Took, TMs(190));
    EXPECT_LT(Took, TMs(200) + Margin);
}

TEST_F(Connected, CanReadSeesDataAndTheEndOfStream)
{
    EXPECT_FALSE(Socket.CanRead(0));
    PeerSends("x");
    EXPECT_TRUE(Socket.CanRead(5000));
    EXPECT_EQ(Socket.RecvPacket(0), "x");
    EXPECT_FALSE(Socket.CanRead(0));
    PeerEndsStream();
    // The end of the stream counts as readable although no byte is there. A caller learns which of
    // the two it was only by reading.
    EXPECT_TRUE(Socket.CanRead(5000));
    ExpectError(Socket, 0);
}

TEST_F(Connected, CanReadNeverLooksAtTheReceiveBuffer)
{
    PeerSends("a\nb\n");
    AwaitArrival();
    EXPECT_EQ(Socket.RecvString(1000), "a");
    EXPECT_TRUE(Socket.LineBuffered());
    // "b\n" already sits in the object's buffer and the system holds nothing more, so the answer
    // is no. A caller that waits with CanRead has to ask LineBuffered first, or it may wait while
    // a line is ready.
    EXPECT_FALSE(Socket.CanRead(0));
}

TEST(CanRead, WithoutSocketDistinguishesNeverFromClosed)
{
    TTCPBlockSocket Socket;
    EXPECT_FALSE(Socket.CanRead(0));
    // 10022 stands for an object that has never had a socket, 10038 for one whose socket is gone.
    // Bind is enough to move from the first state to the second.
    ExpectError(Socket, 10022);
    Socket.Bind("127.0.0.1", "0");
    Socket.CloseSocket();
    EXPECT_FALSE(Socket.CanRead(0));
    ExpectError(Socket, 10038);
}

TEST(CanRead, ListenerSeesAPendingConnection)
{
    TTCPBlockSocket Server;
    Server.Bind("127.0.0.1", "0");
    Server.Listen();
    EXPECT_FALSE(Server.CanRead(0));
    const TFd Client = ConnectTo(Server.GetLocalSinPort());
    ASSERT_TRUE(Client.Valid());
    // A waiting connection makes a listener readable, which is how a server knows when to call
    // Accept.
    EXPECT_TRUE(Server.CanRead(5000));
}

// --- RecvString ----------------------------------------------------------

TEST_F(Connected, SeveralLinesInOneReadComeOutOneByOne)
{
    PeerSends("one\r\ntwo\r\n\r\nthree\r\n");
    EXPECT_EQ(Socket.RecvString(5000), "one");
    ExpectError(Socket, 0);
    EXPECT_TRUE(Socket.LineBuffered());
    // Ending the stream now proves the buffered lines never touch it.
    PeerEndsStream();
    EXPECT_EQ(Socket.RecvString(5000), "two");
    ExpectError(Socket, 0);
    // An empty line and a failure both return an empty string, and only the error code separates
    // them: 0 here, 10054 for the last call of this test.
    EXPECT_EQ(Socket.RecvString(5000), "");
    ExpectError(Socket, 0);
    EXPECT_EQ(Socket.RecvString(5000), "three");
    ExpectError(Socket, 0);
    EXPECT_FALSE(Socket.LineBuffered());
    EXPECT_EQ(Socket.RecvString(5000), "");
    ExpectError(Socket, 10054);
}

TEST_F(Connected, LineArrivingInPiecesIsJoined)
{
    // The cuts fall inside words and between CR and LF. After "ld\r" the line is still open; the
    // LF of the next piece completes it, the CR is removed with it, and "next" remains for the
    // second call.
    std::thread Peer([this] {
        for (const char *Piece : {"hel", "lo wor", "ld\r", "\nnext\n"}) {
            std::this_thread::sleep_for(TMs(30));
            SendAll(Pair.Peer.Get(), Piece);
        }
    });
    EXPECT_EQ(Socket.RecvString(5000), "hello world");
    EXPECT_EQ(Socket.RecvString(5000), "next");
    // The thread uses the fixture's Pair, so it must have ended before the fixture goes away.
    Peer.join();
    ExpectError(Socket, 0);
}

TEST_F(Connected, PlainModeKeepsALoneCrInTheLine)
{
    // Only a CR directly before the LF belongs to the line end; the one between a and b is data.
    PeerSends("a\rb\r\n");
    EXPECT_EQ(Socket.RecvString(5000), "a\rb");
}

TEST_F(Connected, ConvertModeEndsALineAtALoneCrWithoutWaiting)
{
    Socket.ConvertLineEnd = true;
    PeerSends("abc\r");
    const auto Start = TClock::now();
    EXPECT_EQ(Socket.RecvString(3000), "abc");
    // A call that held the CR back to see whether an LF follows would run to its 3000 ms timeout,
    // so the bound of 2500 tells the two behaviours apart.
    EXPECT_LT(ElapsedSince(Start), TMs(2500));
    // The LF of a split CR LF is not a second, empty line.
    PeerSends("\ndef\r\n");
    EXPECT_EQ(Socket.RecvString(5000), "def");
    ExpectError(Socket, 0);
}

TEST_F(Connected, ConvertModeDropsTheSplitPartnerFromRecvPacketToo)
{
    Socket.ConvertLineEnd = true;
    PeerSends("abc\r");
    EXPECT_EQ(Socket.RecvString(5000), "abc");
    // This LF belongs to the CR that ended "abc". The object has to remember that across calls and
    // drop it whichever method reads next, or the packet would start with a line feed.
    PeerSends("\nrest");
    AwaitArrival();
    EXPECT_EQ(Socket.RecvPacket(5000), "rest");
}

TEST_F(Connected, ConvertModePartnerAloneIsNotAPacket)
{
    // The pairing works in the other order too: after a line ended by LF, a CR at the start of the
    // next data is its partner.
    Socket.ConvertLineEnd = true;
    PeerSends("abc\n");
    EXPECT_EQ(Socket.RecvString(5000), "abc");
    PeerSends("\r");
    // The read yields only the partner, which is dropped, so nothing is left to return. The call
    // goes on waiting and reports a timeout instead of an empty packet with error 0.
    EXPECT_EQ(Socket.RecvPacket(300), "");
    ExpectError(Socket, 10060);
    // Just one partner is dropped per line end, so a second CR is ordinary data.
    PeerSends("\r");
    EXPECT_EQ(Socket.RecvPacket(5000), "\r");
}

TEST_F(Connected, UnterminatedDataThenSilenceTimesOutAndIsKept)
{
    PeerSends("partial");
    const auto Start = TClock::now();
    EXPECT_EQ(Socket.RecvString(300), "");
    EXPECT_LT(ElapsedSince(Start), TMs(300) + Margin);
    ExpectError(Socket, 10060);
    // The seven bytes of "partial" stay buffered after the timeout. A later RecvString could still
    // complete the line, and RecvPacket hands them out as they are, even with timeout 0.
    EXPECT_EQ(Socket.BufferedBytes(), 7u);
    EXPECT_FALSE(Socket.LineBuffered());
    EXPECT_EQ(Socket.RecvPacket(0), "partial");
    ExpectError(Socket, 0);
    EXPECT_EQ(Socket.BufferedBytes(), 0u);
}

// Urgent data is signalled apart from the stream (POLLPRI) and never read
// here: it must neither show up in the data nor upset the waiting.
TEST_F(Connected, UrgentDataDoesNotKeepRecvStringBusy)
{
    // TCP marks only the last byte of an MSG_OOB send as urgent: b is set apart and a stays in the
    // normal stream.
    ASSERT_EQ(send(Pair.Peer.Get(), "ab", 2, MSG_OOB), 2);
    const auto Start = TClock::now();
    EXPECT_EQ(Socket.RecvString(300), "");
    EXPECT_LT(ElapsedSince(Start), TMs(300) + Margin);
    ExpectError(Socket, 10060);
    EXPECT_EQ(Socket.RecvPacket(0), "a");
    // The urgent byte is still unread at this point, yet it must not make the socket look
    // readable.
    EXPECT_FALSE(Socket.CanRead(100));
    ExpectError(Socket, 0);
}

TEST_F(Connected, RecvStringWithTimeoutZeroOnlyLooks)
{
    EXPECT_EQ(Socket.RecvString(0), "");
    ExpectError(Socket, 10060);
    PeerSends("ready\n");
    // With timeout 0 RecvString takes only what has already arrived, so the test has to wait for
    // the data here.
    AwaitArrival();
    EXPECT_EQ(Socket.RecvString(0), "ready");
    ExpectError(Socket, 0);
}

// Sent is written in one go before the peer closes. Lines are the complete lines RecvString must
// return in order, and Kept is the unterminated rest that only RecvPacket gives out.
struct TCloseCase {
    const char *Name;
    std::string Sent;
    std::vector<std::string> Lines;
    std::string Kept;
};

class PeerCloses : public testing::TestWithParam<TCloseCase> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Connect(Pair)); }
    TConnected Pair;
};

TEST_P(PeerCloses, LinesThen10054WithPartialLineKept)
{
    const TCloseCase &Case = GetParam();
    ASSERT_TRUE(SendAll(Pair.Peer.Get(), Case.Sent));
    // The peer closes before anything is read here. Data sent ahead of an orderly close can still
    // be read, so 10054 may only appear once the complete lines are used up.
    Pair.Peer.Reset();
    for (const std::string &Line : Case.Lines) {
        EXPECT_EQ(Pair.Socket.RecvString(5000), Line);
        ExpectError(Pair.Socket, 0);
    }
    EXPECT_EQ(Pair.Socket.RecvString(5000), "");
    ExpectError(Pair.Socket, 10054);
    // For "line\r\nhalf" the calls give "line", then an empty string with 10054 while 4 bytes stay
    // buffered, then "half" with error 0.
    EXPECT_EQ(Pair.Socket.BufferedBytes(), Case.Kept.size());
    if (!Case.Kept.empty()) {
        EXPECT_EQ(Pair.Socket.RecvPacket(5000), Case.Kept);
        ExpectError(Pair.Socket, 0);
    }
    // The end of the stream is reported again on each further read, not just once.
    EXPECT_EQ(Pair.Socket.RecvPacket(5000), "");
    ExpectError(Pair.Socket, 10054);
}

const TCloseCase CloseCases[] = {
    {"NothingSent", "", {}, ""},
    {"PartialLine", "abc", {}, "abc"},
    {"LineThenPartial", "line\r\nhalf", {"line"}, "half"},
    {"WholeLinesOnly", "a\nb\n", {"a", "b"}, ""},
};

// The Name of each row becomes part of the test name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PeerCloses, testing::ValuesIn(CloseCases),
                         [](const testing::TestParamInfo<TCloseCase> &Info) { return Info.param.Name; });

TEST_F(Connected, ResetByPeerIsReportedByRecvString)
{
    PeerSends("par");
    SetAbortiveClose(Pair.Peer.Get());
    Pair.Peer.Reset();
    // A reset gives the same code as an orderly end of stream. No claim is made about what became
    // of the three bytes.
    EXPECT_EQ(Socket.RecvString(5000), "");
    ExpectError(Socket, 10054);
}

// Without MSG_NOSIGNAL the second send would raise SIGPIPE and end this
// test process.
TEST_F(Connected, SendAfterResetGives10054AndNoSignal)
{
    SetAbortiveClose(Pair.Peer.Get());
    Pair.Peer.Reset();
    // A reset makes the socket readable too. Without this wait the first send could go out before
    // the reset arrives and succeed.
    AwaitArrival();
    // On Linux the first send after a reset fails with ECONNRESET and later ones with EPIPE. Both
    // have to come out as 10054, hence more than one round.
    for (int I = 0; I < 3; ++I) {
        Socket.SendString("after reset\r\n");
        ExpectError(Socket, 10054);
    }
}

TEST_F(Connected, TricklingPeerCannotHoldRecvStringPastItsTimeout)
{
    std::atomic<bool> Stop{false};
    std::thread Peer([this, &Stop] {
        // One byte every 100 ms for up to 2 seconds. If each arrival restarted the timeout of 300
        // ms, RecvString would not return until the peer stopped.
        for (int I = 0; I < 20 && !Stop; ++I) {
            SendAll(Pair.Peer.Get(), "x");
            std::this_thread::sleep_for(TMs(100));
        }
    });
    const auto Start = TClock::now();
    const std::string Line = Socket.RecvString(300);
    const TMs Took = ElapsedSince(Start);
    // Set before the join, so that the peer stops after its current pause instead of sending all
    // 20 bytes.
    Stop = true;
    Peer.join();

    EXPECT_EQ(Line, "");
    ExpectError(Socket, 10060);
    EXPECT_LT(Took, TMs(300) + Margin);
    const std::size_t Kept = Socket.BufferedBytes();
    EXPECT_GE(Kept, 1u);
    // RecvPacket returns just what was buffered. Bytes that arrived after RecvString gave up are
    // still with the system and not part of this packet.
    EXPECT_EQ(Socket.RecvPacket(0), std::string(Kept, 'x'));
}

// Everything the flooding peer sent, taken through RecvString and RecvPacket
// the way a caller would; the buffer must stay bounded throughout.
TEST_F(Connected, FloodWithoutLineEndIsCutAndHandedOutWhole)
{
    constexpr std::size_t Limit = TTCPBlockSocket::MaxLineLength;
    // The odd 123 bytes make sure that the last piece is a short one, which must not be lost
    // either.
    constexpr std::size_t Total = 5 * Limit + 123;
    std::thread Peer([this] { SendAll(Pair.Peer.Get(), std::string(Total, 'f')); });

    const auto Start = TClock::now();
    EXPECT_EQ(Socket.RecvString(10000), "");
    ExpectError(Socket, 10060);
    // Cut when the line got too long, not when the time ran out.
    EXPECT_LT(ElapsedSince(Start), TMs(8000));
    EXPECT_GT(Socket.BufferedBytes(), Limit);
    // RecvString stops reading once the unterminated data is longer than Limit, and a single read
    // may carry it past that point, but never beyond twice the limit.
    EXPECT_LE(Socket.BufferedBytes(), 2 * Limit);

    std::size_t Received = 0;
    bool OnlyFs = true;
    // Each round empties the buffer through RecvPacket and lets RecvString fill it again. The cap
    // of 100 rounds ends the test if bytes go missing, instead of looping for ever.
    for (int Round = 0; Round < 100 && Received < Total; ++Round) {
        const std::string Packet = Socket.RecvPacket(5000);
        OnlyFs = OnlyFs && std::all_of(Packet.begin(), Packet.end(), [](char C) { return C == 'f'; });
        Received += Packet.size();
        Socket.RecvString(200);
        EXPECT_LE(Socket.BufferedBytes(), 2 * Limit);
    }
    Peer.join();
    EXPECT_EQ(Received, Total);
    EXPECT_TRUE(OnlyFs);
}

// Length counts the characters before the LF. IsLine says whether RecvString must return them as a
// line.
struct TLongLineCase {
    const char *Name;
    std::size_t Length;
    bool IsLine;
};

class LongLine : public testing::TestWithParam<TLongLineCase> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Connect(Pair)); }
    TConnected Pair;
};

TEST_P(LongLine, UpToTheBoundIsALinePastItIsUnterminatedData)
{
    const std::string Body(GetParam().Length, 'L');
    // Sent from a thread because a long body may not fit into the socket buffers, and the send
    // would then block until this side reads.
    std::thread Peer([this, &Body] { SendAll(Pair.Peer.Get(), Body + "\n"); });
    const std::string Line = Pair.Socket.RecvString(5000);
    if (GetParam().IsLine) {
        EXPECT_EQ(Line, Body);
        ExpectError(Pair.Socket, 0);
    } else {
        EXPECT_EQ(Line, "");
        ExpectError(Pair.Socket, 10060);
        std::string All = Pair.Socket.RecvPacket(5000);
        // The extra 1 is the LF, which RecvPacket passes on. The over-long line must come out
        // complete even though RecvString refused it.
        for (int I = 0; I < 10 && All.size() < Body.size() + 1; ++I)
            All += Pair.Socket.RecvPacket(5000);
        EXPECT_EQ(All, Body + "\n");
    }
    Peer.join();
}

const TLongLineCase LongLineCases[] = {
    {"AtBound", TTCPBlockSocket::MaxLineLength, true},
    {"OnePastBound", TTCPBlockSocket::MaxLineLength + 1, false},
    {"FarPastBound", 3 * TTCPBlockSocket::MaxLineLength, false},
};

INSTANTIATE_TEST_SUITE_P(Table, LongLine, testing::ValuesIn(LongLineCases),
                         [](const testing::TestParamInfo<TLongLineCase> &Info) { return Info.param.Name; });

TEST(RecvString, WithoutSocketGivesTheNoSocketCode)
{
    TTCPBlockSocket Socket;
    EXPECT_EQ(Socket.RecvString(0), "");
    ExpectError(Socket, 10022);
    EXPECT_EQ(Socket.RecvPacket(0), "");
    ExpectError(Socket, 10022);
    // Adopting the invalid handle counts as having had a socket, so the code changes from 10022 to
    // 10038.
    Socket.SetSocket(INVALID_SOCKET);
    EXPECT_EQ(Socket.RecvString(0), "");
    ExpectError(Socket, 10038);
}

// --- RecvPacket ----------------------------------------------------------

TEST_F(Connected, RecvPacketHandsOutTheBufferFirstWithoutWaiting)
{
    PeerSends("a\nrest");
    EXPECT_EQ(Socket.RecvString(5000), "a");
    // The end of the stream is now pending, but "rest" was read together with the line and comes
    // from the buffer, so the call neither waits nor reports 10054.
    PeerEndsStream();
    EXPECT_EQ(Socket.RecvPacket(0), "rest");
    ExpectError(Socket, 0);
}

TEST_F(Connected, RecvPacketKeepsLineEnds)
{
    const std::string Sent = "hello\r\nworld\n\r";
    PeerSends(Sent);
    std::string Got;
    // A stream keeps no message borders, so the data may come in several packets; the loop
    // collects them, with a cap on the rounds.
    for (int I = 0; I < 10 && Got.size() < Sent.size(); ++I)
        Got += Socket.RecvPacket(5000);
    EXPECT_EQ(Got, Sent);
    ExpectError(Socket, 0);
}

TEST_F(Connected, RecvPacketTimesOut)
{
    const auto Start = TClock::now();
    EXPECT_EQ(Socket.RecvPacket(200), "");
    EXPECT_LT(ElapsedSince(Start), TMs(200) + Margin);
    ExpectError(Socket, 10060);
}

TEST_F(Connected, RecvPacketTakesAtMostOneRead)
{
    std::thread Peer([this] { SendAll(Pair.Peer.Get(), std::string(200000, 'p')); });
    AwaitArrival();
    // RecvPacket returns after one successful read, however much more is waiting, so callers have
    // to loop for larger data.
    EXPECT_LE(Socket.RecvPacket(5000).size(), TTCPBlockSocket::ReadChunk);
    Peer.join();
}

// --- SendString ----------------------------------------------------------

// Whether the handle is in non-blocking mode, as someone may have switched
// an adopted one: the system then takes only what has room and the rest
// waits for room.
class LargeSend : public Connected, public testing::WithParamInterface<bool> {};

TEST_P(LargeSend, ToASlowReaderArrivesWholeAndInOrder)
{
    if (GetParam()) {
        const int Fd = static_cast<int>(Socket.Socket());
        // Adds the flag to those already set, so that nothing else about the handle changes.
        ASSERT_EQ(fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) | O_NONBLOCK), 0);
    }
    constexpr std::size_t Size = 8 * 1024 * 1024;
    std::string Data(Size, '\0');
    // Each group of four bytes holds its own index, for example 2 at offset 8. Lost, repeated or
    // swapped pieces therefore show up in the final comparison, which a constant filler would
    // hide.
    for (std::size_t I = 0; I < Size; I += 4) {
        const std::uint32_t Counter = static_cast<std::uint32_t>(I / 4);
        std::memcpy(&Data[I], &Counter, 4);
    }
    std::string Received;
    std::thread Reader([this, &Received] {
        const auto Start = TClock::now();
        while (Received.size() < Size && ElapsedSince(Start) < TMs(60000)) {
            // A piece has at most 16384 bytes, so each step over a multiple of 512 KiB lands
            // within the range tested below and causes a pause.
            const std::string Piece = ReceiveUpTo(Pair.Peer.Get(), 16384, 1000);
            Received += Piece;
            // Slower than the sender, so that its sends are taken only partly.
            if (Received.size() % (512 * 1024) < 16384)
                std::this_thread::sleep_for(TMs(5));
        }
    });
    Socket.SendString(Data);
    ExpectError(Socket, 0);
    Reader.join();
    ASSERT_EQ(Received.size(), Size);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings on a mismatch.
    EXPECT_TRUE(Received == Data);
}

INSTANTIATE_TEST_SUITE_P(Handle, LargeSend, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &Info) { return Info.param ? "NonBlocking" : "Blocking"; });

TEST_F(Connected, SendStringSendsEveryByteUnchanged)
{
    // The length is given explicitly, since the data starts with a zero byte and would otherwise
    // be taken as empty.
    const std::string Data("\0\r\n\n\rx\xff", 7);
    Socket.SendString(Data);
    ExpectError(Socket, 0);
    EXPECT_EQ(ReceiveUpTo(Pair.Peer.Get(), Data.size(), 5000), Data);
}

TEST_F(Connected, EmptySendSendsNothingAndKeepsTheError)
{
    Socket.RecvString(0);
    ExpectError(Socket, 10060);
    // Sending nothing is no operation at all: the 10060 planted above stays, while the real send
    // after it clears the code.
    Socket.SendString("");
    ExpectError(Socket, 10060);
    Socket.SendString("z");
    ExpectError(Socket, 0);
    // Asks for one byte more than expected, so that anything sent by the empty call would show.
    EXPECT_EQ(ReceiveUpTo(Pair.Peer.Get(), 2, 300), "z");
}

TEST(SendString, WithoutSocketGivesTheNoSocketCode)
{
    TTCPBlockSocket Socket;
    Socket.SendString("x");
    ExpectError(Socket, 10022);
    Socket.Bind("127.0.0.1", "0");
    Socket.CloseSocket();
    Socket.SendString("x");
    ExpectError(Socket, 10038);
}

// --- CloseSocket ---------------------------------------------------------

TEST_F(Connected, CloseWithoutErrorEndsTheStreamCleanly)
{
    Socket.SendString("last words\n");
    Socket.CloseSocket();
    ExpectError(Socket, 0);
    EXPECT_EQ(Socket.Socket(), INVALID_SOCKET);
    EXPECT_EQ(ReceiveUpTo(Pair.Peer.Get(), 11, 5000), "last words\n");
    EXPECT_EQ(WaitForEnd(Pair.Peer.Get(), 5000), TEnd::Eof);
}

// Unread data at close() makes Linux send a reset, which could cost the peer
// our last bytes: the object takes it before closing.
TEST_F(Connected, CloseTakesUnreadDataSoThePeerSeesNoReset)
{
    PeerSends("you will not read this\n");
    // The data has to be here before the close. If it arrived afterwards, the system would answer
    // it with a reset and the test would prove nothing.
    AwaitArrival();
    Socket.SendString("bye\n");
    Socket.CloseSocket();
    ExpectError(Socket, 0);
    EXPECT_EQ(ReceiveUpTo(Pair.Peer.Get(), 4, 5000), "bye\n");
    EXPECT_EQ(WaitForEnd(Pair.Peer.Get(), 5000), TEnd::Eof);
    // A reset would follow the end of stream at once on loopback; give it
    // ample time to show before looking.
    std::this_thread::sleep_for(TMs(100));
    EXPECT_TRUE(EndedWithoutReset(Pair.Peer.Get()));
}

TEST_F(Connected, CloseWithErrorKeepsItAndStillEndsTheStream)
{
    PeerSends("half");
    Socket.RecvString(100);
    ExpectError(Socket, 10060);
    Socket.CloseSocket();
    ExpectError(Socket, 10060);
    EXPECT_EQ(Socket.Socket(), INVALID_SOCKET);
    // "half" was buffered by the timed-out RecvString. Closing drops it but leaves the error code
    // for the caller to read.
    EXPECT_EQ(Socket.BufferedBytes(), 0u);
    EXPECT_EQ(WaitForEnd(Pair.Peer.Get(), 5000), TEnd::Eof);
}

TEST_F(Connected, SecondCloseDoesNothing)
{
    Socket.CloseSocket();
    // Plants 10038 on the closed object, so that the second close can be seen to leave the code
    // alone.
    Socket.CanRead(0);
    ExpectError(Socket, 10038);
    Socket.CloseSocket();
    ExpectError(Socket, 10038);
    EXPECT_EQ(Socket.Socket(), INVALID_SOCKET);
}

TEST(CloseSocket, DestroyingTheObjectClosesLikeCloseSocket)
{
    auto Pair = std::make_unique<TConnected>();
    ASSERT_NO_FATAL_FAILURE(Connect(*Pair));
    // The peer is moved out so that it outlives the pair. Destroying the pair then closes only the
    // side under test.
    TFd Peer = std::move(Pair->Peer);
    ASSERT_TRUE(SendAll(Peer.Get(), "unread\n"));
    ASSERT_TRUE(Pair->Socket.CanRead(5000));
    Pair.reset();
    EXPECT_EQ(WaitForEnd(Peer.Get(), 5000), TEnd::Eof);
    std::this_thread::sleep_for(TMs(100));
    EXPECT_TRUE(EndedWithoutReset(Peer.Get()));
}

// A program that ends with many connections open closes them all at once:
// no close may pause for its peer.
TEST(CloseSocket, ManyClosesDoNotPauseEach)
{
    constexpr int Count = 300;
    rlimit Limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Limit), 0);
    // Reserves three descriptors per connection and 50 for the rest of the process, 950 in all.
    if (Limit.rlim_cur < rlim_t(3 * Count + 50))
        GTEST_SKIP() << "the descriptor limit is too low for " << Count << " connections";
    std::vector<std::unique_ptr<TConnected>> Pairs;
    for (int i = 0; i < Count; ++i) {
        Pairs.push_back(std::make_unique<TConnected>());
        ASSERT_NO_FATAL_FAILURE(Connect(*Pairs.back()));
        Pairs.back()->Socket.SendString("bye\n");
    }
    const auto Start = std::chrono::steady_clock::now();
    for (auto &Pair : Pairs)
        Pair->Socket.CloseSocket();
    // A pause of a millisecond each would take 300 ms; the closes
    // themselves take a few.
    EXPECT_LT(ElapsedSince(Start), TMs(150));
    // The peers are checked after the timed part, so their reads do not count, and the quick
    // closes must still have delivered the data and a proper end.
    for (auto &Pair : Pairs) {
        EXPECT_EQ(ReceiveUpTo(Pair->Peer.Get(), 4, 5000), "bye\n");
        EXPECT_EQ(WaitForEnd(Pair->Peer.Get(), 5000), TEnd::Eof);
    }
}

} // namespace
