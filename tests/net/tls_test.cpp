// TLS on TTCPBlockSocket, driven on loopback the way an event loop drives
// it: every step is one non-blocking call after poll() said the socket was
// ready, and every loop has a bound in turns and in time. Peers are either
// a second TTCPBlockSocket or raw descriptors that misbehave on purpose;
// all certificates are made by the tests themselves (tlscerts.h).
#include "blocksocket.h"
#include "loopback.h"
#include "sockaddress.h"
#include "tls.h"
#include "tlscerts.h"
#include "wsaerrors.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace loopback;

namespace {

using TClock = std::chrono::steady_clock;
using TStep = TTCPBlockSocket::TTLSStep;
using TRead = TTCPBlockSocket::TReadKind;
using tlscerts::TIdentity;

// A call that must not wait returns well within this; it says nothing
// about speed, only that nothing waited on the network.
constexpr TMs Margin{500};

int FdOf(const TTCPBlockSocket &Socket)
{
    return static_cast<int>(Socket.Socket());
}

bool WaitFor(int Fd, short Events, int Ms)
{
    pollfd Poll{Fd, Events, 0};
    return poll(&Poll, 1, Ms) > 0;
}

std::string Pattern(std::size_t Size, std::uint32_t Seed = 0)
{
    std::string Data(Size, '\0');
    std::uint32_t State = Seed * 2654435761u + 1;
    for (char &C : Data) {
        State = State * 1103515245u + 12345u;
        C = static_cast<char>(State >> 24);
    }
    return Data;
}

bool StartsWith(const std::string &Text, const std::string &Head)
{
    return Text.rfind(Head, 0) == 0;
}

// Two TTCPBlockSockets connected on loopback: the client by StartConnect
// (non-blocking descriptor), the server adopted from an accept (blocking
// descriptor: TLS must not wait on it either).
struct TPair {
    TTCPBlockSocket Client;
    TTCPBlockSocket Server;
};

void MakePair(TPair &Pair, int Family = AF_INET)
{
    const TFd Listening = Listener(Family);
    ASSERT_TRUE(Listening.Valid());
    const netaddr::TAddress Address = netaddr::Resolve(LoopbackText(Family), std::to_string(LocalPort(Listening.Get())));
    TTCPBlockSocket::TConnectStep Step = Pair.Client.StartConnect(Address);
    TFd Accepted = AcceptWithin(Listening.Get(), 5000);
    ASSERT_TRUE(Accepted.Valid());
    for (int Turn = 0; Turn < 100 && Step == TTCPBlockSocket::TConnectStep::Pending; ++Turn) {
        if (WaitFor(FdOf(Pair.Client), POLLOUT, 50))
            Step = Pair.Client.FinishConnect();
    }
    ASSERT_EQ(Step, TTCPBlockSocket::TConnectStep::Done) << Pair.Client.LastErrorDesc();
    Pair.Server.SetSocket(static_cast<std::uint32_t>(Accepted.Release()));
}

// A raw peer for a TTCPBlockSocket client: misbehaviour is written by hand.
struct TRawServer {
    TTCPBlockSocket Client;
    TFd Peer;
};

void MakeRawServer(TRawServer &Pair, int Family = AF_INET)
{
    const TFd Listening = Listener(Family);
    ASSERT_TRUE(Listening.Valid());
    const netaddr::TAddress Address = netaddr::Resolve(LoopbackText(Family), std::to_string(LocalPort(Listening.Get())));
    TTCPBlockSocket::TConnectStep Step = Pair.Client.StartConnect(Address);
    Pair.Peer = AcceptWithin(Listening.Get(), 5000);
    ASSERT_TRUE(Pair.Peer.Valid());
    for (int Turn = 0; Turn < 100 && Step == TTCPBlockSocket::TConnectStep::Pending; ++Turn) {
        if (WaitFor(FdOf(Pair.Client), POLLOUT, 50))
            Step = Pair.Client.FinishConnect();
    }
    ASSERT_EQ(Step, TTCPBlockSocket::TConnectStep::Done) << Pair.Client.LastErrorDesc();
}

bool Waiting(TStep Step)
{
    return Step == TStep::WantRead || Step == TStep::WantWrite;
}

short EventsFor(TStep Step)
{
    return Step == TStep::WantWrite ? POLLOUT : POLLIN;
}

struct TOutcome {
    TStep Client;
    TStep Server;
};

// Steps both handshakes as their sockets become ready. Stops when neither
// waits any more, or when one failed and the other hears nothing for a
// while (a refused peer may say nothing more).
TOutcome Handshake(TTCPBlockSocket &Client, TTCPBlockSocket &Server, int Ms = 5000)
{
    TOutcome Out{Client.ContinueTLS(), Server.ContinueTLS()};
    const auto Deadline = TClock::now() + TMs(Ms);
    for (int Turn = 0; Turn < 10000 && TClock::now() < Deadline; ++Turn) {
        const bool ClientWaits = Waiting(Out.Client);
        const bool ServerWaits = Waiting(Out.Server);
        if (!ClientWaits && !ServerWaits)
            break;
        pollfd Polls[2] = {{FdOf(Client), ClientWaits ? EventsFor(Out.Client) : short(0), 0},
                           {FdOf(Server), ServerWaits ? EventsFor(Out.Server) : short(0), 0}};
        const int Ready = poll(Polls, 2, 50);
        if (Ready == 0 && (Out.Client == TStep::Failed || Out.Server == TStep::Failed))
            break;
        if (ClientWaits && Polls[0].revents != 0)
            Out.Client = Client.ContinueTLS();
        if (ServerWaits && Polls[1].revents != 0)
            Out.Server = Server.ContinueTLS();
    }
    return Out;
}

// One end of an exchange: what it sends and what it got.
struct TFlow {
    TFlow(TTCPBlockSocket &ASocket, std::string AOut) : Socket(ASocket), Out(std::move(AOut)) {}

    TTCPBlockSocket &Socket;
    std::string Out;
    std::size_t Sent = 0;
    std::string In;
    bool Ended = false;
};

short EventsFor(const TFlow &Flow)
{
    short Events = POLLIN;
    if (Flow.Sent < Flow.Out.size() || Flow.Socket.TLSWants() == TTCPBlockSocket::TTLSWant::Write)
        Events |= POLLOUT;
    return Events;
}

// Reads what is there, then offers what is left to send; false on a
// failure (recorded on the socket).
bool Turn(TFlow &Flow)
{
    for (int Reads = 0; Reads < 1000; ++Reads) {
        const TRead Read = Flow.Socket.ReadAvailable();
        Flow.In += Flow.Socket.TakeHeld(Flow.Socket.BufferedBytes());
        if (Read == TRead::Closed) {
            Flow.Ended = true;
            break;
        }
        if (Read == TRead::Failed)
            return false;
        if (Read == TRead::Nothing)
            break;
    }
    if (Flow.Sent < Flow.Out.size()) {
        const long Taken = Flow.Socket.SendAvailable(Flow.Out.data() + Flow.Sent, Flow.Out.size() - Flow.Sent);
        if (Taken < 0)
            return false;
        Flow.Sent += static_cast<std::size_t>(Taken);
    }
    return true;
}

// Both ends send and receive at once until each got AExpect bytes from the
// other, as one event loop serving both sockets would.
bool Exchange(TFlow &A, TFlow &B, std::size_t AExpectA, std::size_t AExpectB, int Ms = 30000)
{
    const auto Deadline = TClock::now() + TMs(Ms);
    if (!Turn(A) || !Turn(B))
        return false;
    for (int Round = 0; Round < 1000000 && TClock::now() < Deadline; ++Round) {
        if (A.In.size() >= AExpectA && B.In.size() >= AExpectB && A.Sent == A.Out.size() && B.Sent == B.Out.size())
            return true;
        pollfd Polls[2] = {{FdOf(A.Socket), EventsFor(A), 0}, {FdOf(B.Socket), EventsFor(B), 0}};
        // Bytes already inside TLS are ready without the socket saying so.
        const int Wait = (A.Socket.TLSPending() || B.Socket.TLSPending()) ? 0 : 50;
        poll(Polls, 2, Wait);
        if ((Polls[0].revents != 0 || A.Socket.TLSPending()) && !Turn(A))
            return false;
        if ((Polls[1].revents != 0 || B.Socket.TLSPending()) && !Turn(B))
            return false;
    }
    return false;
}

// The first TLS record a raw peer receives (the ClientHello), at most 5 s.
std::string ReceiveRecord(int Fd)
{
    const std::string Header = ReceiveUpTo(Fd, 5, 5000);
    if (Header.size() < 5)
        return Header;
    const std::size_t Length = (static_cast<unsigned char>(Header[3]) << 8) | static_cast<unsigned char>(Header[4]);
    return Header + ReceiveUpTo(Fd, Length, 5000);
}

// The server name a ClientHello record carries, if any (RFC 6066, 3).
std::optional<std::string> ServerNameOf(const std::string &Record)
{
    const auto *B = reinterpret_cast<const unsigned char *>(Record.data());
    const std::size_t Size = Record.size();
    auto U16 = [B](std::size_t At) { return static_cast<std::size_t>((B[At] << 8) | B[At + 1]); };
    // Record header 5, handshake header 4, version 2, random 32.
    std::size_t At = 5 + 4 + 2 + 32;
    if (At + 1 > Size)
        return std::nullopt;
    At += 1 + B[At];           // session id
    if (At + 2 > Size)
        return std::nullopt;
    At += 2 + U16(At);         // cipher suites
    if (At + 1 > Size)
        return std::nullopt;
    At += 1 + B[At];           // compression methods
    if (At + 2 > Size)
        return std::nullopt;
    const std::size_t End = std::min(Size, At + 2 + U16(At));
    At += 2;
    while (At + 4 <= End) {
        const std::size_t Type = U16(At);
        const std::size_t Length = U16(At + 2);
        At += 4;
        if (Type == 0 && Length >= 5 && At + Length <= End) {
            // list length 2, name type 1 (host_name = 0), name length 2
            const std::size_t NameLength = U16(At + 3);
            if (B[At + 2] == 0 && At + 5 + NameLength <= End)
                return Record.substr(At + 5, NameLength);
        }
        At += Length;
    }
    return std::nullopt;
}

// What one test needs of certificates: a test CA, its server certificate
// for localhost / 127.0.0.1 / ::1, and files to hand to contexts.
class TLSFixture : public testing::Test {
protected:
    void SetUp() override
    {
        CA = tlscerts::MakeCA("LineTalk Test CA");
        Leaf = tlscerts::MakeLeaf(CA);
        CAFile = Dir.Write("ca.pem", CA.CertificatePem);
        ASSERT_TRUE(ServerContext.SetupServerPem(Leaf.CertificatePem, Leaf.KeyPem)) << ServerContext.LastErrorDesc();
        ASSERT_TRUE(ClientContext.SetupClient(CAFile)) << ClientContext.LastErrorDesc();
    }

    // A pair with TLS established over it: the client trusts the test CA.
    void Established(TPair &Pair, int Family = AF_INET)
    {
        ASSERT_NO_FATAL_FAILURE(MakePair(Pair, Family));
        ASSERT_TRUE(Pair.Client.StartTLSClient(LoopbackText(Family), true, ClientContext))
            << Pair.Client.LastErrorDesc();
        ASSERT_TRUE(Pair.Server.StartTLSServer(ServerContext)) << Pair.Server.LastErrorDesc();
        const TOutcome Out = Handshake(Pair.Client, Pair.Server);
        ASSERT_EQ(Out.Client, TStep::Done) << Pair.Client.LastErrorDesc();
        ASSERT_EQ(Out.Server, TStep::Done) << Pair.Server.LastErrorDesc();
    }

    tlscerts::TTempDir Dir;
    TIdentity CA;
    TIdentity Leaf;
    std::string CAFile;
    tls::TTLSContext ServerContext;
    tls::TTLSContext ClientContext;
};

// --- Verification ---------------------------------------------------------

enum class TServerCert { FromTestCA, SelfSigned, Expired, NotYetValid, OtherCA, NamesOnly };
enum class TTrust {
    CAFile,       // the test CA's file given to the client context
    SslCertFile,  // the test CA's file named by SSL_CERT_FILE
    System,       // a fresh context on the system store
    Shared,       // StartTLSClient without a context: the shared system one
};

struct TVerifyCase {
    const char *Name;
    TServerCert Cert;
    TTrust Trust;
    const char *Host;
    int Family;
    bool Verify;
    // The client's outcome: 0 for a completed handshake, else code and text.
    int Code;
    const char *Desc;
    // What the server records when the client refused it ("" when it did not).
    const char *ServerDesc;
    bool Verified;
    const char *VerifyError;
};

class TLSVerify : public TLSFixture, public testing::WithParamInterface<TVerifyCase> {};

TIdentity ServerIdentity(TServerCert Kind, const TIdentity &CA)
{
    tlscerts::TLeafOptions Options;
    switch (Kind) {
    case TServerCert::FromTestCA:
        return tlscerts::MakeLeaf(CA);
    case TServerCert::SelfSigned:
        return tlscerts::MakeSelfSigned();
    case TServerCert::Expired:
        Options.NotBeforeDays = -60;
        Options.NotAfterDays = -1;
        return tlscerts::MakeLeaf(CA, Options);
    case TServerCert::NotYetValid:
        Options.NotBeforeDays = 2;
        Options.NotAfterDays = 60;
        return tlscerts::MakeLeaf(CA, Options);
    case TServerCert::OtherCA:
        return tlscerts::MakeLeaf(tlscerts::MakeCA("Somebody Else's CA"));
    case TServerCert::NamesOnly:
        Options.AltNames = {"DNS:localhost"};
        return tlscerts::MakeLeaf(CA, Options);
    }
    return {};
}

// Sets an environment variable for one scope and puts the old value back.
class TEnvironment {
public:
    TEnvironment(const char *AName, const std::string &AValue) : FName(AName)
    {
        if (const char *Old = std::getenv(AName))
            FOld = Old;
        setenv(AName, AValue.c_str(), 1);
    }
    ~TEnvironment()
    {
        if (FOld)
            setenv(FName, FOld->c_str(), 1);
        else
            unsetenv(FName);
    }

private:
    const char *FName;
    std::optional<std::string> FOld;
};

TEST_P(TLSVerify, HandshakeAndPeerInfo)
{
    const TVerifyCase &Case = GetParam();
    if (Case.Family == AF_INET6 && !HaveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    const TIdentity Server = ServerIdentity(Case.Cert, CA);
    tls::TTLSContext ServerSide;
    ASSERT_TRUE(ServerSide.SetupServerPem(Server.CertificatePem, Server.KeyPem)) << ServerSide.LastErrorDesc();

    tls::TTLSContext ClientSide;
    switch (Case.Trust) {
    case TTrust::CAFile:
        ASSERT_TRUE(ClientSide.SetupClient(CAFile)) << ClientSide.LastErrorDesc();
        break;
    case TTrust::SslCertFile: {
        const TEnvironment Trust("SSL_CERT_FILE", CAFile);
        ASSERT_TRUE(ClientSide.SetupClient()) << ClientSide.LastErrorDesc();
        break;
    }
    case TTrust::System:
        ASSERT_TRUE(ClientSide.SetupClient()) << ClientSide.LastErrorDesc();
        break;
    case TTrust::Shared:
        break;
    }

    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(Pair, Case.Family));
    const bool Started = Case.Trust == TTrust::Shared ? Pair.Client.StartTLSClient(Case.Host, Case.Verify)
                                                      : Pair.Client.StartTLSClient(Case.Host, Case.Verify, ClientSide);
    ASSERT_TRUE(Started) << Pair.Client.LastErrorDesc();
    ASSERT_TRUE(Pair.Server.StartTLSServer(ServerSide)) << Pair.Server.LastErrorDesc();
    EXPECT_FALSE(Pair.Client.TLSEstablished());

    const TOutcome Out = Handshake(Pair.Client, Pair.Server);
    const tls::TPeerInfo &Peer = Pair.Client.TLSPeer();
    if (Case.Code == 0) {
        ASSERT_EQ(Out.Client, TStep::Done) << Pair.Client.LastErrorDesc();
        ASSERT_EQ(Out.Server, TStep::Done) << Pair.Server.LastErrorDesc();
        EXPECT_EQ(Pair.Client.LastError(), 0) << Pair.Client.LastErrorDesc();
        EXPECT_TRUE(Pair.Client.TLSEstablished());
        EXPECT_EQ(Peer.Protocol, "TLSv1.3");
        EXPECT_FALSE(Peer.Cipher.empty());
        // Done stays done, with nothing more to do.
        EXPECT_EQ(Pair.Client.ContinueTLS(), TStep::Done);
    } else {
        EXPECT_EQ(Out.Client, TStep::Failed);
        EXPECT_EQ(Pair.Client.LastError(), Case.Code);
        EXPECT_EQ(Pair.Client.LastErrorDesc(), Case.Desc);
        EXPECT_FALSE(Pair.Client.TLSEstablished());
        // The refused server hears why, in words of its own.
        EXPECT_EQ(Out.Server, TStep::Failed);
        EXPECT_EQ(Pair.Server.LastError(), wsa::TlsHandshake);
        EXPECT_EQ(Pair.Server.LastErrorDesc(), Case.ServerDesc);
        // A failed handshake stays failed.
        EXPECT_EQ(Pair.Client.ContinueTLS(), TStep::Failed);
        EXPECT_EQ(Pair.Client.LastErrorDesc(), Case.Desc);
    }
    // The certificate is known either way, refused or not.
    EXPECT_TRUE(Peer.HasCertificate);
    EXPECT_EQ(Peer.Fingerprint, tlscerts::Fingerprint(Server.CertificatePem));
    EXPECT_EQ(Peer.Subject, "CN=localhost");
    EXPECT_EQ(Peer.Issuer, Case.Cert == TServerCert::SelfSigned ? "CN=localhost"
                           : Case.Cert == TServerCert::OtherCA  ? "CN=Somebody Else's CA"
                                                                : "CN=LineTalk Test CA");
    EXPECT_EQ(Peer.NotBefore.size(), 20u) << Peer.NotBefore;
    EXPECT_EQ(Peer.NotAfter.size(), 20u) << Peer.NotAfter;
    EXPECT_EQ(Peer.Verified, Case.Verified);
    EXPECT_EQ(Peer.VerifyError, Case.VerifyError);
    EXPECT_EQ(Peer.VerifyResult == 0, Case.Verified);
    // The socket keeps it past the close, for a window to show.
    const std::string Fingerprint = Peer.Fingerprint;
    Pair.Client.CloseSocket();
    EXPECT_EQ(Pair.Client.TLSPeer().Fingerprint, Fingerprint);
}

const TVerifyCase VerifyCases[] = {
    {"TrustedByCAFile", TServerCert::FromTestCA, TTrust::CAFile, "localhost", AF_INET, true, 0, "", "", true, ""},
    {"TrustedBySslCertFile", TServerCert::FromTestCA, TTrust::SslCertFile, "localhost", AF_INET, true, 0, "", "", true,
     ""},
    {"HostNameIsCaseBlindAndMayEndInADot", TServerCert::FromTestCA, TTrust::CAFile, "LocalHost.", AF_INET, true, 0, "",
     "", true, ""},
    {"UnknownToTheSystemStore", TServerCert::FromTestCA, TTrust::System, "localhost", AF_INET, true, wsa::TlsVerify,
     "TLS: certificate verify failed: unable to get local issuer certificate", "TLS: handshake failed: tlsv1 alert unknown ca",
     false, "unable to get local issuer certificate"},
    {"SelfSignedRefused", TServerCert::SelfSigned, TTrust::Shared, "localhost", AF_INET, true, wsa::TlsVerify,
     "TLS: certificate verify failed: self-signed certificate", "TLS: handshake failed: tlsv1 alert unknown ca", false,
     "self-signed certificate"},
    {"SelfSignedAcceptedWithoutVerification", TServerCert::SelfSigned, TTrust::Shared, "localhost", AF_INET, false, 0,
     "", "", false, "self-signed certificate"},
    {"WrongHostName", TServerCert::FromTestCA, TTrust::CAFile, "wrong.example", AF_INET, true, wsa::TlsVerify,
     "TLS: certificate verify failed: hostname mismatch", "TLS: handshake failed: sslv3 alert bad certificate", false,
     "hostname mismatch"},
    {"WrongHostNameAcceptedWithoutVerification", TServerCert::FromTestCA, TTrust::CAFile, "wrong.example", AF_INET,
     false, 0, "", "", false, "hostname mismatch"},
    {"Expired", TServerCert::Expired, TTrust::CAFile, "localhost", AF_INET, true, wsa::TlsVerify,
     "TLS: certificate verify failed: certificate has expired", "TLS: handshake failed: sslv3 alert certificate expired",
     false, "certificate has expired"},
    {"NotYetValid", TServerCert::NotYetValid, TTrust::CAFile, "localhost", AF_INET, true, wsa::TlsVerify,
     "TLS: certificate verify failed: certificate is not yet valid", "TLS: handshake failed: sslv3 alert bad certificate",
     false, "certificate is not yet valid"},
    {"UnknownIssuer", TServerCert::OtherCA, TTrust::CAFile, "localhost", AF_INET, true, wsa::TlsVerify,
     "TLS: certificate verify failed: unable to get local issuer certificate",
     "TLS: handshake failed: tlsv1 alert unknown ca", false, "unable to get local issuer certificate"},
    {"IPv4Address", TServerCert::FromTestCA, TTrust::CAFile, "127.0.0.1", AF_INET, true, 0, "", "", true, ""},
    {"IPv6Address", TServerCert::FromTestCA, TTrust::CAFile, "::1", AF_INET6, true, 0, "", "", true, ""},
    {"IPv6AddressInBrackets", TServerCert::FromTestCA, TTrust::CAFile, "[::1]", AF_INET6, true, 0, "", "", true, ""},
    {"AddressNotInTheCertificate", TServerCert::NamesOnly, TTrust::CAFile, "127.0.0.1", AF_INET, true, wsa::TlsVerify,
     "TLS: certificate verify failed: IP address mismatch", "TLS: handshake failed: sslv3 alert bad certificate", false,
     "IP address mismatch"},
    // The name check goes by the host given, not by the address connected to.
    {"AddressWhereANameWasExpected", TServerCert::FromTestCA, TTrust::CAFile, "127.0.0.2", AF_INET, true,
     wsa::TlsVerify, "TLS: certificate verify failed: IP address mismatch",
     "TLS: handshake failed: sslv3 alert bad certificate", false, "IP address mismatch"},
};

INSTANTIATE_TEST_SUITE_P(Table, TLSVerify, testing::ValuesIn(VerifyCases),
                         [](const testing::TestParamInfo<TVerifyCase> &Info) { return Info.param.Name; });

TEST_F(TLSFixture, EmptyHostMeansThePeersAddress)
{
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(Pair));
    ASSERT_TRUE(Pair.Client.StartTLSClient("", true, ClientContext));
    ASSERT_TRUE(Pair.Server.StartTLSServer(ServerContext));
    const TOutcome Out = Handshake(Pair.Client, Pair.Server);
    EXPECT_EQ(Out.Client, TStep::Done) << Pair.Client.LastErrorDesc();
    EXPECT_TRUE(Pair.Client.TLSPeer().Verified);
}

TEST_F(TLSFixture, ServerSideKnowsProtocolAndCipherButNoCertificate)
{
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(Established(Pair));
    const tls::TPeerInfo &Peer = Pair.Server.TLSPeer();
    EXPECT_EQ(Peer.Protocol, "TLSv1.3");
    EXPECT_EQ(Peer.Cipher, Pair.Client.TLSPeer().Cipher);
    EXPECT_FALSE(Peer.HasCertificate);
    EXPECT_FALSE(Peer.Verified);
    EXPECT_EQ(Peer.Fingerprint, "");
}

// The other side's versions decide: TLS 1.2 is still spoken, nothing older.
struct TVersionCase {
    const char *Name;
    int Min;
    int Max;
    const char *Protocol;  // "" when the client refuses
    const char *Desc;
};

class TLSVersion : public TLSFixture, public testing::WithParamInterface<TVersionCase> {};

TEST_P(TLSVersion, TwelveAndThirteenOnly)
{
    const TVersionCase &Case = GetParam();
    tls::TTLSContext Server;
    ASSERT_TRUE(Server.SetupServerPem(Leaf.CertificatePem, Leaf.KeyPem));
    // Older versions need a lower security level than the system's default.
    if (Case.Min < TLS1_2_VERSION)
        SSL_CTX_set_security_level(Server.Handle(), 0);
    ASSERT_EQ(SSL_CTX_set_min_proto_version(Server.Handle(), Case.Min), 1);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(Server.Handle(), Case.Max), 1);
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(Pair));
    ASSERT_TRUE(Pair.Client.StartTLSClient("localhost", true, ClientContext));
    ASSERT_TRUE(Pair.Server.StartTLSServer(Server));
    const TOutcome Out = Handshake(Pair.Client, Pair.Server);
    if (*Case.Protocol != '\0') {
        ASSERT_EQ(Out.Client, TStep::Done) << Pair.Client.LastErrorDesc();
        EXPECT_EQ(Pair.Client.TLSPeer().Protocol, Case.Protocol);
        EXPECT_TRUE(Pair.Client.TLSPeer().Verified);
        TFlow Client{Pair.Client, Pattern(100000, 5)};
        TFlow Server{Pair.Server, Pattern(100000, 6)};
        ASSERT_TRUE(Exchange(Client, Server, 100000, 100000, 10000));
        EXPECT_TRUE(Client.In == Server.Out);
        EXPECT_TRUE(Server.In == Client.Out);
    } else {
        EXPECT_EQ(Out.Client, TStep::Failed);
        EXPECT_EQ(Pair.Client.LastError(), wsa::TlsHandshake);
        EXPECT_EQ(Pair.Client.LastErrorDesc(), Case.Desc);
    }
}

const TVersionCase VersionCases[] = {
    {"TLS13", TLS1_3_VERSION, TLS1_3_VERSION, "TLSv1.3", ""},
    {"TLS12", TLS1_2_VERSION, TLS1_2_VERSION, "TLSv1.2", ""},
    {"TLS11Refused", TLS1_1_VERSION, TLS1_1_VERSION, "", "TLS: handshake failed: tlsv1 alert protocol version"},
};

INSTANTIATE_TEST_SUITE_P(Table, TLSVersion, testing::ValuesIn(VersionCases),
                         [](const testing::TestParamInfo<TVersionCase> &Info) { return Info.param.Name; });

// --- Server Name Indication -----------------------------------------------

struct TNameCase {
    const char *Name;
    const char *Host;
    std::optional<std::string> Sent;
};

class TLSServerName : public testing::TestWithParam<TNameCase> {};

TEST_P(TLSServerName, NamesGoOutAddressesNever)
{
    const TNameCase &Case = GetParam();
    TRawServer Pair;
    ASSERT_NO_FATAL_FAILURE(MakeRawServer(Pair));
    ASSERT_TRUE(Pair.Client.StartTLSClient(Case.Host, true)) << Pair.Client.LastErrorDesc();
    ASSERT_EQ(Pair.Client.ContinueTLS(), TStep::WantRead);
    const std::string Hello = ReceiveRecord(Pair.Peer.Get());
    ASSERT_GT(Hello.size(), 50u);
    ASSERT_EQ(Hello[0], 0x16) << "not a handshake record";
    EXPECT_EQ(ServerNameOf(Hello), Case.Sent);
}

const TNameCase NameCases[] = {
    {"HostName", "localhost", "localhost"},
    {"DotAtTheEndLeftOff", "example.org.", "example.org"},
    {"IPv4Address", "127.0.0.1", std::nullopt},
    {"IPv6Address", "::1", std::nullopt},
    {"IPv6AddressInBrackets", "[::1]", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, TLSServerName, testing::ValuesIn(NameCases),
                         [](const testing::TestParamInfo<TNameCase> &Info) { return Info.param.Name; });

// --- Peers that misbehave during the handshake ------------------------------

struct TMisbehaviour {
    const char *Name;
    // What the raw server does after it received the ClientHello.
    void (*Act)(TFd &Peer);
    const char *Desc;
};

class TLSHandshakeFailure : public testing::TestWithParam<TMisbehaviour> {};

TEST_P(TLSHandshakeFailure, GivesAClearErrorAndNeverWaits)
{
    const TMisbehaviour &Case = GetParam();
    TRawServer Pair;
    ASSERT_NO_FATAL_FAILURE(MakeRawServer(Pair));
    ASSERT_TRUE(Pair.Client.StartTLSClient("localhost", true));
    ASSERT_EQ(Pair.Client.ContinueTLS(), TStep::WantRead);
    ASSERT_GT(ReceiveRecord(Pair.Peer.Get()).size(), 5u);
    Case.Act(Pair.Peer);

    TStep Step = TStep::WantRead;
    for (int Turn = 0; Turn < 100 && Waiting(Step); ++Turn) {
        if (!WaitFor(FdOf(Pair.Client), EventsFor(Step), 50))
            continue;
        const auto Start = TClock::now();
        Step = Pair.Client.ContinueTLS();
        EXPECT_LT(ElapsedSince(Start), Margin);
    }
    EXPECT_EQ(Step, TStep::Failed);
    EXPECT_EQ(Pair.Client.LastError(), wsa::TlsHandshake);
    EXPECT_EQ(Pair.Client.LastErrorDesc(), Case.Desc);
    EXPECT_FALSE(Pair.Client.TLSPeer().HasCertificate);
    EXPECT_EQ(Pair.Client.TLSPeer().Protocol, "");
    // The window gives up on it for that reason; nothing is left open and
    // the words stay.
    const int Fd = FdOf(Pair.Client);
    Pair.Client.Abort(Pair.Client.LastError());
    EXPECT_EQ(fcntl(Fd, F_GETFD), -1);
    EXPECT_EQ(Pair.Client.LastError(), wsa::TlsHandshake);
    EXPECT_EQ(Pair.Client.LastErrorDesc(), Case.Desc);
}

const TMisbehaviour Misbehaviours[] = {
    {"AnswersInHTTP", [](TFd &Peer) { SendAll(Peer.Get(), "HTTP/1.0 400 Bad Request\r\n\r\n"); },
     "TLS: handshake failed: wrong version number"},
    {"AnswersWithNoise", [](TFd &Peer) { SendAll(Peer.Get(), Pattern(3000, 11)); },
     "TLS: handshake failed: wrong version number"},
    {"Closes", [](TFd &Peer) { Peer.Reset(); }, "TLS: handshake failed: unexpected eof while reading"},
    {"Resets",
     [](TFd &Peer) {
         SetAbortiveClose(Peer.Get());
         Peer.Reset();
     },
     "TLS: handshake failed: Connection reset by peer"},
};

INSTANTIATE_TEST_SUITE_P(Table, TLSHandshakeFailure, testing::ValuesIn(Misbehaviours),
                         [](const testing::TestParamInfo<TMisbehaviour> &Info) { return Info.param.Name; });

TEST_F(TLSFixture, ServerFacingAPlainHTTPClientSaysSo)
{
    const TFd Listening = Listener();
    ASSERT_TRUE(Listening.Valid());
    const TFd Peer = ConnectTo(LocalPort(Listening.Get()));
    TFd Accepted = AcceptWithin(Listening.Get(), 5000);
    ASSERT_TRUE(Accepted.Valid());
    TTCPBlockSocket Server;
    Server.SetSocket(static_cast<std::uint32_t>(Accepted.Release()));
    ASSERT_TRUE(Server.StartTLSServer(ServerContext));
    ASSERT_TRUE(SendAll(Peer.Get(), "GET / HTTP/1.0\r\n\r\n"));
    TStep Step = Server.ContinueTLS();
    for (int Turn = 0; Turn < 100 && Waiting(Step); ++Turn)
        if (WaitFor(FdOf(Server), EventsFor(Step), 50))
            Step = Server.ContinueTLS();
    EXPECT_EQ(Step, TStep::Failed);
    EXPECT_EQ(Server.LastError(), wsa::TlsHandshake);
    EXPECT_EQ(Server.LastErrorDesc(), "TLS: handshake failed: http request");
}

// A peer that says nothing keeps the handshake waiting to read, and no step
// waits for it: the caller's own deadline ends it.
class TLSStall : public TLSFixture, public testing::WithParamInterface<bool> {};

TEST_P(TLSStall, StaysWantReadAndNeverBlocks)
{
    const bool AsServer = GetParam();
    TRawServer Raw;
    TTCPBlockSocket Server;
    TFd RawClient;
    TTCPBlockSocket *Side = &Raw.Client;
    if (AsServer) {
        const TFd Listening = Listener();
        ASSERT_TRUE(Listening.Valid());
        RawClient = ConnectTo(LocalPort(Listening.Get()));
        TFd Accepted = AcceptWithin(Listening.Get(), 5000);
        ASSERT_TRUE(Accepted.Valid());
        Server.SetSocket(static_cast<std::uint32_t>(Accepted.Release()));
        ASSERT_TRUE(Server.StartTLSServer(ServerContext));
        Side = &Server;
    } else {
        ASSERT_NO_FATAL_FAILURE(MakeRawServer(Raw));
        ASSERT_TRUE(Raw.Client.StartTLSClient("localhost", true, ClientContext));
    }
    const auto Start = TClock::now();
    for (int Turn = 0; Turn < 6; ++Turn) {
        const auto Before = TClock::now();
        EXPECT_EQ(Side->ContinueTLS(), TStep::WantRead);
        EXPECT_LT(ElapsedSince(Before), Margin);
        EXPECT_EQ(Side->TLSWants(), TTCPBlockSocket::TTLSWant::Read);
        EXPECT_FALSE(WaitFor(FdOf(*Side), POLLIN, 50));
        // Reads and sends step it too, and wait no more than it does.
        EXPECT_EQ(Side->ReadAvailable(), TRead::Nothing);
        EXPECT_EQ(Side->SendAvailable("x", 1), 0);
    }
    EXPECT_LT(ElapsedSince(Start), TMs(5000));
    EXPECT_EQ(Side->LastError(), 0) << Side->LastErrorDesc();
    const int Fd = FdOf(*Side);
    Side->Abort(wsa::TimedOut);
    EXPECT_EQ(Side->LastErrorDesc(), "Connection timed out");
    EXPECT_EQ(fcntl(Fd, F_GETFD), -1);
}

INSTANTIATE_TEST_SUITE_P(Side, TLSStall, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &Info) {
                             return std::string(Info.param ? "Server" : "Client");
                         });

// --- After the handshake -------------------------------------------------------

TEST_F(TLSFixture, TenMegabytesEachWayArriveByteForByte)
{
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(Established(Pair));
    constexpr std::size_t Size = 10 * 1000 * 1000;
    TFlow Client{Pair.Client, Pattern(Size, 1)};
    TFlow Server{Pair.Server, Pattern(Size, 2)};
    ASSERT_TRUE(Exchange(Client, Server, Size, Size))
        << Pair.Client.LastErrorDesc() << " / " << Pair.Server.LastErrorDesc() << " after " << Client.In.size()
        << " and " << Server.In.size() << " bytes";
    EXPECT_EQ(Client.In.size(), Size);
    EXPECT_EQ(Server.In.size(), Size);
    EXPECT_TRUE(Client.In == Server.Out) << "the client got other bytes than the server sent";
    EXPECT_TRUE(Server.In == Client.Out) << "the server got other bytes than the client sent";
    EXPECT_EQ(Pair.Client.LastError(), 0) << Pair.Client.LastErrorDesc();
    EXPECT_EQ(Pair.Server.LastError(), 0) << Pair.Server.LastErrorDesc();
}

TEST_F(TLSFixture, ReadsAndSendsStepAHandshakeNobodyStepped)
{
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(Pair));
    ASSERT_TRUE(Pair.Client.StartTLSClient("localhost", true, ClientContext));
    ASSERT_TRUE(Pair.Server.StartTLSServer(ServerContext));
    TFlow Client{Pair.Client, "hello\r\n"};
    TFlow Server{Pair.Server, "welcome\r\n"};
    ASSERT_TRUE(Exchange(Client, Server, 9, 7, 5000)) << Pair.Client.LastErrorDesc() << Pair.Server.LastErrorDesc();
    EXPECT_EQ(Client.In, "welcome\r\n");
    EXPECT_EQ(Server.In, "hello\r\n");
    EXPECT_TRUE(Pair.Client.TLSEstablished());
    EXPECT_TRUE(Pair.Client.TLSPeer().Verified);
}

// A peer that does not read: SendAvailable takes what fits and then 0,
// naming what TLS waits for; offered again from where it stopped, every
// byte arrives once and in order, records cut anywhere included.
TEST_F(TLSFixture, SendAvailableTakesWhatFitsAndResumesExactly)
{
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(Established(Pair));
    const std::string Data = Pattern(16 * 1024 * 1024, 3);
    std::size_t Offset = 0;
    int Zeros = 0;
    for (int Call = 0; Call < 100000 && Zeros < 3 && Offset < Data.size(); ++Call) {
        const long Taken = Pair.Client.SendAvailable(Data.data() + Offset, Data.size() - Offset);
        ASSERT_GE(Taken, 0) << Pair.Client.LastErrorDesc();
        Zeros += Taken == 0 ? 1 : 0;
        Offset += static_cast<std::size_t>(Taken);
    }
    ASSERT_EQ(Zeros, 3);
    ASSERT_LT(Offset, Data.size()) << "the system took everything from a peer that never reads";
    EXPECT_EQ(Pair.Client.TLSWants(), TTCPBlockSocket::TTLSWant::Write);
    EXPECT_EQ(Pair.Client.LastError(), 0);

    TFlow Client{Pair.Client, Data};
    Client.Sent = Offset;
    TFlow Server{Pair.Server, ""};
    ASSERT_TRUE(Exchange(Client, Server, 0, Data.size())) << Pair.Client.LastErrorDesc() << Pair.Server.LastErrorDesc();
    EXPECT_TRUE(Server.In == Data);
}

TEST_F(TLSFixture, ReadsNoMoreThanAskedAndTellsWhatWaitsInside)
{
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(Established(Pair));
    const std::string Sent = Pattern(10000, 4);
    ASSERT_EQ(Pair.Server.SendAvailable(Sent.data(), Sent.size()), static_cast<long>(Sent.size()));
    ASSERT_TRUE(WaitFor(FdOf(Pair.Client), POLLIN, 5000));
    // One record of 10000 bytes; the socket may still be readable while the
    // rest of it arrives, so read until the first part shows.
    TRead Read = TRead::Nothing;
    for (int Turn = 0; Turn < 100 && Read == TRead::Nothing; ++Turn) {
        Read = Pair.Client.ReadAvailable(1000);
        if (Read == TRead::Nothing)
            WaitFor(FdOf(Pair.Client), POLLIN, 50);
    }
    ASSERT_EQ(Read, TRead::Data);
    EXPECT_EQ(Pair.Client.BufferedBytes(), 1000u);
    EXPECT_TRUE(Pair.Client.TLSPending());
    EXPECT_TRUE(Pair.Client.CanRead(0));
    // Nothing is left on the socket to wake anybody: the rest is inside TLS.
    EXPECT_FALSE(WaitFor(FdOf(Pair.Client), POLLIN, 0));
    EXPECT_EQ(Pair.Client.ReadAvailable(1 << 20), TRead::Data);
    EXPECT_FALSE(Pair.Client.TLSPending());
    EXPECT_EQ(Pair.Client.TakeHeld(Sent.size()), Sent);
    EXPECT_EQ(Pair.Client.ReadAvailable(), TRead::Nothing);
}

TEST_F(TLSFixture, LinesFollowTheSameRules)
{
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(Established(Pair));
    Pair.Client.ConvertLineEnd = true;
    const std::string Sent = std::string("a\r\nb\n\rc\rd\n") + std::string(TTCPBlockSocket::MaxLineLength + 10, 'L')
                             + "\r\nlast";
    TFlow Client{Pair.Client, ""};
    TFlow Server{Pair.Server, Sent};
    // Lines are taken here, not by Exchange: it only moves the bytes.
    const auto Deadline = TClock::now() + TMs(5000);
    while (Server.Sent < Sent.size() && TClock::now() < Deadline) {
        ASSERT_TRUE(Turn(Server));
        WaitFor(FdOf(Pair.Server), POLLOUT, 50);
    }
    while (Pair.Client.BufferedBytes() < Sent.size() - 4 && TClock::now() < Deadline) {
        WaitFor(FdOf(Pair.Client), POLLIN, 50);
        Pair.Client.ReadAvailable();
    }
    std::vector<std::string> Lines;
    std::string Line;
    while (Lines.size() < 10 && Pair.Client.TakeLine(Line))
        Lines.push_back(Line);
    EXPECT_EQ(Lines, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(Pair.Client.HeldOverlong());
    EXPECT_EQ(Pair.Client.TakeHeld(TTCPBlockSocket::MaxLineLength),
              std::string(TTCPBlockSocket::MaxLineLength, 'L'));
    ASSERT_TRUE(Pair.Client.TakeLine(Line));
    EXPECT_EQ(Line, std::string(10, 'L'));
    EXPECT_FALSE(Pair.Client.TakeLine(Line));
    EXPECT_EQ(Pair.Client.TakeHeld(), "last");
}

TEST_F(TLSFixture, BlockingCallsCarryTLSToo)
{
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(Established(Pair));
    Pair.Client.ConvertLineEnd = true;
    Pair.Server.SendString("one\r\ntwo\r\n");
    EXPECT_EQ(Pair.Server.LastError(), 0) << Pair.Server.LastErrorDesc();
    EXPECT_TRUE(Pair.Client.CanRead(5000));
    EXPECT_EQ(Pair.Client.RecvString(5000), "one");
    EXPECT_EQ(Pair.Client.RecvString(5000), "two");
    EXPECT_EQ(Pair.Client.LastError(), 0) << Pair.Client.LastErrorDesc();
    // Nothing more comes: the wait ends at its deadline.
    EXPECT_EQ(Pair.Client.RecvString(100), "");
    EXPECT_EQ(Pair.Client.LastError(), wsa::TimedOut);

    Pair.Client.SendString("packet");
    EXPECT_EQ(Pair.Server.RecvPacket(5000), "packet");
    EXPECT_EQ(Pair.Server.LastError(), 0) << Pair.Server.LastErrorDesc();
}

// --- The end of the stream ---------------------------------------------------

enum class TEndHow { CloseSocket, Abort, Reset };

struct TEndCase {
    const char *Name;
    TEndHow How;
    std::string Sent;
    bool Clean;
    std::vector<std::string> Lines;
    std::string Rest;
};

class TLSEnd : public TLSFixture, public testing::WithParamInterface<TEndCase> {};

// Data before the end comes first; then Closed with 10054 as for a plain
// socket, and TLSCleanClose() tells close_notify from a stream cut short.
TEST_P(TLSEnd, DataFirstThenClosedTellingHowItEnded)
{
    const TEndCase &Case = GetParam();
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(Established(Pair));
    Pair.Client.ConvertLineEnd = true;
    if (!Case.Sent.empty()) {
        ASSERT_EQ(Pair.Server.SendAvailable(Case.Sent.data(), Case.Sent.size()), static_cast<long>(Case.Sent.size()));
    }
    const auto Start = TClock::now();
    switch (Case.How) {
    case TEndHow::CloseSocket:
        // Never waits for the client's close_notify (it would wait for
        // ever: the client runs on this very thread).
        Pair.Server.CloseSocket();
        break;
    case TEndHow::Abort:
        Pair.Server.Abort(wsa::TimedOut);
        break;
    case TEndHow::Reset:
        Pair.Server.SetLinger(true, 0);
        Pair.Server.Abort(wsa::TimedOut);
        break;
    }
    EXPECT_LT(ElapsedSince(Start), Margin);
    ASSERT_TRUE(WaitFor(FdOf(Pair.Client), POLLRDHUP, 5000));

    TRead Read = TRead::Nothing;
    std::size_t Reads = 0;
    for (; Reads < 10 && (Read == TRead::Nothing || Read == TRead::Data); ++Reads) {
        Read = Pair.Client.ReadAvailable();
        if (Read == TRead::Data) {
            EXPECT_EQ(Pair.Client.LastError(), 0);
        }
    }
    EXPECT_EQ(Read, TRead::Closed);
    EXPECT_EQ(Pair.Client.LastError(), wsa::ConnReset) << Pair.Client.LastErrorDesc();
    EXPECT_EQ(Pair.Client.LastErrorDesc(), "Connection reset by peer");
    EXPECT_EQ(Pair.Client.TLSCleanClose(), Case.Clean);
    // A reset reads as the peer closing, told apart as on a plain socket.
    EXPECT_EQ(Pair.Client.PeerReset(), Case.How == TEndHow::Reset);
    // And it keeps saying so.
    EXPECT_EQ(Pair.Client.ReadAvailable(), TRead::Closed);
    EXPECT_EQ(Pair.Client.TLSCleanClose(), Case.Clean);
    EXPECT_EQ(Pair.Client.PeerReset(), Case.How == TEndHow::Reset);

    std::vector<std::string> Lines;
    std::string Line;
    while (Lines.size() < 10 && Pair.Client.TakeLine(Line))
        Lines.push_back(Line);
    EXPECT_EQ(Lines, Case.Lines);
    EXPECT_EQ(Pair.Client.TakeHeld(), Case.Rest);
}

const TEndCase EndCases[] = {
    {"CloseNotify", TEndHow::CloseSocket, "", true, {}, ""},
    {"CloseNotifyBehindLines", TEndHow::CloseSocket, "a\r\nb\r\npartial", true, {"a", "b"}, "partial"},
    {"EndWithoutCloseNotify", TEndHow::Abort, "", false, {}, ""},
    {"EndWithoutCloseNotifyBehindLines", TEndHow::Abort, "a\r\nb\r\npartial", false, {"a", "b"}, "partial"},
    {"Reset", TEndHow::Reset, "", false, {}, ""},
    {"ResetBehindLines", TEndHow::Reset, "a\r\nb\r\npartial", false, {"a", "b"}, "partial"},
};

INSTANTIATE_TEST_SUITE_P(Table, TLSEnd, testing::ValuesIn(EndCases),
                         [](const testing::TestParamInfo<TEndCase> &Info) { return Info.param.Name; });

TEST_F(TLSFixture, CleanCloseIsNotAPlainSocketsBusiness)
{
    TConnected Plain;
    ASSERT_NO_FATAL_FAILURE(Connect(Plain));
    Plain.Peer.Reset();
    ASSERT_TRUE(WaitFor(FdOf(Plain.Socket), POLLRDHUP, 5000));
    EXPECT_EQ(Plain.Socket.ReadAvailable(), TRead::Closed);
    EXPECT_FALSE(Plain.Socket.TLSCleanClose());
    EXPECT_FALSE(Plain.Socket.TLSActive());
    EXPECT_EQ(Plain.Socket.TLSWants(), TTCPBlockSocket::TTLSWant::Nothing);
}

TEST_F(TLSFixture, SendingAfterThePeerResetFailsWith10054)
{
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(Established(Pair));
    Pair.Server.SetLinger(true, 0);
    Pair.Server.Abort(wsa::TimedOut);
    ASSERT_TRUE(WaitFor(FdOf(Pair.Client), POLLERR | POLLHUP, 5000));
    const std::string Data(1000, 'x');
    long Taken = 0;
    for (int I = 0; I < 3 && Taken >= 0; ++I)
        Taken = Pair.Client.SendAvailable(Data.data(), Data.size());
    EXPECT_EQ(Taken, -1);
    EXPECT_EQ(Pair.Client.LastError(), wsa::ConnReset) << Pair.Client.LastErrorDesc();
    // A read after the failed send meets the same reset: the peer closed,
    // not a TLS failure.
    EXPECT_EQ(Pair.Client.ReadAvailable(), TRead::Closed);
    EXPECT_EQ(Pair.Client.LastError(), wsa::ConnReset) << Pair.Client.LastErrorDesc();
    EXPECT_TRUE(Pair.Client.PeerReset());
    // A later close neither sends close_notify into the dead connection nor
    // fails.
    Pair.Client.CloseSocket();
    EXPECT_EQ(Pair.Client.Socket(), INVALID_SOCKET);
}

// --- STARTTLS ------------------------------------------------------------------

// Which side has plain bytes held in its buffer when both switch to TLS.
class TLSUpgrade : public TLSFixture, public testing::WithParamInterface<bool> {};

TEST_P(TLSUpgrade, PlainBytesHeldComeOutFirstThenTLS)
{
    const bool ServerHolds = GetParam();
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(Pair));
    Pair.Client.ConvertLineEnd = true;
    Pair.Server.ConvertLineEnd = true;
    TTCPBlockSocket &Holder = ServerHolds ? Pair.Server : Pair.Client;
    TTCPBlockSocket &Other = ServerHolds ? Pair.Client : Pair.Server;

    // A plain exchange first: the holder reads more than it takes.
    const std::string Plain = "STARTTLS\r\nheld one\r\nheld two\r\n";
    ASSERT_EQ(Other.SendAvailable(Plain.data(), Plain.size()), static_cast<long>(Plain.size()));
    for (int Turn = 0; Turn < 100 && Holder.BufferedBytes() < Plain.size(); ++Turn) {
        WaitFor(FdOf(Holder), POLLIN, 50);
        Holder.ReadAvailable();
    }
    std::string Line;
    ASSERT_TRUE(Holder.TakeLine(Line));
    EXPECT_EQ(Line, "STARTTLS");
    const std::size_t Held = Holder.BufferedBytes();
    ASSERT_EQ(Held, std::string("held one\r\nheld two\r\n").size());

    ASSERT_TRUE(Pair.Client.StartTLSClient("localhost", true, ClientContext)) << Pair.Client.LastErrorDesc();
    ASSERT_TRUE(Pair.Server.StartTLSServer(ServerContext)) << Pair.Server.LastErrorDesc();
    EXPECT_EQ(Holder.HeldBeforeTLS(), Held);
    EXPECT_EQ(Other.HeldBeforeTLS(), 0u);
    const TOutcome Out = Handshake(Pair.Client, Pair.Server);
    ASSERT_EQ(Out.Client, TStep::Done) << Pair.Client.LastErrorDesc();
    ASSERT_EQ(Out.Server, TStep::Done) << Pair.Server.LastErrorDesc();
    EXPECT_TRUE(Pair.Client.TLSPeer().Verified);

    TFlow HolderFlow{Holder, "reply\r\n"};
    TFlow OtherFlow{Other, "secret\r\n"};
    ASSERT_TRUE(Exchange(HolderFlow, OtherFlow, Held + 8, 7, 5000));
    // Exchange took the held bytes out as they came; put the story together.
    const std::string All = HolderFlow.In;
    EXPECT_EQ(All, "held one\r\nheld two\r\nsecret\r\n");
    EXPECT_EQ(OtherFlow.In, "reply\r\n");
    EXPECT_EQ(Holder.HeldBeforeTLS(), 0u);
}

TEST_P(TLSUpgrade, HeldBytesAreCountedDownLineByLine)
{
    const bool ServerHolds = GetParam();
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(Pair));
    TTCPBlockSocket &Holder = ServerHolds ? Pair.Server : Pair.Client;
    TTCPBlockSocket &Other = ServerHolds ? Pair.Client : Pair.Server;
    Holder.ConvertLineEnd = true;
    // The plain part ends in a lone CR; its LF partner is the first byte
    // that comes over TLS, and the line rules treat them as one line end.
    const std::string Plain = "one\r\ntwo\r";
    ASSERT_EQ(Other.SendAvailable(Plain.data(), Plain.size()), static_cast<long>(Plain.size()));
    for (int Turn = 0; Turn < 100 && Holder.BufferedBytes() < Plain.size(); ++Turn) {
        WaitFor(FdOf(Holder), POLLIN, 50);
        Holder.ReadAvailable();
    }
    ASSERT_EQ(Holder.BufferedBytes(), Plain.size());
    ASSERT_TRUE(Pair.Client.StartTLSClient("localhost", true, ClientContext));
    ASSERT_TRUE(Pair.Server.StartTLSServer(ServerContext));
    EXPECT_EQ(Holder.HeldBeforeTLS(), Plain.size());

    std::string Line;
    ASSERT_TRUE(Holder.TakeLine(Line));
    EXPECT_EQ(Line, "one");
    EXPECT_EQ(Holder.HeldBeforeTLS(), 4u);
    ASSERT_TRUE(Holder.TakeLine(Line));
    EXPECT_EQ(Line, "two");
    EXPECT_EQ(Holder.HeldBeforeTLS(), 0u);

    const TOutcome Out = Handshake(Pair.Client, Pair.Server);
    ASSERT_EQ(Out.Client, TStep::Done) << Pair.Client.LastErrorDesc();
    ASSERT_EQ(Out.Server, TStep::Done) << Pair.Server.LastErrorDesc();
    const std::string Secret = "\nthree\r\n";
    ASSERT_EQ(Other.SendAvailable(Secret.data(), Secret.size()), static_cast<long>(Secret.size()));
    for (int Turn = 0; Turn < 100 && !Holder.LineBuffered(); ++Turn) {
        WaitFor(FdOf(Holder), POLLIN, 50);
        Holder.ReadAvailable();
    }
    ASSERT_TRUE(Holder.TakeLine(Line));
    EXPECT_EQ(Line, "three");
    EXPECT_EQ(Holder.BufferedBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Holder, TLSUpgrade, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &Info) {
                             return std::string(Info.param ? "Server" : "Client");
                         });

// --- Starting TLS ----------------------------------------------------------------

TEST_F(TLSFixture, StartingWhereItCannotStartSaysWhy)
{
    TTCPBlockSocket Never;
    EXPECT_FALSE(Never.StartTLSClient("localhost", true, ClientContext));
    EXPECT_EQ(Never.LastError(), wsa::Invalid);
    EXPECT_FALSE(Never.StartTLSServer(ServerContext));
    EXPECT_EQ(Never.LastError(), wsa::Invalid);
    EXPECT_EQ(Never.ContinueTLS(), TStep::Failed);
    EXPECT_EQ(Never.LastError(), wsa::Invalid);

    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(Pair));
    // A plain socket has no handshake to step.
    EXPECT_EQ(Pair.Client.ContinueTLS(), TStep::Failed);
    EXPECT_EQ(Pair.Client.LastError(), wsa::Invalid);
    // Contexts of the wrong side.
    EXPECT_FALSE(Pair.Client.StartTLSClient("localhost", true, ServerContext));
    EXPECT_EQ(Pair.Client.LastError(), wsa::TlsHandshake);
    EXPECT_EQ(Pair.Client.LastErrorDesc(), "TLS: handshake failed: a server context for a client");
    EXPECT_FALSE(Pair.Server.StartTLSServer(ClientContext));
    EXPECT_EQ(Pair.Server.LastErrorDesc(), "TLS: handshake failed: a client context for a server");
    // A context that was never set up.
    const tls::TTLSContext Empty;
    EXPECT_FALSE(Pair.Server.StartTLSServer(Empty));
    EXPECT_EQ(Pair.Server.LastError(), wsa::TlsHandshake);
    EXPECT_FALSE(Pair.Client.TLSActive());
    EXPECT_FALSE(Pair.Server.TLSActive());

    // A socket left plain by those still works plainly.
    ASSERT_EQ(Pair.Client.SendAvailable("plain\n", 6), 6);
    EXPECT_EQ(ReceiveUpTo(FdOf(Pair.Server), 6, 5000), "plain\n");

    // Once on, never twice.
    ASSERT_TRUE(Pair.Client.StartTLSClient("localhost", true, ClientContext));
    EXPECT_TRUE(Pair.Client.TLSActive());
    EXPECT_FALSE(Pair.Client.StartTLSClient("localhost", true, ClientContext));
    EXPECT_EQ(Pair.Client.LastError(), wsa::Invalid);
    EXPECT_TRUE(Pair.Client.TLSActive());
    // Closing drops the layer with the socket.
    Pair.Client.CloseSocket();
    EXPECT_FALSE(Pair.Client.TLSActive());
    EXPECT_FALSE(Pair.Client.StartTLSClient("localhost", true, ClientContext));
    EXPECT_EQ(Pair.Client.LastError(), wsa::NotSocket);
}

TEST_F(TLSFixture, AContextMayGoWhileItsConnectionsRun)
{
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(Pair));
    {
        tls::TTLSContext Client;
        tls::TTLSContext Server;
        ASSERT_TRUE(Client.SetupClient(CAFile));
        ASSERT_TRUE(Server.SetupServerPem(Leaf.CertificatePem, Leaf.KeyPem));
        ASSERT_TRUE(Pair.Client.StartTLSClient("localhost", true, Client));
        ASSERT_TRUE(Pair.Server.StartTLSServer(Server));
    }
    const TOutcome Out = Handshake(Pair.Client, Pair.Server);
    EXPECT_EQ(Out.Client, TStep::Done) << Pair.Client.LastErrorDesc();
    EXPECT_EQ(Out.Server, TStep::Done) << Pair.Server.LastErrorDesc();
}

// OpenSSL keeps one error queue per thread: what one socket left there
// must never show up as another's failure.
TEST_F(TLSFixture, OneSocketsErrorsNeverShowOnAnother)
{
    TPair Refused;
    ASSERT_NO_FATAL_FAILURE(MakePair(Refused));
    ASSERT_TRUE(Refused.Client.StartTLSClient("wrong.example", true, ClientContext));
    ASSERT_TRUE(Refused.Server.StartTLSServer(ServerContext));
    const TOutcome Bad = Handshake(Refused.Client, Refused.Server);
    ASSERT_EQ(Bad.Client, TStep::Failed);
    EXPECT_EQ(ERR_peek_error(), 0u) << "a failure left OpenSSL's queue behind";

    // Somebody else's leftovers in the queue, then a good connection.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    TPair Good;
    ASSERT_NO_FATAL_FAILURE(MakePair(Good));
    ASSERT_TRUE(Good.Client.StartTLSClient("localhost", true, ClientContext));
    ASSERT_TRUE(Good.Server.StartTLSServer(ServerContext));
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    const TOutcome Out = Handshake(Good.Client, Good.Server);
    EXPECT_EQ(Out.Client, TStep::Done) << Good.Client.LastErrorDesc();
    EXPECT_EQ(Out.Server, TStep::Done) << Good.Server.LastErrorDesc();
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    TFlow Client{Good.Client, "ping\n"};
    TFlow Server{Good.Server, "pong\n"};
    EXPECT_TRUE(Exchange(Client, Server, 5, 5, 5000));
    EXPECT_EQ(Good.Client.LastError(), 0) << Good.Client.LastErrorDesc();
    EXPECT_EQ(Good.Server.LastError(), 0) << Good.Server.LastErrorDesc();
    // The refused one still says what it said.
    EXPECT_EQ(Refused.Client.LastErrorDesc(), "TLS: certificate verify failed: hostname mismatch");
    ERR_clear_error();
}

// --- Contexts ------------------------------------------------------------------

struct TContextCase {
    const char *Name;
    // Sets up Context with files from Dir; returns what the setup said.
    bool (*Setup)(tls::TTLSContext &Context, const tlscerts::TTempDir &Dir);
    const char *DescStart;
    const char *DescEnd;
};

class TLSContextFailure : public testing::TestWithParam<TContextCase> {};

TEST_P(TLSContextFailure, Records13004WithTheReason)
{
    const TContextCase &Case = GetParam();
    const tlscerts::TTempDir Dir;
    tls::TTLSContext Context;
    EXPECT_FALSE(Case.Setup(Context, Dir));
    EXPECT_FALSE(Context.Ready());
    EXPECT_EQ(Context.LastError(), wsa::TlsCertificate);
    const std::string Desc = Context.LastErrorDesc();
    EXPECT_TRUE(StartsWith(Desc, std::string("TLS: cannot use the certificate or key: ") + Case.DescStart)) << Desc;
    EXPECT_TRUE(Desc.size() >= std::strlen(Case.DescEnd)
                && Desc.compare(Desc.size() - std::strlen(Case.DescEnd), std::string::npos, Case.DescEnd) == 0)
        << Desc;
    EXPECT_EQ(ERR_peek_error(), 0u);
}

const TContextCase ContextCases[] = {
    {"MissingCertificateFile",
     [](tls::TTLSContext &Context, const tlscerts::TTempDir &Dir) {
         const TIdentity Id = tlscerts::MakeSelfSigned();
         return Context.SetupServer(Dir.Path() + "/none.pem", Dir.Write("key.pem", Id.KeyPem));
     },
     "certificate file /", "none.pem: No such file or directory"},
    {"MissingKeyFile",
     [](tls::TTLSContext &Context, const tlscerts::TTempDir &Dir) {
         const TIdentity Id = tlscerts::MakeSelfSigned();
         return Context.SetupServer(Dir.Write("cert.pem", Id.CertificatePem), Dir.Path() + "/none.pem");
     },
     "key file /", "none.pem: No such file or directory"},
    {"KeyOfAnotherCertificate",
     [](tls::TTLSContext &Context, const tlscerts::TTempDir &Dir) {
         const TIdentity One = tlscerts::MakeSelfSigned();
         const TIdentity Two = tlscerts::MakeSelfSigned();
         return Context.SetupServer(Dir.Write("cert.pem", One.CertificatePem), Dir.Write("key.pem", Two.KeyPem));
     },
     "key file /", "key values mismatch"},
    {"KeyOfAnotherCertificateInMemory",
     [](tls::TTLSContext &Context, const tlscerts::TTempDir &) {
         const TIdentity One = tlscerts::MakeSelfSigned();
         const TIdentity Two = tlscerts::MakeSelfSigned();
         return Context.SetupServerPem(One.CertificatePem, Two.KeyPem);
     },
     "key", "key values mismatch"},
    // Nobody is asked for the passphrase, and no passphrase is tried (not
    // even the empty one, which a random salt lets past the padding check
    // now and then): the setup fails at once, saying why in our words.
    {"EncryptedKey",
     [](tls::TTLSContext &Context, const tlscerts::TTempDir &Dir) {
         const TIdentity Id = tlscerts::MakeSelfSigned();
         return Context.SetupServer(Dir.Write("cert.pem", Id.CertificatePem),
                                    Dir.Write("key.pem", tlscerts::EncryptedKeyPem(Id, "secret")));
     },
     "key file /", "key.pem: the key is encrypted, and nobody is there to type its passphrase"},
    {"EncryptedKeyInMemory",
     [](tls::TTLSContext &Context, const tlscerts::TTempDir &) {
         const TIdentity Id = tlscerts::MakeSelfSigned();
         return Context.SetupServerPem(Id.CertificatePem, tlscerts::EncryptedKeyPem(Id, "secret"));
     },
     "key: ", "the key is encrypted, and nobody is there to type its passphrase"},
    {"NoCertificateInTheText",
     [](tls::TTLSContext &Context, const tlscerts::TTempDir &) {
         const TIdentity Id = tlscerts::MakeSelfSigned();
         return Context.SetupServerPem("not a certificate", Id.KeyPem);
     },
     "certificate", "no start line"},
    {"MissingCAFile",
     [](tls::TTLSContext &Context, const tlscerts::TTempDir &Dir) {
         return Context.SetupClient(Dir.Path() + "/none.pem");
     },
     "CA file /", "none.pem: No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(Table, TLSContextFailure, testing::ValuesIn(ContextCases),
                         [](const testing::TestParamInfo<TContextCase> &Info) { return Info.param.Name; });

// The certificate file holds the server's certificate and the intermediate
// CA behind it; the client trusts only the root, so the handshake works only
// when the whole file was read and sent.
TEST_F(TLSFixture, ServerFromFilesSendsTheChain)
{
    const TIdentity Intermediate = tlscerts::MakeCA("LineTalk Test Intermediate", &CA);
    const TIdentity Server = tlscerts::MakeLeaf(Intermediate);
    for (const bool WithChain : {true, false}) {
        SCOPED_TRACE(WithChain ? "with chain" : "without chain");
        const std::string Certs = Server.CertificatePem + (WithChain ? Intermediate.CertificatePem : "");
        tls::TTLSContext FromFiles;
        ASSERT_TRUE(FromFiles.SetupServer(Dir.Write("server.pem", Certs), Dir.Write("server.key", Server.KeyPem)))
            << FromFiles.LastErrorDesc();
        EXPECT_TRUE(FromFiles.IsServer());
        tls::TTLSContext FromText;
        ASSERT_TRUE(FromText.SetupServerPem(Certs, Server.KeyPem)) << FromText.LastErrorDesc();
        for (const tls::TTLSContext *Context : {&FromFiles, &FromText}) {
            TPair Pair;
            ASSERT_NO_FATAL_FAILURE(MakePair(Pair));
            ASSERT_TRUE(Pair.Client.StartTLSClient("localhost", true, ClientContext));
            ASSERT_TRUE(Pair.Server.StartTLSServer(*Context));
            const TOutcome Out = Handshake(Pair.Client, Pair.Server);
            if (WithChain) {
                EXPECT_EQ(Out.Client, TStep::Done) << Pair.Client.LastErrorDesc();
                EXPECT_TRUE(Pair.Client.TLSPeer().Verified);
                EXPECT_EQ(Pair.Client.TLSPeer().Issuer, "CN=LineTalk Test Intermediate");
            } else {
                EXPECT_EQ(Out.Client, TStep::Failed);
                EXPECT_EQ(Pair.Client.LastErrorDesc(),
                          "TLS: certificate verify failed: unable to get local issuer certificate");
            }
        }
    }
}

// --- Certificates and private files ---------------------------------------------

TEST(SelfSignedCertificate, NamesKeyAndValidity)
{
    const tls::TPemPair Pair = tls::MakeSelfSignedCertificate();
    ASSERT_FALSE(Pair.Error.Failed()) << Pair.Error.Desc;
    ASSERT_TRUE(StartsWith(Pair.CertificatePem, "-----BEGIN CERTIFICATE-----"));
    ASSERT_TRUE(StartsWith(Pair.KeyPem, "-----BEGIN PRIVATE KEY-----"));

    BIO *CertBio = BIO_new_mem_buf(Pair.CertificatePem.data(), static_cast<int>(Pair.CertificatePem.size()));
    X509 *Cert = PEM_read_bio_X509(CertBio, nullptr, nullptr, nullptr);
    BIO_free(CertBio);
    ASSERT_NE(Cert, nullptr);
    BIO *KeyBio = BIO_new_mem_buf(Pair.KeyPem.data(), static_cast<int>(Pair.KeyPem.size()));
    EVP_PKEY *Key = PEM_read_bio_PrivateKey(KeyBio, nullptr, nullptr, nullptr);
    BIO_free(KeyBio);
    ASSERT_NE(Key, nullptr);

    EXPECT_EQ(X509_get_version(Cert), X509_VERSION_3);
    EXPECT_EQ(X509_check_private_key(Cert, Key), 1);
    EXPECT_TRUE(EVP_PKEY_is_a(Key, "EC"));
    char Curve[64] = {};
    std::size_t CurveLength = 0;
    EXPECT_EQ(EVP_PKEY_get_utf8_string_param(Key, "group", Curve, sizeof(Curve), &CurveLength), 1);
    EXPECT_STREQ(Curve, "prime256v1");
    EXPECT_EQ(X509_check_host(Cert, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(Cert, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(Cert, "::1", 0), 1);
    EXPECT_EQ(X509_check_host(Cert, "example.org", 0, 0, nullptr), 0);
    char CommonName[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(Cert), NID_commonName, CommonName, sizeof(CommonName));
    EXPECT_STREQ(CommonName, "localhost");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(Cert), X509_get_issuer_name(Cert)), 0);
    EXPECT_EQ(X509_verify(Cert, Key), 1) << "not signed by its own key";

    // From now (give or take a minute) for one year.
    const std::time_t Now = std::time(nullptr);
    int Days = 0;
    int Seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&Days, &Seconds, X509_get0_notBefore(Cert), X509_get0_notAfter(Cert)), 1);
    EXPECT_EQ(Days, 365);
    EXPECT_EQ(Seconds, 0);
    std::time_t Earlier = Now - 60;
    std::time_t Later = Now + 60;
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(Cert), &Earlier), 1);
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(Cert), &Later), -1);

    // Serials are random: two certificates never share one.
    const tls::TPemPair Other = tls::MakeSelfSignedCertificate();
    BIO *OtherBio = BIO_new_mem_buf(Other.CertificatePem.data(), static_cast<int>(Other.CertificatePem.size()));
    X509 *OtherCert = PEM_read_bio_X509(OtherBio, nullptr, nullptr, nullptr);
    BIO_free(OtherBio);
    ASSERT_NE(OtherCert, nullptr);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(Cert), X509_get0_serialNumber(OtherCert)), 0);
    EXPECT_NE(Other.KeyPem, Pair.KeyPem);
    // 159 random bits with the top one set: positive and within 20 octets.
    BIGNUM *Serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(Cert), nullptr);
    ASSERT_NE(Serial, nullptr);
    EXPECT_EQ(BN_num_bits(Serial), 159);
    EXPECT_FALSE(BN_is_negative(Serial));
    BN_free(Serial);
    X509_free(OtherCert);
    EVP_PKEY_free(Key);
    X509_free(Cert);

    EXPECT_EQ(tls::CertificateAge(Pair.CertificatePem), tls::TCertificateAge::Valid);
    EXPECT_FALSE(tls::CertificateExpired(Pair.CertificatePem));
}

// A client that trusts the generated certificate itself reaches a server
// that shows it, by name and by either loopback address.
class SelfSignedInUse : public testing::TestWithParam<const char *> {};

TEST_P(SelfSignedInUse, VerifiesWhenTrusted)
{
    const std::string Host = GetParam();
    const int Family = Host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (Family == AF_INET6 && !HaveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    const tls::TPemPair Made = tls::MakeSelfSignedCertificate();
    ASSERT_FALSE(Made.Error.Failed()) << Made.Error.Desc;
    const tlscerts::TTempDir Dir;
    tls::TTLSContext Client;
    tls::TTLSContext Server;
    ASSERT_TRUE(Client.SetupClient(Dir.Write("trusted.pem", Made.CertificatePem))) << Client.LastErrorDesc();
    ASSERT_TRUE(Server.SetupServerPem(Made.CertificatePem, Made.KeyPem)) << Server.LastErrorDesc();
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(Pair, Family));
    ASSERT_TRUE(Pair.Client.StartTLSClient(Host, true, Client));
    ASSERT_TRUE(Pair.Server.StartTLSServer(Server));
    const TOutcome Out = Handshake(Pair.Client, Pair.Server);
    EXPECT_EQ(Out.Client, TStep::Done) << Pair.Client.LastErrorDesc();
    EXPECT_TRUE(Pair.Client.TLSPeer().Verified);
    EXPECT_EQ(Pair.Client.TLSPeer().Fingerprint, tlscerts::Fingerprint(Made.CertificatePem));
}

INSTANTIATE_TEST_SUITE_P(Host, SelfSignedInUse, testing::Values("localhost", "127.0.0.1", "::1"),
                         [](const testing::TestParamInfo<const char *> &Info) {
                             const std::string Host = Info.param;
                             return Host == "::1"         ? std::string("IPv6Loopback")
                                    : Host == "localhost" ? std::string("Localhost")
                                                          : std::string("IPv4Loopback");
                         });

// A pinned client trusts exactly the certificates of its file: a server
// certificate signed by a CA nobody else trusts passes on its own (no CA in
// the file), while the system store (SSL_CERT_FILE naming the test CA)
// counts for nothing.
struct TPinCase {
    const char *Name;
    bool PinLeaf;       // the file holds the server's own certificate, or another one
    const char *Host;
    bool Verified;
    const char *VerifyError;
};

class TLSPinned : public TLSFixture, public testing::WithParamInterface<TPinCase> {};

TEST_P(TLSPinned, TrustsTheFileAndNothingElse)
{
    const TPinCase &Case = GetParam();
    const TEnvironment Store("SSL_CERT_FILE", CAFile);
    const TIdentity Other = tlscerts::MakeLeaf(CA);
    tls::TTLSContext Pinned;
    ASSERT_TRUE(Pinned.SetupClientPinned(Dir.Write("pinned.pem", Case.PinLeaf ? Leaf.CertificatePem
                                                                                  : Other.CertificatePem)))
        << Pinned.LastErrorDesc();
    TPair Pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(Pair));
    ASSERT_TRUE(Pair.Client.StartTLSClient(Case.Host, true, Pinned));
    ASSERT_TRUE(Pair.Server.StartTLSServer(ServerContext));
    const TOutcome Out = Handshake(Pair.Client, Pair.Server);
    EXPECT_EQ(Out.Client == TStep::Done, Case.Verified) << Pair.Client.LastErrorDesc();
    EXPECT_EQ(Pair.Client.TLSPeer().Verified, Case.Verified);
    EXPECT_EQ(Pair.Client.TLSPeer().VerifyError, Case.VerifyError);
    EXPECT_EQ(Pair.Client.TLSPeer().Fingerprint, tlscerts::Fingerprint(Leaf.CertificatePem));
}

const TPinCase PinCases[] = {
    {"OwnCertificate", true, "localhost", true, ""},
    {"OwnCertificateByAddress", true, "127.0.0.1", true, ""},
    {"AnotherCertificateOfTheSameCA", false, "localhost", false, "unable to get local issuer certificate"},
    {"OwnCertificateOtherName", true, "example.org", false, "hostname mismatch"},
};

INSTANTIATE_TEST_SUITE_P(Table, TLSPinned, testing::ValuesIn(PinCases),
                         [](const testing::TestParamInfo<TPinCase> &Info) { return Info.param.Name; });

TEST(PinnedContext, AFileWithoutCertificatesIsRefusedWithTheReason)
{
    const tlscerts::TTempDir Dir;
    tls::TTLSContext Pinned;
    EXPECT_FALSE(Pinned.SetupClientPinned(Dir.Write("empty.pem", "no certificate here\n")));
    EXPECT_FALSE(Pinned.Ready());
    EXPECT_EQ(Pinned.LastError(), wsa::TlsCertificate);
    EXPECT_TRUE(StartsWith(Pinned.LastErrorDesc(), "TLS: cannot use the certificate or key: certificate file "))
        << Pinned.LastErrorDesc();
    EXPECT_FALSE(Pinned.SetupClientPinned(Dir.Path() + "/missing.pem"));
    EXPECT_EQ(Pinned.LastError(), wsa::TlsCertificate);
}

// One's own certificate described as a peer's would be.
TEST(DescribeCertificate, GivesTheFieldsAPeerWouldShow)
{
    const TIdentity CA = tlscerts::MakeCA("LineTalk Test CA");
    tlscerts::TLeafOptions Options;
    Options.CommonName = "server.example";
    const TIdentity Leaf = tlscerts::MakeLeaf(CA, Options);
    const tls::TPeerInfo Info = tls::DescribeCertificate(Leaf.CertificatePem + CA.CertificatePem);
    EXPECT_TRUE(Info.HasCertificate);
    EXPECT_EQ(Info.Subject, "CN=server.example");
    EXPECT_EQ(Info.Issuer, "CN=LineTalk Test CA");
    EXPECT_EQ(Info.Fingerprint, tlscerts::Fingerprint(Leaf.CertificatePem));
    EXPECT_EQ(Info.NotBefore.size(), 20u) << Info.NotBefore;
    EXPECT_LT(Info.NotBefore, Info.NotAfter);
    EXPECT_TRUE(Info.Protocol.empty());
    EXPECT_FALSE(Info.Verified);

    EXPECT_FALSE(tls::DescribeCertificate("").HasCertificate);
    EXPECT_FALSE(tls::DescribeCertificate(Leaf.KeyPem).HasCertificate);
}

struct TAgeCase {
    const char *Name;
    long NotBeforeDays;
    long NotAfterDays;
    tls::TCertificateAge Age;
    bool Expired;
};

class CertificateAge : public testing::TestWithParam<TAgeCase> {};

TEST_P(CertificateAge, TellsWhereNowStands)
{
    const TAgeCase &Case = GetParam();
    tlscerts::TLeafOptions Options;
    Options.NotBeforeDays = Case.NotBeforeDays;
    Options.NotAfterDays = Case.NotAfterDays;
    const TIdentity Id = tlscerts::MakeSelfSigned(Options);
    EXPECT_EQ(tls::CertificateAge(Id.CertificatePem), Case.Age);
    EXPECT_EQ(tls::CertificateExpired(Id.CertificatePem), Case.Expired);
}

const TAgeCase AgeCases[] = {
    {"Valid", -1, 1, tls::TCertificateAge::Valid, false},
    {"Expired", -30, -1, tls::TCertificateAge::Expired, true},
    {"NotYetValid", 1, 30, tls::TCertificateAge::NotYetValid, false},
};

INSTANTIATE_TEST_SUITE_P(Table, CertificateAge, testing::ValuesIn(AgeCases),
                         [](const testing::TestParamInfo<TAgeCase> &Info) { return Info.param.Name; });

TEST(CertificateAgeOfText, WhatIsNoCertificateIsUnreadableNotExpired)
{
    for (const char *Text : {"", "garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
        EXPECT_EQ(tls::CertificateAge(Text), tls::TCertificateAge::Unreadable) << Text;
        EXPECT_FALSE(tls::CertificateExpired(Text)) << Text;
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

mode_t ModeOf(const std::string &APath)
{
    struct stat Info {};
    return stat(APath.c_str(), &Info) == 0 ? (Info.st_mode & 07777) : 07777;
}

std::string ReadFile(const std::string &APath)
{
    std::ifstream In(APath, std::ios::binary);
    std::stringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

std::size_t EntriesIn(const std::string &ADir)
{
    std::size_t Count = 0;
    for ([[maybe_unused]] const auto &Entry : std::filesystem::directory_iterator(ADir))
        ++Count;
    return Count;
}

// Puts a umask in place for one scope.
class TUmask {
public:
    explicit TUmask(mode_t AMask) : FOld(umask(AMask)) {}
    ~TUmask() { umask(FOld); }

private:
    mode_t FOld;
};

class PrivateFile : public testing::TestWithParam<mode_t> {};

TEST_P(PrivateFile, IsTheUsersOnlyWhateverTheUmask)
{
    const TUmask Mask(GetParam());
    const tlscerts::TTempDir Dir;
    const std::string Path = Dir.Path() + "/key.pem";
    const std::string Secret = "-----BEGIN PRIVATE KEY-----\nnot really\n-----END PRIVATE KEY-----\n";
    const tls::TError Written = tls::WritePrivateFile(Path, Secret);
    ASSERT_FALSE(Written.Failed()) << Written.Desc;
    EXPECT_EQ(ModeOf(Path), 0600u);
    EXPECT_EQ(ReadFile(Path), Secret);
    EXPECT_EQ(EntriesIn(Dir.Path()), 1u) << "a temporary file was left behind";

    // Replacing a file anybody could read gives a private one, not that
    // file with new content.
    const std::string Open = Dir.Write("open.pem", "old");
    ASSERT_EQ(chmod(Open.c_str(), 0644), 0);
    ASSERT_FALSE(tls::WritePrivateFile(Open, Secret).Failed());
    EXPECT_EQ(ModeOf(Open), 0600u);
    EXPECT_EQ(ReadFile(Open), Secret);
    EXPECT_EQ(EntriesIn(Dir.Path()), 2u);
}

INSTANTIATE_TEST_SUITE_P(Umask, PrivateFile, testing::Values(mode_t{0}, mode_t{022}, mode_t{077}),
                         [](const testing::TestParamInfo<mode_t> &Info) {
                             return "Umask0" + std::to_string(Info.param / 8) + std::to_string(Info.param % 8);
                         });

TEST(PrivateFileFailure, SaysWhereAndWhyAndLeavesNothing)
{
    const tlscerts::TTempDir Dir;
    const std::string Path = Dir.Path() + "/missing/key.pem";
    const tls::TError Written = tls::WritePrivateFile(Path, "secret");
    EXPECT_TRUE(Written.Failed());
    EXPECT_EQ(Written.Code, wsa::FromErrno(ENOENT));
    EXPECT_EQ(Written.Desc, "cannot write " + Path + ": No such file or directory");
    EXPECT_EQ(EntriesIn(Dir.Path()), 0u);
}

} // namespace
