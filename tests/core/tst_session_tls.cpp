// TLS in a connection's life, told by sessions alone: two sessions on
// loopback in one event loop, one outgoing, one accepted. Start TLS on both
// sides, a certificate that fails its check asked about or refused, trusted
// by hand or by its fingerprint, kept across Reconnect, and how a TLS peer's
// end reads. Certificates come from the net tests' factory; SSL_CERT_FILE
// names the test CA before anything reads the system store.

#include "sessionlife.h"
#include "socketlink.h"
#include "tls.h"
#include "testca.h"
#include "tlscerts.h"
#include "tlssetup.h"
#include "wsaerrors.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <memory>

using namespace life;

namespace {

TTestCA *World = nullptr;

// A client's TLS, trusting the test CA alone (it does not wait for the
// system store): from the start when AOn, else for Start TLS; asking about
// a certificate that fails its check when AAsk, with ATrusted's fingerprint
// trusted by hand.
TLinkTLS ClientTLS(bool AOn, bool AAsk = false, const std::string &ATrusted = {})
{
    auto context = std::make_shared<tls::TTLSContext>();
    TLinkTLS tls;
    tls.On = AOn;
    tls.Ask = AAsk;
    tls.Trusted = ATrusted;
    if (context->SetupClient(World->CAFile))
        tls.Context = context;
    return tls;
}

bool Send(TSession &ASession, const QString &AText)
{
    int column = 0;
    return ASession.SendLine(AText, {}, column);
}

// What a transcript says about a certificate, as the user reads it.
QStringList CertificateNotes(const QString &ASubject, const QString &AIssuer, const std::string &AFingerprint)
{
    return {QStringLiteral("Subject: ") + ASubject, QStringLiteral("Issuer: ") + AIssuer,
            QStringLiteral("SHA-256 fingerprint: ") + QString::fromStdString(AFingerprint)};
}

// The notes minus the validity line, whose times are the certificate's own.
QStringList WithoutValidity(QStringList ALines)
{
    ALines.removeIf([](const QString &ALine) { return ALine.startsWith(QStringLiteral("Valid from ")); });
    return ALines;
}

bool Matches(const QString &APattern, const QString &AText)
{
    return QRegularExpression(APattern).match(AText).hasMatch();
}

const QString SelfSignedRefusal = QStringLiteral("E13002: TLS: certificate verify failed: self-signed certificate");
const QString ByHand = QStringLiteral(", peer trusted by hand (SHA-256 fingerprint), not verified: self-signed certificate");

// The session's own notes after the heading.
QStringList NotesOf(const TWatched &AWatched) { return AWatched.Notes().mid(1); }

} // namespace

class TestSessionTLS : public QObject {
    Q_OBJECT

    tlscerts::TIdentity FLeaf;
    std::shared_ptr<const tls::TTLSContext> FServer;

    // An outgoing session to AListener with ATLS, to "localhost" as the
    // certificates name it.
    static std::unique_ptr<TWatched> Dial(TLoopListener &AListener, const TLinkTLS &ATLS)
    {
        auto client = std::make_unique<TWatched>(TConnectionDirection::Out);
        client->Session.Open(QStringLiteral("localhost"), QString::fromStdString(AListener.Port()), ATLS);
        return client;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<TStatus>();
        FLeaf = tlscerts::MakeLeaf(World->CA);
        FServer = ServerContext(FLeaf);
        QVERIFY(FServer);
    }

    // Start TLS in the middle of a plain exchange, the accepted session the
    // server: its answer leaves in the clear right before, both say so in
    // their notes, and lines go both ways inside; once is enough.
    void startTLSOnBothSides_data()
    {
        QTest::addColumn<bool>("systemStore");
        QTest::newRow("the test CA's own trust") << false;
        QTest::newRow("the system store") << true;
    }
    void startTLSOnBothSides()
    {
        QFETCH(bool, systemStore);
        if (systemStore)
            QTRY_VERIFY_WITH_TIMEOUT(tlssetup::SystemClientReady(), 10000);
        TLoopListener listener;
        TLinkTLS plain = ClientTLS(false);
        if (systemStore)
            plain.Context.reset();
        std::unique_ptr<TWatched> client = Dial(listener, plain);
        std::unique_ptr<TWatched> server = Adopted(listener);
        QVERIFY(server);
        server->Session.SetStartTLSIdentity(FServer);
        QTRY_COMPARE_WITH_TIMEOUT(client->Session.State(), TSession::TState::Open, 5000);
        QVERIFY(!client->Row().Tls);

        QVERIFY(Send(client->Session, QStringLiteral("STARTTLS")));
        QTRY_COMPARE_WITH_TIMEOUT(server->Last(), QStringLiteral(" >STARTTLS"), 5000);
        QVERIFY(server->Session.CanStartTLS());
        server->Session.StartTLS([&] { return Send(server->Session, QStringLiteral("220 go ahead")); });
        QVERIFY(server->Reports.contains(QStringLiteral("2:Sent 220 go ahead")));
        QVERIFY(!server->Session.CanStartTLS());
        QTRY_COMPARE_WITH_TIMEOUT(client->Last(), QStringLiteral(" >220 go ahead"), 5000);
        QVERIFY(client->Session.CanStartTLS());
        client->Session.StartTLS();
        QTRY_VERIFY_WITH_TIMEOUT(client->Events.contains(QStringLiteral("secured in the middle"))
                                     && server->Events.contains(QStringLiteral("secured in the middle")),
                                 10000);
        QVERIFY(client->Reports.contains(QStringLiteral("2:TLS started")));
        QVERIFY(server->Reports.contains(QStringLiteral("2:TLS started")));

        const QStringList notes = NotesOf(*client);
        QVERIFY2(Matches(QStringLiteral("^TLS from here on: TLSv1\\.[23] \\(\\S+\\), certificate verified$"), notes.value(0)),
                 qPrintable(notes.join(QLatin1Char('|'))));
        QCOMPARE(WithoutValidity(notes.mid(1)),
                 CertificateNotes(QStringLiteral("CN=localhost"), QStringLiteral("CN=LineTalk Test CA"),
                                  tlscerts::Fingerprint(FLeaf.CertificatePem)));
        const QStringList serverNotes = NotesOf(*server);
        QCOMPARE(serverNotes.size(), 1);
        QVERIFY2(Matches(QStringLiteral("^TLS from here on: TLSv1\\.[23] \\(\\S+\\), as the server$"), serverNotes.value(0)),
                 qPrintable(serverNotes.value(0)));
        QVERIFY(client->Row().Tls);
        QVERIFY(server->Row().Tls);

        QVERIFY(Send(client->Session, QStringLiteral("inside")));
        QTRY_COMPARE_WITH_TIMEOUT(server->Last(), QStringLiteral(" >inside"), 5000);
        QVERIFY(Send(server->Session, QStringLiteral("250 secured")));
        QTRY_COMPARE_WITH_TIMEOUT(client->Last(), QStringLiteral(" >250 secured"), 5000);
        QCOMPARE(client->Exchanged(), (QStringList{QStringLiteral(" <STARTTLS"), QStringLiteral(" >220 go ahead"),
                                                   QStringLiteral(" <inside"), QStringLiteral(" >250 secured")}));
        QVERIFY(client->Session.Socket()->TLSEstablished());

        // TLS inside TLS is nothing a peer expects.
        QVERIFY(!client->Session.CanStartTLS());
        client->Session.StartTLS();
        QCOMPARE(client->Reports.last(), QStringLiteral("1:Start TLS: the connection is TLS already"));
        QVERIFY(client->Halts.isEmpty() && server->Halts.isEmpty());
    }

    // A certificate that fails its check, asked about: the handshake is
    // done, the session tells why and shows the certificate, and reads and
    // sends nothing until Connect anyway trusts it on the same connection.
    // Trusted by its fingerprint, it passes without asking. Reconnect keeps
    // that trust.
    void askedCertificate_data()
    {
        QTest::addColumn<bool>("byFingerprint");
        QTest::newRow("asked, then connect anyway") << false;
        QTest::newRow("trusted by its fingerprint") << true;
    }
    void askedCertificate()
    {
        QFETCH(bool, byFingerprint);
        const tlscerts::TIdentity self = tlscerts::MakeSelfSigned();
        const std::string fingerprint = tlscerts::Fingerprint(self.CertificatePem);
        const auto selfContext = ServerContext(self);
        TLoopListener listener;
        std::unique_ptr<TWatched> client = Dial(listener, ClientTLS(true, true, byFingerprint ? fingerprint : std::string()));
        std::unique_ptr<TWatched> server = Adopted(listener, selfContext);
        QVERIFY(server);
        TSession &session = client->Session;
        // The server is through its handshake and greets.
        QTRY_COMPARE_WITH_TIMEOUT(NotesOf(*server).size(), 1, 10000);
        QVERIFY(Send(server->Session, QStringLiteral("greeting")));

        const QStringList certificate = CertificateNotes(QStringLiteral("CN=localhost"), QStringLiteral("CN=localhost"), fingerprint);
        QStringList refused;
        if (!byFingerprint) {
            QTRY_VERIFY_WITH_TIMEOUT(client->Events.contains(QStringLiteral("trust wanted")), 10000);
            QCOMPARE(client->Trust, SelfSignedRefusal);
            refused = NotesOf(*client);
            QCOMPARE(refused.value(0), QStringLiteral("Certificate refused: self-signed certificate"));
            QCOMPARE(WithoutValidity(refused.mid(1)), certificate);
            QVERIFY(session.CanConnectAnyway());
            QCOMPARE(session.State(), TSession::TState::Connecting);
            QCOMPARE(client->RowState(), QStringLiteral("Connecting"));
            // Nothing of the server's shows, and a line is not sent.
            QVERIFY(!Send(session, QStringLiteral("early")));
            QCOMPARE(client->Reports.last(), QStringLiteral("1:E10057: Socket is not connected"));
            QTest::qWait(300);
            QCOMPARE(client->Exchanged(), QStringList());
            QCOMPARE(server->Exchanged(), QStringList{QStringLiteral(" <greeting")});
            QVERIFY(client->Halts.isEmpty());
            session.ConnectAnyway();
        }
        QTRY_COMPARE_WITH_TIMEOUT(session.State(), TSession::TState::Open, 10000);
        QCOMPARE(client->Events.filter(QStringLiteral("connect finished")), QStringList{QStringLiteral("connect finished 0")});
        QCOMPARE(client->Events.count(QStringLiteral("trust wanted")), byFingerprint ? 0 : 1);
        QVERIFY(client->Reports.contains(QStringLiteral("0:Connected to 127.0.0.1:") + QString::fromStdString(listener.Port())));
        QTRY_COMPARE_WITH_TIMEOUT(client->Last(), QStringLiteral(" >greeting"), 5000);
        // What was there stays; the session says the peer is trusted by hand.
        const QStringList after = NotesOf(*client);
        QCOMPARE(after.mid(0, refused.size()), refused);
        QVERIFY2(after.value(refused.size()).endsWith(ByHand), qPrintable(after.join(QLatin1Char('|'))));
        QCOMPARE(WithoutValidity(after.mid(refused.size() + 1)), certificate);
        QVERIFY(!session.CanConnectAnyway());
        QVERIFY(client->Row().Tls);
        QVERIFY(Send(session, QStringLiteral("anyway")));
        QTRY_COMPARE_WITH_TIMEOUT(server->Last(), QStringLiteral(" >anyway"), 5000);

        // Over, and again: the same certificate passes without asking.
        server->Session.Close();
        QTRY_VERIFY_WITH_TIMEOUT(session.CanReconnect(), 5000);
        session.Reconnect();
        std::unique_ptr<TWatched> again = Adopted(listener, selfContext);
        QVERIFY(again);
        QTRY_COMPARE_WITH_TIMEOUT(client->Events.filter(QStringLiteral("connect finished 0")).size(), 2, 10000);
        QCOMPARE(client->Events.count(QStringLiteral("trust wanted")), byFingerprint ? 0 : 1);
        QCOMPARE(NotesOf(*client).filter(ByHand).size(), 2);
        QVERIFY(Send(session, QStringLiteral("again")));
        QTRY_COMPARE_WITH_TIMEOUT(again->Last(), QStringLiteral(" >again"), 5000);
        QVERIFY(client->Halts.isEmpty());
    }

    // Not asking, a certificate that fails its check ends the connect: the
    // session halts with the refusal and shows the certificate; Connect
    // anyway connects again, accepting it unverified.
    void refusedCertificateHalts()
    {
        const tlscerts::TIdentity self = tlscerts::MakeSelfSigned();
        const auto selfContext = ServerContext(self);
        TLoopListener listener;
        std::unique_ptr<TWatched> client = Dial(listener, ClientTLS(true));
        std::unique_ptr<TWatched> server = Adopted(listener, selfContext);
        QVERIFY(server);
        TSession &session = client->Session;
        QTRY_COMPARE_WITH_TIMEOUT(client->Halts, QStringList{SelfSignedRefusal}, 10000);
        QCOMPARE(client->Events.filter(QStringLiteral("connect finished")),
                 QStringList{QStringLiteral("connect finished %1").arg(wsa::TlsVerify)});
        QCOMPARE(session.State(), TSession::TState::Failed);
        QCOMPARE(client->RowState(), QStringLiteral("Failed (E13002)"));
        QVERIFY(!session.Polling());
        QVERIFY(!client->Events.contains(QStringLiteral("trust wanted")));
        const QStringList refused = NotesOf(*client);
        QCOMPARE(refused.value(0), QStringLiteral("Certificate refused: self-signed certificate"));
        QCOMPARE(WithoutValidity(refused.mid(1)),
                 CertificateNotes(QStringLiteral("CN=localhost"), QStringLiteral("CN=localhost"),
                                  tlscerts::Fingerprint(self.CertificatePem)));
        // The server hears the refusal as a failed handshake.
        QTRY_COMPARE_WITH_TIMEOUT(server->HaltCodes, QList<int>{wsa::TlsHandshake}, 5000);
        QCOMPARE(server->Session.State(), TSession::TState::Failed);

        QVERIFY(session.CanConnectAnyway());
        session.ConnectAnyway();
        QCOMPARE(client->Last(), QStringLiteral("Connecting to localhost:%1 again, accepting its certificate unverified")
                                     .arg(QString::fromStdString(listener.Port())));
        std::unique_ptr<TWatched> again = Adopted(listener, selfContext);
        QVERIFY(again);
        QTRY_COMPARE_WITH_TIMEOUT(session.State(), TSession::TState::Open, 10000);
        QVERIFY(NotesOf(*client).filter(QStringLiteral(", peer NOT verified: self-signed certificate")).size() == 1);
        QVERIFY(Send(session, QStringLiteral("anyway")));
        QTRY_COMPARE_WITH_TIMEOUT(again->Last(), QStringLiteral(" >anyway"), 5000);
        QCOMPARE(client->Halts.size(), 1);
    }

    // Start TLS meets a certificate that fails its check: asked about, the
    // line typed meanwhile waits, queued, and leaves once Connect anyway
    // trusts it; not asking, the session halts with the refusal, and the
    // line is counted as lost.
    void startTLSWithAnUnverifiedCertificate_data()
    {
        QTest::addColumn<bool>("ask");
        QTest::newRow("asked, then connect anyway") << true;
        QTest::newRow("refused") << false;
    }
    void startTLSWithAnUnverifiedCertificate()
    {
        QFETCH(bool, ask);
        const tlscerts::TIdentity self = tlscerts::MakeSelfSigned();
        TLoopListener listener;
        std::unique_ptr<TWatched> client = Dial(listener, ClientTLS(false, ask));
        std::unique_ptr<TWatched> server = Adopted(listener);
        QVERIFY(server);
        server->Session.SetStartTLSIdentity(ServerContext(self));
        TSession &session = client->Session;
        QTRY_COMPARE_WITH_TIMEOUT(session.State(), TSession::TState::Open, 5000);

        server->Session.StartTLS();
        session.StartTLS();
        QVERIFY(Send(session, QStringLiteral("EHLO early")));
        const QStringList certificate = CertificateNotes(QStringLiteral("CN=localhost"), QStringLiteral("CN=localhost"),
                                                         tlscerts::Fingerprint(self.CertificatePem));
        if (!ask) {
            QTRY_VERIFY_WITH_TIMEOUT(!client->Halts.isEmpty(), 10000);
            QCOMPARE(client->Halts, QStringList{SelfSignedRefusal + QStringLiteral("; 12 bytes not delivered")});
            QCOMPARE(client->HaltCodes, QList<int>{wsa::TlsVerify});
            const QStringList notes = NotesOf(*client);
            QCOMPARE(notes.value(0), QStringLiteral("Certificate refused: self-signed certificate"));
            QCOMPARE(WithoutValidity(notes.mid(1)), certificate);
            QTRY_VERIFY_WITH_TIMEOUT(client->Events.contains(QStringLiteral("sending ended")), 5000);
            QVERIFY(!session.Polling());
            QVERIFY(server->Exchanged().isEmpty());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(client->Events.contains(QStringLiteral("trust wanted")), 10000);
        QCOMPARE(client->Trust, SelfSignedRefusal);
        const QStringList notes = NotesOf(*client);
        QCOMPARE(notes.value(0), QStringLiteral("Certificate refused: self-signed certificate"));
        QCOMPARE(WithoutValidity(notes.mid(1)), certificate);
        QCOMPARE(session.Link()->Queued(), 12);
        QVERIFY(session.CanConnectAnyway());
        QTest::qWait(300);
        QVERIFY(server->Exchanged().isEmpty());

        session.ConnectAnyway();
        QTRY_VERIFY_WITH_TIMEOUT(client->Events.contains(QStringLiteral("secured in the middle")), 10000);
        QVERIFY(client->Reports.contains(QStringLiteral("2:TLS started")));
        QTRY_COMPARE_WITH_TIMEOUT(server->Last(), QStringLiteral(" >EHLO early"), 5000);
        const QStringList after = NotesOf(*client);
        QVERIFY2(after.value(notes.size()).startsWith(QStringLiteral("TLS from here on: ")), qPrintable(after.join(QLatin1Char('|'))));
        QVERIFY(after.value(notes.size()).endsWith(ByHand));
        QVERIFY(Send(server->Session, QStringLiteral("250 ok")));
        QTRY_COMPARE_WITH_TIMEOUT(client->Last(), QStringLiteral(" >250 ok"), 5000);
        QVERIFY(client->Halts.isEmpty());
    }

    // However a TLS peer ends, it reads as the peer closing; an end without
    // TLS's own close is noted, since it may have cut data off.
    void peerEndsTLS_data()
    {
        QTest::addColumn<bool>("clean");
        QTest::newRow("closing TLS") << true;
        QTest::newRow("without closing TLS") << false;
    }
    void peerEndsTLS()
    {
        QFETCH(bool, clean);
        TLoopListener listener;
        std::unique_ptr<TWatched> client = Dial(listener, ClientTLS(true));
        std::unique_ptr<TWatched> server = Adopted(listener, FServer);
        QVERIFY(server);
        QTRY_COMPARE_WITH_TIMEOUT(client->Session.State(), TSession::TState::Open, 10000);
        // The server sends once its own handshake is done: an accepted
        // connection is open from its accept on, TLS or not.
        QTRY_VERIFY_WITH_TIMEOUT(server->Opened, 5000);
        QVERIFY(Send(server->Session, QStringLiteral("hello over tls")));
        QTRY_COMPARE_WITH_TIMEOUT(client->Last(), QStringLiteral(" >hello over tls"), 5000);

        if (clean)
            server->Session.Close();
        else
            ::shutdown(static_cast<int>(server->Session.Socket()->Socket()), SHUT_WR);
        QTRY_COMPARE_WITH_TIMEOUT(client->Session.State(), TSession::TState::Ended, 5000);
        QVERIFY(client->Reports.contains(QStringLiteral("2:Connection closed by peer")));
        const QString cut =
            QStringLiteral("The peer ended the connection without closing TLS: what it sent may have been cut short");
        QCOMPARE(client->Lines().contains(cut), !clean);
        QVERIFY(client->Halts.isEmpty());
        QVERIFY(client->Session.CanReconnect());
        QVERIFY(!client->Events.contains(QStringLiteral("sending ended")));
    }
};

int main(int argc, char **argv)
{
    TTestCA world;
    World = &world;
    QCoreApplication application(argc, argv);
    tlssetup::PrepareSystemClient();
    TestSessionTLS test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_session_tls.moc"
