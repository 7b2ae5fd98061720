// Loopback throughput of TTCPBlockSocket against hand-written loops over the
// same system calls, in one run:
//   lines:  RecvString handing out 40-byte CR LF lines, against recv() +
//           memchr() splitting the same stream into std::string lines (and,
//           for information, a split that only counts and makes no strings);
//   send:   SendString of 64 MiB against a plain send() loop, each to a
//           reader thread that drains the other end (and, for information,
//           against the same loop cut into pieces of 64 KiB, as SendString
//           once sent).
// The machine may be busy with other work, so each round runs every variant
// once, back to back, and the figures are medians over the rounds: of the
// rates, and of the per-round ratios, which drift least with outside load.
//
//   net_bench [--only lines|send] [--rounds R]
#include "blocksocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

int Rounds = 11;
constexpr std::size_t LineLength = 40;  // CR LF included
constexpr std::size_t LinesPerBlock = 65536 / LineLength;
constexpr std::size_t Blocks = 1000;    // about 1.6 million lines, 66 MB
constexpr std::size_t TotalLines = LinesPerBlock * Blocks;
constexpr std::size_t SendSize = 64u * 1024 * 1024;

struct TPair {
    int Sender = -1;
    int Receiver = -1;
};

void Die(const char *What)
{
    std::perror(What);
    std::exit(1);
}

TPair LoopbackPair()
{
    const int Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    if (Listener < 0 || bind(Listener, reinterpret_cast<sockaddr *>(&Address), Length) != 0 ||
        listen(Listener, 1) != 0 ||
        getsockname(Listener, reinterpret_cast<sockaddr *>(&Address), &Length) != 0)
        Die("listener");
    TPair Pair;
    Pair.Sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(Pair.Sender, reinterpret_cast<sockaddr *>(&Address), Length) != 0)
        Die("connect");
    Pair.Receiver = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (Pair.Receiver < 0)
        Die("accept");
    close(Listener);
    return Pair;
}

std::string LineBlock()
{
    std::string Block;
    for (std::size_t I = 0; I < LinesPerBlock; ++I) {
        char Line[LineLength + 1];
        std::snprintf(Line, sizeof(Line), "line %08zu abcdefghijklmnopqrstuvwx\r\n", I);
        Block.append(Line, LineLength);
    }
    return Block;
}

void SendAllRaw(int Fd, const char *Data, std::size_t Size)
{
    while (Size > 0) {
        const ssize_t Sent = send(Fd, Data, Size, MSG_NOSIGNAL);
        if (Sent < 0) {
            if (errno == EINTR)
                continue;
            Die("send");
        }
        Data += Sent;
        Size -= static_cast<std::size_t>(Sent);
    }
}

struct TLineResult {
    double Seconds;
    std::size_t Lines;
    std::size_t Bytes;  // line content handed out, to check and to keep it used
};

// Runs Receive against a thread that sends the line stream; the sender
// closes its side when done.
TLineResult TimeLines(const std::function<TLineResult(int Fd)> &Receive)
{
    const TPair Pair = LoopbackPair();
    const std::string Block = LineBlock();
    std::thread Sender([&] {
        for (std::size_t I = 0; I < Blocks; ++I)
            SendAllRaw(Pair.Sender, Block.data(), Block.size());
        shutdown(Pair.Sender, SHUT_WR);
    });
    const auto Start = TClock::now();
    TLineResult Result = Receive(Pair.Receiver);
    Result.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    Sender.join();
    close(Pair.Sender);
    return Result;
}

TLineResult ReceiveWithRecvString(int Fd)
{
    TTCPBlockSocket Socket;
    Socket.SetSocket(static_cast<std::uint32_t>(Fd));
    TLineResult Result{};
    while (Result.Lines < TotalLines) {
        const std::string Line = Socket.RecvString(5000);
        if (Socket.LastError() != 0)
            break;
        ++Result.Lines;
        Result.Bytes += Line.size();
    }
    return Result;  // the object closes Fd
}

// What a caller would write by hand: read what is there (in reads of the
// same size as the socket's), cut at LF, strip the CR, hand each line out as
// its own string.
template <bool MakeStrings>
TLineResult ReceiveWithRecvMemchr(int Fd)
{
    std::vector<char> Buffer(2 * 65536);
    std::size_t Held = 0;
    TLineResult Result{};
    for (;;) {
        const std::size_t Room = std::min(Buffer.size() - Held, TTCPBlockSocket::ReadChunk);
        const ssize_t Got = recv(Fd, Buffer.data() + Held, Room, 0);
        if (Got <= 0)
            break;
        Held += static_cast<std::size_t>(Got);
        const char *At = Buffer.data();
        const char *End = Buffer.data() + Held;
        while (const void *Lf = std::memchr(At, '\n', static_cast<std::size_t>(End - At))) {
            const char *LineEnd = static_cast<const char *>(Lf);
            std::size_t Length = static_cast<std::size_t>(LineEnd - At);
            if (Length > 0 && At[Length - 1] == '\r')
                --Length;
            if constexpr (MakeStrings) {
                const std::string Line(At, Length);
                Result.Bytes += Line.size();
            } else {
                Result.Bytes += Length;
            }
            ++Result.Lines;
            At = LineEnd + 1;
        }
        Held = static_cast<std::size_t>(End - At);
        std::memmove(Buffer.data(), At, Held);
    }
    close(Fd);
    return Result;
}

// Times Send alone: the connection is made before the clock starts and
// closed after it stops. Data is one buffer for every run: a fresh 64 MiB
// each time would mostly time the first touch of new pages (which, in a
// virtual machine, costs far more than the copy) instead of sending.
double TimeSend(const std::string &Data, const std::function<void(int Fd, const std::string &Data)> &Send)
{
    const TPair Pair = LoopbackPair();
    std::thread Reader([&] {
        std::vector<char> Buffer(256 * 1024);
        std::size_t Total = 0;
        while (Total < Data.size()) {
            const ssize_t Got = recv(Pair.Receiver, Buffer.data(), Buffer.size(), 0);
            if (Got <= 0)
                break;
            Total += static_cast<std::size_t>(Got);
        }
        if (Total != Data.size())
            std::fprintf(stderr, "reader got %zu of %zu bytes\n", Total, Data.size());
    });
    const auto Start = TClock::now();
    Send(Pair.Sender, Data);
    const double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    Reader.join();
    close(Pair.Sender);
    close(Pair.Receiver);
    return Seconds;
}

void SendWithSendString(int Fd, const std::string &Data)
{
    TTCPBlockSocket Socket;
    Socket.SetSocket(static_cast<std::uint32_t>(Fd));
    Socket.SendString(Data);
    if (Socket.LastError() != 0)
        std::fprintf(stderr, "SendString: %s\n", Socket.LastErrorDesc().c_str());
    // The caller closes the handle, after the clock stopped.
    Socket.SetSocket(INVALID_SOCKET);
}

// The plain loop a caller would write: hand the system all that is left.
void SendWithRawLoop(int Fd, const std::string &Data)
{
    SendAllRaw(Fd, Data.data(), Data.size());
}

// For information: the same loop in pieces of 64 KiB.
void SendWithRawPieces(int Fd, const std::string &Data)
{
    for (std::size_t At = 0; At < Data.size();) {
        const std::size_t Piece = std::min<std::size_t>(65536, Data.size() - At);
        SendAllRaw(Fd, Data.data() + At, Piece);
        At += Piece;
    }
}

double Median(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() / 2];
}

void Check(const TLineResult &Result, const char *Who)
{
    if (Result.Lines != TotalLines || Result.Bytes != TotalLines * (LineLength - 2)) {
        std::fprintf(stderr, "%s: got %zu lines, %zu bytes\n", Who, Result.Lines, Result.Bytes);
        std::exit(1);
    }
}


const char *const Usage = "usage: net_bench [--only lines|send] [--rounds R]\n"
                          "  --only lines  RecvString against recv() + memchr() only\n"
                          "  --only send   SendString against a send() loop only\n"
                          "  --rounds R    rounds of every variant; medians are printed (11)\n";

void Lines()
{
    std::vector<double> Recv, Raw, Counted, LineRatio, CountRatio;
    for (int I = 0; I < Rounds; ++I) {
        const TLineResult A = TimeLines(ReceiveWithRecvString);
        const TLineResult B = TimeLines(ReceiveWithRecvMemchr<true>);
        const TLineResult C = TimeLines(ReceiveWithRecvMemchr<false>);
        Check(A, "RecvString");
        Check(B, "recv+memchr");
        Check(C, "recv+memchr (count only)");
        Recv.push_back(TotalLines / A.Seconds);
        Raw.push_back(TotalLines / B.Seconds);
        Counted.push_back(TotalLines / C.Seconds);
        LineRatio.push_back(B.Seconds / A.Seconds);
        CountRatio.push_back(C.Seconds / A.Seconds);
    }
    std::printf("lines of %zu bytes, %zu per run, reads of at most %zu bytes, median of %d rounds\n",
                LineLength, TotalLines, TTCPBlockSocket::ReadChunk, Rounds);
    std::printf("  RecvString                      %12.0f lines/s\n", Median(Recv));
    std::printf("  recv + memchr, string per line  %12.0f lines/s\n", Median(Raw));
    std::printf("  recv + memchr, count only       %12.0f lines/s  (makes no strings; for information)\n",
                Median(Counted));
    std::printf("  ratio RecvString / recv+memchr  %12.2f  (target >= 0.80)\n", Median(LineRatio));
    std::printf("  ratio RecvString / count only   %12.2f\n", Median(CountRatio));
}

void Send()
{
    const std::string Data(SendSize, 'S');
    std::vector<double> Ours, Plain, Pieces, SendRatio, PieceRatio;
    using TSend = void (*)(int, const std::string &);
    const TSend Variants[3] = {SendWithSendString, SendWithRawLoop, SendWithRawPieces};
    for (int I = 0; I < Rounds; ++I) {
        // Each variant goes first in every third round: whatever the first
        // send of a round pays (caches, the reader thread's start) is shared.
        double Seconds[3];
        for (int K = 0; K < 3; ++K) {
            const int V = (I + K) % 3;
            Seconds[V] = TimeSend(Data, Variants[V]);
        }
        const double OursSeconds = Seconds[0];
        const double PlainSeconds = Seconds[1];
        const double PiecesSeconds = Seconds[2];
        Ours.push_back(SendSize / OursSeconds / (1024.0 * 1024.0));
        Plain.push_back(SendSize / PlainSeconds / (1024.0 * 1024.0));
        Pieces.push_back(SendSize / PiecesSeconds / (1024.0 * 1024.0));
        SendRatio.push_back(PlainSeconds / OursSeconds);
        PieceRatio.push_back(PiecesSeconds / OursSeconds);
    }
    std::printf("send of %zu MiB to a draining reader, median of %d rounds\n", SendSize >> 20, Rounds);
    std::printf("  SendString                      %12.1f MiB/s\n", Median(Ours));
    std::printf("  send() loop, all that is left   %12.1f MiB/s\n", Median(Plain));
    std::printf("  send() loop, 64 KiB pieces      %12.1f MiB/s  (for information)\n", Median(Pieces));
    std::printf("  ratio SendString / send() loop  %12.2f  (target >= 0.95)\n", Median(SendRatio));
    std::printf("  ratio SendString / 64 KiB loop  %12.2f\n", Median(PieceRatio));
}

} // namespace

int main(int argc, char **argv)
{
    std::string Only;
    for (int I = 1; I < argc; ++I) {
        if (std::strcmp(argv[I], "--help") == 0 || std::strcmp(argv[I], "-h") == 0) {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[I], "--only") == 0 && I + 1 < argc && (std::strcmp(argv[I + 1], "lines") == 0 ||
                                                                    std::strcmp(argv[I + 1], "send") == 0)) {
            Only = argv[++I];
        } else if (std::strcmp(argv[I], "--rounds") == 0 && I + 1 < argc) {
            Rounds = std::max(1, std::atoi(argv[++I]));
        } else {
            std::fprintf(stderr, "net_bench: unknown option %s\n%s", argv[I], Usage);
            return 2;
        }
    }
    if (Only.empty() || Only == "lines")
        Lines();
    if (Only.empty() || Only == "send")
        Send();
    return 0;
}
