// Scripts run on real connections over loopback: against a peer the test
// drives by hand, and two scripted ends against each other, TLS started in
// the middle on both sides.

#include "looplistener.h"
#include "scriptedsession.h"
#include "tls.h"
#include "tlscerts.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

struct TWorld {
    tlscerts::TTempDir Dir;
    tlscerts::TIdentity CA;
};
TWorld *World = nullptr;

TScript Parsed(const QByteArray &AText)
{
    TParsedScript parsed = ParseScript(QStringLiteral("t.lts"), AText);
    if (!parsed.Ok())
        qWarning() << parsed.Error.Text();
    return parsed.Script;
}

// A scripted connection and everything it showed.
struct TRun {
    QStringList Lines;
    std::unique_ptr<TScriptedSession> Link;
    std::optional<TScriptEnd> End;
    bool Gone = false;

    explicit TRun(const QByteArray &AScript)
    {
        Link = std::make_unique<TScriptedSession>(
            Parsed(AScript), [this](const TTranscriptLine &ALine) { Lines << RenderLine(ALine); }, nullptr);
        QObject::connect(Link.get(), &TScriptedSession::Finished, Link.get(), [this](const TScriptEnd &AEnd) { End = AEnd; });
        QObject::connect(Link.get(), &TScriptedSession::Gone, Link.get(), [this] { Gone = true; });
    }
};

// The connect takes a port as text.
QString PortOf(const TLoopListener &AListener)
{
    return QString::fromStdString(AListener.Port());
}

// Reads from a blocking socket without holding the event loop: what has
// come so far, until it holds AWanted.
bool ReadUntil(TTCPBlockSocket &ASocket, std::string &AGot, const std::string &AWanted)
{
    return QTest::qWaitFor([&] {
        while (ASocket.CanRead(0)) {
            const std::string piece = ASocket.RecvPacket(0);
            if (piece.empty())
                break;
            AGot += piece;
        }
        return AGot.find(AWanted) != std::string::npos;
    }, 5000);
}

} // namespace

class TestScriptedSession : public QObject {
    Q_OBJECT
private slots:
    void runs_against_a_peer()
    {
        TLoopListener listener;
        TRun run("send HELLO\nexpect ^OK (\\d+)\non ^PING (.*) send PONG \\1\nexpect ^bye\nsend done\nclose");
        run.Link->Connect(QStringLiteral("127.0.0.1"), PortOf(listener), {});
        TTCPBlockSocket peer;
        peer.SetSocket(listener.Accept());
        QVERIFY(peer.Socket() != INVALID_SOCKET);
        std::string got;
        QVERIFY(ReadUntil(peer, got, "HELLO\r\n"));
        peer.SendString("noise\r\nOK 42\r\nPING abc\r\nbye\r\n");
        QVERIFY(ReadUntil(peer, got, "done\r\n"));
        QCOMPARE(got, std::string("HELLO\r\nPONG abc\r\ndone\r\n"));
        QVERIFY(QTest::qWaitFor([&] { return run.Gone; }, 5000));
        QVERIFY(run.End && run.End->Ok);
        const QString connected = QStringLiteral("Connected to 127.0.0.1:") + PortOf(listener);
        QCOMPARE(run.Lines, (QStringList{connected, QStringLiteral(" <HELLO"), QStringLiteral(" >noise"), QStringLiteral(" >OK 42"),
                                         QStringLiteral(" >PING abc"), QStringLiteral(" <PONG abc"), QStringLiteral(" >bye"),
                                         QStringLiteral(" <done")}));
        // The close was clean: the peer reads the end of the stream.
        QVERIFY(QTest::qWaitFor([&] { return peer.CanRead(0); }, 5000));
        QCOMPARE(peer.RecvPacket(0), std::string());
        // The run is its session's: the transcript a window would show holds
        // the script's lines as a script's.
        const TTranscript &transcript = run.Link->Session().Transcript();
        QStringList scripted;
        for (int i = 0; i < transcript.Size(); ++i)
            if (transcript.At(i).Kind == TLineKind::ScriptSent)
                scripted << QString::fromUtf8(transcript.At(i).Bytes);
        QCOMPARE(scripted, (QStringList{QStringLiteral("HELLO"), QStringLiteral("PONG abc"), QStringLiteral("done")}));
    }

    // A line that arrives in pieces, slower than the session shows a growing
    // line, is handed on once, whole, when it ends.
    void a_line_in_pieces_is_shown_once_whole()
    {
        TLoopListener listener;
        TRun run("expect ^partial$\nsend got it\nclose");
        run.Link->Connect(QStringLiteral("127.0.0.1"), PortOf(listener), {});
        TTCPBlockSocket peer;
        peer.SetSocket(listener.Accept());
        QVERIFY(peer.Socket() != INVALID_SOCKET);
        peer.SendString("par");
        QTest::qWait(TSocketLink::OpenShowMs * 4);
        peer.SendString("tial\r\n");
        std::string got;
        QVERIFY(ReadUntil(peer, got, "got it\r\n"));
        QVERIFY(QTest::qWaitFor([&] { return run.Gone; }, 5000));
        QVERIFY(run.End && run.End->Ok);
        QCOMPARE(run.Lines.mid(1), (QStringList{QStringLiteral(" >partial"), QStringLiteral(" <got it")}));
    }

    void an_expect_times_out_naming_its_line()
    {
        TLoopListener listener;
        TRun run("timeout 0.3\nexpect ^never");
        run.Link->Connect(QStringLiteral("127.0.0.1"), PortOf(listener), {});
        TTCPBlockSocket peer;
        peer.SetSocket(listener.Accept());
        peer.SendString("almost\r\n");
        QVERIFY(QTest::qWaitFor([&] { return run.End.has_value(); }, 5000));
        QVERIFY(!run.End->Ok);
        QCOMPARE(run.End->Message, QStringLiteral("t.lts:2: expect ^never: nothing matched within 0.3 s; last received: 'almost'"));
        // Nothing keeps the connection once the run failed.
        QVERIFY(QTest::qWaitFor([&] { return run.Gone; }, 5000));
        QCOMPARE(run.Lines.last(), run.End->Message);
    }

    void a_refused_connect_fails_the_run()
    {
        TLoopListener listener;
        const QString port = PortOf(listener);
        listener.Close();
        TRun run("send never");
        run.Link->Connect(QStringLiteral("127.0.0.1"), port, {});
        QVERIFY(QTest::qWaitFor([&] { return run.End.has_value(); }, 5000));
        QVERIFY(!run.End->Ok);
        QCOMPARE(run.End->Message, QStringLiteral("t.lts: cannot connect to 127.0.0.1:%1: E10061: Connection refused").arg(port));
    }

    // A mock SMTP server and its client, both scripts: TLS starts in the
    // middle as the server on the accepted side, as the client on the other,
    // verified against the test CA.
    void starttls_on_both_sides()
    {
        auto server = std::make_shared<tls::TTLSContext>();
        const tlscerts::TIdentity leaf = tlscerts::MakeLeaf(World->CA);
        QVERIFY(server->SetupServerPem(leaf.CertificatePem, leaf.KeyPem));
        TLoopListener listener;
        TRun client("expect ^220 \nsend STARTTLS\nexpect ^220 go\nstarttls\nsend EHLO me\nexpect ^250 hello me\nsend QUIT\nexpect ^221");
        client.Link->Connect(QStringLiteral("localhost"), PortOf(listener), {});
        TRun mock("send 220 mock ESMTP\nexpect ^STARTTLS\nsend 220 go ahead\nstarttls\non ^QUIT send 221 bye\n"
                  "on ^EHLO (\\S+) send 250 hello \\1\nexpect ^QUIT\nsleep 0.1\nclose");
        mock.Link->SetServerContext(server);
        const std::uint32_t handle = listener.Accept();
        QVERIFY(handle != INVALID_SOCKET);
        mock.Link->Accept(handle, "127.0.0.1", 1);
        const bool gone = QTest::qWaitFor([&] { return client.Gone && mock.Gone; }, 10000);
        QVERIFY2(gone, qPrintable(client.Lines.join(u'\n') + QStringLiteral("\n----\n") + mock.Lines.join(u'\n')));
        QVERIFY2(client.End && client.End->Ok, client.End ? qPrintable(client.End->Message) : "no end");
        QVERIFY2(mock.End && mock.End->Ok, mock.End ? qPrintable(mock.End->Message) : "no end");
        QVERIFY(client.Lines.contains(QStringLiteral(" >221 bye")));
        QVERIFY(client.Link->Session().Link()->State() == TSocketLink::TState::Closed);
        // The EHLO went after the handshake: the server saw it secured.
        QVERIFY(mock.Lines.indexOf(QStringLiteral(" >EHLO me")) > mock.Lines.indexOf(QStringLiteral(" >STARTTLS")));
        QVERIFY(!mock.Lines.filter(QStringLiteral("TLS")).isEmpty());
        QVERIFY(!client.Lines.filter(QStringLiteral("verified")).isEmpty() || !client.Lines.filter(QStringLiteral("TLS")).isEmpty());
    }

    // A starttls the connection cannot take ends the run with the reason,
    // and nothing after it is sent.
    void a_second_starttls_fails_with_the_reason()
    {
        auto server = std::make_shared<tls::TTLSContext>();
        const tlscerts::TIdentity leaf = tlscerts::MakeLeaf(World->CA);
        QVERIFY(server->SetupServerPem(leaf.CertificatePem, leaf.KeyPem));
        TLoopListener listener;
        TRun client("starttls\nstarttls\nsend never");
        client.Link->Connect(QStringLiteral("localhost"), PortOf(listener), {});
        TRun mock("starttls\nexpect never");
        mock.Link->SetServerContext(server);
        mock.Link->Accept(listener.Accept(), "127.0.0.1", 1);
        QVERIFY(QTest::qWaitFor([&] { return client.End.has_value(); }, 10000));
        QVERIFY(!client.End->Ok);
        QVERIFY2(client.End->Message.startsWith(QStringLiteral("t.lts:2: cannot start TLS: the connection is TLS already")),
                 qPrintable(client.End->Message));
        QVERIFY(!client.Lines.join(u'\n').contains(QStringLiteral("never")));
    }

    // A certificate the client cannot verify ends the run at its starttls.
    void starttls_refused_certificate_fails()
    {
        auto server = std::make_shared<tls::TTLSContext>();
        const tlscerts::TIdentity self = tlscerts::MakeSelfSigned();
        QVERIFY(server->SetupServerPem(self.CertificatePem, self.KeyPem));
        TLoopListener listener;
        TRun client("starttls\nsend secret");
        client.Link->Connect(QStringLiteral("localhost"), PortOf(listener), {});
        TRun mock("starttls\nexpect x");
        mock.Link->SetServerContext(server);
        mock.Link->Accept(listener.Accept(), "127.0.0.1", 1);
        QVERIFY(QTest::qWaitFor([&] { return client.End.has_value(); }, 10000));
        QVERIFY(!client.End->Ok);
        QVERIFY2(client.End->Message.startsWith(QStringLiteral("t.lts:1: starttls failed: E13002")), qPrintable(client.End->Message));
        QVERIFY(!client.Lines.join(u'\n').contains(QStringLiteral("secret")));
    }
};

int main(int argc, char **argv)
{
    TWorld world;
    World = &world;
    world.CA = tlscerts::MakeCA("LineTalk Script Test CA");
    const std::string caFile = world.Dir.Write("ca.pem", world.CA.CertificatePem);
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(caFile));
    qputenv("SSL_CERT_DIR", QByteArray::fromStdString(world.Dir.Path()));
    QCoreApplication application(argc, argv);
    TestScriptedSession test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_scriptedsession.moc"
