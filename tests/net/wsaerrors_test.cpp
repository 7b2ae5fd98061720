/*
 * Pins the numbers and texts of the Winsock-style error functions: code to text, errno to code,
 * and resolver result to code. Tables of expected rows drive parameterised tests, one test per
 * row, so a failure points at a single row. Two plain tests cover errno values without a mapping
 * and combine both functions: the code from FromErrno is fed to ErrorDesc to see whether it has a
 * name.
 */
#include "wsaerrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>
#include <string>

namespace {

// One expected pair: a code and the exact text for it.
struct TText {
    int Code;
    const char *Text;
};

// Written out again rather than taken from the implementation: these texts
// are shown to users and must not drift.
const TText Texts[] = {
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
    {0, ""},
    {10109, "Other Winsock error (10109)"},
    {10000, "Other Winsock error (10000)"},
    {10072, "Other Winsock error (10072)"},
    {20005, "Other Winsock error (20005)"},
    {13000, "Other Winsock error (13000)"},
    {13005, "Other Winsock error (13005)"},
    {-1, "Other Winsock error (-1)"},
};

// Besides the named codes, the table holds 0, whose text is empty, and codes just outside the
// named ranges, such as 10072, 13000 and 13005. Those must give the generic text with the number
// in it, as must a negative code.
class ErrorText : public testing::TestWithParam<TText> {};

TEST_P(ErrorText, IsExactlyTheKnownText)
{
    EXPECT_EQ(wsa::ErrorDesc(GetParam().Code), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorText, testing::ValuesIn(Texts),
                         [](const testing::TestParamInfo<TText> &Info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique. The minus sign of -1 is avoided by
                             // writing 0, and the row index keeps that row apart from the one for
                             // code 0. The first row becomes "Code10004_0".
                             return "Code" + std::to_string(Info.param.Code < 0 ? 0 : Info.param.Code) +
                                    "_" + std::to_string(Info.index);
                         });

// From is an errno value, Code the Winsock number expected for it.
struct TMapping {
    int From;
    int Code;
};

class FromErrno : public testing::TestWithParam<TMapping> {};

TEST_P(FromErrno, MapsToTheWindowsCode)
{
    EXPECT_EQ(wsa::FromErrno(GetParam().From), GetParam().Code);
}

// Several errno values may share a code: ECONNRESET and EPIPE both mean 10054, EMFILE and ENFILE
// both 10024. On Linux EAGAIN equals EWOULDBLOCK, so that pair runs the same check twice. Zero has
// to stay zero, so that "no error" survives the conversion.
const TMapping ErrnoMappings[] = {
    {0, 0},
    {ECONNREFUSED, 10061},  {ETIMEDOUT, 10060},    {ECONNRESET, 10054},   {EPIPE, 10054},
    {ENOTSOCK, 10038},      {EBADF, 10009},        {EINVAL, 10022},       {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {EMFILE, 10024},       {ENFILE, 10024},       {EACCES, 10013},
    {EPERM, 10013},         {ENETUNREACH, 10051},  {EHOSTUNREACH, 10065}, {ENOTCONN, 10057},
    {ECONNABORTED, 10053},  {EAFNOSUPPORT, 10047}, {ENOBUFS, 10055},      {ENOMEM, 10055},
    {EINPROGRESS, 10036},   {EALREADY, 10037},     {EISCONN, 10056},      {EWOULDBLOCK, 10035},
    {EAGAIN, 10035},        {EINTR, 10004},        {EFAULT, 10014},       {ENETDOWN, 10050},
    {EHOSTDOWN, 10064},     {EMSGSIZE, 10040},     {ENOPROTOOPT, 10042},  {EOPNOTSUPP, 10045},
    {ESHUTDOWN, 10058},     {ENETRESET, 10052},    {EDESTADDRREQ, 10039}, {EPROTONOSUPPORT, 10043},
};

// Without a name function the tests are numbered by row, so repeated values cannot clash.
INSTANTIATE_TEST_SUITE_P(Table, FromErrno, testing::ValuesIn(ErrnoMappings));

// Linux's errno numbers do not follow the BSD numbering the Windows codes
// came from (EXFULL is 54 here, and 10054 means "reset"): an unmapped value
// must land outside every named code.
TEST(FromErrnoUnmapped, NeverLandsOnANamedCode)
{
    // Values that have no row in ErrnoMappings. A newly mapped errno has to be taken out of this
    // list.
    const int Unmapped[] = {EIO, ENOENT, EXFULL, ENOSPC, EROFS, ENODEV};
    for (int Errno : Unmapped) {
        // Adds the errno to any failure message, as the loop would otherwise not show which value
        // failed.
        SCOPED_TRACE(Errno);
        EXPECT_EQ(wsa::FromErrno(Errno), wsa::UnmappedErrnoBase + Errno);
        // The 20000 is written out here, so this check also fixes the value of UnmappedErrnoBase.
        // ENOENT, which is 2, must read "Other Winsock error (20002)".
        EXPECT_EQ(wsa::ErrorDesc(wsa::FromErrno(Errno)),
                  "Other Winsock error (" + std::to_string(20000 + Errno) + ")");
    }
}

// Sweeps 1 to 255, wider than the hand-picked list above, and so also catches an errno that is
// passed through or shifted onto a number without a text of its own.
TEST(FromErrnoUnmapped, EveryErrnoGivesANamedOrAClearlyForeignCode)
{
    for (int Errno = 1; Errno < 256; ++Errno) {
        const int Code = wsa::FromErrno(Errno);
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the text begins with "Other", the mark of a code without a name.
        const bool Named = wsa::ErrorDesc(Code).rfind("Other", 0) != 0;
        // For 54 (EXFULL on Linux) the code is 20054, which has no name but equals the base plus
        // the errno, so it passes. An unnamed 10000 would fail on both counts.
        EXPECT_TRUE(Named || Code == wsa::UnmappedErrnoBase + Errno) << Errno << " -> " << Code;
    }
}

// Gai is a getaddrinfo result. Errno accompanies it because EAI_SYSTEM means that the real cause
// is in errno.
struct TResolverMapping {
    int Gai;
    int Errno;
    int Code;
};

class FromResolver : public testing::TestWithParam<TResolverMapping> {};

TEST_P(FromResolver, MapsToTheWindowsCode)
{
    EXPECT_EQ(wsa::FromResolver(GetParam().Gai, GetParam().Errno), GetParam().Code);
}

// Only the EAI_SYSTEM rows carry an errno, and they expect the same codes as ErrnoMappings: EMFILE
// gives 10024 either way. EAI_NODATA is not defined by every system's headers, hence the condition
// around its row. EAI_SERVICE gives 10109, a code that has only the generic text in the table at
// the top.
const TResolverMapping ResolverMappings[] = {
    {0, 0, 0},
    {EAI_NONAME, 0, 11001},
#ifdef EAI_NODATA
    {EAI_NODATA, 0, 11001},
#endif
    {EAI_AGAIN, 0, 11002},
    {EAI_FAIL, 0, 11003},
    {EAI_SERVICE, 0, 10109},
    {EAI_FAMILY, 0, 10047},
    {EAI_MEMORY, 0, 10055},
    {EAI_SYSTEM, EMFILE, 10024},
    {EAI_SYSTEM, ECONNREFUSED, 10061},
};

INSTANTIATE_TEST_SUITE_P(Table, FromResolver, testing::ValuesIn(ResolverMappings));

} // namespace
