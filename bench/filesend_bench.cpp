// A file sent from a connection window to a fast reader on loopback, beside
// socat sending the same file over loopback to the same reader in the same
// run. Prints MB/s for both and their ratio, the longest turn of the event
// loop while the window sends, and the window's memory meanwhile. A real
// window on the offscreen platform; the reader is a thread of this process.
//
//   filesend_bench [--mb N] [--runs N]
//
// socat runs with its own block size (8 KiB) and with -b 262144 (the chunk
// the window reads); without socat on the PATH its figures are skipped.

#include "benchargs.h"
#include "filesend.h"
#include "quietgui.h"
#include "turnwatch.h"
#include "unit2.h"
#include "windowpeers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

const char *const Usage = "usage: filesend_bench [--mb N] [--runs N]\n"
                          "  --mb N     size of the file in megabytes (100)\n"
                          "  --runs N   runs of each sender, the best one counts (5)\n";

using TClock = std::chrono::steady_clock;

// Reads a connection as fast as it comes, on a thread of its own, until the
// end of the stream or AExpected bytes; tells when the last byte came.
class TFastReader {
public:
    void Start(int AFd, qint64 AExpected)
    {
        FThread = std::thread([this, AFd, AExpected] {
            std::vector<char> buffer(256 * 1024);
            qint64 count = 0;
            while (count < AExpected) {
                const ssize_t n = ::recv(AFd, buffer.data(), buffer.size(), 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                count += n;
                FCount = count;
            }
            FDone = TClock::now();
            FFinished = true;
        });
    }
    void Join()
    {
        if (FThread.joinable())
            FThread.join();
    }
    bool Finished() const { return FFinished.load(); }
    qint64 Count() const { return FCount.load(); }
    TClock::time_point Done() const { return FDone; }

private:
    std::thread FThread;
    std::atomic<qint64> FCount{0};
    std::atomic<bool> FFinished{false};
    TClock::time_point FDone;
};

bool WriteFile(const QString &APath, qint64 ASize)
{
    QFile file(APath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    std::mt19937_64 engine(5);
    std::vector<std::uint64_t> words(128 * 1024);
    for (qint64 done = 0; done < ASize;) {
        for (std::uint64_t &word : words)
            word = engine();
        const qint64 piece = std::min<qint64>(ASize - done, qint64(words.size() * sizeof(std::uint64_t)));
        if (file.write(reinterpret_cast<const char *>(words.data()), piece) != piece)
            return false;
        done += piece;
    }
    return true;
}

struct TResult {
    double Seconds = 0;
    double LongestTurnMs = 0;
    long RssGrowthKiB = 0;
    bool Ok = false;
};

// One window sends the file; the clock runs from the request to the last
// byte read.
TResult SendFromWindow(QWidget *AOwner, const QString &APath, qint64 ASize)
{
    TResult result;
    TServer server;
    const TJoined joined = OpenJoined(AOwner, server);
    if (!joined.Form || joined.Peer < 0)
        return result;
    TFastReader reader;
    reader.Start(joined.Peer, ASize);
    RunFor(200);
    const long rssBefore = RssKiB();
    long rssMost = rssBefore;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { rssMost = std::max(rssMost, RssKiB()); });
    sampler.start(10);
    TTurnWatch turns;
    const TClock::time_point start = TClock::now();
    emit joined.Form->FileSend1->Chosen(APath);
    result.Ok = RunUntil([&] { return reader.Finished() && !joined.Form->FileSend1->Sending(); }, 120000)
        && reader.Count() == ASize;
    result.LongestTurnMs = turns.LongestMs();
    sampler.stop();
    reader.Join();
    result.Seconds = std::chrono::duration<double>(reader.Done() - start).count();
    result.RssGrowthKiB = rssMost - rssBefore;
    ::close(joined.Peer);
    delete joined.Form;
    return result;
}

// socat sends the file to the same kind of reader.
TResult SendWithSocat(const QString &ASocat, const QString &APath, qint64 ASize, int ABlock)
{
    TResult result;
    TServer server;
    QStringList arguments{QStringLiteral("-u")};
    if (ABlock > 0)
        arguments << QStringLiteral("-b") << QString::number(ABlock);
    arguments << QStringLiteral("FILE:") + APath
              << QStringLiteral("TCP:127.0.0.1:%1").arg(server.Port);
    QProcess socat;
    socat.start(ASocat, arguments);
    const int peer = server.Accept();
    // From its connect on: socat's start is not counted against it.
    const TClock::time_point start = TClock::now();
    if (peer < 0)
        return result;
    TFastReader reader;
    reader.Start(peer, ASize);
    reader.Join();
    result.Seconds = std::chrono::duration<double>(reader.Done() - start).count();
    result.Ok = reader.Count() == ASize;
    socat.waitForFinished(10000);
    ::close(peer);
    return result;
}

double MBps(qint64 ASize, const TResult &AResult)
{
    return AResult.Seconds > 0 ? ASize / 1e6 / AResult.Seconds : 0;
}

} // namespace

int main(int argc, char **argv)
{
    qint64 megabytes = 100;
    int runs = 5;
    const int done = TBenchArgs("filesend_bench", Usage)
        .Number("--mb", megabytes, qint64(1)).Number("--runs", runs)
        .Parse(argc, argv);
    if (done >= 0)
        return done;
    PrepareQuietGui();
    QApplication application(argc, argv);
    TLoggingForm main;
    QWidget owner;

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("send.bin"));
    const qint64 size = megabytes * 1000 * 1000;
    if (!WriteFile(path, size)) {
        std::fprintf(stderr, "filesend_bench: cannot write %s\n", qPrintable(path));
        return 1;
    }
    const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
    std::printf("file: %lld MB on loopback to a reader taking 256 KiB per recv, best of %d runs\n", megabytes, runs);

    TResult window;
    TResult plain;
    TResult big;
    for (int run = 0; run < runs; ++run) {
        const TResult w = SendFromWindow(&owner, path, size);
        if (!w.Ok) {
            std::fprintf(stderr, "filesend_bench: the window did not send the whole file\n");
            return 1;
        }
        if (!window.Ok || w.Seconds < window.Seconds)
            window = w;
        window.LongestTurnMs = std::max(window.LongestTurnMs, w.LongestTurnMs);
        window.RssGrowthKiB = std::max(window.RssGrowthKiB, w.RssGrowthKiB);
        if (socat.isEmpty())
            continue;
        const TResult p = SendWithSocat(socat, path, size, 0);
        if (p.Ok && (!plain.Ok || p.Seconds < plain.Seconds))
            plain = p;
        const TResult b = SendWithSocat(socat, path, size, 256 * 1024);
        if (b.Ok && (!big.Ok || b.Seconds < big.Seconds))
            big = b;
    }
    std::printf("LineTalk window:          %8.1f MB/s  (%.3f s)\n", MBps(size, window), window.Seconds);
    std::printf("  longest event-loop turn: %.1f ms (goal <= 50), resident memory grew by at most %.1f MiB\n",
                window.LongestTurnMs, window.RssGrowthKiB / 1024.0);
    if (socat.isEmpty()) {
        std::printf("socat: not found on the PATH, skipped (apt-get install socat)\n");
        return 0;
    }
    std::printf("socat -u (8 KiB blocks):  %8.1f MB/s  (%.3f s)  window/socat = %.2f (goal >= 0.8)\n",
                MBps(size, plain), plain.Seconds, MBps(size, window) / MBps(size, plain));
    std::printf("socat -u -b 262144:       %8.1f MB/s  (%.3f s)  window/socat = %.2f\n", MBps(size, big),
                big.Seconds, MBps(size, window) / MBps(size, big));
    return 0;
}
