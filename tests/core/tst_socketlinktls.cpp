// TLS on the socket link, as the windows drive it: two links on loopback in
// one event loop, one connecting, one adopting what a listener accepted.
// The handshake of a new connection, one started in the middle, their
// deadlines, a refused certificate, every byte both ways with records that
// end anywhere, a reset, and a link opened again. Certificates come from the
// net tests' factory; SSL_CERT_FILE names the test CA before anything reads
// the system store.

#include "blocksocket.h"
#include "looplistener.h"
#include "socketlink.h"
#include "tls.h"
#include "testca.h"
#include "tlscerts.h"
#include "tlssetup.h"
#include "wsaerrors.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace {

TTestCA *World = nullptr;

// What one end of a link saw, in order.
struct TEnd {
    TTCPBlockSocket Socket;
    std::unique_ptr<TSocketLink> Link;
    QStringList Events;
    std::string Bytes;
    bool PeerReset = false;

    void Watch()
    {
        Socket.ConvertLineEnd = true;
        Link = std::make_unique<TSocketLink>(Socket);
        TSocketLink *link = Link.get();
        QObject::connect(link, &TSocketLink::Secured, link, [this] { Events << QStringLiteral("secured"); });
        QObject::connect(link, &TSocketLink::Connected, link, [this] { Events << QStringLiteral("connected"); });
        QObject::connect(link, &TSocketLink::TrustWanted, link, [this] { Events << QStringLiteral("trust wanted"); });
        QObject::connect(link, &TSocketLink::ConnectFailed, link, [this] { Events << QStringLiteral("connect failed"); });
        QObject::connect(link, &TSocketLink::Failed, link, [this] { Events << QStringLiteral("failed"); });
        QObject::connect(link, &TSocketLink::PeerClosed, link, [this](bool, bool AReset) {
            Events << QStringLiteral("peer closed");
            PeerReset = AReset;
        });
        QObject::connect(link, &TSocketLink::Received, link, [this](const std::vector<TReceived> &AItems) {
            for (const TReceived &item : AItems) {
                Bytes += item.Bytes;
                if (item.Kind == TReceived::TKind::Line)
                    Bytes += LineEndBytes(item.End);
                // The ends here are all CR LF and come whole.
                if (item.Kind == TReceived::TKind::Piece)
                    Events << QStringLiteral("piece ") + QString::fromStdString(item.Bytes);
            }
        });
    }
    bool Saw(const QString &AEvent) const { return Events.contains(AEvent); }
};

using TListener = TLoopListener;

TLinkTLS ClientTLS(bool AVerify = true, std::shared_ptr<const tls::TTLSContext> AContext = {})
{
    TLinkTLS tls;
    tls.On = true;
    tls.Verify = AVerify;
    tls.Context = std::move(AContext);
    return tls;
}

// Asks about a certificate that fails its check instead of refusing it,
// trusting by hand the one with ATrusted, if any.
TLinkTLS AskingTLS(const std::string &ATrusted = {})
{
    TLinkTLS tls = ClientTLS();
    tls.Ask = true;
    tls.Trusted = ATrusted;
    return tls;
}

// Lines of ASize bytes in all, handed to the link in pieces of APiece bytes:
// each piece becomes records of its own, so that record ends fall anywhere
// in the reader's reads.
std::string Feed(TSocketLink &ALink, std::size_t ASize, std::size_t APiece, char ASeed)
{
    std::string all;
    for (std::size_t line = 0; all.size() < ASize; ++line) {
        std::string text(97, static_cast<char>('a' + (line + ASeed) % 26));
        text += std::to_string(line) + "\r\n";
        all += text;
    }
    for (std::size_t at = 0; at < all.size(); at += APiece)
        ALink.Enqueue(QByteArray::fromStdString(all.substr(at, APiece)));
    return all;
}

} // namespace

class TestSocketLinkTLS : public QObject {
    Q_OBJECT

    tlscerts::TIdentity FLeaf;
    std::shared_ptr<const tls::TTLSContext> FServer;

    // A client link connecting with ATLS, and a server link adopting it
    // with AServer (none: plain).
    bool Join(TEnd &AClient, TEnd &AServer, TListener &AListener, const TLinkTLS &ATLS,
              std::shared_ptr<const tls::TTLSContext> AServerTLS, const std::string &AHost = "localhost")
    {
        AClient.Watch();
        AClient.Link->Open(AHost, AListener.Port(), ATLS);
        const std::uint32_t handle = AListener.Accept();
        if (handle == INVALID_SOCKET)
            return false;
        AServer.Socket.SetSocket(handle);
        AServer.Watch();
        AServer.Link->Adopt(std::move(AServerTLS));
        return true;
    }

    // Both over TLS with the server's certificate, and AWords from the
    // server received: both handshakes are done.
    bool JoinAndHear(TEnd &AClient, TEnd &AServer, TListener &AListener, const std::string &AWords)
    {
        if (!Join(AClient, AServer, AListener, ClientTLS(), FServer)
            || !QTest::qWaitFor([&] { return AClient.Saw(QStringLiteral("connected")); }, 10000))
            return false;
        AServer.Link->Enqueue(QByteArray::fromStdString(AWords));
        return QTest::qWaitFor([&] { return AClient.Bytes == AWords; }, 5000);
    }

private slots:
    void initTestCase()
    {
        FLeaf = tlscerts::MakeLeaf(World->CA);
        FServer = ServerContext(FLeaf);
        QVERIFY(FServer);
    }
    void cleanup() { TSocketLink::SetConnectTimeoutMs(20000); }

    // The first test to ask for the system store waits for its worker
    // without holding the event loop; the second finds it made.
    void connectsOverTLSAndCarriesEveryByte_data()
    {
        QTest::addColumn<bool>("systemStore");
        QTest::addColumn<int>("piece");
        QTest::newRow("system store, pieces of 10000 bytes") << true << 10000;
        QTest::newRow("own context, pieces of 1 MiB") << false << 1024 * 1024;
        QTest::newRow("system store, pieces of 777 bytes") << true << 777;
    }
    void connectsOverTLSAndCarriesEveryByte()
    {
        QFETCH(bool, systemStore);
        QFETCH(int, piece);
        std::shared_ptr<const tls::TTLSContext> trust;
        if (!systemStore) {
            auto own = std::make_shared<tls::TTLSContext>();
            QVERIFY(own->SetupClient(World->CAFile));
            trust = own;
        }
        TListener listener;
        TEnd client;
        TEnd server;
        QVERIFY(Join(client, server, listener, ClientTLS(true, trust), FServer));
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("connected")), 10000);
        QCOMPARE(client.Events, (QStringList{QStringLiteral("secured"), QStringLiteral("connected")}));
        QTRY_VERIFY_WITH_TIMEOUT(server.Saw(QStringLiteral("secured")), 5000);
        // An accepted connection was open to its window all along.
        QCOMPARE(server.Events, QStringList{QStringLiteral("secured")});
        QVERIFY(client.Link->IsOpen());
        QVERIFY(server.Link->IsOpen());
        QVERIFY(!client.Link->Securing());
        QVERIFY(client.Socket.TLSPeer().Verified);
        QCOMPARE(client.Socket.TLSPeer().Fingerprint, tlscerts::Fingerprint(FLeaf.CertificatePem));

        const std::string up = Feed(*client.Link, 3 * 1024 * 1024, static_cast<std::size_t>(piece), 0);
        const std::string down = Feed(*server.Link, 3 * 1024 * 1024, static_cast<std::size_t>(piece), 7);
        QTRY_VERIFY_WITH_TIMEOUT(server.Bytes.size() >= up.size() && client.Bytes.size() >= down.size(), 60000);
        QVERIFY(server.Bytes == up);
        QVERIFY(client.Bytes == down);
        QCOMPARE(client.Link->Queued(), 0);
        QCOMPARE(server.Link->Queued(), 0);
        QCOMPARE(client.Socket.LastError(), 0);
    }

    // A refused certificate ends the connect with its reason, the socket
    // closed and the certificate known; accepted anyway, it connects.
    void refusedCertificate_data()
    {
        QTest::addColumn<bool>("verify");
        QTest::newRow("verified") << true;
        QTest::newRow("anyway") << false;
    }
    void refusedCertificate()
    {
        QFETCH(bool, verify);
        const tlscerts::TIdentity self = tlscerts::MakeSelfSigned();
        TListener listener;
        TEnd client;
        TEnd server;
        QVERIFY(Join(client, server, listener, ClientTLS(verify), ServerContext(self)));
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("connected")) || client.Saw(QStringLiteral("connect failed")),
                                 10000);
        QCOMPARE(client.Socket.TLSPeer().Fingerprint, tlscerts::Fingerprint(self.CertificatePem));
        QVERIFY(!client.Socket.TLSPeer().Verified);
        QCOMPARE(client.Socket.TLSPeer().VerifyError, std::string("self-signed certificate"));
        if (verify) {
            QCOMPARE(client.Events, QStringList{QStringLiteral("connect failed")});
            QCOMPARE(client.Link->State(), TSocketLink::TState::Failed);
            QCOMPARE(client.Socket.LastError(), wsa::TlsVerify);
            QCOMPARE(client.Socket.LastErrorDesc(), std::string("TLS: certificate verify failed: self-signed certificate"));
            QCOMPARE(client.Socket.Socket(), INVALID_SOCKET);
            // The server hears the refusal as a failed handshake.
            QTRY_VERIFY_WITH_TIMEOUT(server.Saw(QStringLiteral("connect failed")), 5000);
            QCOMPARE(server.Socket.LastError(), wsa::TlsHandshake);
        } else {
            QCOMPARE(client.Events, (QStringList{QStringLiteral("secured"), QStringLiteral("connected")}));
            client.Link->Enqueue("anyway\r\n");
            QTRY_COMPARE_WITH_TIMEOUT(server.Bytes, std::string("anyway\r\n"), 5000);
        }
    }

    // A certificate that fails its check, with Ask: the handshake is done
    // but the link waits, reading nothing and sending nothing, on a new
    // connection or one that started TLS in the middle; trusted, it goes on
    // on the same connection, refused, it ends with the check's reason.
    void askedAboutACertificate_data()
    {
        QTest::addColumn<bool>("middle");
        QTest::addColumn<bool>("trust");
        QTest::newRow("connect, trusted") << false << true;
        QTest::newRow("connect, refused") << false << false;
        QTest::newRow("middle, trusted") << true << true;
        QTest::newRow("middle, refused") << true << false;
    }
    void askedAboutACertificate()
    {
        QFETCH(bool, middle);
        QFETCH(bool, trust);
        const tlscerts::TIdentity self = tlscerts::MakeSelfSigned();
        const auto selfContext = ServerContext(self);
        TListener listener;
        TEnd client;
        TEnd server;
        if (middle) {
            QVERIFY(Join(client, server, listener, TLinkTLS{}, nullptr));
            QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("connected")), 5000);
            QVERIFY(server.Link->StartTLSServer(selfContext));
            QVERIFY(client.Link->StartTLSClient("localhost", AskingTLS()));
            // Typed while TLS starts: it waits for the decision.
            QVERIFY(client.Link->Enqueue("during\r\n"));
        } else {
            QVERIFY(Join(client, server, listener, AskingTLS(), selfContext));
        }
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("trust wanted")), 10000);
        QVERIFY(client.Link->AwaitingTrust());
        QVERIFY(client.Socket.TLSEstablished());
        QCOMPARE(client.Socket.TLSPeer().Fingerprint, tlscerts::Fingerprint(self.CertificatePem));
        QCOMPARE(client.Socket.TLSPeer().VerifyError, std::string("self-signed certificate"));
        QCOMPARE(client.Socket.LastError(), 0);
        QCOMPARE(client.Link->CanSend(), middle);
        // The server is through and speaks: nothing of it is read meanwhile,
        // and nothing queued leaves.
        QTRY_VERIFY_WITH_TIMEOUT(server.Saw(QStringLiteral("secured")), 5000);
        server.Link->Enqueue("greeting\r\n");
        QTest::qWait(300);
        QCOMPARE(client.Bytes, std::string());
        QCOMPARE(server.Bytes, std::string());
        QCOMPARE(client.Link->Queued(), middle ? 8 : 0);
        QVERIFY(!client.Saw(QStringLiteral("secured")));
        QCOMPARE(client.Events.count(QStringLiteral("trust wanted")), 1);
        // No deadline while the user decides.
        QVERIFY(!client.Saw(QStringLiteral("connect failed")) && !client.Saw(QStringLiteral("failed")));

        if (trust) {
            client.Link->Trust();
            QVERIFY(!client.Link->AwaitingTrust());
            QVERIFY(client.Link->TrustedByHand());
            QVERIFY(client.Link->IsOpen());
            QCOMPARE(client.Events.mid(client.Events.indexOf(QStringLiteral("trust wanted")) + 1, 1),
                     QStringList{QStringLiteral("secured")});
            QCOMPARE(client.Events.count(QStringLiteral("connected")), 1);
            QTRY_COMPARE_WITH_TIMEOUT(client.Bytes, std::string("greeting\r\n"), 5000);
            if (middle)
                QTRY_COMPARE_WITH_TIMEOUT(server.Bytes, std::string("during\r\n"), 5000);
            QVERIFY(client.Link->Enqueue("after\r\n"));
            QTRY_VERIFY_WITH_TIMEOUT(server.Bytes.ends_with("after\r\n"), 5000);
            QCOMPARE(client.Socket.LastError(), 0);
            return;
        }
        client.Link->Refuse();
        QVERIFY(!client.Link->AwaitingTrust());
        QCOMPARE(client.Link->State(), TSocketLink::TState::Failed);
        QCOMPARE(client.Events.last(), middle ? QStringLiteral("failed") : QStringLiteral("connect failed"));
        QCOMPARE(client.Socket.LastError(), wsa::TlsVerify);
        QCOMPARE(client.Socket.LastErrorDesc(), std::string("TLS: certificate verify failed: self-signed certificate"));
        QCOMPARE(client.Socket.Socket(), INVALID_SOCKET);
        QCOMPARE(client.Bytes, std::string());
        QCOMPARE(client.Link->Undelivered(), middle ? 8 : 0);
        // Told cleanly: the server hears the end of the TLS stream.
        QTRY_VERIFY_WITH_TIMEOUT(server.Saw(QStringLiteral("peer closed")), 5000);
        QVERIFY(server.Socket.TLSCleanClose());
        QCOMPARE(server.Bytes, std::string());
    }

    // A fingerprint trusted by hand lets in that certificate and no other;
    // a verified certificate needs none.
    void trustedFingerprint_data()
    {
        QTest::addColumn<QString>("trusted");
        QTest::addColumn<bool>("ask");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("byHand");
        QTest::newRow("the same") << "same" << true << "connected" << true;
        QTest::newRow("the same, not asking") << "same" << false << "connected" << true;
        QTest::newRow("another, asking") << "other" << true << "trust wanted" << false;
        QTest::newRow("another, not asking") << "other" << false << "connect failed" << false;
        QTest::newRow("a verified certificate") << "verified" << true << "connected" << false;
    }
    void trustedFingerprint()
    {
        QFETCH(QString, trusted);
        QFETCH(bool, ask);
        QFETCH(QString, outcome);
        QFETCH(bool, byHand);
        const tlscerts::TIdentity self = tlscerts::MakeSelfSigned();
        const tlscerts::TIdentity other = tlscerts::MakeSelfSigned();
        const bool verified = trusted == QLatin1String("verified");
        const std::string fingerprint = tlscerts::Fingerprint(
            (trusted == QLatin1String("other") ? other : verified ? FLeaf : self).CertificatePem);
        TLinkTLS tls = AskingTLS(fingerprint);
        tls.Ask = ask;
        TListener listener;
        TEnd client;
        TEnd server;
        QVERIFY(Join(client, server, listener, tls, verified ? FServer : ServerContext(self)));
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(outcome), 10000);
        QCOMPARE(client.Link->TrustedByHand(), byHand);
        QCOMPARE(client.Socket.TLSPeer().Verified, verified);
        if (outcome == QLatin1String("connect failed")) {
            QCOMPARE(client.Socket.LastError(), wsa::TlsVerify);
            QCOMPARE(client.Socket.LastErrorDesc(), std::string("TLS: certificate verify failed: self-signed certificate"));
            return;
        }
        if (outcome == QLatin1String("connected")) {
            QVERIFY(!client.Saw(QStringLiteral("trust wanted")));
            client.Link->Enqueue("in\r\n");
            QTRY_COMPARE_WITH_TIMEOUT(server.Bytes, std::string("in\r\n"), 5000);
        }
    }

    // Lookup, connect and handshake share one deadline; an accepted
    // connection's handshake has one of its own.
    void stalledHandshakeRunsIntoTheDeadline_data()
    {
        QTest::addColumn<bool>("clientStalls");
        QTest::newRow("server never answers") << false;
        QTest::newRow("client never speaks") << true;
    }
    void stalledHandshakeRunsIntoTheDeadline()
    {
        QFETCH(bool, clientStalls);
        TSocketLink::SetConnectTimeoutMs(400);
        TListener listener;
        TEnd client;
        TEnd server;
        QVERIFY(Join(client, server, listener, clientStalls ? TLinkTLS{} : ClientTLS(), clientStalls ? FServer : nullptr));
        TEnd &stuck = clientStalls ? server : client;
        QTRY_VERIFY_WITH_TIMEOUT(stuck.Saw(QStringLiteral("connect failed")), 5000);
        QCOMPARE(stuck.Socket.LastError(), wsa::TimedOut);
        QCOMPARE(stuck.Link->State(), TSocketLink::TState::Failed);
        QCOMPARE(stuck.Socket.Socket(), INVALID_SOCKET);
        QVERIFY(!stuck.Link->Securing());
    }

    // TLS from the middle of a plain exchange: what came before is handed
    // out first, in the clear, the unended rest as a piece; a line queued
    // during the handshake leaves once it is done, encrypted.
    void startTLSInTheMiddle()
    {
        TListener listener;
        TEnd client;
        TEnd server;
        QVERIFY(Join(client, server, listener, TLinkTLS{}, nullptr));
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("connected")), 5000);
        QVERIFY(client.Link->CanStartTLS());
        QVERIFY(server.Link->CanStartTLS());
        server.Link->Enqueue("220 plain\r\nrest");
        QTRY_COMPARE_WITH_TIMEOUT(client.Bytes, std::string("220 plain\r\n"), 5000);
        // The rest is held, waiting for its line end, until TLS starts.
        QTest::qWait(100);
        QCOMPARE(client.Bytes, std::string("220 plain\r\n"));

        auto trust = std::make_shared<tls::TTLSContext>();
        QVERIFY(trust->SetupClient(World->CAFile));
        QVERIFY(server.Link->StartTLSServer(FServer));
        QVERIFY(client.Link->StartTLSClient("localhost", ClientTLS(true, trust)));
        QCOMPARE(client.Events.last(), QStringLiteral("piece rest"));
        QVERIFY(client.Link->Securing());
        QVERIFY(!client.Link->CanStartTLS());
        QVERIFY(client.Link->CanSend());
        QVERIFY(client.Link->Enqueue("during\r\n"));
        QCOMPARE(client.Link->Queued(), 8);
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("secured")) && server.Saw(QStringLiteral("secured")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(server.Bytes, std::string("during\r\n"), 5000);
        QVERIFY(client.Socket.TLSEstablished());
        QCOMPARE(client.Events.count(QStringLiteral("connected")), 1);
        server.Link->Enqueue("250 secured\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.Bytes, std::string("220 plain\r\nrest250 secured\r\n"), 5000);
        QVERIFY(!client.Link->CanStartTLS());
        // A second start refuses and changes nothing.
        QVERIFY(!client.Link->StartTLSClient("localhost", ClientTLS(true, trust)));
        QVERIFY(client.Link->IsOpen());
    }

    // TLS 1.3 from the middle against a server that answers nothing before
    // the client's last flight (its Finished) and a line from it have come,
    // as an SMTP server after STARTTLS: here one on a thread of its own,
    // with blocking calls. The server's flight is in before the line is
    // typed, and the event loop does not turn in between nor afterwards: the
    // line must step the handshake itself, not wait for a notifier's turn,
    // or the server waits in vain.
    void lineTypedDuringTheUpgradeStepsItsLastFlight()
    {
        TListener listener;
        TEnd client;
        client.Watch();
        client.Link->Open("localhost", listener.Port());
        const std::uint32_t handle = listener.Accept();
        QVERIFY(handle != INVALID_SOCKET);
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("connected")), 5000);
        TTCPBlockSocket far;
        far.SetSocket(handle);
        far.ConvertLineEnd = true;
        far.SendString("220 go ahead\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.Bytes, std::string("220 go ahead\r\n"), 5000);

        std::string got;
        int error = -1;
        std::thread server([&] {
            if (far.StartTLSServer(*FServer)) {
                got = far.RecvString(5000);
                error = far.LastError();
            }
        });
        auto trust = std::make_shared<tls::TTLSContext>();
        QVERIFY(trust->SetupClient(World->CAFile));
        QVERIFY(client.Link->StartTLSClient("localhost", ClientTLS(true, trust)));
        // A quick server may have answered within the first step already.
        pollfd flight{static_cast<int>(client.Socket.Socket()), POLLIN, 0};
        const bool arrived = !client.Link->Securing() || ::poll(&flight, 1, 5000) == 1;
        QVERIFY(client.Link->Enqueue("EHLO client\r\n"));
        server.join();
        QVERIFY(arrived);
        QCOMPARE(got, std::string("EHLO client"));
        QCOMPARE(error, 0);
        QVERIFY(client.Saw(QStringLiteral("secured")));
        QCOMPARE(client.Socket.TLSPeer().Protocol, std::string("TLSv1.3"));
        QCOMPARE(client.Link->Queued(), 0);
    }

    // What waits to leave would have to go in the clear after the start:
    // TLS does not start then.
    void bytesWaitingToLeaveHoldTheStart()
    {
        TListener listener;
        TEnd client;
        TEnd server;
        QVERIFY(Join(client, server, listener, TLinkTLS{}, nullptr));
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("connected")), 5000);
        // The server does not read: the system's buffers fill, the rest waits.
        server.Link->SetReading(false);
        QVERIFY(client.Link->Enqueue(QByteArray(TSocketLink::MaxQueued, 'x')));
        QVERIFY(client.Link->Queued() > 0);
        QVERIFY(!client.Link->CanStartTLS());
        QVERIFY(!client.Link->StartTLSClient("localhost", ClientTLS()));
        QVERIFY(!client.Socket.TLSActive());
        QCOMPARE(client.Socket.LastError(), 0);
    }

    // A handshake in the middle that the peer never answers gives the
    // connection up at the deadline: it cannot go back to plain text.
    void stalledStartTLSGivesTheConnectionUp()
    {
        TSocketLink::SetConnectTimeoutMs(400);
        TListener listener;
        TEnd client;
        TEnd server;
        QVERIFY(Join(client, server, listener, TLinkTLS{}, nullptr));
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("connected")), 5000);
        auto trust = std::make_shared<tls::TTLSContext>();
        QVERIFY(trust->SetupClient(World->CAFile));
        QVERIFY(client.Link->StartTLSClient("localhost", ClientTLS(true, trust)));
        QVERIFY(client.Link->Enqueue("never\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("failed")), 5000);
        QCOMPARE(client.Socket.LastError(), wsa::TimedOut);
        QCOMPARE(client.Link->State(), TSocketLink::TState::Failed);
        QVERIFY(!client.Link->CanSend());
        QCOMPARE(client.Link->Undelivered(), 7);
        QCOMPARE(client.Socket.Socket(), INVALID_SOCKET);
    }

    // A record that does not decrypt is a fatal TLS error: what came before
    // it is shown, the unended rest too, and the connection is given up as
    // after a failed handshake, so that nothing more can be queued to send.
    void fatalTLSErrorGivesTheConnectionUp()
    {
        TListener listener;
        TEnd client;
        TEnd server;
        QVERIFY(JoinAndHear(client, server, listener, "last\r\n"));
        server.Link->Enqueue("unended");
        QTRY_VERIFY_WITH_TIMEOUT(client.Socket.BufferedBytes() == 7, 5000);
        QVERIFY(client.Link->CanSend());
        const char garbled[] = "\x17\x03\x03\x00\x05garbl";
        QCOMPARE(::send(static_cast<int>(server.Socket.Socket()), garbled, sizeof garbled - 1, MSG_NOSIGNAL),
                 ssize_t(sizeof garbled - 1));
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("failed")), 5000);
        QCOMPARE(client.Bytes, std::string("last\r\nunended"));
        QCOMPARE(client.Events.mid(client.Events.size() - 2),
                 (QStringList{QStringLiteral("piece unended"), QStringLiteral("failed")}));
        QCOMPARE(client.Socket.LastError(), wsa::TlsProtocol);
        QVERIFY2(client.Socket.LastErrorDesc().starts_with("TLS: protocol error: "), client.Socket.LastErrorDesc().c_str());
        QCOMPARE(client.Link->State(), TSocketLink::TState::Failed);
        QVERIFY(!client.Link->CanSend());
        QCOMPARE(client.Socket.Socket(), INVALID_SOCKET);
    }

    // A reset under TLS reads as the peer closing, reset, as on plain TCP.
    void resetUnderTLSIsThePeerClosing()
    {
        TListener listener;
        TEnd client;
        TEnd server;
        QVERIFY(JoinAndHear(client, server, listener, "last words\r\n"));
        server.Link.reset();
        linger option{1, 0};
        ::setsockopt(static_cast<int>(server.Socket.Socket()), SOL_SOCKET, SO_LINGER, &option, sizeof option);
        server.Socket.Abort(wsa::TimedOut);
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("peer closed")), 5000);
        QVERIFY(client.PeerReset);
        QVERIFY(!client.Link->CanSend());
        QVERIFY(!client.Saw(QStringLiteral("failed")));
    }

    // A link opened again starts afresh on the same socket object.
    void reopenedLinkConnectsAfresh()
    {
        TTCPBlockSocket unlistened;
        unlistened.BindAnyPort("127.0.0.1");
        const std::string port = std::to_string(unlistened.GetLocalSinPort());
        TEnd client;
        client.Watch();
        client.Link->Open("127.0.0.1", port);
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("connect failed")), 5000);
        QCOMPARE(client.Socket.LastError(), wsa::ConnRefused);

        unlistened.Listen();
        client.Link->Reopen("127.0.0.1", port);
        QCOMPARE(client.Socket.LastError(), 0);
        QCOMPARE(client.Link->State(), TSocketLink::TState::Resolving);
        QTRY_VERIFY_WITH_TIMEOUT(client.Saw(QStringLiteral("connected")), 5000);
        const std::uint32_t handle = unlistened.Accept();
        QVERIFY(handle != INVALID_SOCKET);
        TTCPBlockSocket far;
        far.SetSocket(handle);
        client.Link->Enqueue("again\r\n");
        QCOMPARE(far.RecvString(5000), std::string("again"));
        QCOMPARE(client.Link->Undelivered(), 0);
    }
};

int main(int argc, char **argv)
{
    TTestCA world;
    World = &world;
    QCoreApplication application(argc, argv);
    TestSocketLinkTLS test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_socketlinktls.moc"
