#pragma once

// What a file test sends and what reads it: reproducible random bytes
// written to a file, and the far end of a connection read on a thread of
// its own, so that the event loop feeding the near end never waits on it.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

// ASize reproducible random bytes.
inline QByteArray Bytes(qint64 ASize, std::uint64_t ASeed = 7)
{
    std::mt19937_64 engine(ASeed);
    QByteArray bytes(ASize, Qt::Uninitialized);
    for (qint64 i = 0; i < ASize; i += 8) {
        const std::uint64_t word = engine();
        std::memcpy(bytes.data() + i, &word, static_cast<std::size_t>(std::min<qint64>(8, ASize - i)));
    }
    return bytes;
}

inline bool WriteFile(const QString &APath, const QByteArray &ABytes)
{
    QFile file(APath);
    return file.open(QIODevice::WriteOnly) && file.write(ABytes) == ABytes.size();
}

// Reads what the connection carries on a thread of its own, at most
// ABytesPerSecond (0: as fast as it can), handing every piece to ATake
// under the reader's lock, so that the event loop feeding the near end
// never waits on it.
class TPacedReader {
public:
    ~TPacedReader() { Stop(); }

    void Start(int AFd, qint64 ABytesPerSecond, std::function<void(QByteArrayView)> ATake)
    {
        FThread = std::jthread([this, AFd, ABytesPerSecond, ATake = std::move(ATake)](std::stop_token AStop) {
            std::vector<char> buffer(64 * 1024);
            const auto began = std::chrono::steady_clock::now();
            qint64 count = 0;
            while (!AStop.stop_requested()) {
                if (ABytesPerSecond > 0) {
                    const auto due = began + std::chrono::microseconds(count * 1'000'000 / ABytesPerSecond);
                    if (std::chrono::steady_clock::now() < due) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                }
                pollfd p{AFd, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                const ssize_t n = ::recv(AFd, buffer.data(), buffer.size(), 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    FEnded = true;
                    return;
                }
                std::lock_guard<std::mutex> lock(FMutex);
                ATake(QByteArrayView(buffer.data(), n));
                count += n;
                FCount = count;
            }
        });
    }
    void Stop()
    {
        if (FThread.joinable()) {
            FThread.request_stop();
            FThread.join();
        }
    }
    qint64 Count() const { return FCount.load(); }
    // The peer's end (or an error) was read.
    bool Ended() const { return FEnded.load(); }

protected:
    mutable std::mutex FMutex;

private:
    std::atomic<qint64> FCount{0};
    std::atomic<bool> FEnded{false};
    std::jthread FThread;
};

// Keeps every byte it read.
class TReader : public TPacedReader {
public:
    // The thread writes into this class's members: it stops before they go.
    ~TReader() { Stop(); }

    void Start(int AFd, qint64 ABytesPerSecond = 0)
    {
        TPacedReader::Start(AFd, ABytesPerSecond, [this](QByteArrayView APiece) { FData.append(APiece); });
    }
    QByteArray Data() const
    {
        std::lock_guard<std::mutex> lock(FMutex);
        return FData;
    }

private:
    QByteArray FData;
};
