// What TLS costs on loopback, measured beside a reference in the same run:
//   throughput: 100 MB through a TLS connection against the same through a
//               plain one, both moved by TTCPBlockSocket's event-driven calls
//               (SendAvailable / ReadAvailable after poll()), sender and
//               receiver on threads of their own, as two programs would be;
//               and, to tell cost from waiting, the CPU time both ends need
//               for the same bytes when one thread drives them;
//   handshake:  connect to handshake done for our client, beside
//               `openssl s_client -brief` doing the same against the same
//               server (a process: spawned, measured to its first output),
//               and, tighter, both as the server sees them (accept to done).
// Each round runs both variants back to back; figures are medians over the
// rounds, of the rates and of the per-round ratios, which drift least when
// the machine is busy with other work.
#include "blocksocket.h"
#include "sockaddress.h"
#include "tls.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Makes one certificate and a server and a client TLS context, then measures transfers and
// handshakes between sockets in this process, and prints the figures. Throughput gets its numbers
// from TimeTransfer and CpuForTransfer, Handshakes from TServer, OurHandshake and
// SClientHandshake; Median condenses the rounds. The credentials must be made first, and their
// file must stay until both parts return, because fresh client contexts and s_client read it
// again. Failures mostly end the process through Die, so helpers hand back usable results without
// error codes; a negative time from SClientHandshake is the exception.
extern char **environ;

namespace {

using TClock = std::chrono::steady_clock;
using TStep = TTCPBlockSocket::TTLSStep;
using TRead = TTCPBlockSocket::TReadKind;

struct TOptions {
    std::size_t Megabytes = 100;
    int Rounds = 5;
    int Handshakes = 21;
    bool Throughput = true;
    bool Handshake = true;
};

// Ends the whole process with status 1, whichever thread calls it, so no caller has to handle a
// return. An empty Detail also leaves out the second colon.
void Die(const char *What, const std::string &Detail = {})
{
    std::fprintf(stderr, "tls_bench: %s%s%s\n", What, Detail.empty() ? "" : ": ", Detail.c_str());
    std::exit(1);
}

// Takes its values by copy: sorting them in place would lose the round order of the caller's
// vectors.
double Median(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives index 2, so
    // 3. The default 21 handshakes give index 10, with ten values on each side. No values give 0.
    return Values.empty() ? 0 : Values[Values.size() / 2];
}

double Seconds(TClock::time_point Start)
{
    return std::chrono::duration<double>(TClock::now() - Start).count();
}

// A listener on 127.0.0.1, port chosen by the system.
struct TListener {
    int Fd = -1;
    int Port = 0;
};

// The port stays 0 from the zeroed address, which lets the system choose one; getsockname then
// writes the chosen port back into Address.
TListener Listen()
{
    TListener Listener;
    Listener.Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    // The chain stops at the first call that fails, so errno in the message belongs to that call.
    if (Listener.Fd < 0 || bind(Listener.Fd, reinterpret_cast<sockaddr *>(&Address), Length) != 0
        || listen(Listener.Fd, 16) != 0
        || getsockname(Listener.Fd, reinterpret_cast<sockaddr *>(&Address), &Length) != 0)
        Die("listener", std::strerror(errno));
    Listener.Port = ntohs(Address.sin_port);
    return Listener;
}

// Waits at most ten seconds, so a client that never comes ends the run instead of hanging it.
// Close-on-exec keeps the connection out of spawned processes.
int AcceptOne(int ListenFd)
{
    pollfd Poll{ListenFd, POLLIN, 0};
    if (poll(&Poll, 1, 10000) <= 0)
        Die("nobody connected");
    const int Fd = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0)
        Die("accept", std::strerror(errno));
    return Fd;
}

short EventsFor(TStep Step)
{
    return Step == TStep::WantWrite ? POLLOUT : POLLIN;
}

// Steps one handshake until it is done, waiting for readiness in between.
void HandshakeAlone(TTCPBlockSocket &Socket)
{
    // Steps once before any waiting: the client has to send the first message, and until then
    // neither side would have anything to read.
    TStep Step = Socket.ContinueTLS();
    while (Step == TStep::WantRead || Step == TStep::WantWrite) {
        pollfd Poll{static_cast<int>(Socket.Socket()), EventsFor(Step), 0};
        if (poll(&Poll, 1, 10000) <= 0)
            Die("handshake stalled");
        Step = Socket.ContinueTLS();
    }
    if (Step != TStep::Done)
        Die("handshake", Socket.LastErrorDesc());
}

// Connects Socket to Port on 127.0.0.1 without blocking.
void ConnectEventDriven(TTCPBlockSocket &Socket, int Port)
{
    // The connect may be settled right here, done or failed; then the loop is skipped and the
    // check below decides.
    TTCPBlockSocket::TConnectStep Step = Socket.StartConnect(netaddr::Resolve("127.0.0.1", std::to_string(Port)));
    while (Step == TTCPBlockSocket::TConnectStep::Pending) {
        // A socket turns writable when its connect has ended, well or badly; FinishConnect tells
        // which.
        pollfd Poll{static_cast<int>(Socket.Socket()), POLLOUT, 0};
        poll(&Poll, 1, 10000);
        Step = Socket.FinishConnect();
    }
    if (Step != TTCPBlockSocket::TConnectStep::Done)
        Die("connect", Socket.LastErrorDesc());
}

// One certificate for the whole run, trusted by our client and by s_client
// through the same file.
struct TCredentials {
    std::string Dir;
    std::string CAFile;
    tls::TTLSContext Server;
    tls::TTLSContext Client;
};

void MakeCredentials(TCredentials &Made)
{
    const tls::TPemPair Pair = tls::MakeSelfSignedCertificate();
    if (Pair.Error.Failed())
        Die("certificate", Pair.Error.Desc);
    // An array, not a pointer to a literal, because mkdtemp writes the real name over the X
    // characters.
    char Dir[] = "/tmp/linetalk-tls-bench-XXXXXX";
    if (!mkdtemp(Dir))
        Die("temporary folder", std::strerror(errno));
    Made.Dir = Dir;
    Made.CAFile = Made.Dir + "/cert.pem";
    if (const tls::TError Error = tls::WritePrivateFile(Made.CAFile, Pair.CertificatePem); Error.Failed())
        Die("certificate file", Error.Desc);
    // Certificate and key go in from memory; only the certificate is written to a file here, never
    // the key.
    if (!Made.Server.SetupServerPem(Pair.CertificatePem, Pair.KeyPem))
        Die("server context", Made.Server.LastErrorDesc());
    // Comes after the file has been written, since SetupClient is given its path.
    if (!Made.Client.SetupClient(Made.CAFile))
        Die("client context", Made.Client.LastErrorDesc());
}

// ---- Throughput ---------------------------------------------------------------

// Most bytes offered and read per turn, as the connection windows do.
constexpr std::size_t WritePerTurn = 1024 * 1024;
constexpr std::size_t ReadPerTurn = 64 * 1024;

// TLS can need incoming bytes before it can send more. Waiting for POLLOUT then would return at
// once, as the socket has room, and the send loop would spin.
short SendEvents(const TTCPBlockSocket &Socket)
{
    return Socket.TLSWants() == TTCPBlockSocket::TTLSWant::Read ? POLLIN : POLLOUT;
}

// The mirror of SendEvents: a read that is held up by bytes TLS must send first has to wait for
// room, not for input.
short ReadEvents(const TTCPBlockSocket &Socket)
{
    return Socket.TLSWants() == TTCPBlockSocket::TTLSWant::Write ? POLLOUT : POLLIN;
}

void SendEventDriven(TTCPBlockSocket &Socket, const std::string &Data)
{
    std::size_t Sent = 0;
    while (Sent < Data.size()) {
        // With 100 MB and every offer taken whole, 95 offers of 1,048,576 bytes make 99,614,720,
        // and the last one is the remaining 385,280.
        const std::size_t Offer = std::min(WritePerTurn, Data.size() - Sent);
        const long Taken = Socket.SendAvailable(Data.data() + Sent, Offer);
        if (Taken < 0)
            Die("send", Socket.LastErrorDesc());
        Sent += static_cast<std::size_t>(Taken);
        // Only a short take means the socket is full for now; after a full one the next offer goes
        // out without a poll(). Taking 0 bytes is no error: the same bytes are offered again after
        // the wait.
        if (static_cast<std::size_t>(Taken) < Offer) {
            pollfd Poll{static_cast<int>(Socket.Socket()), SendEvents(Socket), 0};
            poll(&Poll, 1, 10000);
        }
    }
}

// Returns the bytes received; hands them out as a window would take them.
std::size_t ReceiveEventDriven(TTCPBlockSocket &Socket, std::size_t Expected)
{
    std::size_t Got = 0;
    std::uint64_t Sum = 0;
    while (Got < Expected) {
        // Bytes the TLS layer already holds no longer make the descriptor readable, so polling for
        // them could wait for input that never comes.
        if (!Socket.TLSPending()) {
            pollfd Poll{static_cast<int>(Socket.Socket()), ReadEvents(Socket), 0};
            if (poll(&Poll, 1, 10000) <= 0)
                Die("receive stalled");
        }
        const TRead Read = Socket.ReadAvailable(ReadPerTurn);
        if (Read == TRead::Closed || Read == TRead::Failed)
            Die("receive", Socket.LastErrorDesc());
        const std::string Held = Socket.TakeHeld(Socket.BufferedBytes());
        Got += Held.size();
        // Touches the last byte of each piece; together with the static total below, this gives
        // the received data a use that outlives the call.
        Sum += static_cast<unsigned char>(Held.empty() ? 0 : Held.back());
    }
    static std::atomic<std::uint64_t> Keep;
    Keep += Sum;
    return Got;
}

// Protocol and cipher of the last TLS transfer, for the report.
std::string TransferCipher;

// Times one transfer from the first send to the last byte received; a null ATLS means plain TCP.
// Connecting before accepting works on one thread because the system completes the connection in
// the listener's queue.
double TimeTransfer(const std::string &Data, TCredentials *ATLS)
{
    const TListener Listener = Listen();
    TTCPBlockSocket Sender;
    ConnectEventDriven(Sender, Listener.Port);
    TTCPBlockSocket Receiver;
    Receiver.SetSocket(static_cast<std::uint32_t>(AcceptOne(Listener.Fd)));
    close(Listener.Fd);
    if (ATLS) {
        if (!Sender.StartTLSClient("127.0.0.1", true, ATLS->Client) || !Receiver.StartTLSServer(ATLS->Server))
            Die("start TLS", Sender.LastErrorDesc() + Receiver.LastErrorDesc());
        // Each end waits for the other's messages, so the two handshakes cannot run one after the
        // other on a single thread.
        std::thread Server([&] { HandshakeAlone(Receiver); });
        HandshakeAlone(Sender);
        Server.join();
        TransferCipher = Sender.TLSPeer().Protocol + " " + Sender.TLSPeer().Cipher;
    }
    std::size_t Received = 0;
    // Starts after the handshake, so the figure holds only the cost of moving the data.
    const auto Start = TClock::now();
    std::thread Reader([&] { Received = ReceiveEventDriven(Receiver, Data.size()); });
    SendEventDriven(Sender, Data);
    // The sender is finished once the system has taken its last bytes, which may still be on their
    // way. Joining the reader waits for them, and also makes Received ready to be read here.
    Reader.join();
    const double Elapsed = Seconds(Start);
    if (Received != Data.size())
        Die("short transfer");
    return Elapsed;
}

// Counts only the calling thread, so the helper thread that runs the server's handshake in
// CpuForTransfer never enters the figure.
double ThreadCpuSeconds()
{
    timespec Now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
    return static_cast<double>(Now.tv_sec) + static_cast<double>(Now.tv_nsec) / 1e9;
}

// The CPU time both ends need for Data, driven by one thread that sends a
// turn's worth and reads what came: what the bytes cost, free of any
// waiting between two threads.
double CpuForTransfer(const std::string &Data, TCredentials *ATLS)
{
    const TListener Listener = Listen();
    TTCPBlockSocket Sender;
    ConnectEventDriven(Sender, Listener.Port);
    TTCPBlockSocket Receiver;
    Receiver.SetSocket(static_cast<std::uint32_t>(AcceptOne(Listener.Fd)));
    close(Listener.Fd);
    if (ATLS) {
        if (!Sender.StartTLSClient("127.0.0.1", true, ATLS->Client) || !Receiver.StartTLSServer(ATLS->Server))
            Die("start TLS", Sender.LastErrorDesc() + Receiver.LastErrorDesc());
        std::thread Server([&] { HandshakeAlone(Receiver); });
        HandshakeAlone(Sender);
        Server.join();
    }
    const double Start = ThreadCpuSeconds();
    std::size_t Sent = 0;
    std::size_t Got = 0;
    // Runs on what has arrived, not on what was sent: once Sent reaches the full size, the
    // remaining turns only drain the receiver.
    while (Got < Data.size()) {
        if (Sent < Data.size()) {
            const long Taken = Sender.SendAvailable(Data.data() + Sent, std::min(WritePerTurn, Data.size() - Sent));
            if (Taken < 0)
                Die("send", Sender.LastErrorDesc());
            Sent += static_cast<std::size_t>(Taken);
        }
        // 64 reads of up to 64 KiB make 4 MiB, more than the 1 MiB offered per turn, so the
        // receiver can catch up. The first read without data ends the loop and gives the sender
        // its turn.
        for (int Turn = 0; Turn < 64; ++Turn) {
            const TRead Read = Receiver.ReadAvailable(ReadPerTurn);
            Got += Receiver.TakeHeld(Receiver.BufferedBytes()).size();
            if (Read != TRead::Data)
                break;
        }
    }
    return ThreadCpuSeconds() - Start;
}

void Throughput(const TOptions &Options, TCredentials &Credentials)
{
    // Decimal megabytes, matching the division by 1e6 below: 100 gives 100,000,000 bytes, and 0.05
    // s for them is 2000 MB/s.
    const std::size_t Size = Options.Megabytes * 1000 * 1000;
    // One buffer for every run: fresh pages each time would mostly time
    // their first touch.
    const std::string Data(Size, 'T');
    std::vector<double> Plain, Tls, Ratio;
    for (int Round = 0; Round < Options.Rounds; ++Round) {
        const double PlainSeconds = TimeTransfer(Data, nullptr);
        const double TlsSeconds = TimeTransfer(Data, &Credentials);
        Plain.push_back(Size / PlainSeconds / 1e6);
        Tls.push_back(Size / TlsSeconds / 1e6);
        // Both runs move the same bytes, so plain time over TLS time equals TLS rate over plain
        // rate: 0.04 s and 0.05 s are 2500 and 2000 MB/s, a ratio of 0.80, which just meets the
        // goal.
        Ratio.push_back(PlainSeconds / TlsSeconds);
    }
    std::printf("throughput: %zu MB one way, SendAvailable/ReadAvailable after poll(), median of %d rounds\n",
                Options.Megabytes, Options.Rounds);
    std::printf("  plain                           %10.1f MB/s\n", Median(Plain));
    std::printf("  TLS                             %10.1f MB/s  (%s)\n", Median(Tls), TransferCipher.c_str());
    std::printf("  ratio TLS / plain               %10.2f  (goal >= 0.80)\n", Median(Ratio));
    // On a machine shared with other work the fastest round is the one the
    // others disturbed least.
    std::printf("  fastest round: plain %.1f MB/s, TLS %.1f MB/s\n", *std::max_element(Plain.begin(), Plain.end()),
                *std::max_element(Tls.begin(), Tls.end()));

    std::vector<double> PlainCpu, TlsCpu, CpuRatio;
    for (int Round = 0; Round < Options.Rounds; ++Round) {
        PlainCpu.push_back(CpuForTransfer(Data, nullptr));
        TlsCpu.push_back(CpuForTransfer(Data, &Credentials));
        // Plain over TLS again, so that a lower figure means costlier TLS, as in the throughput
        // ratio.
        CpuRatio.push_back(PlainCpu.back() / TlsCpu.back());
    }
    std::printf("CPU time for the same bytes, both ends on one thread (no waiting), median of %d rounds\n",
                Options.Rounds);
    std::printf("  plain                           %10.3f s  (%.0f MB per CPU second)\n", Median(PlainCpu),
                Size / Median(PlainCpu) / 1e6);
    std::printf("  TLS                             %10.3f s  (%.0f MB per CPU second)\n", Median(TlsCpu),
                Size / Median(TlsCpu) / 1e6);
    std::printf("  ratio plain / TLS               %10.2f  (what TLS leaves of plain's rate when CPU-bound)\n",
                Median(CpuRatio));
}

// ---- Handshake ----------------------------------------------------------------

// Serves one TLS handshake after another; reports accept-to-done times.
class TServer {
public:
    explicit TServer(const tls::TTLSContext &AContext) : FContext(AContext), FListener(Listen())
    {
        // Started in the body, not in the initialiser list: Run uses FStop, FDone and FLast, which
        // are declared after FThread and so are initialised later than it.
        FThread = std::thread([this] { Run(); });
    }
    // The order matters: the thread must have ended before the listener closes, or Run could poll
    // a closed descriptor. The join can last until the current poll() or the current client's
    // session is over.
    ~TServer()
    {
        FStop = true;
        FThread.join();
        close(FListener.Fd);
    }

    int Port() const { return FListener.Port; }
    // Accept-to-done of the handshake that finished last; waits for it.
    double Take()
    {
        // Gives up after 10,000 sleeps of 1 ms, at least ten seconds. Call it once for each
        // handshake: with FDone at 3 and FTaken at 1, it would return at once with a time that may
        // not belong to the handshake just made.
        for (int I = 0; I < 10000 && FDone.load() == FTaken; ++I)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (FDone.load() == FTaken)
            Die("server saw no handshake");
        ++FTaken;
        return FLast.load();
    }
    // Call this after a Take: FCipher is a plain string, written by the server thread before it
    // first raises FDone, and left alone once it is set.
    std::string Cipher() const { return FCipher; }

private:
    void Run()
    {
        while (!FStop) {
            pollfd Poll{FListener.Fd, POLLIN, 0};
            // The short timeout is what lets the loop notice FStop when no client comes, within
            // about 20 ms.
            if (poll(&Poll, 1, 20) <= 0)
                continue;
            const int Fd = accept4(FListener.Fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (Fd < 0)
                continue;
            // Taken before the socket is set up, so the server's own TLS preparation counts as
            // part of accept to done.
            const auto Start = TClock::now();
            TTCPBlockSocket Socket;
            Socket.SetSocket(static_cast<std::uint32_t>(Fd));
            if (!Socket.StartTLSServer(FContext))
                Die("server", Socket.LastErrorDesc());
            HandshakeAlone(Socket);
            FLast = Seconds(Start);
            if (FCipher.empty())
                FCipher = Socket.TLSPeer().Protocol + " " + Socket.TLSPeer().Cipher;
            // Raised last: whoever sees the new count also finds the time and the cipher already
            // stored.
            ++FDone;
            // Until the client goes, so that it never sees a reset.
            for (int I = 0; I < 500; ++I) {
                // At most 500 waits of 10 ms, about five seconds. Clients are served one at a
                // time, so the next one stays in the listener's queue until this one closes.
                pollfd Wait{Fd, POLLIN, 0};
                poll(&Wait, 1, 10);
                const TRead Read = Socket.ReadAvailable();
                // Throws away what was read, so that nothing piles up in the buffer during the
                // wait.
                Socket.TakeHeld(Socket.BufferedBytes());
                if (Read == TRead::Closed || Read == TRead::Failed)
                    break;
            }
        }
    }

    // Only a reference, so the context must outlive the server; it is part of the credentials that
    // main holds.
    const tls::TTLSContext &FContext;
    TListener FListener;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::atomic<int> FDone{0};
    // Not atomic, since only Take touches it and the server thread never does.
    int FTaken = 0;
    std::atomic<double> FLast{0};
    std::string FCipher;
};

// Times connect and handshake as the client sees them. A null AContext makes it build a context of
// its own inside the measured time.
double OurHandshake(int Port, const tls::TTLSContext *AContext, const std::string &ACAFile)
{
    const auto Start = TClock::now();
    TTCPBlockSocket Socket;
    ConnectEventDriven(Socket, Port);
    tls::TTLSContext Fresh;
    if (!AContext) {
        // What a process starting up pays as well: the trust store is read.
        if (!Fresh.SetupClient(ACAFile))
            Die("client context", Fresh.LastErrorDesc());
        AContext = &Fresh;
    }
    // Uses the same name that SClientHandshake gives s_client, so both clients check the
    // certificate against "localhost".
    if (!Socket.StartTLSClient("localhost", true, *AContext))
        Die("client", Socket.LastErrorDesc());
    HandshakeAlone(Socket);
    // Read before the socket closes, so closing is not counted. The close is what ends the
    // server's wait for this client.
    const double Elapsed = Seconds(Start);
    Socket.CloseSocket();
    return Elapsed;
}

std::string FindOpenssl()
{
    const char *Path = std::getenv("PATH");
    std::string Dirs = Path ? Path : "/usr/bin:/bin";
    std::size_t From = 0;
    while (From <= Dirs.size()) {
        // find gives npos after the last colon, which min turns into the end of the string. For
        // "/usr/bin:/bin" the pieces are 0 to 8 and 9 to 13; From then becomes 14, past the size
        // of 13, and the loop ends.
        const std::size_t To = std::min(Dirs.find(':', From), Dirs.size());
        const std::string Candidate = Dirs.substr(From, To - From) + "/openssl";
        if (access(Candidate.c_str(), X_OK) == 0)
            return Candidate;
        From = To + 1;
    }
    return {};
}

// Spawns s_client and times it from the spawn to its first output, which
// -brief gives once the handshake is done. Negative when it failed.
double SClientHandshake(const std::string &AOpenssl, int Port, const std::string &ACAFile)
{
    int In[2];
    int Out[2];
    // Close-on-exec leaves the child only the copies made by dup2 below. If it inherited the write
    // end of its own input, closing ours would never give it an end of input.
    if (pipe2(In, O_CLOEXEC) != 0 || pipe2(Out, O_CLOEXEC) != 0)
        Die("pipe", std::strerror(errno));
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, In[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&Actions, Out[1], STDOUT_FILENO);
    // Both output streams share one pipe, so the report is seen whichever of them it is written
    // to.
    posix_spawn_file_actions_adddup2(&Actions, Out[1], STDERR_FILENO);
    const std::string Connect = "127.0.0.1:" + std::to_string(Port);
    const char *Argv[] = {AOpenssl.c_str(), "s_client", "-brief", "-connect", Connect.c_str(),
                          "-servername", "localhost", "-verify_hostname", "localhost", "-CAfile",
                          ACAFile.c_str(), "-verify_return_error", nullptr};
    pid_t Child = -1;
    const auto Start = TClock::now();
    const int Spawned = posix_spawn(&Child, AOpenssl.c_str(), &Actions, nullptr, const_cast<char **>(Argv), environ);
    posix_spawn_file_actions_destroy(&Actions);
    close(In[0]);
    // With our copy of the write end gone, a child that exits without a word ends the pipe, and
    // poll() returns instead of waiting out its ten seconds.
    close(Out[1]);
    double Elapsed = -1;
    if (Spawned == 0) {
        pollfd Poll{Out[0], POLLIN, 0};
        char First[256];
        if (poll(&Poll, 1, 10000) > 0) {
            // Stops the clock when output appears, before reading it. The text then only decides
            // whether the time counts or goes back to -1.
            Elapsed = Seconds(Start);
            const ssize_t Got = read(Out[0], First, sizeof(First) - 1);
            if (Got <= 0 || std::strstr(std::string(First, static_cast<std::size_t>(Got)).c_str(), "CONNECTION ESTABLISHED") == nullptr)
                Elapsed = -1;
        }
    }
    // End of its input ends s_client.
    close(In[1]);
    if (Spawned == 0) {
        int Status = 0;
        // Allows 500 waits of 10 ms, about five seconds, for the child to leave by itself.
        for (int I = 0; I < 500 && waitpid(Child, &Status, WNOHANG) == 0; ++I)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Only 0 means that it still runs. If the loop above already collected it, waitpid gives
        // -1 here and nothing is killed.
        if (waitpid(Child, &Status, WNOHANG) == 0) {
            kill(Child, SIGKILL);
            waitpid(Child, &Status, 0);
        }
    }
    close(Out[0]);
    return Elapsed;
}

void Handshakes(const TOptions &Options, TCredentials &Credentials)
{
    TServer Server(Credentials.Server);
    // A first one of each warms caches and the server's thread.
    OurHandshake(Server.Port(), &Credentials.Client, Credentials.CAFile);
    // Each handshake needs its own Take, even when the time is not wanted, or later calls would
    // return times of earlier handshakes.
    Server.Take();
    const std::string Openssl = FindOpenssl();
    // The warm-up also serves as a trial: if it fails, the s_client columns are left out instead
    // of ending the run.
    const bool HaveOpenssl = !Openssl.empty() && SClientHandshake(Openssl, Server.Port(), Credentials.CAFile) > 0;
    if (!Openssl.empty())
        Server.Take();

    std::vector<double> Ours, OursFresh, SClient, OursServerSide, SClientServerSide, Ratio, ServerRatio;
    for (int Round = 0; Round < Options.Handshakes; ++Round) {
        Ours.push_back(OurHandshake(Server.Port(), &Credentials.Client, Credentials.CAFile) * 1e3);
        OursServerSide.push_back(Server.Take() * 1e3);
        OursFresh.push_back(OurHandshake(Server.Port(), nullptr, Credentials.CAFile) * 1e3);
        // The time is dropped: the server's clock runs from accept, so it can include the client
        // reading its trust store, which would not compare with the other figures.
        Server.Take();
        if (!HaveOpenssl)
            continue;
        const double Theirs = SClientHandshake(Openssl, Server.Port(), Credentials.CAFile);
        // The trial before the loop succeeded, so a failure now is an error and not a reason to
        // skip.
        if (Theirs < 0)
            Die("openssl s_client failed");
        SClient.push_back(Theirs * 1e3);
        SClientServerSide.push_back(Server.Take() * 1e3);
        // Pairs the two runs of the same round: 2.4 ms against 2.0 ms gives 1.20, the most the
        // goal allows.
        Ratio.push_back(Ours.back() / SClient.back());
        ServerRatio.push_back(OursServerSide.back() / SClientServerSide.back());
    }
    std::printf("handshake on loopback (%s, verified, P-256 certificate), median of %d\n",
                Server.Cipher().c_str(), Options.Handshakes);
    std::printf("  ours: connect to handshake done           %8.2f ms\n", Median(Ours));
    std::printf("  ours, with a fresh client context         %8.2f ms  (the trust store read too)\n",
                Median(OursFresh));
    if (!HaveOpenssl) {
        std::printf("  openssl s_client: skipped (%s)\n",
                    Openssl.empty() ? "no openssl command in PATH" : "it did not complete a handshake");
        return;
    }
    std::printf("  openssl s_client -brief: spawn to output  %8.2f ms  (process start included)\n", Median(SClient));
    std::printf("  ratio ours / s_client                     %8.2f  (goal <= 1.20)\n", Median(Ratio));
    std::printf("  as the server sees them, accept to done:\n");
    std::printf("    ours                                    %8.2f ms\n", Median(OursServerSide));
    std::printf("    openssl s_client                        %8.2f ms\n", Median(SClientServerSide));
    std::printf("    ratio ours / s_client                   %8.2f\n", Median(ServerRatio));
}

void Usage()
{
    std::printf("usage: tls_bench [options]\n"
                "  --size MB         bytes moved per throughput run, in MB (default 100)\n"
                "  --rounds N        throughput rounds, plain and TLS each (default 5)\n"
                "  --handshakes N    handshakes of each kind (default 21)\n"
                "  --only WHAT       throughput or handshake\n"
                "  --help            this text\n"
                "Prints figures; compares TLS with plain TCP, and our handshake with\n"
                "`openssl s_client` (skipped when the openssl command is missing).\n");
}

int Number(const char *AText, const char *AName)
{
    char *End = nullptr;
    const long Value = std::strtol(AText, &End, 10);
    // "12x" stops at the x and is refused, an empty text gives 0 and is refused too, and a number
    // too large for long is cut to its limit, which is above 100000. The lower bound also ensures
    // at least one round, which the fastest-round figures need.
    if (!End || *End != '\0' || Value <= 0 || Value > 100000)
        Die("not a positive number for", AName);
    return static_cast<int>(Value);
}

} // namespace

int main(int argc, char **argv)
{
    TOptions Options;
    for (int I = 1; I < argc; ++I) {
        const std::string Arg = argv[I];
        // An option that needs a value but comes last matches no branch, so it ends in the usage
        // text and status 2.
        const bool HasValue = I + 1 < argc;
        if (Arg == "--help" || Arg == "-h") {
            Usage();
            return 0;
        } else if (Arg == "--size" && HasValue) {
            Options.Megabytes = static_cast<std::size_t>(Number(argv[++I], "--size"));
        } else if (Arg == "--rounds" && HasValue) {
            Options.Rounds = Number(argv[++I], "--rounds");
        } else if (Arg == "--handshakes" && HasValue) {
            Options.Handshakes = Number(argv[++I], "--handshakes");
        } else if (Arg == "--only" && HasValue) {
            const std::string What = argv[++I];
            // Picking one part switches the other off; a word that matches neither leaves both
            // off, which the next check turns into an error.
            Options.Throughput = What == "throughput";
            Options.Handshake = What == "handshake";
            if (!Options.Throughput && !Options.Handshake)
                Die("--only takes throughput or handshake");
        } else {
            Usage();
            return 2;
        }
    }
    // s_client may go before reading everything; its pipe must not kill us.
    signal(SIGPIPE, SIG_IGN);
    TCredentials Credentials;
    MakeCredentials(Credentials);
    if (Options.Throughput)
        Throughput(Options, Credentials);
    if (Options.Handshake)
        Handshakes(Options, Credentials);
    unlink(Credentials.CAFile.c_str());
    // rmdir removes only an empty folder, so the certificate file, the one thing put in it, has to
    // go first.
    rmdir(Credentials.Dir.c_str());
    return 0;
}
