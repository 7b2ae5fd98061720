// Raw-socket peers on loopback for the socket tests. Everything here uses the
// plain system calls, so a fault in TTCPBlockSocket cannot hide itself by
// being on both ends of a connection.
#pragma once

#include "blocksocket.h"

#include <chrono>
#include <string>

#include <sys/socket.h>

namespace loopback {

// Owns one file descriptor.
class TFd {
public:
    TFd() = default;
    explicit TFd(int Fd) : FFd(Fd) {}
    TFd(TFd &&Other) noexcept : FFd(Other.Release()) {}
    TFd &operator=(TFd &&Other) noexcept;
    TFd(const TFd &) = delete;
    TFd &operator=(const TFd &) = delete;
    ~TFd() { Reset(); }

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    int Release();
    void Reset();

private:
    int FFd = -1;
};

// Address text of the loopback interface of a family.
const char *LoopbackText(int Family);
bool HaveIPv6Loopback();

// A socket bound to a system-chosen loopback port and not listening: nothing
// can connect to that port while it lives, and no other test takes it.
TFd BoundNotListening(int Family = AF_INET);
TFd Listener(int Family = AF_INET, int Backlog = SOMAXCONN);
int LocalPort(int Fd);
TFd ConnectTo(int Port, int Family = AF_INET);
// Accepts one connection, waiting at most Ms; invalid on timeout.
TFd AcceptWithin(int ListenFd, int Ms);

// Sends all of Data; false on any failure.
bool SendAll(int Fd, const std::string &Data);
// Reads until Count bytes, end of stream or Ms passed.
std::string ReceiveUpTo(int Fd, std::size_t Count, int Ms);

// How a peer's stream ended, as seen by one more read.
enum class TEnd { Eof, Reset, Data, Timeout, Error };
TEnd WaitForEnd(int Fd, int Ms);

// True when Fd got an orderly end of stream and no reset after it: the
// kernel still has it waiting for our own close (TCP CLOSE_WAIT) and holds
// no error for it.
bool EndedWithoutReset(int Fd);

// Makes Fd's next close() send a reset instead of an orderly end.
void SetAbortiveClose(int Fd);

// A TTCPBlockSocket connected to a raw peer socket.
struct TConnected {
    TTCPBlockSocket Socket;
    TFd Peer;
};
// Fills Pair; fails the current test (fatally) when it cannot.
void Connect(TConnected &Pair, int Family = AF_INET);

using TMs = std::chrono::milliseconds;
TMs ElapsedSince(std::chrono::steady_clock::time_point Start);

} // namespace loopback
