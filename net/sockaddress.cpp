#include "sockaddress.h"

#include "wsaerrors.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace netaddr {

namespace {

constexpr int MaxPort = 65535;

// Frees what getaddrinfo() returned on every path out of a scope.
struct TAddrInfoList {
    addrinfo *Head = nullptr;
    TAddrInfoList() = default;
    TAddrInfoList(const TAddrInfoList &) = delete;
    TAddrInfoList &operator=(const TAddrInfoList &) = delete;
    ~TAddrInfoList()
    {
        if (Head)
            freeaddrinfo(Head);
    }
};

bool AllDigits(const std::string &Text)
{
    if (Text.empty())
        return false;
    for (char C : Text)
        if (C < '0' || C > '9')
            return false;
    return true;
}

// Decimal value of all-digit text, or -1 once it passes MaxPort.
int DecimalPort(const std::string &Text)
{
    int Value = 0;
    for (char C : Text) {
        Value = Value * 10 + (C - '0');
        if (Value > MaxPort)
            return -1;
    }
    return Value;
}

int PortOf(const sockaddr *Address)
{
    if (Address->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(Address)->sin_port);
    if (Address->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(Address)->sin6_port);
    return 0;
}

TPort LookUpService(const std::string &Service)
{
    addrinfo Hints{};
    Hints.ai_family = AF_INET;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_flags = AI_PASSIVE;
    TAddrInfoList List;
    const int Rc = getaddrinfo(nullptr, Service.c_str(), &Hints, &List.Head);
    if (Rc == 0 && List.Head)
        return {PortOf(List.Head->ai_addr), 0};
    // With no host to look up, "not found" can only be about the service.
    if (Rc == EAI_SERVICE || Rc == EAI_NONAME || Rc == 0)
        return {0, wsa::TypeNotFound};
    return {0, wsa::FromResolver(Rc, errno)};
}

// One getaddrinfo() call for a host alone; fills Out with the first address
// found, its port left 0 for the caller to set.
int LookUp(const std::string &Host, int Family, int Flags, TAddress &Out)
{
    addrinfo Hints{};
    Hints.ai_family = Family;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_protocol = IPPROTO_TCP;
    Hints.ai_flags = Flags;
    TAddrInfoList List;
    errno = 0;
    const int Rc = getaddrinfo(Host.c_str(), nullptr, &Hints, &List.Head);
    if (Rc != 0)
        return wsa::FromResolver(Rc, errno);
    if (!List.Head || List.Head->ai_addrlen > sizeof(Out.Storage))
        return wsa::HostNotFound;
    std::memcpy(&Out.Storage, List.Head->ai_addr, List.Head->ai_addrlen);
    Out.Length = List.Head->ai_addrlen;
    return wsa::NoError;
}

void SetPort(TAddress &Address, int Port)
{
    const auto Network = htons(static_cast<std::uint16_t>(Port));
    if (Address.Family() == AF_INET)
        reinterpret_cast<sockaddr_in *>(&Address.Storage)->sin_port = Network;
    else if (Address.Family() == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&Address.Storage)->sin6_port = Network;
}

// Numeric text first, so that it never reaches a name server; a name is
// looked up for IPv4 first and for IPv6 only when that fails.
int LookUpHost(const std::string &Host, TAddress &Out)
{
    if (LookUp(Host, AF_UNSPEC, AI_NUMERICHOST, Out) == wsa::NoError)
        return wsa::NoError;
    const int V4Error = LookUp(Host, AF_INET, 0, Out);
    if (V4Error == wsa::NoError)
        return wsa::NoError;
    if (LookUp(Host, AF_INET6, 0, Out) == wsa::NoError)
        return wsa::NoError;
    // The IPv4 answer is the one users expect to hear about: IPv6 was only a
    // fallback.
    return V4Error;
}

} // namespace

TPort ResolvePort(const std::string &Port)
{
    if (AllDigits(Port)) {
        const int Number = DecimalPort(Port);
        return Number < 0 ? TPort{0, wsa::TypeNotFound} : TPort{Number, 0};
    }
    // getaddrinfo() reads any text that strtoul() would as a number ("+80",
    // " 80", "0x50"); a service name starts with a letter, so only such text
    // is looked up. Empty text would be port 0, and whoever typed nothing did
    // not mean "any port".
    if (Port.empty() || !std::isalpha(static_cast<unsigned char>(Port.front())))
        return {0, wsa::TypeNotFound};
    return LookUpService(Port);
}

int PortNumber(const TAddress &Address)
{
    return PortOf(Address.Get());
}

std::string Unbracketed(const std::string &Host)
{
    if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']')
        return Host.substr(1, Host.size() - 2);
    return Host;
}

TAddress Resolve(const std::string &Host, const std::string &Port)
{
    // The host first: with both wrong, the host is what the user most needs
    // to hear about (a port is easier to get right than a name).
    TAddress Result;
    if (const int Error = LookUpHost(Unbracketed(Host), Result); Error != wsa::NoError) {
        Result = TAddress{};
        Result.Error = Error;
        return Result;
    }
    const TPort ThePort = ResolvePort(Port);
    if (ThePort.Error != 0) {
        Result = TAddress{};
        Result.Error = ThePort.Error;
        return Result;
    }
    SetPort(Result, ThePort.Number);
    return Result;
}

TEndpoint ToEndpoint(const sockaddr *Address, socklen_t Length)
{
    sockaddr_in Mapped{};
    if (Address->sa_family == AF_INET6) {
        const auto *V6 = reinterpret_cast<const sockaddr_in6 *>(Address);
        if (IN6_IS_ADDR_V4MAPPED(&V6->sin6_addr)) {
            Mapped.sin_family = AF_INET;
            Mapped.sin_port = V6->sin6_port;
            std::memcpy(&Mapped.sin_addr, &V6->sin6_addr.s6_addr[12], 4);
            Address = reinterpret_cast<const sockaddr *>(&Mapped);
            Length = sizeof(Mapped);
        }
    }
    if (Address->sa_family != AF_INET && Address->sa_family != AF_INET6)
        return {};
    char Host[NI_MAXHOST];
    if (getnameinfo(Address, Length, Host, sizeof(Host), nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return {Host, PortOf(Address)};
}

TEndpoint LocalEndpoint(int Fd)
{
    sockaddr_storage Storage{};
    socklen_t Length = sizeof(Storage);
    if (getsockname(Fd, reinterpret_cast<sockaddr *>(&Storage), &Length) != 0)
        return {};
    return ToEndpoint(reinterpret_cast<const sockaddr *>(&Storage), Length);
}

TEndpoint PeerEndpoint(int Fd)
{
    sockaddr_storage Storage{};
    socklen_t Length = sizeof(Storage);
    if (getpeername(Fd, reinterpret_cast<sockaddr *>(&Storage), &Length) != 0)
        return {};
    return ToEndpoint(reinterpret_cast<const sockaddr *>(&Storage), Length);
}

} // namespace netaddr
