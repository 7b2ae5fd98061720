// TLS in the windows, beside plain TCP and beside openssl's own client, in
// the same run:
//
//   throughput: N MB of 1,000-byte lines into a connection window, over TLS
//               and over plain TCP, sent by the socket link that drives
//               every window's queue (what a window's send field feeds), on
//               a thread of its own as a peer program would be; the same
//               again from link to link with no window at all, to tell what
//               TLS costs from what showing the lines costs. Each round runs
//               both, which goes first alternating; figures are medians of
//               the rates and of the per-round ratios. The CPU time is the
//               whole process's, both ends.
//   connect:    from TForm2::Connect to "Connected to" over TLS on loopback
//               (lookup, connect, handshake, the window told), beside
//               `openssl s_client -brief` against the same `openssl
//               s_server` (spawned, measured to its first output, as
//               bench/tls_bench.cpp does).
//
//   tlswin_bench [--mb N] [--rounds N] [--connects N] [--part throughput|connect|all]
//
// Runs on whatever platform QT_QPA_PLATFORM names (offscreen when unset);
// under xvfb-run the windows are real X11 windows.

#include "blocksocket.h"
#include "eventlog.h"
#include "quietgui.h"
#include "socketlink.h"
#include "statusbar.h"
#include "tls.h"
#include "unit2.h"
#include "windowpeers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const char *const Usage =
    "usage: tlswin_bench [--mb N] [--rounds N] [--connects N] [--part throughput|connect|all]\n"
    "  --mb N        megabytes per throughput run (100)\n"
    "  --rounds N    throughput rounds, each plain and TLS (3)\n"
    "  --connects N  connects timed per side (20)\n"
    "  --part P      what to measure (all)\n";

struct TOptions {
    int Megabytes = 100;
    int Rounds = 3;
    int Connects = 20;
    std::string Part = "all";
};

[[noreturn]] void Die(const char *AWhat, const std::string &AWhy)
{
    std::fprintf(stderr, "tlswin_bench: %s: %s\n", AWhat, AWhy.c_str());
    std::exit(1);
}

double Median(std::vector<double> AValues)
{
    std::sort(AValues.begin(), AValues.end());
    const std::size_t n = AValues.size();
    return n == 0 ? 0 : (n % 2 ? AValues[n / 2] : (AValues[n / 2 - 1] + AValues[n / 2]) / 2);
}

// One self-signed certificate for the run: what the server shows and all
// the client trusts (pinned, as ToSelf does).
struct TCredentials {
    std::string Dir;
    std::string CertificateFile;
    std::string KeyFile;
    std::shared_ptr<tls::TTLSContext> Server = std::make_shared<tls::TTLSContext>();
    std::shared_ptr<tls::TTLSContext> Client = std::make_shared<tls::TTLSContext>();
};

void MakeCredentials(TCredentials &AMade)
{
    const tls::TPemPair pair = tls::MakeSelfSignedCertificate();
    if (pair.Error.Failed())
        Die("certificate", pair.Error.Desc);
    char dir[] = "/tmp/linetalk-tlswin-bench-XXXXXX";
    if (!mkdtemp(dir))
        Die("temporary folder", std::strerror(errno));
    AMade.Dir = dir;
    AMade.CertificateFile = AMade.Dir + "/certificate.pem";
    AMade.KeyFile = AMade.Dir + "/key.pem";
    for (const auto &[path, text] : {std::pair{AMade.CertificateFile, pair.CertificatePem}, std::pair{AMade.KeyFile, pair.KeyPem}})
        if (const tls::TError error = tls::WritePrivateFile(path, text); error.Failed())
            Die("file", error.Desc);
    if (!AMade.Server->SetupServerPem(pair.CertificatePem, pair.KeyPem))
        Die("server context", AMade.Server->LastErrorDesc());
    if (!AMade.Client->SetupClientPinned(AMade.CertificateFile))
        Die("client context", AMade.Client->LastErrorDesc());
}

// ---- Throughput ---------------------------------------------------------------

constexpr int LineBytes = 1000;

std::string Chunk(std::size_t ABytes, int ASeed)
{
    std::string chunk;
    chunk.reserve(ABytes + LineBytes + 2);
    for (int line = 0; chunk.size() < ABytes; ++line) {
        std::string text(LineBytes, ' ');
        for (int i = 0; i < LineBytes; ++i)
            text[i] = static_cast<char>('!' + (line * 31 + i * 7 + ASeed) % 94);
        chunk += text;
        chunk += "\r\n";
    }
    return chunk;
}

// Feeds AMegabytes through ALink's queue, topping it up while it runs low,
// then the line "END".
class TFeeder : public QObject {
public:
    TFeeder(TSocketLink &ALink, std::size_t ABytes) : FLink(ALink), FLeft(ABytes), FChunk(QByteArray::fromStdString(Chunk(1 << 20, 3)))
    {
        connect(&FLink, &TSocketLink::QueueChanged, this, [this](qint64 AQueued) {
            if (AQueued < 4 * FChunk.size())
                Top();
        });
    }
    void Top()
    {
        while (FLeft > 0 && FLink.Queued() < 8 * FChunk.size()) {
            const qsizetype size = std::min<qsizetype>(FChunk.size(), static_cast<qsizetype>(FLeft));
            FLink.Enqueue(size == FChunk.size() ? FChunk : FChunk.left(size));
            FLeft -= static_cast<std::size_t>(size);
        }
        if (FLeft == 0 && !FEnded) {
            FEnded = true;
            FLink.Enqueue("\r\nEND\r\n");
        }
    }

private:
    TSocketLink &FLink;
    std::size_t FLeft;
    QByteArray FChunk;
    bool FEnded = false;
};

struct TRun {
    double Seconds = 0;
    double Cpu = 0;
};

// The sending end, on a thread of its own with its own event loop, as a peer
// program would be: it connects, feeds once told to, and runs until stopped.
class TSender : public QThread {
public:
    TSender(std::string APort, TLinkTLS ATLS, std::size_t ABytes)
        : FPort(std::move(APort)), FTLS(std::move(ATLS)), FBytes(ABytes)
    {
    }
    std::atomic<bool> Connected{false};
    std::atomic<bool> Failed{false};
    std::atomic<bool> Go{false};

protected:
    void run() override
    {
        TTCPBlockSocket socket;
        socket.ConvertLineEnd = true;
        TSocketLink link(socket);
        TFeeder feeder(link, FBytes);
        QObject::connect(&link, &TSocketLink::Connected, &link, [this] { Connected = true; });
        QObject::connect(&link, &TSocketLink::ConnectFailed, &link, [this] { Failed = true; });
        link.Open("127.0.0.1", FPort, FTLS);
        QTimer start;
        start.setInterval(1);
        QObject::connect(&start, &QTimer::timeout, &link, [&] {
            if (Go) {
                start.stop();
                feeder.Top();
            }
        });
        start.start();
        exec();
    }

private:
    std::string FPort;
    TLinkTLS FTLS;
    std::size_t FBytes;
};

// A sending link on its thread joined to a receiving window (AWindow) or a
// receiving link, both on this thread.
TRun Transfer(QWidget *AOwner, TCredentials &ACredentials, bool ATLS, bool AWindow, std::size_t ABytes)
{
    TTCPBlockSocket listener;
    listener.BindAnyPort("127.0.0.1");
    listener.Listen();
    TLinkTLS tls;
    tls.On = ATLS;
    tls.Context = ACredentials.Client;
    TSender sender(std::to_string(listener.GetLocalSinPort()), tls, ABytes);
    sender.start();
    std::uint32_t handle = INVALID_SOCKET;
    // RunUntil asks once more at the end: only a handle taken counts.
    RunUntil([&] {
        if (handle == INVALID_SOCKET)
            handle = listener.Accept();
        return handle != INVALID_SOCKET;
    }, 10000);
    if (handle == INVALID_SOCKET)
        Die("accept", "nobody came");

    std::shared_ptr<const tls::TTLSContext> server;
    if (ATLS)
        server = ACredentials.Server;
    TForm2 *form = nullptr;
    TTCPBlockSocket receiving;
    std::unique_ptr<TSocketLink> receiver;
    bool ended = false;
    if (AWindow) {
        form = TForm2::Accept(AOwner, handle, QString(), 0, server);
        form->show();
    } else {
        receiving.SetSocket(handle);
        receiving.ConvertLineEnd = true;
        receiver = std::make_unique<TSocketLink>(receiving);
        QObject::connect(receiver.get(), &TSocketLink::Received, receiver.get(),
                         [&ended](const std::vector<TReceived> &AItems) {
                             ended = ended || (!AItems.empty() && AItems.back().Bytes == "END");
                         });
        receiver->Adopt(server);
    }
    if (!RunUntil([&] { return sender.Connected || sender.Failed; }, 10000) || sender.Failed)
        Die("connect", "the sender did not connect");
    const QString last = QStringLiteral("Incomming message:  >END");
    auto done = [&] { return AWindow ? form->StatusBar1->PanelText(1) == last : ended; };

    const double cpu = CpuSeconds();
    QElapsedTimer clock;
    clock.start();
    sender.Go = true;
    if (!RunUntil(done, 600000))
        Die("transfer", "the last line never came");
    TRun run{clock.nsecsElapsed() / 1e9, CpuSeconds() - cpu};
    sender.quit();
    sender.wait();
    if (form) {
        form->close();
        RunFor(50);
    }
    return run;
}

void Throughput(const TOptions &AOptions, TCredentials &ACredentials)
{
    const std::size_t bytes = static_cast<std::size_t>(AOptions.Megabytes) * 1000 * 1000;
    {
        // Fonts, the system log, OpenSSL's tables: first-time costs that
        // would otherwise fall on the first measured run.
        auto owner = std::make_unique<QWidget>();
        Transfer(owner.get(), ACredentials, true, true, bytes / 20);
    }
    for (const bool window : {true, false}) {
        std::vector<double> plainRates, tlsRates, ratios, plainCpu, tlsCpu;
        for (int round = 0; round < AOptions.Rounds; ++round) {
            // A fresh owner each time: the window and its transcript go.
            // Which goes first alternates, so that neither always meets
            // what the other left behind.
            TRun plain;
            TRun secured;
            for (const bool tlsNow : {round % 2 == 1, round % 2 == 0}) {
                auto owner = std::make_unique<QWidget>();
                (tlsNow ? secured : plain) = Transfer(owner.get(), ACredentials, tlsNow, window, bytes);
            }
            plainRates.push_back(AOptions.Megabytes / plain.Seconds);
            tlsRates.push_back(AOptions.Megabytes / secured.Seconds);
            ratios.push_back(plain.Seconds / secured.Seconds);
            plainCpu.push_back(plain.Cpu);
            tlsCpu.push_back(secured.Cpu);
            std::printf("  round %d (%s): plain %.1f MB/s (%.2f s CPU), TLS %.1f MB/s (%.2f s CPU)\n", round + 1,
                        window ? "into a window" : "link to link", AOptions.Megabytes / plain.Seconds, plain.Cpu,
                        AOptions.Megabytes / secured.Seconds, secured.Cpu);
            std::fflush(stdout);
        }
        std::printf("%s, %d MB of %d-byte lines, median of %d rounds:\n"
                    "  plain %.1f MB/s, TLS %.1f MB/s, TLS/plain %.2f (goal >= 0.8)\n"
                    "  process CPU per run: plain %.2f s, TLS %.2f s (TLS adds %.2f s)\n",
                    window ? "Into a connection window" : "Link to link, no window", AOptions.Megabytes, LineBytes,
                    AOptions.Rounds, Median(plainRates), Median(tlsRates), Median(ratios), Median(plainCpu),
                    Median(tlsCpu), Median(tlsCpu) - Median(plainCpu));
        std::fflush(stdout);
    }
}

// ---- Connect ------------------------------------------------------------------

int FreePort()
{
    TTCPBlockSocket probe;
    probe.BindAnyPort("127.0.0.1");
    return probe.GetLocalSinPort();
}

// An `openssl s_server` both clients connect to, one after the other.
class TServerProcess {
public:
    TServerProcess(const std::string &AOpenssl, const TCredentials &ACredentials, int APort)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            Die("pipe", std::strerror(errno));
        // Its input stays open and silent: at its end s_server would end
        // every session right after the handshake.
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            Die("pipe", std::strerror(errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        const std::string port = std::to_string(APort);
        const char *argv[] = {AOpenssl.c_str(), "s_server", "-accept", port.c_str(), "-cert",
                              ACredentials.CertificateFile.c_str(), "-key", ACredentials.KeyFile.c_str(), "-quiet",
                              nullptr};
        if (posix_spawn(&FPid, AOpenssl.c_str(), &actions, nullptr, const_cast<char **>(argv), environ) != 0)
            Die("s_server", "cannot start");
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        FIn = in[1];
        FOut = out[0];
        // Listening once a connect succeeds.
        for (int i = 0; i < 200; ++i) {
            TTCPBlockSocket probe;
            probe.Connect("127.0.0.1", port);
            if (probe.LastError() == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        Die("s_server", "never listened");
    }
    ~TServerProcess()
    {
        kill(FPid, SIGTERM);
        int status = 0;
        waitpid(FPid, &status, 0);
        ::close(FOut);
        ::close(FIn);
    }

private:
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
};

// Spawns s_client and times it from the spawn to its first output, which
// -brief gives once the handshake is done. Negative when it failed.
double SClient(const std::string &AOpenssl, int APort, const std::string &ACAFile)
{
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        Die("pipe", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    const std::string connect = "127.0.0.1:" + std::to_string(APort);
    const char *argv[] = {AOpenssl.c_str(), "s_client", "-brief", "-connect", connect.c_str(), "-verify_ip",
                          "127.0.0.1", "-CAfile", ACAFile.c_str(), "-verify_return_error", nullptr};
    pid_t child = -1;
    QElapsedTimer clock;
    clock.start();
    const int spawned = posix_spawn(&child, AOpenssl.c_str(), &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    double elapsed = -1;
    if (spawned == 0) {
        // Its first lines may be notes of its own ("Can't use
        // SSL_get_servername"): the handshake is done once it says so.
        std::string said;
        while (elapsed < 0 && clock.elapsed() < 10000 && said.size() < 65536) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                break;
            char part[512];
            const ssize_t got = ::read(out[0], part, sizeof part);
            if (got <= 0)
                break;
            said.append(part, static_cast<std::size_t>(got));
            if (said.find("CONNECTION ESTABLISHED") != std::string::npos)
                elapsed = clock.nsecsElapsed() / 1e9;
        }
        if (elapsed < 0)
            std::fprintf(stderr, "s_client: %s\n", said.c_str());
    }
    ::close(in[1]);
    if (spawned == 0) {
        int status = 0;
        for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
    }
    ::close(out[0]);
    return elapsed;
}

// Milliseconds until the window was made and shown, for the breakdown.
std::vector<double> MadeMs;

// From TForm2::Connect to ConnectFinished with "Connected to" shown.
double WindowConnect(QWidget *AOwner, int APort, TCredentials &ACredentials)
{
    TLinkTLS tls;
    tls.On = true;
    tls.Context = ACredentials.Client;
    bool finished = false;
    QElapsedTimer clock;
    clock.start();
    TForm2 *form = TForm2::Connect(AOwner, QStringLiteral("127.0.0.1"), QString::number(APort), tls);
    QObject::connect(form, &TForm2::ConnectFinished, form, [&finished] { finished = true; });
    form->show();
    MadeMs.push_back(clock.nsecsElapsed() / 1e6);
    RunUntil([&] { return finished; }, 10000);
    const double elapsed = clock.nsecsElapsed() / 1e9;
    const bool ok = form->StatusBar1->PanelText(1).startsWith(QStringLiteral("Connected to"));
    if (!ok)
        std::fprintf(stderr, "window: %s\n", qPrintable(form->StatusBar1->PanelText(1)));
    form->close();
    // s_server takes the next client once this one has gone.
    RunFor(30);
    return ok ? elapsed : -1;
}

void Connects(const TOptions &AOptions, TCredentials &ACredentials)
{
    const char *found = std::getenv("OPENSSL");
    const std::string openssl = found ? found : "/usr/bin/openssl";
    if (access(openssl.c_str(), X_OK) != 0) {
        std::printf("Connect: skipped, no %s\n", openssl.c_str());
        return;
    }
    const int port = FreePort();
    TServerProcess server(openssl, ACredentials, port);
    auto owner = std::make_unique<QWidget>();
    // One of each first, unmeasured: libraries, fonts and pages warmed up.
    WindowConnect(owner.get(), port, ACredentials);
    SClient(openssl, port, ACredentials.CertificateFile);
    std::vector<double> ours, theirs, ratios;
    MadeMs.clear();
    for (int i = 0; i < AOptions.Connects; ++i) {
        const double window = WindowConnect(owner.get(), port, ACredentials);
        const double client = SClient(openssl, port, ACredentials.CertificateFile);
        if (window < 0 || client < 0)
            Die("connect", window < 0 ? "the window's handshake failed" : "s_client's handshake failed");
        ours.push_back(window * 1000);
        theirs.push_back(client * 1000);
        ratios.push_back(window / client);
    }
    std::printf("Connect to \"Connected to\" over TLS on loopback, median of %d:\n"
                "  window %.2f ms, openssl s_client %.2f ms (spawned, to its first output), ratio %.2f (goal <= 1.2)\n"
                "  fastest: window %.2f ms, s_client %.2f ms; of the window's time, %.2f ms (median) went to\n"
                "  making and showing the window, the rest to lookup, connect and handshake\n",
                AOptions.Connects, Median(ours), Median(theirs), Median(ratios),
                *std::min_element(ours.begin(), ours.end()), *std::min_element(theirs.begin(), theirs.end()),
                Median(MadeMs));
}

} // namespace

int main(int argc, char **argv)
{
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--mb" && value)
            options.Megabytes = std::atoi(argv[++i]);
        else if (arg == "--rounds" && value)
            options.Rounds = std::atoi(argv[++i]);
        else if (arg == "--connects" && value)
            options.Connects = std::atoi(argv[++i]);
        else if (arg == "--part" && value)
            options.Part = argv[++i];
        else {
            std::fputs(Usage, arg == "--help" ? stdout : stderr);
            return arg == "--help" ? 0 : 2;
        }
    }
    if (options.Megabytes <= 0 || options.Rounds <= 0 || options.Connects <= 0) {
        std::fputs(Usage, stderr);
        return 2;
    }
    PrepareQuietGui();
    QApplication application(argc, argv);
    // The first window owns the system log writer; the lines each write an
    // entry there, as they do in the program.
    TLoggingForm main;
    TCredentials credentials;
    MakeCredentials(credentials);
    std::printf("platform %s\n", qPrintable(QGuiApplication::platformName()));
    if (options.Part == "all" || options.Part == "connect")
        Connects(options, credentials);
    if (options.Part == "all" || options.Part == "throughput")
        Throughput(options, credentials);
    std::filesystem::remove_all(credentials.Dir);
    return 0;
}
