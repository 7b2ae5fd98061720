// TLS in a program whose OpenSSL cannot be loaded (this executable names a
// library that does not exist): every call says so as an error value, and
// nothing calls into a library that is not there.
#include "blocksocket.h"
#include "loopback.h"
#include "tls.h"
#include "wsaerrors.h"

#include <gtest/gtest.h>

using namespace loopback;

namespace {

// A certificate as any PEM file holds one; it is never parsed here.
const std::string SomePem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

void ExpectNamesTheLibrary(const std::string &AText)
{
    EXPECT_NE(AText.find("cannot load liblinetalk-no-such-libssl.so"), std::string::npos) << AText;
}

TEST(TlsUnloadable, ContextsSayWhy)
{
    tls::TTLSContext Client;
    EXPECT_FALSE(Client.SetupClient());
    EXPECT_EQ(Client.LastError(), wsa::TlsHandshake);
    ExpectNamesTheLibrary(Client.LastErrorDesc());
    EXPECT_FALSE(Client.Ready());

    tls::TTLSContext Server;
    EXPECT_FALSE(Server.SetupServerPem(SomePem, SomePem));
    EXPECT_EQ(Server.LastError(), wsa::TlsHandshake);
    ExpectNamesTheLibrary(Server.LastErrorDesc());

    EXPECT_FALSE(tls::TTLSContext::SystemClient().Ready());
    ExpectNamesTheLibrary(tls::TTLSContext::SystemClient().LastErrorDesc());
}

TEST(TlsUnloadable, CertificatesSayWhy)
{
    const tls::TPemPair Made = tls::MakeSelfSignedCertificate();
    EXPECT_TRUE(Made.CertificatePem.empty());
    EXPECT_TRUE(Made.KeyPem.empty());
    EXPECT_EQ(Made.Error.Code, wsa::TlsCertificate);
    ExpectNamesTheLibrary(Made.Error.Desc);

    EXPECT_FALSE(tls::DescribeCertificate(SomePem).HasCertificate);
    EXPECT_EQ(tls::CertificateAge(SomePem), tls::TCertificateAge::Unreadable);
    EXPECT_FALSE(tls::CertificateExpired(SomePem));
    tls::ReleaseThreadState();
}

// A socket asked to start TLS fails with the context's words, and its plain
// connection is left as it was.
TEST(TlsUnloadable, StartTlsOnASocketSaysWhy)
{
    TConnected Pair;
    ASSERT_NO_FATAL_FAILURE(Connect(Pair));
    EXPECT_FALSE(Pair.Socket.StartTLSClient("localhost"));
    EXPECT_EQ(Pair.Socket.LastError(), wsa::TlsHandshake);
    ExpectNamesTheLibrary(Pair.Socket.LastErrorDesc());
    tls::TTLSContext Server;
    Server.SetupServerPem(SomePem, SomePem);
    EXPECT_FALSE(Pair.Socket.StartTLSServer(Server));
    ExpectNamesTheLibrary(Pair.Socket.LastErrorDesc());
    // Still the plain connection it was.
    ASSERT_TRUE(SendAll(Pair.Peer.Get(), "plain\r\n"));
    EXPECT_EQ(Pair.Socket.RecvString(2000), "plain");
}

} // namespace
