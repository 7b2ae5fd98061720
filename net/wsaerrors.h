// Mapping of system failures onto Windows-sockets error codes and their fixed
// texts: these numbers and texts are what every window shows to the user.
#pragma once

#include <string>

namespace wsa {

inline constexpr int NoError = 0;
inline constexpr int Interrupted = 10004;       // EINTR
inline constexpr int BadFile = 10009;           // EBADF
inline constexpr int Access = 10013;            // EACCES, EPERM
inline constexpr int Fault = 10014;             // EFAULT
inline constexpr int Invalid = 10022;           // EINVAL
inline constexpr int TooManyFiles = 10024;      // EMFILE, ENFILE
inline constexpr int WouldBlock = 10035;        // EAGAIN
inline constexpr int NotSocket = 10038;         // ENOTSOCK
inline constexpr int AddrInUse = 10048;         // EADDRINUSE
inline constexpr int ConnReset = 10054;         // ECONNRESET, EPIPE, peer closed
inline constexpr int NotConnected = 10057;      // ENOTCONN
inline constexpr int TimedOut = 10060;          // ETIMEDOUT, wait ran out
inline constexpr int ConnRefused = 10061;       // ECONNREFUSED
inline constexpr int HostNotFound = 11001;      // EAI_NONAME
inline constexpr int TryAgain = 11002;          // EAI_AGAIN
inline constexpr int NoRecovery = 11003;        // EAI_FAIL
inline constexpr int NoData = 11004;            // EAI_NODATA
inline constexpr int TypeNotFound = 10109;      // unknown service name

inline constexpr int InProgress = 10036;        // EINPROGRESS
inline constexpr int Already = 10037;           // EALREADY
inline constexpr int DestAddrRequired = 10039;  // EDESTADDRREQ
inline constexpr int MsgSize = 10040;           // EMSGSIZE
inline constexpr int ProtoType = 10041;         // EPROTOTYPE
inline constexpr int NoProtoOpt = 10042;        // ENOPROTOOPT
inline constexpr int ProtoNoSupport = 10043;    // EPROTONOSUPPORT
inline constexpr int SocketNoSupport = 10044;   // ESOCKTNOSUPPORT, EAI_SOCKTYPE
inline constexpr int OpNotSupported = 10045;    // EOPNOTSUPP
inline constexpr int PfNoSupport = 10046;       // EPFNOSUPPORT
inline constexpr int AfNoSupport = 10047;       // EAFNOSUPPORT, EAI_FAMILY
inline constexpr int AddrNotAvail = 10049;      // EADDRNOTAVAIL
inline constexpr int NetDown = 10050;           // ENETDOWN
inline constexpr int NetUnreachable = 10051;    // ENETUNREACH
inline constexpr int NetReset = 10052;          // ENETRESET
inline constexpr int ConnAborted = 10053;       // ECONNABORTED
inline constexpr int NoBufs = 10055;            // ENOBUFS, ENOMEM, EAI_MEMORY
inline constexpr int IsConnected = 10056;       // EISCONN
inline constexpr int Shutdown = 10058;          // ESHUTDOWN
inline constexpr int TooManyRefs = 10059;       // ETOOMANYREFS
inline constexpr int Loop = 10062;              // ELOOP
inline constexpr int NameTooLong = 10063;       // ENAMETOOLONG
inline constexpr int HostDown = 10064;          // EHOSTDOWN
inline constexpr int HostUnreachable = 10065;   // EHOSTUNREACH
inline constexpr int NotEmpty = 10066;          // ENOTEMPTY
inline constexpr int Users = 10068;             // EUSERS
inline constexpr int DiskQuota = 10069;         // EDQUOT
inline constexpr int Stale = 10070;             // ESTALE
inline constexpr int Remote = 10071;            // EREMOTE

// TLS failures have codes of their own, clear of the Windows-sockets table.
// The generic text below is the start of what a socket records; the socket
// adds OpenSSL's words after it ("TLS: handshake failed: wrong version
// number"), so a window can show LastErrorDesc() as it is.
inline constexpr int TlsHandshake = 13001;      // the handshake went wrong
inline constexpr int TlsVerify = 13002;         // the peer's certificate was refused
inline constexpr int TlsProtocol = 13003;       // a TLS failure after the handshake
inline constexpr int TlsCertificate = 13004;    // own certificate, key or CA file unusable

// An errno value with no Windows-sockets counterpart is reported as this base
// plus the errno value. Adding 10000 (the Windows base) is avoided because
// Linux numbers would land on unrelated codes (EXFULL 54 -> 10054 "reset").
// The result is above every named code, so its text is "Other Winsock
// error (2xxxx)" and the errno stays recoverable.
inline constexpr int UnmappedErrnoBase = 20000;

// Fixed text of a code: "" for 0, "Other Winsock error (N)" for unknown ones.
std::string ErrorDesc(int Code);
// errno value -> code.
int FromErrno(int Errno);
// getaddrinfo() result (with the errno it left for EAI_SYSTEM) -> code.
int FromResolver(int GaiError, int Errno);

} // namespace wsa
