/*
 * Turns errno values and getaddrinfo() results into one set of int codes, and those codes into
 * display text. A failed call's errno goes through FromErrno, a failed lookup through
 * FromResolver, which hands EAI_SYSTEM on to FromErrno; the number that results can be given to
 * ErrorDesc. Two constant tables, searched from the top, hold the errno mapping and the texts,
 * while the resolver's cases sit in a switch. Nothing is kept between calls and the global errno
 * is not read here, so a caller passes in the value it saved right after the failure.
 */
#include "wsaerrors.h"

#include <cerrno>
#include <netdb.h>

namespace wsa {

namespace {

// One row of the text table. Each code has a single row, so the order of the rows does not affect
// the result.
struct TCodeText {
    int Code;
    // Points at a string literal, which lives as long as the program; ErrorDesc copies it into the
    // string it returns.
    const char *Text;
};

// The texts are shown to users verbatim and compared by support scripts, so
// they keep their historic spelling and capitalisation.
constexpr TCodeText CodeTexts[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on nonsocket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for Socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket not supported"},
    {10045, "Operation not supported on Socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No Buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after Socket shutdown"},
    {10059, "Too many references:can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name is too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory is not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disk quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network subsystem is unusable"},
    {10092, "Winsock DLL cannot support this application"},
    {10093, "Winsock not initialized"},
    {10101, "Disconnect"},
    {11001, "Host not found"},
    {11002, "Non authoritative - host not found"},
    {11003, "Non recoverable error"},
    {11004, "Valid name, no data record of requested type"},
    {13001, "TLS: handshake failed"},
    {13002, "TLS: certificate verify failed"},
    {13003, "TLS: protocol error"},
    {13004, "TLS: cannot use the certificate or key"},
};

// Several errno values may share a code (EACCES and EPERM both give 10013), so a code cannot be
// turned back into its errno through this table.
struct TErrnoCode {
    int Errno;
    int Code;
};

// Linux numbers its errno values differently from the BSD list the Windows
// codes were derived from, so every value is mapped by name.
constexpr TErrnoCode ErrnoCodes[] = {
    {EINTR, Interrupted},
    {EBADF, BadFile},
    {EACCES, Access},
    {EPERM, Access},
    {EFAULT, Fault},
    {EINVAL, Invalid},
    {EMFILE, TooManyFiles},
    {ENFILE, TooManyFiles},
    {EAGAIN, WouldBlock},
    {EWOULDBLOCK, WouldBlock},
    {EINPROGRESS, InProgress},
    {EALREADY, Already},
    {ENOTSOCK, NotSocket},
    {EDESTADDRREQ, DestAddrRequired},
    {EMSGSIZE, MsgSize},
    {EPROTOTYPE, ProtoType},
    {ENOPROTOOPT, NoProtoOpt},
    {EPROTONOSUPPORT, ProtoNoSupport},
    {ESOCKTNOSUPPORT, SocketNoSupport},
    {EOPNOTSUPP, OpNotSupported},
    {EPFNOSUPPORT, PfNoSupport},
    {EAFNOSUPPORT, AfNoSupport},
    {EADDRINUSE, AddrInUse},
    {EADDRNOTAVAIL, AddrNotAvail},
    {ENETDOWN, NetDown},
    {ENETUNREACH, NetUnreachable},
    {ENETRESET, NetReset},
    {ECONNABORTED, ConnAborted},
    {ECONNRESET, ConnReset},
    // A send after the peer reset the connection: to the user it is the
    // same event as the reset itself.
    {EPIPE, ConnReset},
    {ENOBUFS, NoBufs},
    {ENOMEM, NoBufs},
    {EISCONN, IsConnected},
    {ENOTCONN, NotConnected},
    {ESHUTDOWN, Shutdown},
    {ETOOMANYREFS, TooManyRefs},
    {ETIMEDOUT, TimedOut},
    {ECONNREFUSED, ConnRefused},
    {ELOOP, Loop},
    {ENAMETOOLONG, NameTooLong},
    {EHOSTDOWN, HostDown},
    {EHOSTUNREACH, HostUnreachable},
    {ENOTEMPTY, NotEmpty},
    {EUSERS, Users},
    {EDQUOT, DiskQuota},
    {ESTALE, Stale},
    {EREMOTE, Remote},
};

} // namespace

std::string ErrorDesc(int Code)
{
    // Without this, 0 would miss the table and read "Other Winsock error (0)", making success look
    // like a failure.
    if (Code == NoError)
        return {};
    for (const TCodeText &Entry : CodeTexts)
        if (Entry.Code == Code)
            return Entry.Text;
    // FromErrno's fallback numbers end up here too: errno 2 (ENOENT) has no row, becomes 20002 and
    // reads "Other Winsock error (20002)".
    return "Other Winsock error (" + std::to_string(Code) + ")";
}

int FromErrno(int Errno)
{
    if (Errno == 0)
        return NoError;
    // The first match wins. Linux gives EAGAIN and EWOULDBLOCK the same value, which is harmless
    // as two rows; as two case labels of a switch they would not compile.
    for (const TErrnoCode &Entry : ErrnoCodes)
        if (Entry.Errno == Errno)
            return Entry.Code;
    return UnmappedErrnoBase + Errno;
}

// EAI_ values are a number space apart from errno, so a getaddrinfo() result must come here and
// not go to FromErrno directly. Errno is ignored for every result but EAI_SYSTEM.
int FromResolver(int GaiError, int Errno)
{
    switch (GaiError) {
    case 0:
        return NoError;
    // The labels below are guarded because not every platform defines them, and one that equals
    // EAI_NONAME would be a duplicate case.
    case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    // Callers only care that the name led nowhere; telling "no such name"
    // from "no address of this family" would only confuse them.
    case EAI_NODATA:
#endif
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
        return HostNotFound;
    // A temporary failure of name resolution keeps its own code, so a caller can tell it from a
    // name that does not exist.
    case EAI_AGAIN:
        return TryAgain;
    case EAI_FAIL:
        return NoRecovery;
    case EAI_SERVICE:
        return TypeNotFound;
    case EAI_FAMILY:
        return AfNoSupport;
    case EAI_SOCKTYPE:
        return SocketNoSupport;
    case EAI_MEMORY:
        return NoBufs;
    case EAI_BADFLAGS:
        return Invalid;
    case EAI_SYSTEM:
        // With EMFILE this gives 10024. An Errno of 0 would come back from FromErrno as NoError
        // and turn a failed lookup into success, hence the substitute.
        return Errno != 0 ? FromErrno(Errno) : NoRecovery;
    // Any other nonzero result still has to come out as a failure.
    default:
        return NoRecovery;
    }
}

} // namespace wsa
