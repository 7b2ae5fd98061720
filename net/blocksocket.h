// Blocking TCP socket object. Every operation blocks the calling thread and
// none throws: a failure is recorded as a Windows-sockets style code that the
// caller reads back through LastError()/LastErrorDesc(). Knows nothing of Qt.
#pragma once

#include "linebuffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Handles are exchanged as unsigned 32-bit numbers so that an accepted
// connection can be passed around by value; this value means "no socket".
inline constexpr std::uint32_t INVALID_SOCKET = 0xFFFFFFFFu;

namespace netaddr {
struct TAddress;
}

class TTCPBlockSocket {
public:
    TTCPBlockSocket();
    ~TTCPBlockSocket();   // closes exactly as CloseSocket() does
    TTCPBlockSocket(const TTCPBlockSocket &) = delete;
    TTCPBlockSocket &operator=(const TTCPBlockSocket &) = delete;

    // Linger time in milliseconds; remembered and applied when the system
    // socket is made (before it is bound). Applied as whole seconds.
    void SetLinger(bool Enable, int Linger);

    void Bind(const std::string &IP, const std::string &Port);
    void Listen();
    // Next pending connection; INVALID_SOCKET when the system refuses.
    // Never changes the recorded error; use LastAcceptError() to learn why.
    std::uint32_t Accept();
    // Code of the failure behind the last INVALID_SOCKET that Accept()
    // returned (0 after a successful accept).
    int LastAcceptError() const { return FLastAcceptError; }

    std::uint32_t Socket() const { return FSocket; }
    // Adopts a handle (e.g. from Accept): it becomes this object's socket
    // and the peer/local addresses are read from the system. The recorded
    // error and the receive buffer are left as they are.
    void SetSocket(std::uint32_t ASocket);

    void Connect(const std::string &IP, const std::string &Port);

    std::string GetRemoteSinIP() const { return FRemoteIP; }
    int GetRemoteSinPort() const { return FRemotePort; }
    std::string GetLocalSinIP() const { return FLocalIP; }
    int GetLocalSinPort() const { return FLocalPort; }

    // Selects the line-end rules of RecvString (off by default).
    bool ConvertLineEnd = false;

    bool CanRead(int Timeout);
    std::string RecvString(int Timeout);
    std::string RecvPacket(int Timeout);
    void SendString(const std::string &Data);
    void CloseSocket();

    // True when a whole line is already held in the receive buffer, so that
    // RecvString() would return it without touching the connection.
    bool LineBuffered() const;
    // Bytes taken from the connection but not handed out yet.
    std::size_t BufferedBytes() const;

    int LastError() const { return FLastError; }
    const std::string &LastErrorDesc() const { return FLastErrorDesc; }
    void ResetLastError();

    // Largest line RecvString() waits for; a longer one is handed out as
    // unterminated data (RecvString reports a timeout, RecvPacket takes it).
    static constexpr std::size_t MaxLineLength = 65536;
    // Size of one read from the connection.
    static constexpr std::size_t ReadChunk = 65536;

private:
    void SetError(int Code);
    bool HasSocket() const { return FSocket != INVALID_SOCKET; }
    int Fd() const { return static_cast<int>(FSocket); }
    // Code for an operation on an object without a system socket: one that
    // had a socket (closed, or adopted as INVALID_SOCKET) is told apart from
    // one that never had any.
    int NoSocketError() const;
    bool MakeSocket(int Family);
    // Resolves IP and Port and makes the system socket when there is none;
    // false, with the failure recorded, when either step fails.
    bool ResolveForSocket(const std::string &IP, const std::string &Port, netaddr::TAddress &Address);
    void ApplyLinger();
    void ReadAddresses();
    void ReadLocalAddress();

    std::uint32_t FSocket = INVALID_SOCKET;
    bool FEverHadSocket = false;
    int FLastError = 0;
    std::string FLastErrorDesc;
    int FLastAcceptError = 0;
    bool FLingerSet = false;
    bool FLingerEnable = false;
    int FLingerMs = 0;
    std::string FRemoteIP;
    int FRemotePort = 0;
    std::string FLocalIP;
    int FLocalPort = 0;
    TLineBuffer FBuffer{MaxLineLength};
};
