// Blocking TCP socket object. Every operation blocks the calling thread and
// none throws: a failure is recorded as a Windows-sockets style code that the
// caller reads back through LastError()/LastErrorDesc(). Knows nothing of Qt.
#pragma once

#include "linebuffer.h"
#include "tls.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

    // Address reuse for a listener (SO_REUSEADDR), remembered like the
    // linger time: a restart is then not refused while old connections
    // wait out TIME_WAIT. Off by default.
    void SetReuseAddress(bool Enable);

    // Port "0" on every address ("0.0.0.0") is refused with 10109 and makes
    // no socket: for a listener it is no port. BindAnyPort() asks the system
    // to pick one; GetLocalSinPort() tells which.
    void Bind(const std::string &IP, const std::string &Port);
    void BindAnyPort(const std::string &IP);
    // Keeps the error of a failed Bind (its real cause) instead of listening.
    void Listen();
    // Whether Listen() succeeded on the socket held now.
    bool Listening() const { return FListening && HasSocket(); }
    // Next pending connection; INVALID_SOCKET when there is none or the
    // system refuses. Never waits, and never changes the recorded error; use
    // LastAcceptError() to learn why (10035 when nothing is pending now,
    // which includes connections that died in the backlog: those are passed
    // over). An accepted socket closes without lingering, whatever the
    // listener's setting.
    std::uint32_t Accept();
    // Code of the failure behind the last INVALID_SOCKET that Accept()
    // returned (0 after a successful accept).
    int LastAcceptError() const { return FLastAcceptError; }
    // Peer of the connection the last successful Accept() returned, as the
    // accept itself reported it.
    const std::string &AcceptedIP() const { return FAcceptedIP; }
    int AcceptedPort() const { return FAcceptedPort; }

    std::uint32_t Socket() const { return FSocket; }
    // Adopts a handle (e.g. from Accept): it becomes this object's socket
    // and the peer/local addresses are read from the system. The recorded
    // error and the receive buffer are left as they are.
    void SetSocket(std::uint32_t ASocket);
    // The same, for a handle whose peer is already known from its accept:
    // that peer is kept when the system no longer knows it.
    void SetSocket(std::uint32_t ASocket, const std::string &APeerIP, int APeerPort);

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

    // After ReadAvailable() said Closed: true when the peer reset the
    // connection, false when it ended its stream in order (it may still be
    // reading what this side sends).
    bool PeerReset() const { return FPeerReset; }

    // True when a whole line is already held in the receive buffer, so that
    // RecvString() would return it without touching the connection.
    bool LineBuffered() const;
    // Bytes taken from the connection but not handed out yet.
    std::size_t BufferedBytes() const;
    // Those bytes themselves, left where they are; valid until the buffer
    // next changes.
    std::string_view PeekHeld() const { return FBuffer.Held(); }

    // ---- Event-driven use ---------------------------------------------
    // None of these waits: a caller with an event loop watches Socket() for
    // readability or writability and calls them when the system is ready.
    // Failures are recorded as everywhere else; success never clears a code
    // recorded earlier, so an error waits until the caller has seen it.

    enum class TConnectStep { Done, Pending, Failed };
    // Starts connecting to an address looked up beforehand (netaddr::Resolve
    // or a TLookup). Pending: wait for Socket() to become writable, then ask
    // FinishConnect(). A failed lookup is recorded and makes no socket.
    TConnectStep StartConnect(const netaddr::TAddress &Address);
    // The outcome of a pending connect once the socket became writable.
    TConnectStep FinishConnect();

    enum class TReadKind { Data, Nothing, Closed, Failed };
    // Reads what is waiting now, at most AMax bytes, into the receive buffer.
    // Closed when the peer ended or reset the stream (10054 recorded, as
    // RecvString does); Failed with the system's code recorded.
    TReadKind ReadAvailable(std::size_t AMax = ReadChunk);
    // Hands out the next complete line held (line end removed), under the
    // same rules as RecvString, without touching the connection.
    bool TakeLine(std::string &ALine);
    // The same, with the line end it removed.
    bool TakeLine(std::string &ALine, TLineEnd &AEnd);
    // The whole end (CR LF, LF CR) of the last line taken, once, when the
    // partner of its lone CR (LF) came with a later read; None otherwise.
    // Ask before taking the next line (TLineBuffer::TakePartner).
    TLineEnd TakePartner() { return FBuffer.TakePartner(); }
    // Hands out the first AMax bytes held (all when fewer are held).
    std::string TakeHeld(std::size_t AMax = MaxLineLength);
    // True when the first line held has passed the line bound without an end.
    bool HeldOverlong() const;

    // Sends what the system takes now of AData and returns how many bytes
    // that was: 0 when it takes nothing yet, -1 on a failure, which is
    // recorded (a broken or reset connection as 10054).
    long SendAvailable(const char *AData, std::size_t ASize);

    // Gives up on the socket for a reason the caller found itself (a connect
    // past its deadline, no descriptors to spare): closes it at once, as
    // CloseSocket() does with an error recorded, and records Code (keeping
    // the detailed text when Code is the one already recorded). A TLS
    // socket sends no close_notify then.
    void Abort(int Code);

    // ---- TLS ----------------------------------------------------------
    // TLS goes on a socket that is already connected (or adopted), at any
    // moment: right after the connect, or in the middle of a plain exchange
    // (STARTTLS). From then on ReadAvailable / SendAvailable and the blocking
    // calls carry decrypted bytes, through the same receive buffer and line
    // rules; bytes already held when TLS starts stay as they are and come
    // out first (HeldBeforeTLS() says how many of them are left). Nothing
    // that was read before the start is ever fed to TLS.
    //
    // The handshake is stepped by ContinueTLS(), and also by ReadAvailable /
    // SendAvailable when they are called before it is done (they then give
    // Nothing / 0, or Failed / -1 with the handshake's error). TLS failures
    // are recorded as 13001..13004 with OpenSSL's words after the generic
    // text: "TLS: certificate verify failed: self-signed certificate".
    //
    // SendAvailable keeps its contract, with one rule more on TLS: after a
    // send that took less than offered, the next send offers the bytes from
    // there on again (at least as many), as a send queue does anyway;
    // OpenSSL may hold part of them in a record already.

    using TTLSStep = tls::TStep;
    using TTLSWant = tls::TWant;

    // Client side for AHost: a name (sent as SNI, checked against the
    // certificate's names) or an address ("127.0.0.1", "::1", "[::1]";
    // checked against its IP entries, no SNI). An empty AHost means the
    // peer's address. AVerify false accepts any certificate ("connect
    // anyway"), but the check still runs and TLSPeer() tells its outcome.
    // Uses TTLSContext::SystemClient() unless given a context. False, with
    // the reason recorded and the socket left plain, when TLS cannot start.
    bool StartTLSClient(const std::string &AHost, bool AVerify = true);
    bool StartTLSClient(const std::string &AHost, bool AVerify, const tls::TTLSContext &AContext);
    // Server side, with AContext's certificate and key.
    bool StartTLSServer(const tls::TTLSContext &AContext);
    // The peer's certificate, which a handshake started with AVerify false
    // let through for the caller to judge, is refused after all: records
    // 13002 with the check's reason, as a verifying handshake would have,
    // and tells the peer the stream ends here (close_notify). Abort() then
    // closes the socket, the words kept.
    void RefuseTLSPeer();

    // One handshake step. WantRead / WantWrite: wait until Socket() is
    // readable / writable, then call again; Done once, and for ever after;
    // Failed with the reason recorded (the socket stays open: Abort() it).
    // A peer that stalls keeps it at WantRead: the caller's deadline ends it.
    TTLSStep ContinueTLS();

    bool TLSActive() const { return FTLS != nullptr; }
    bool TLSEstablished() const;
    // What the last TLS operation waits for, whoever called it: after a
    // ReadAvailable() that gave Nothing, or a SendAvailable() that took less
    // than offered, arm the notifier this names (a read may need the socket
    // writable, a write readable). Nothing on a plain socket.
    TTLSWant TLSWants() const;
    // Decrypted bytes wait inside TLS that no readiness event will announce
    // (ReadAvailable stopped at its AMax in the middle of a record): read
    // again without waiting for the socket.
    bool TLSPending() const;
    // After ReadAvailable() said Closed: true when the peer ended its stream
    // with close_notify, false when the connection just ended or was reset,
    // so that the data may have been cut short. False on plain sockets.
    bool TLSCleanClose() const { return FTLSCleanClose; }
    // The peer as far as the last handshake got; kept after the close.
    const tls::TPeerInfo &TLSPeer() const { return FTLSPeer; }
    // Bytes still held that arrived in the clear before TLS started.
    std::size_t HeldBeforeTLS() const { return FHeldBeforeTLS; }

    // System sockets that socket objects hold right now, in this process.
    static long OpenSockets();

    int LastError() const { return FLastError; }
    const std::string &LastErrorDesc() const { return FLastErrorDesc; }
    void ResetLastError();

    // Largest line RecvString() waits for; a longer one is handed out as
    // unterminated data (RecvString reports a timeout, RecvPacket takes it).
    static constexpr std::size_t MaxLineLength = 65536;
    // Size of one read from the connection.
    static constexpr std::size_t ReadChunk = 65536;
    // Dead connections passed over by one Accept() at most.
    static constexpr int MaxAcceptTries = 16;

private:
    void SetError(int Code);
    void SetError(int Code, const std::string &ADesc);
    bool HasSocket() const { return FSocket != INVALID_SOCKET; }
    int Fd() const { return static_cast<int>(FSocket); }
    // Code for an operation on an object without a system socket: one that
    // had a socket (closed, or adopted as INVALID_SOCKET) is told apart from
    // one that never had any.
    int NoSocketError() const;
    bool MakeSocket(int Family, int Flags = 0);
    // Resolves IP and Port and makes the system socket when there is none;
    // false, with the failure recorded, when either step fails.
    bool ResolveForSocket(const std::string &IP, const std::string &Port, netaddr::TAddress &Address);
    void DoBind(const std::string &IP, const std::string &Port);
    void ApplyLinger();
    void ApplyReuseAddress();
    void ReadAddresses();
    void ReadLocalAddress();
    // The TLS halves of ReadAvailable / SendAvailable.
    TReadKind DoReadTLS(std::size_t AMax);
    long DoSendTLS(const char *AData, std::size_t ASize);
    // Steps an unfinished handshake on behalf of a read or a write.
    TTLSStep DoHandshakeFirst();
    void DoRecordTLSError();
    bool DoStartTLS(std::unique_ptr<tls::TTLSLayer> ALayer);
    void DoForgetTLS();
    // Poll events a blocking call waits for before its next try.
    short DoWaitEvents() const;
    // Counts down HeldBeforeTLS() by what left the buffer since ABefore.
    void DoTaken(std::size_t ABefore)
    {
        if (FHeldBeforeTLS != 0) {
            const std::size_t Gone = ABefore - FBuffer.Size();
            FHeldBeforeTLS -= Gone < FHeldBeforeTLS ? Gone : FHeldBeforeTLS;
        }
    }

    // Keeps OpenSockets() in step as this object takes and gives up handles.
    void Hold(std::uint32_t ASocket);

    std::uint32_t FSocket = INVALID_SOCKET;
    bool FCounted = false;
    bool FEverHadSocket = false;
    int FLastError = 0;
    std::string FLastErrorDesc;
    int FLastAcceptError = 0;
    std::string FAcceptedIP;
    int FAcceptedPort = 0;
    int FBindError = 0;
    bool FReuseAddress = false;
    bool FLingerSet = false;
    bool FLingerEnable = false;
    int FLingerMs = 0;
    std::string FRemoteIP;
    int FRemotePort = 0;
    std::string FLocalIP;
    int FLocalPort = 0;
    bool FPeerReset = false;
    bool FListening = false;
    TLineBuffer FBuffer{MaxLineLength};
    std::unique_ptr<tls::TTLSLayer> FTLS;
    tls::TPeerInfo FTLSPeer;
    bool FTLSCleanClose = false;
    std::size_t FHeldBeforeTLS = 0;
};
