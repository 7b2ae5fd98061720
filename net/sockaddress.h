// Name and port resolution and address text for TTCPBlockSocket. Internal to
// net/ (and its tests): callers outside only ever see the socket object.
#pragma once

#include <string>

#include <sys/socket.h>

namespace netaddr {

struct TPort {
    int Number = 0;
    int Error = 0;  // Windows-sockets code, 0 when Number is valid
};

// Decimal text 0..65535 is taken as it is; text that starts with a letter is
// looked up as a TCP service name. Anything else ("+80", " 80"), unknown
// services and numbers out of range give 10109.
TPort ResolvePort(const std::string &Port);

struct TAddress {
    sockaddr_storage Storage{};
    socklen_t Length = 0;
    int Error = 0;  // Windows-sockets code, 0 when Storage is valid

    int Family() const { return Storage.ss_family; }
    const sockaddr *Get() const { return reinterpret_cast<const sockaddr *>(&Storage); }
};

// Numeric IPv4 text resolves to IPv4 only and numeric IPv6 text to IPv6 only
// (in brackets too, as URLs write it: "[::1]"); a host name is looked up for
// IPv4 first and for IPv6 only when that fails. Only the first address found
// is used. The host is resolved before the port, so with both wrong the
// host's error is the one recorded.
TAddress Resolve(const std::string &Host, const std::string &Port);
// The port an address holds, 0 for none.
int PortNumber(const TAddress &Address);
// "[::1]" -> "::1"; any other text as it is.
std::string Unbracketed(const std::string &Host);

struct TEndpoint {
    std::string IP;  // numeric text, "" when unknown
    int Port = 0;
};

// IPv4-mapped IPv6 addresses are shown as dotted quads: to the user such a
// peer is an IPv4 peer.
TEndpoint ToEndpoint(const sockaddr *Address, socklen_t Length);
TEndpoint LocalEndpoint(int Fd);
TEndpoint PeerEndpoint(int Fd);

} // namespace netaddr
