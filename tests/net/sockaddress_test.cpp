#include "sockaddress.h"

#include <gtest/gtest.h>

#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace {

struct TPortCase {
    const char *Text;
    int Number;
    int Error;
};

class PortText : public testing::TestWithParam<TPortCase> {};

TEST_P(PortText, ResolvesOrReportsUnknownService)
{
    SCOPED_TRACE(std::string("port text \"") + GetParam().Text + "\"");
    const netaddr::TPort Port = netaddr::ResolvePort(GetParam().Text);
    EXPECT_EQ(Port.Error, GetParam().Error);
    if (GetParam().Error == 0) {
        EXPECT_EQ(Port.Number, GetParam().Number);
    }
}

const TPortCase PortCases[] = {
    {"0", 0, 0},
    {"1", 1, 0},
    {"80", 80, 0},
    {"0080", 80, 0},
    {"65535", 65535, 0},
    {"65536", 0, 10109},
    {"99999999999999999999999", 0, 10109},
    {"Port", 0, 10109},
    {"", 0, 10109},
    {"-1", 0, 10109},
    {"80 ", 0, 10109},
    // Text strtoul() would read as a number is no service name either.
    {"+4321", 0, 10109},
    {" 4322", 0, 10109},
    {"0x50", 0, 10109},
    {"no-such-service-here", 0, 10109},
};

INSTANTIATE_TEST_SUITE_P(Table, PortText, testing::ValuesIn(PortCases));

TEST(PortText, KnownServiceNameGivesItsPort)
{
    const servent *Known = getservbyname("http", "tcp");
    if (!Known)
        GTEST_SKIP() << "this system lists no \"http\" service";
    const netaddr::TPort Port = netaddr::ResolvePort("http");
    EXPECT_EQ(Port.Error, 0);
    EXPECT_EQ(Port.Number, ntohs(static_cast<std::uint16_t>(Known->s_port)));
}

TEST(Resolve, DottedTextIsIPv4)
{
    const netaddr::TAddress Address = netaddr::Resolve("127.0.0.1", "1234");
    ASSERT_EQ(Address.Error, 0);
    EXPECT_EQ(Address.Family(), AF_INET);
    const netaddr::TEndpoint End = netaddr::ToEndpoint(Address.Get(), Address.Length);
    EXPECT_EQ(End.IP, "127.0.0.1");
    EXPECT_EQ(End.Port, 1234);
}

TEST(Resolve, IPv6TextIsIPv6)
{
    const netaddr::TAddress Address = netaddr::Resolve("::1", "4321");
    ASSERT_EQ(Address.Error, 0);
    EXPECT_EQ(Address.Family(), AF_INET6);
    const netaddr::TEndpoint End = netaddr::ToEndpoint(Address.Get(), Address.Length);
    EXPECT_EQ(End.IP, "::1");
    EXPECT_EQ(End.Port, 4321);
}

TEST(Resolve, HostNameIsLookedUpForIPv4First)
{
    const netaddr::TAddress Address = netaddr::Resolve("localhost", "7");
    ASSERT_EQ(Address.Error, 0);
    EXPECT_EQ(Address.Family(), AF_INET);
}

TEST(Resolve, HostIsReportedBeforeThePort)
{
    EXPECT_EQ(netaddr::Resolve("0.0.0.0", "Port").Error, 10109);
    // Without a reachable name server the resolver says "try again".
    const int Error = netaddr::Resolve("no-such-host.invalid", "Port").Error;
    EXPECT_TRUE(Error == 11001 || Error == 11002) << Error;
}

struct TBracketCase {
    const char *Name;
    const char *Host;
    int Family;  // AF_UNSPEC: not an address at all
    int Port;
};

const TBracketCase BracketCases[] = {
    {"IPv6InBrackets", "[::1]", AF_INET6, 8080},
    {"IPv4InBrackets", "[127.0.0.1]", AF_INET, 80},
    {"ScopedLinkLocal", "[fe80::1%lo]", AF_INET6, 443},
    {"EmptyBrackets", "[]", AF_UNSPEC, 1},
    {"OpenBracketOnly", "[::1", AF_UNSPEC, 1},
};

class Bracketed : public testing::TestWithParam<TBracketCase> {};

// Hosts copied from URLs come in brackets.
TEST_P(Bracketed, TheAddressInsideIsTaken)
{
    const TBracketCase &Case = GetParam();
    const netaddr::TAddress Address = netaddr::Resolve(Case.Host, std::to_string(Case.Port));
    if (Case.Family == AF_UNSPEC) {
        EXPECT_NE(Address.Error, 0);
        return;
    }
    ASSERT_EQ(Address.Error, 0);
    EXPECT_EQ(Address.Family(), Case.Family);
    EXPECT_EQ(netaddr::ToEndpoint(Address.Get(), Address.Length).Port, Case.Port);
}

INSTANTIATE_TEST_SUITE_P(Table, Bracketed, testing::ValuesIn(BracketCases),
                         [](const testing::TestParamInfo<TBracketCase> &Info) { return Info.param.Name; });

TEST(Endpoint, MappedIPv4IsShownAsDottedQuad)
{
    sockaddr_in6 Mapped{};
    Mapped.sin6_family = AF_INET6;
    Mapped.sin6_port = htons(5555);
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &Mapped.sin6_addr), 1);
    const netaddr::TEndpoint End =
        netaddr::ToEndpoint(reinterpret_cast<const sockaddr *>(&Mapped), sizeof(Mapped));
    EXPECT_EQ(End.IP, "127.0.0.1");
    EXPECT_EQ(End.Port, 5555);
}

TEST(Endpoint, UnknownFamilyGivesNothing)
{
    sockaddr_storage Storage{};
    Storage.ss_family = AF_UNIX;
    const netaddr::TEndpoint End =
        netaddr::ToEndpoint(reinterpret_cast<const sockaddr *>(&Storage), sizeof(Storage));
    EXPECT_EQ(End.IP, "");
    EXPECT_EQ(End.Port, 0);
}

} // namespace
