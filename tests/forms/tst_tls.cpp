// TLS, Reconnect and where to listen, through real windows on the offscreen
// platform and real peers on loopback: TLS servers and clients in processes
// of their own (python3's ssl module, `openssl s_client`), trusting or
// showing certificates this test makes itself. SSL_CERT_FILE names the
// test's CA before anything reads the system store, and XDG_DATA_HOME a
// folder of the test's own, so that the user's data is never touched.

#include "blocksocket.h"
#include "connectionactions.h"
#include "formprobes.h"
#include "serveridentity.h"
#include "socketlink.h"
#include "statusbar.h"
#include "testpeers.h"
#include "tlscerts.h"
#include "tlssetup.h"
#include "transcriptmenu.h"
#include "unit1.h"
#include "unit2.h"
#include "unit2/form2harness.h"
#include "wsaerrors.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <cstdlib>
#include <memory>

#include <poll.h>

using namespace form2test;

namespace {

// Everything the whole run shares: made in main() before any window.
struct TWorld {
    tlscerts::TTempDir Dir;
    tlscerts::TIdentity CA;
    QString CAFile;
};
TWorld *World = nullptr;

QString Python()
{
    return qEnvironmentVariable("LINETALK_PYTHON", QStringLiteral("python3"));
}

std::string ReadText(const QString &APath)
{
    QFile file(APath);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// A certificate and key written as files, and its fingerprint.
struct TServerFiles {
    QString Certificate;
    QString Key;
    QString Fingerprint;
};

TServerFiles WriteIdentity(const QString &AName, const tlscerts::TIdentity &AIdentity)
{
    const std::string name = AName.toStdString();
    return {QString::fromStdString(World->Dir.Write(name + ".pem", AIdentity.CertificatePem)),
            QString::fromStdString(World->Dir.Write(name + ".key", AIdentity.KeyPem)),
            QString::fromStdString(tlscerts::Fingerprint(AIdentity.CertificatePem))};
}

// A peer in a process of its own; what it prints is read line by line.
class TPeerProcess {
public:
    TPeerProcess() { FProcess.setProcessChannelMode(QProcess::SeparateChannels); }
    ~TPeerProcess()
    {
        if (FProcess.state() != QProcess::NotRunning) {
            FProcess.kill();
            FProcess.waitForFinished(5000);
        }
    }
    TPeerProcess(const TPeerProcess &) = delete;
    TPeerProcess &operator=(const TPeerProcess &) = delete;

    bool Start(const QString &AProgram, const QStringList &AArguments)
    {
        FProcess.start(AProgram, AArguments);
        return FProcess.waitForStarted(10000);
    }
    // A tlspeer.py server: started, and its port known.
    bool StartServer(const TServerFiles &AFiles, const QStringList &AOptions = {})
    {
        if (!Start(Python(), QStringList{QStringLiteral(LINETALK_TLSPEER), QStringLiteral("server"), AFiles.Certificate,
                                         AFiles.Key} + AOptions))
            return false;
        if (!WaitFor(QRegularExpression(QStringLiteral("^PORT \\d+$"))))
            return false;
        Port = Lines().filter(QRegularExpression(QStringLiteral("^PORT "))).first().mid(5).toInt();
        return Port > 0;
    }

    QStringList Lines()
    {
        FOut += FProcess.readAllStandardOutput();
        return QString::fromUtf8(FOut).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    bool Has(const QString &ALine) { return Lines().contains(ALine); }
    bool WaitFor(const QRegularExpression &ALine, int AMilliseconds = 10000)
    {
        return QTest::qWaitFor([&] { return !Lines().filter(ALine).isEmpty(); }, AMilliseconds);
    }
    bool WaitFor(const QString &ALine, int AMilliseconds = 10000)
    {
        return QTest::qWaitFor([&] { return Has(ALine); }, AMilliseconds);
    }
    // Waits for ALine without turning the event loop, as a caller held up
    // elsewhere would: nothing of the windows runs meanwhile.
    bool WaitHeld(const QString &ALine, int AMilliseconds)
    {
        QElapsedTimer clock;
        clock.start();
        while (!Has(ALine) && clock.elapsed() < AMilliseconds)
            FProcess.waitForReadyRead(50);
        return Has(ALine);
    }
    void Write(const QByteArray &AData) { FProcess.write(AData); }
    QString Errors() { return QString::fromUtf8(FProcess.readAllStandardError()); }

    int Port = 0;

private:
    QProcess FProcess;
    QByteArray FOut;
};

TLinkTLS WithTLS()
{
    TLinkTLS tls;
    tls.On = true;
    return tls;
}

void Type(QLineEdit *AEdit, const QString &AText, Qt::Key AKey = Qt::Key_Return)
{
    QTest::mouseClick(AEdit, Qt::LeftButton);
    AEdit->setText(AText);
    if (AKey != Qt::Key_unknown)
        QTest::keyClick(AEdit, AKey);
}

void StartTLSKey(TForm2 *AForm)
{
    QTest::keyClick(AForm->Edit1, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
}

// The lines after the heading that are the window's own words.
QStringList Notes(const TForm2 *AForm)
{
    QStringList notes;
    for (const QString &line : Received(AForm))
        if (!line.startsWith(TForm2::SentLine) && !line.startsWith(TForm2::SentRaw)
            && !line.startsWith(TForm2::ReceivedLine) && !line.startsWith(TForm2::ReceivedRaw))
            notes << line;
    return notes;
}

// What a transcript says about a certificate, as the user reads it.
QStringList CertificateNotes(const QString &ASubject, const QString &AIssuer, const QString &AFingerprint)
{
    return {QStringLiteral("Subject: ") + ASubject, QStringLiteral("Issuer: ") + AIssuer,
            QStringLiteral("SHA-256 fingerprint: ") + AFingerprint};
}

// The notes minus the validity line, whose times are the certificate's own.
QStringList WithoutValidity(QStringList ALines)
{
    ALines.removeIf([](const QString &ALine) { return ALine.startsWith(QStringLiteral("Valid from ")); });
    return ALines;
}

// What the status bar says after a refusal while the window asks.
const QString AnywayHint = QStringLiteral(" (Connect anyway: Ctrl+Shift+A)");

const QRegularExpression ValidityNote(
    QStringLiteral("^Valid from \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ until \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));

// A plain window to a tlspeer.py "starttls" server, up to the server's
// go-ahead: STARTTLS asked for and answered, TLS not started yet. None
// when the server did not get that far.
TForm2 *ToGoAhead(QWidget *AOwner, int APort)
{
    TForm2 *form = TForm2::Connect(AOwner, QStringLiteral("localhost"), QString::number(APort));
    form->show();
    const auto shows = [form](const QString &ALast) {
        return QTest::qWaitFor([&] { return Transcript(form).last() == ALast; }, 10000);
    };
    if (!QTest::qWaitForWindowActive(form) || !shows(QStringLiteral(" >220 ready")))
        return nullptr;
    Type(form->Edit1, QStringLiteral("STARTTLS"));
    return shows(QStringLiteral(" >220 go ahead")) ? form : nullptr;
}

TForm2 *NewestWindow(const TForm1 &AForm, const QList<TForm2 *> &ABefore)
{
    for (TForm2 *window : probes::ConnectionWindows(AForm))
        if (!ABefore.contains(window))
            return window;
    return nullptr;
}

} // namespace

class TestTLSWindows : public Form2TestBase {
    Q_OBJECT

    tlscerts::TIdentity FLeaf;
    TServerFiles FGood;

    void ShortTimeout(int AMilliseconds) { TSocketLink::SetConnectTimeoutMs(AMilliseconds); }

private slots:
    void initTestCase()
    {
        FMain = std::make_unique<TLoggingForm>();
        FLeaf = tlscerts::MakeLeaf(World->CA);
        FGood = WriteIdentity(QStringLiteral("good"), FLeaf);
        // The tests need a python with its ssl module.
        QProcess probe;
        probe.start(Python(), {QStringLiteral("-c"), QStringLiteral("import ssl")});
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
            QSKIP("python3 with its ssl module is needed for these tests");
    }
    void init() { FOwner = std::make_unique<QWidget>(); }
    void cleanup()
    {
        FOwner.reset();
        ShortTimeout(20000);
        TServerIdentity::Shared().UseFiles({}, {});
    }
    void cleanupTestCase() { FMain.reset(); }

    // The connect box with its TLS box checked: "Connected to" as for plain
    // TCP, and the session and the server's certificate in the first notes.
    void verifiedConnectTellsTheSession()
    {
        TPeerProcess server;
        QVERIFY(server.StartServer(FGood));
        LogCapture log;
        TForm1 main;
        main.show();
        main.Edit2->setText(QStringLiteral("localhost"));
        main.Edit3->setText(QString::number(server.Port));
        main.CheckBox2->setChecked(true);
        QTest::keyClick(main.Edit3, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(probes::ConnectionWindows(main).size(), 1, 5000);
        TForm2 *form = probes::ConnectionWindows(main).first();

        // The status says it until the first line comes, which may be at once.
        const QString reached = QStringLiteral("Connected to 127.0.0.1:%1").arg(server.Port);
        QTRY_VERIFY_WITH_TIMEOUT(log.Messages().contains(reached), 10000);
        QCOMPARE(main.StatusBar1->PanelText(1), QStringLiteral("Connected to localhost:%1").arg(server.Port));
        QVERIFY(server.WaitFor(QRegularExpression(QStringLiteral("^TLS TLSv1\\.[23]$"))));
        const QString version = server.Lines().filter(QRegularExpression(QStringLiteral("^TLS "))).first().mid(4);
        QTRY_COMPARE_WITH_TIMEOUT(Received(form).value(5), QStringLiteral(" >hello over tls"), 5000);

        const QStringList notes = Notes(form);
        QCOMPARE(notes.size(), 5);
        QVERIFY2(QRegularExpression(QStringLiteral("^TLS: %1 \\(\\S+\\), certificate verified$").arg(version))
                     .match(notes.first()).hasMatch(),
                 qPrintable(notes.first()));
        QVERIFY2(ValidityNote.match(notes.at(3)).hasMatch(), qPrintable(notes.at(3)));
        QCOMPARE(WithoutValidity(notes.mid(1)),
                 CertificateNotes(QStringLiteral("CN=localhost"), QStringLiteral("CN=LineTalk Test CA"), FGood.Fingerprint));
        // The notes come first, before anything the server said.
        QCOMPARE(Received(form).mid(0, 5), notes);

        Type(form->Edit1, QStringLiteral("ping"));
        QVERIFY(server.WaitFor(QStringLiteral("GOT ping")));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >echo: ping"), 5000);
        QCOMPARE(log.Starting(QStringLiteral("Connected to")),
                 (QStringList{reached, QStringLiteral("Connected to localhost:%1").arg(server.Port)}));
    }

    // A certificate that fails verification does not end the connection:
    // the handshake is done, the window says why and shows the certificate,
    // and nothing of the server's is shown nor anything typed sent until
    // "Connect anyway" (the status bar's button, Ctrl+Shift+A or the menu)
    // trusts that certificate and goes on on the same connection.
    void refusedCertificateThenConnectAnyway_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("issuer");
        QTest::addColumn<QString>("how");
        QTest::newRow("self-signed") << "self" << "self-signed certificate" << "CN=localhost" << "CN=localhost" << "key";
        QTest::newRow("expired") << "expired" << "certificate has expired" << "CN=localhost" << "CN=LineTalk Test CA"
                                 << "button";
        QTest::newRow("another host's name") << "name" << "hostname mismatch" << "CN=example.org"
                                             << "CN=LineTalk Test CA" << "menu";
        QTest::newRow("unknown issuer") << "issuer" << "unable to get local issuer certificate" << "CN=localhost"
                                        << "CN=Somebody Else's CA" << "button";
    }
    void refusedCertificateThenConnectAnyway()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QFETCH(QString, subject);
        QFETCH(QString, issuer);
        QFETCH(QString, how);
        tlscerts::TLeafOptions options;
        tlscerts::TIdentity identity;
        if (kind == QLatin1String("self")) {
            identity = tlscerts::MakeSelfSigned();
        } else if (kind == QLatin1String("expired")) {
            options.NotBeforeDays = -60;
            options.NotAfterDays = -1;
            identity = tlscerts::MakeLeaf(World->CA, options);
        } else if (kind == QLatin1String("name")) {
            options.CommonName = "example.org";
            options.AltNames = {"DNS:example.org"};
            identity = tlscerts::MakeLeaf(World->CA, options);
        } else {
            identity = tlscerts::MakeLeaf(tlscerts::MakeCA("Somebody Else's CA"));
        }
        const TServerFiles files = WriteIdentity(kind, identity);
        TPeerProcess server;
        QVERIFY(server.StartServer(files));
        LogCapture log;

        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("localhost"), QString::number(server.Port), WithTLS());
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form));
        const QString error = QStringLiteral("E13002: TLS: certificate verify failed: ") + reason;
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), error + AnywayHint, 10000);
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        QCOMPARE(log.Messages(), QStringList{error});
        const QStringList refused = Notes(form);
        QCOMPARE(refused.first(), QStringLiteral("Certificate refused: ") + reason);
        QCOMPARE(WithoutValidity(refused.mid(1)), CertificateNotes(subject, issuer, files.Fingerprint));
        QVERIFY(form->Button1()->isVisible());
        QCOMPARE(form->Button1()->text(), QStringLiteral("Connect anyway"));
        QVERIFY(form->CanConnectAnyway());
        QTRY_VERIFY_WITH_TIMEOUT(form->Actions1()->ConnectAnywayAction->isEnabled(), 5000);
        // The server is through its handshake and greets: none of it shows.
        QVERIFY(server.WaitFor(QRegularExpression(QStringLiteral("^TLS "))));
        Type(form->Edit1, QStringLiteral("early"));
        QTest::qWait(300);
        QCOMPARE(Received(form), refused);
        // A line typed meanwhile is not sent, and stays in the field.
        QCOMPARE(form->Edit1->text(), QStringLiteral("early"));
        QVERIFY(!server.Has(QStringLiteral("GOT early")));

        if (how == QLatin1String("key"))
            QTest::keyClick(form->Edit1, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
        else if (how == QLatin1String("menu"))
            form->Actions1()->ConnectAnywayAction->trigger();
        else
            QTest::mouseClick(form->Button1(), Qt::LeftButton);
        const QString reached = QStringLiteral("Connected to 127.0.0.1:%1").arg(server.Port);
        QTRY_VERIFY_WITH_TIMEOUT(log.Messages().contains(reached), 10000);
        QVERIFY(!form->Button1()->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >hello over tls"), 5000);
        // What was there stays; the session says the peer is trusted by hand.
        const QStringList after = Notes(form);
        QCOMPARE(after.mid(0, refused.size()), refused);
        QVERIFY2(after.at(refused.size())
                     .endsWith(QStringLiteral(", peer trusted by hand (SHA-256 fingerprint), not verified: ") + reason),
                 qPrintable(after.at(refused.size())));
        QCOMPARE(WithoutValidity(after.mid(refused.size() + 1)), CertificateNotes(subject, issuer, files.Fingerprint));
        QVERIFY(!form->Connection->TLSPeer().Verified);

        Type(form->Edit1, QStringLiteral("anyway"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >echo: anyway"), 5000);
        QVERIFY(!form->CanConnectAnyway());
        // All on the one connection the server saw.
        QCOMPARE(server.Lines().filter(QRegularExpression(QStringLiteral("^TLS "))).size(), 1);
        QVERIFY(server.Lines().filter(QRegularExpression(QStringLiteral("^FAILED "))).isEmpty());
    }

    // Reconnect keeps the certificate trusted by hand, and asks again only
    // when the server shows another.
    void reconnectKeepsTheTrust_data()
    {
        QTest::addColumn<bool>("changed");
        QTest::newRow("the same certificate") << false;
        QTest::newRow("another certificate") << true;
    }
    void reconnectKeepsTheTrust()
    {
        QFETCH(bool, changed);
        const TServerFiles first = WriteIdentity(QStringLiteral("first"), tlscerts::MakeSelfSigned());
        const TServerFiles second = WriteIdentity(QStringLiteral("second"), tlscerts::MakeSelfSigned());
        QStringList options;
        if (changed)
            options << QStringLiteral("next=") + second.Certificate + QLatin1Char(',') + second.Key;
        TPeerProcess server;
        QVERIFY(server.StartServer(first, options));
        LogCapture log;
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("localhost"), QString::number(server.Port), WithTLS());
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form));
        QTRY_VERIFY_WITH_TIMEOUT(form->Button1()->isVisible(), 10000);
        QTest::keyClick(form->Edit1, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >hello over tls"), 10000);
        Type(form->Edit1, QStringLiteral("bye"));
        QTRY_VERIFY_WITH_TIMEOUT(ClosedByPeer(form), 10000);
        // The peer's close_notify comes before its end of the stream: Reconnect
        // is offered once the connection is over.
        QTRY_VERIFY_WITH_TIMEOUT(form->Actions1()->ReconnectAction->isEnabled(), 5000);
        const qsizetype before = Notes(form).size();

        QTest::keyClick(form->Edit1, Qt::Key_R, Qt::ControlModifier);
        const QString error = QStringLiteral("E13002: TLS: certificate verify failed: self-signed certificate");
        if (!changed) {
            // The greeting may replace the status at once: the log keeps it.
            QTRY_COMPARE_WITH_TIMEOUT(log.Messages().filter(QStringLiteral("Connected to 127.0.0.1:%1").arg(server.Port)).size(),
                                      2, 10000);
            QVERIFY(!form->Button1()->isVisible());
            QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >hello over tls"), 5000);
            const QStringList again = Notes(form).mid(before);
            QCOMPARE(again.value(0), QStringLiteral("Connecting to localhost:%1 again").arg(server.Port));
            QVERIFY2(again.value(1).contains(QStringLiteral("peer trusted by hand")), qPrintable(again.value(1)));
            QCOMPARE(again.value(5), QStringLiteral("SHA-256 fingerprint: ") + first.Fingerprint);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), error + AnywayHint, 10000);
        QVERIFY(form->Button1()->isVisible());
        const QStringList again = Notes(form).mid(before);
        QCOMPARE(again.value(1), QStringLiteral("Certificate refused: self-signed certificate"));
        QCOMPARE(again.value(5), QStringLiteral("SHA-256 fingerprint: ") + second.Fingerprint);
        QVERIFY(!Transcript(form).endsWith(QStringLiteral(" >hello over tls")));
        QTest::mouseClick(form->Button1(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >hello over tls"), 10000);
        QCOMPARE(Panel(form, 1), QStringLiteral("Incomming message:  >hello over tls"));
    }

    // A connect that failed is tried again in the same window, its
    // transcript kept, by the menu, by Ctrl+R or by a click on the status.
    void reconnectOncePeerIsUp_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("menu") << "menu";
        QTest::newRow("Ctrl+R") << "key";
        QTest::newRow("status bar click") << "click";
    }
    void reconnectOncePeerIsUp()
    {
        QFETCH(QString, how);
        Listener server(false);
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("127.0.0.1"), server.PortText());
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form));
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), QStringLiteral("E10061: Connection refused") + ResumeHint, 5000);
        QVERIFY(form->CanReconnect());
        QVERIFY(!form->CanConnectAnyway());
        QVERIFY(!form->Button1()->isVisible());
        const QString title = form->windowTitle();

        QCOMPARE(::listen(server.Fd, 16), 0);
        // The menu offers what applies: Reconnect, not Connect anyway (no
        // certificate was refused) nor Start TLS (no connection).
        QTRY_VERIFY_WITH_TIMEOUT(form->Actions1()->ReconnectAction->isEnabled(), 5000);
        QVERIFY(!form->Actions1()->ConnectAnywayAction->isEnabled());
        QVERIFY(!form->Actions1()->StartTLSAction->isEnabled());
        if (how == QLatin1String("menu")) {
            QVERIFY(form->Menu1()->Menu()->actions().contains(form->Actions1()->ReconnectAction));
            form->Actions1()->ReconnectAction->trigger();
        } else if (how == QLatin1String("key")) {
            QTest::keyClick(form->Edit1, Qt::Key_R, Qt::ControlModifier);
        } else {
            QTest::mouseClick(form->StatusBar1, Qt::LeftButton);
        }
        Peer peer = server.Accept();
        QVERIFY(peer.Valid());
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), QStringLiteral("Connected to 127.0.0.1:") + server.PortText(), 5000);
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::alRight));
        QVERIFY(form->Polling());
        QVERIFY(!form->CanReconnect());
        QTRY_VERIFY_WITH_TIMEOUT(form->Actions1()->StartTLSAction->isEnabled(), 5000);
        QVERIFY(!form->Actions1()->ReconnectAction->isEnabled());
        QVERIFY(peer.Send("back\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >back"), 5000);
        QCOMPARE(Received(form), (QStringList{QStringLiteral("Connecting to 127.0.0.1:%1 again").arg(server.Port),
                                              QStringLiteral(" >back")}));
        QCOMPARE(form->windowTitle(), title);
        Type(form->Edit1, QStringLiteral("after"));
        QCOMPARE(peer.Receive(7, 5000), std::string("after\r\n"));
    }

    // Reconnect is for a connection that is over; a live one is kept.
    void reconnectLeavesALiveConnectionAlone()
    {
        Listener server;
        Peer peer;
        TForm2 *form = OpenConnected(server, peer);
        QVERIFY(peer.Valid());
        QVERIFY(QTest::qWaitForWindowActive(form));
        QTRY_VERIFY_WITH_TIMEOUT(!form->Actions1()->ReconnectAction->isEnabled(), 5000);
        const QString status = Panel(form, 1);
        QTest::keyClick(form->Edit1, Qt::Key_R, Qt::ControlModifier);
        QCOMPARE(Panel(form, 1), status);
        QVERIFY(peer.Send("still here\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >still here"), 5000);
        // Once the peer has gone, the same keys connect again.
        peer.Close();
        QTRY_VERIFY_WITH_TIMEOUT(ClosedByPeer(form), 5000);
        QVERIFY(form->CanReconnect());
        QTRY_VERIFY_WITH_TIMEOUT(form->Actions1()->ReconnectAction->isEnabled(), 5000);
        QTest::keyClick(form->Edit1, Qt::Key_R, Qt::ControlModifier);
        Peer second = server.Accept();
        QVERIFY(second.Valid());
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), QStringLiteral("Connected to 127.0.0.1:") + server.PortText(), 5000);
        QVERIFY(!form->Edit1->isReadOnly());
        Type(form->Edit1, QStringLiteral("again"));
        QCOMPARE(second.Receive(7, 5000), std::string("again\r\n"));
    }

    // STARTTLS against a small SMTP-like server: plain lines first, then TLS
    // from the point the user chose, lines both ways.
    void startTLSInTheMiddle()
    {
        TPeerProcess server;
        QVERIFY(server.StartServer(FGood, {QStringLiteral("starttls"), QStringLiteral("greet=250 secured")}));
        TForm2 *form = ToGoAhead(FOwner.get(), server.Port);
        QVERIFY(form);
        // Not before it is asked for.
        QVERIFY(!form->Connection->TLSActive());

        StartTLSKey(form);
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >250 secured"), 10000);
        QCOMPARE(Panel(form, 1), QStringLiteral("Incomming message:  >250 secured"));
        const QStringList lines = Received(form);
        QCOMPARE(lines.mid(0, 3), (QStringList{QStringLiteral(" >220 ready"), QStringLiteral(" <STARTTLS"),
                                               QStringLiteral(" >220 go ahead")}));
        QVERIFY2(QRegularExpression(QStringLiteral("^TLS from here on: TLSv1\\.[23] \\(\\S+\\), certificate verified$"))
                     .match(lines.at(3)).hasMatch(),
                 qPrintable(lines.join(QLatin1Char('|'))));
        QCOMPARE(WithoutValidity(lines.mid(4, 4)),
                 CertificateNotes(QStringLiteral("CN=localhost"), QStringLiteral("CN=LineTalk Test CA"), FGood.Fingerprint));

        Type(form->Edit1, QStringLiteral("inside"));
        QVERIFY(server.WaitFor(QStringLiteral("GOT inside")));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >echo: inside"), 5000);
        // Once is enough: TLS inside TLS is nothing a peer expects.
        QVERIFY(!form->Actions1()->StartTLSAction->isEnabled());
        form->StartTLS();
        QCOMPARE(Panel(form, 1), QStringLiteral("Start TLS: the connection is TLS already"));
        QVERIFY(form->Connection->TLSEstablished());
    }

    // A certificate's names are the peer's words: in the transcript's notes,
    // the status bar, the main log and the system log they show with the
    // escapes received bytes get, so that a right-to-left override cannot
    // make "localhost" + U+202E + "gnp.exe" read as "localhostexe.png".
    void certificateNamesShowEscaped()
    {
        tlscerts::TLeafOptions options;
        options.CommonName = "localhost\u202Egnp.exe\u2028x";
        options.AltNames = {"DNS:localhost"};
        const TServerFiles files = WriteIdentity(QStringLiteral("misleading"), tlscerts::MakeLeaf(World->CA, options));
        const QString shown = QStringLiteral("CN=localhost\\u202Egnp.exe\\u2028x");
        const QString raw = QString::fromUtf8(options.CommonName);

        TPeerProcess server;
        QVERIFY(server.StartServer(files));
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("localhost"), QString::number(server.Port), WithTLS());
        form->show();
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >hello over tls"), 10000);
        QCOMPARE(Notes(form).value(1), QStringLiteral("Subject: ") + shown);

        LogCapture log;
        TForm1 main;
        main.show();
        QVERIFY(main.UseCertificateFiles(files.Certificate, files.Key));
        const QString status = main.StatusBar1->PanelText(1);
        QVERIFY2(status.contains(QStringLiteral("TLS certificate ") + shown + QStringLiteral(", valid until ")),
                 qPrintable(status));
        QVERIFY(!status.contains(raw));
        QVERIFY(log.Messages().contains(status));
        QVERIFY(main.Memo1->toPlainText().contains(status));
        for (const QString &message : log.Messages())
            QVERIFY2(!message.contains(QChar(0x202E)) && !message.contains(QChar(0x2028)), qPrintable(message));
    }

    // A server that says nothing after its go-ahead until the client's last
    // flight and first line have come (as SMTP servers wait for EHLO), Start
    // TLS right after the go-ahead, and the line typed once the server's
    // flight is in: it leaves behind the client's Finished at once, even
    // when the event loop does not turn until the server has it.
    void startTLSThenTheClientSpeaksFirst()
    {
        TPeerProcess server;
        QVERIFY(server.StartServer(FGood, {QStringLiteral("starttls"), QStringLiteral("greet=")}));
        TForm2 *form = ToGoAhead(FOwner.get(), server.Port);
        QVERIFY(form);
        StartTLSKey(form);
        QVERIFY(form->Connection->TLSActive());
        // A quick server may have answered within the first step already.
        pollfd flight{static_cast<int>(form->Connection->Socket()), POLLIN, 0};
        QVERIFY(form->Connection->TLSEstablished() || ::poll(&flight, 1, 5000) == 1);
        Type(form->Edit1, QStringLiteral("EHLO client"));
        QVERIFY2(server.WaitHeld(QStringLiteral("GOT EHLO client"), 5000), qPrintable(server.Lines().join(QLatin1Char('|'))));
        QVERIFY(server.Has(QStringLiteral("TLS TLSv1.3")));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >echo: EHLO client"), 5000);
        // TLS began before the line, and the transcript says so in order.
        const QStringList lines = Received(form);
        QVERIFY2(lines.value(3).startsWith(QStringLiteral("TLS from here on: TLSv1.3 ")), qPrintable(lines.join(QLatin1Char('|'))));
        QCOMPARE(lines.mid(8), (QStringList{QStringLiteral(" <EHLO client"), QStringLiteral(" >echo: EHLO client")}));
    }

    // A certificate refused in the middle keeps the connection and asks:
    // a line typed meanwhile waits, queued, and what the server sends is not
    // shown; Connect anyway (reached by Tab too) goes on on the same
    // connection. Reconnect, and Start TLS again, keep the trust.
    void startTLSWithARefusedCertificate()
    {
        const tlscerts::TIdentity self = tlscerts::MakeSelfSigned();
        const TServerFiles files = WriteIdentity(QStringLiteral("starttls-self"), self);
        TPeerProcess server;
        QVERIFY(server.StartServer(files, {QStringLiteral("starttls")}));
        LogCapture log;
        TForm2 *form = ToGoAhead(FOwner.get(), server.Port);
        QVERIFY(form);
        QTRY_VERIFY_WITH_TIMEOUT(form->Actions1()->StartTLSAction->isEnabled(), 5000);
        StartTLSKey(form);
        const QString error = QStringLiteral("E13002: TLS: certificate verify failed: self-signed certificate");
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), error + AnywayHint, 10000);
        QCOMPARE(log.Starting(QStringLiteral("E")), QStringList{error});
        const QStringList notes = Notes(form);
        QCOMPARE(notes.first(), QStringLiteral("Certificate refused: self-signed certificate"));
        QCOMPARE(WithoutValidity(notes.mid(1)),
                 CertificateNotes(QStringLiteral("CN=localhost"), QStringLiteral("CN=localhost"), files.Fingerprint));
        QVERIFY(!form->Edit1->isReadOnly());
        QVERIFY(form->Connection->Socket() != INVALID_SOCKET);
        QVERIFY(form->Button1()->isVisible());
        QVERIFY(server.WaitFor(QStringLiteral("TLS TLSv1.3")));
        Type(form->Edit1, QStringLiteral("EHLO early"));
        QTest::qWait(300);
        QVERIFY(!server.Has(QStringLiteral("GOT EHLO early")));
        QVERIFY(!Transcript(form).contains(QStringLiteral(" >hello over tls")));
        QCOMPARE(form->Label1->text(), QStringLiteral("12 bytes waiting"));
        // Right of the bytes waiting, made when first needed as it is.
        QVERIFY(form->Label1->isVisible());
        QVERIFY(form->Button1()->geometry().left() > form->Label1->geometry().right());

        // Tab reaches the button.
        form->Edit1->setFocus();
        for (int step = 0; step < 10 && QApplication::focusWidget() != form->Button1(); ++step)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form->Button1());
        QTest::keyClick(form->Button1(), Qt::Key_Space);
        QVERIFY(server.WaitFor(QStringLiteral("GOT EHLO early")));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >echo: EHLO early"), 5000);
        const QStringList after = Notes(form);
        QVERIFY2(after.value(notes.size())
                     .startsWith(QStringLiteral("TLS from here on: TLSv1.3 ")),
                 qPrintable(after.join(QLatin1Char('|'))));
        QVERIFY(after.value(notes.size())
                    .endsWith(QStringLiteral(", peer trusted by hand (SHA-256 fingerprint), not verified: "
                                             "self-signed certificate")));
        QVERIFY(Transcript(form).contains(QStringLiteral(" >hello over tls")));
        QCOMPARE(server.Lines().filter(QRegularExpression(QStringLiteral("^TLS "))).size(), 1);

        // Once over, Reconnect is plain as it began, and TLS started again
        // goes on with the certificate trusted before.
        Type(form->Edit1, QStringLiteral("bye"));
        QTRY_VERIFY_WITH_TIMEOUT(ClosedByPeer(form), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(form->Actions1()->ReconnectAction->isEnabled(), 5000);
        QTest::keyClick(form->Edit1, Qt::Key_R, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >220 ready"), 10000);
        QVERIFY(!form->Connection->TLSActive());
        Type(form->Edit1, QStringLiteral("STARTTLS"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >220 go ahead"), 10000);
        const qsizetype before = Notes(form).size();
        QTRY_VERIFY_WITH_TIMEOUT(form->Actions1()->StartTLSAction->isEnabled(), 5000);
        StartTLSKey(form);
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >hello over tls"), 10000);
        QVERIFY(!form->Button1()->isVisible());
        QVERIFY(Notes(form).value(before).contains(QStringLiteral("peer trusted by hand")));
        QCOMPARE(log.Starting(QStringLiteral("E")), QStringList{error});
    }

    // An accepted window starts TLS as the server: the answer in the send
    // field leaves in the clear right before, and the listener's certificate
    // is what the client sees (the self-signed one, or the user's files).
    void acceptedWindowStartsTLSAsServer_data()
    {
        QTest::addColumn<bool>("ownFiles");
        QTest::newRow("self-signed") << false;
        QTest::newRow("the user's files") << true;
    }
    void acceptedWindowStartsTLSAsServer()
    {
        QFETCH(bool, ownFiles);
        TForm1 main;
        main.show();
        QString trusted;
        if (ownFiles) {
            QVERIFY(main.UseCertificateFiles(FGood.Certificate, FGood.Key));
            trusted = World->CAFile;
        } else {
            QVERIFY(TServerIdentity::Shared().Context());
            trusted = TServerIdentity::Shared().CertificateFile();
        }
        const int port = testpeers::FreePort();
        main.Edit1->setText(QString::number(port));
        QTest::mouseClick(main.Button1, Qt::LeftButton);
        QCOMPARE(main.StatusBar1->PanelText(1), QStringLiteral("Listening on 0.0.0.0:%1").arg(port));

        TPeerProcess client;
        QVERIFY(client.Start(Python(), {QStringLiteral(LINETALK_TLSPEER), QStringLiteral("starttls-client"),
                                        QString::number(port), trusted}));
        QTRY_COMPARE_WITH_TIMEOUT(probes::ConnectionWindows(main).size(), 1, 10000);
        TForm2 *form = probes::ConnectionWindows(main).first();
        QVERIFY(QTest::qWaitForWindowActive(form));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >STARTTLS"), 10000);

        Type(form->Edit1, QStringLiteral("220 go ahead"), Qt::Key_unknown);
        StartTLSKey(form);
        QVERIFY2(client.WaitFor(QRegularExpression(QStringLiteral("^TLS TLSv1\\.[23]$"))),
                 qPrintable(client.Lines().join(QLatin1Char('|')) + client.Errors()));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >secret over tls"), 10000);
        const QStringList lines = Received(form);
        QCOMPARE(lines.mid(0, 2), (QStringList{QStringLiteral(" >STARTTLS"), QStringLiteral(" <220 go ahead")}));
        QVERIFY2(QRegularExpression(QStringLiteral("^TLS from here on: TLSv1\\.[23] \\(\\S+\\), as the server$"))
                     .match(lines.at(2)).hasMatch(),
                 qPrintable(lines.at(2)));
        QCOMPARE(form->Edit1->text(), QString());

        Type(form->Edit1, QStringLiteral("bye"));
        QVERIFY(client.WaitFor(QStringLiteral("GOT bye")));
    }

    // The TLS listener: its certificate's fingerprint in the main log, and
    // `openssl s_client` exchanging lines with the window it opens.
    // The self-signed pair's key, opened to others since it was made, is
    // made the user's alone again when the listener starts, and the main
    // log says so.
    void listenerTellsOfAKeyMadePrivate()
    {
        QVERIFY(TServerIdentity::Shared().Context());
        const QString key = TServerIdentity::Shared().KeyFile();
        QVERIFY(QFile::setPermissions(key, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                               | QFileDevice::ReadOther));
        LogCapture log;
        TForm1 main;
        main.show();
        main.CheckBox1->setChecked(true);
        main.Edit1->setText(QString::number(testpeers::FreePort()));
        QTest::mouseClick(main.Button1, Qt::LeftButton);
        QVERIFY(main.ListenContext());
        const QString notice = QStringLiteral("The TLS key %1 could be read by others; it is now readable by you alone "
                                              "(remove it and its certificate to have a new pair made)")
                                   .arg(key);
        QCOMPARE(log.Messages().count(notice), 1);
        QVERIFY(probes::Lines(main.Memo1).contains(notice));
        QCOMPARE(QFile::permissions(key), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                              | QFileDevice::WriteUser);
    }

    void tlsListenerReachedByOpenSSLClient()
    {
        LogCapture log;
        TForm1 main;
        main.show();
        main.CheckBox1->setChecked(true);
        const int port = testpeers::FreePort();
        main.Edit1->setText(QString::number(port));
        QTest::mouseClick(main.Button1, Qt::LeftButton);
        QCOMPARE(main.StatusBar1->PanelText(1), QStringLiteral("Listening on 0.0.0.0:%1 with TLS").arg(port));
        QVERIFY(main.ListenContext());
        const QString certificate = TServerIdentity::Shared().CertificateFile();
        const QString fingerprint = QString::fromStdString(tlscerts::Fingerprint(ReadText(certificate)));
        QVERIFY(!fingerprint.isEmpty());
        const QStringList told = log.Starting(QStringLiteral("TLS certificate CN=localhost, valid until "));
        QCOMPARE(told.size(), 1);
        QVERIFY2(told.first().endsWith(QStringLiteral(", SHA-256 fingerprint ") + fingerprint), qPrintable(told.first()));
        QVERIFY(probes::Lines(main.Memo1).contains(told.first()));

        TPeerProcess client;
        QVERIFY(client.Start(QStringLiteral("openssl"),
                             {QStringLiteral("s_client"), QStringLiteral("-quiet"), QStringLiteral("-connect"),
                              QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-servername"),
                              QStringLiteral("localhost"), QStringLiteral("-verify_hostname"), QStringLiteral("localhost"),
                              QStringLiteral("-CAfile"), certificate, QStringLiteral("-verify_return_error")}));
        QTRY_COMPARE_WITH_TIMEOUT(probes::ConnectionWindows(main).size(), 1, 10000);
        TForm2 *form = probes::ConnectionWindows(main).first();
        QTRY_VERIFY2_WITH_TIMEOUT(Notes(form).size() == 1,
                                  qPrintable(Transcript(form).join(QLatin1Char('|')) + QLatin1Char('|') + Panel(form, 1)),
                                  10000);
        QVERIFY2(QRegularExpression(QStringLiteral("^TLS: TLSv1\\.[23] \\(\\S+\\), as the server$"))
                     .match(Notes(form).first()).hasMatch(),
                 qPrintable(Notes(form).first()));
        client.Write("from s_client\n");
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >from s_client"), 10000);
        Type(form->Edit1, QStringLiteral("to s_client"));
        QVERIFY2(client.WaitFor(QStringLiteral("to s_client\r")), qPrintable(client.Errors()));
    }

    // ToSelf with TLS: the outgoing window trusts exactly the listener's
    // certificate and verifies it; both windows talk.
    void toSelfOverTLS()
    {
        LogCapture log;
        TForm1 main;
        main.show();
        main.CheckBox1->setChecked(true);
        QTest::mouseClick(main.Button3, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(probes::ConnectionWindows(main).size(), 2, 10000);
        TForm2 *outgoing = nullptr;
        TForm2 *accepted = nullptr;
        for (TForm2 *window : probes::ConnectionWindows(main))
            (window->windowTitle().startsWith(QStringLiteral("Incomming")) ? accepted : outgoing) = window;
        QVERIFY(outgoing && accepted);
        const int port = main.Listener->Port();
        QTRY_COMPARE_WITH_TIMEOUT(Panel(outgoing, 1), QStringLiteral("Connected to 127.0.0.1:%1").arg(port), 10000);
        const QStringList notes = Notes(outgoing);
        QVERIFY2(notes.value(0).endsWith(QStringLiteral(", certificate verified")), qPrintable(notes.value(0)));
        QCOMPARE(notes.value(4), QStringLiteral("SHA-256 fingerprint: ")
                                     + QString::fromStdString(tlscerts::Fingerprint(
                                         ReadText(TServerIdentity::Shared().CertificateFile()))));
        QTRY_VERIFY_WITH_TIMEOUT(Notes(accepted).value(0).endsWith(QStringLiteral(", as the server")), 5000);
        QCOMPARE(log.Starting(QStringLiteral("Listening on ")), QStringList{QStringLiteral("Listening on 0.0.0.0:%1 with TLS").arg(port)});
        QVERIFY(!log.Starting(QStringLiteral("Connected to localhost:%1").arg(port)).isEmpty());

        Type(outgoing->Edit1, QStringLiteral("over tls"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(accepted).last(), QStringLiteral(" >over tls"), 5000);
        Type(accepted->Edit1, QStringLiteral("and back"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(outgoing).last(), QStringLiteral(" >and back"), 5000);
        QVERIFY(outgoing->Connection->TLSEstablished());
        QVERIFY(accepted->Connection->TLSEstablished());
    }

    // Where to listen: every IPv4 address, every IPv6 address with IPv4
    // mapped in, or one local address; the status says which.
    void listenAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("overIPv4");
        QTest::addColumn<bool>("overIPv6");
        QTest::newRow("every IPv4 address") << "0.0.0.0" << "0.0.0.0" << true << false;
        QTest::newRow("every IPv6 address") << "[::]" << "[::]" << true << true;
        QTest::newRow("one IPv4 address") << "127.0.0.1" << "127.0.0.1" << true << false;
        QTest::newRow("one IPv6 address") << "::1" << "[::1]" << false << true;
        QTest::newRow("one IPv6 address in brackets") << " [::1] " << "[::1]" << false << true;
    }
    void listenAddresses()
    {
        QFETCH(QString, address);
        QFETCH(QString, shown);
        QFETCH(bool, overIPv4);
        QFETCH(bool, overIPv6);
        const bool haveIPv6 = [] {
            const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 loopback{};
            loopback.sin6_family = AF_INET6;
            loopback.sin6_addr = in6addr_loopback;
            const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback) == 0;
            if (fd >= 0)
                ::close(fd);
            return bound;
        }();
        if ((overIPv6 || shown.contains(QLatin1Char(':'))) && !haveIPv6)
            QSKIP("no IPv6 loopback");
        TForm1 main;
        main.show();
        main.ComboBox1->setEditText(address);
        const int port = testpeers::FreePort();
        main.Edit1->setText(QString::number(port));
        QTest::mouseClick(main.Button1, Qt::LeftButton);
        QCOMPARE(main.StatusBar1->PanelText(1), QStringLiteral("Listening on %1:%2").arg(shown).arg(port));
        QVERIFY(main.Polling());

        int expected = 0;
        for (const auto &[family, reaches] : {std::pair{AF_INET, overIPv4}, std::pair{AF_INET6, overIPv6}}) {
            if (family == AF_INET6 && !haveIPv6)
                continue;
            TTCPBlockSocket client;
            client.Connect(family == AF_INET ? "127.0.0.1" : "::1", std::to_string(port));
            QCOMPARE(client.LastError() == 0, reaches);
            if (reaches) {
                ++expected;
                QTRY_COMPARE_WITH_TIMEOUT(probes::ConnectionWindows(main).size(), expected, 5000);
            }
        }
        // A resume after an error starts at the same address again.
        QTest::mouseClick(main.Button2, Qt::LeftButton);
        QCOMPARE(main.StatusBar1->PanelText(1), QStringLiteral("Listening closed"));
    }

    // An address that is not this machine's, and port 0 on every IPv6
    // address, fail as a taken or impossible port does: on the first poll.
    void listenAddressFailures_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("code");
        // 192.0.2.0/24 is for documentation only: never a local address.
        QTest::newRow("not a local address") << "192.0.2.1" << "" << int(wsa::AddrNotAvail);
        QTest::newRow("port zero on every IPv6 address") << "[::]" << "0" << int(wsa::TypeNotFound);
        QTest::newRow("port zero on one address") << "127.0.0.1" << "00" << int(wsa::TypeNotFound);
    }
    void listenAddressFailures()
    {
        QFETCH(QString, address);
        QFETCH(QString, port);
        QFETCH(int, code);
        if (port.isEmpty())
            port = QString::number(testpeers::FreePort());
        TForm1 main;
        main.show();
        main.ComboBox1->setEditText(address);
        main.Edit1->setText(port);
        QTest::mouseClick(main.Button1, Qt::LeftButton);
        const QString error = QStringLiteral("E%1: %2").arg(code).arg(QString::fromStdString(wsa::ErrorDesc(code)));
        QTRY_COMPARE_WITH_TIMEOUT(main.StatusBar1->PanelText(1), error + ResumeHint, 5000);
        QVERIFY(!main.Polling());
        QVERIFY(probes::ConnectionWindows(main).isEmpty());
    }

    // A client that sends garbage, stalls or resets during the handshake
    // gets its window halted with the reason; the listener goes on.
    void acceptedHandshakeMisbehaviour_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("error");
        QTest::newRow("plain HTTP") << "garbage" << "E13001: TLS: handshake failed: http request";
        QTest::newRow("stalls") << "stall" << "E10060: Connection timed out";
        QTest::newRow("resets") << "reset" << "E13001: TLS: handshake failed: Connection reset by peer";
    }
    void acceptedHandshakeMisbehaviour()
    {
        QFETCH(QString, how);
        QFETCH(QString, error);
        ShortTimeout(700);
        TForm1 main;
        main.show();
        main.CheckBox1->setChecked(true);
        const int port = testpeers::FreePort();
        main.Edit1->setText(QString::number(port));
        QTest::mouseClick(main.Button1, Qt::LeftButton);
        testpeers::Peer bad(testpeers::Peer::ConnectTo(port));
        QVERIFY(bad.Fd >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(probes::ConnectionWindows(main).size(), 1, 5000);
        TForm2 *form = probes::ConnectionWindows(main).first();
        if (how == QLatin1String("garbage")) {
            QVERIFY(bad.Send("GET / HTTP/1.0\r\n\r\n"));
        } else if (how == QLatin1String("reset")) {
            linger option{1, 0};
            ::setsockopt(bad.Fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
            bad.Close();
        }
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), error + ResumeHint, 5000);
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        QCOMPARE(form->Connection->Socket(), INVALID_SOCKET);
        // Typed text stays where it is: there is no connection.
        Type(form->Edit1, QStringLiteral("nobody"));
        QCOMPARE(form->Edit1->text(), QStringLiteral("nobody"));
        // Nothing to resume; the click only clears the status.
        QTest::mouseClick(form->StatusBar1, Qt::LeftButton);
        QVERIFY(!form->CanReconnect());
        QCOMPARE(Panel(form, 1), QString());

        // The listener is fine: the next client is served.
        QVERIFY(main.Polling());
        TPeerProcess client;
        QVERIFY(client.Start(QStringLiteral("openssl"),
                             {QStringLiteral("s_client"), QStringLiteral("-quiet"), QStringLiteral("-connect"),
                              QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-CAfile"),
                              TServerIdentity::Shared().CertificateFile(), QStringLiteral("-verify_return_error")}));
        QTRY_COMPARE_WITH_TIMEOUT(probes::ConnectionWindows(main).size(), 2, 10000);
        TForm2 *next = NewestWindow(main, {form});
        QVERIFY(next);
        client.Write("fine\n");
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(next).last(), QStringLiteral(" >fine"), 10000);
    }

    // A server that is no TLS server, or stalls, ends the connect with a
    // reason; the window may try again.
    void outgoingHandshakeMisbehaviour_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("error");
        QTest::newRow("speaks plain text") << "plain" << "E13001: TLS: handshake failed: wrong version number";
        QTest::newRow("stalls") << "stall" << "E10060: Connection timed out";
        QTest::newRow("closes") << "close" << "E13001: TLS: handshake failed: unexpected eof while reading";
    }
    void outgoingHandshakeMisbehaviour()
    {
        QFETCH(QString, how);
        QFETCH(QString, error);
        ShortTimeout(700);
        Listener server;
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("127.0.0.1"), server.PortText(), WithTLS());
        form->show();
        Peer peer = server.Accept();
        QVERIFY(peer.Valid());
        if (how == QLatin1String("plain"))
            QVERIFY(peer.Send("220 plain hello\r\n"));
        else if (how == QLatin1String("close"))
            peer.Close();
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), error + ResumeHint, 5000);
        QVERIFY(form->CanReconnect());
        QVERIFY(!form->CanConnectAnyway());
        QVERIFY(!form->Button1()->isVisible());
        QCOMPARE(Notes(form), QStringList());
    }

    // A fatal TLS error (here a record that does not decrypt) halts the
    // window with its reason and ends sending, as a reset does: a line typed
    // after it is refused in the field, never reported as sent.
    void fatalTLSErrorEndsSending()
    {
        TPeerProcess server;
        QVERIFY(server.StartServer(FGood, {QStringLiteral("end=garble")}));
        LogCapture log;
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("localhost"), QString::number(server.Port), WithTLS());
        form->show();
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >hello over tls"), 10000);
        Type(form->Edit1, QStringLiteral("bye"));
        const QString error = QStringLiteral("E13003: TLS: protocol error: decryption failed or bad record mac");
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), error + ResumeHint, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(form->Edit1->isReadOnly(), 5000);
        const QStringList before = Transcript(form);
        Type(form->Edit1, QStringLiteral("after"));
        QCOMPARE(Transcript(form), before);
        QVERIFY2(!Panel(form, 1).startsWith(QStringLiteral("Sent")), qPrintable(Panel(form, 1)));
        // Refused with the reason, and nothing was taken to be lost later.
        QTest::qWait(200);
        QCOMPARE(log.Starting(QStringLiteral("E")),
                 (QStringList{error, QStringLiteral("E10057: Socket is not connected")}));
        QVERIFY(form->CanReconnect());
    }

    // However a TLS peer ends the connection, it reads as the peer closing;
    // an end without close_notify is noted, since it may have cut data off.
    void peerEndsTLS_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("cutNote");
        QTest::addColumn<bool>("sendingEnds");
        QTest::newRow("close_notify") << "notify" << false << false;
        QTest::newRow("without close_notify") << "cut" << true << false;
        QTest::newRow("reset") << "reset" << false << true;
    }
    void peerEndsTLS()
    {
        QFETCH(QString, end);
        QFETCH(bool, cutNote);
        QFETCH(bool, sendingEnds);
        TPeerProcess server;
        QVERIFY(server.StartServer(FGood, {QStringLiteral("end=") + end}));
        LogCapture log;
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("localhost"), QString::number(server.Port), WithTLS());
        form->show();
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >hello over tls"), 10000);
        Type(form->Edit1, QStringLiteral("bye"));
        QTRY_VERIFY_WITH_TIMEOUT(ClosedByPeer(form), 10000);
        QCOMPARE(Panel(form, 1), QStringLiteral("Connection closed by peer"));
        const QString cut =
            QStringLiteral("The peer ended the connection without closing TLS: what it sent may have been cut short");
        QCOMPARE(Transcript(form).contains(cut), cutNote);
        QCOMPARE(form->Edit1->isReadOnly(), sendingEnds);
        QVERIFY(log.Starting(QStringLiteral("E")).isEmpty());
        QVERIFY(form->CanReconnect());
    }
};

int main(int argc, char **argv)
{
    UseOffscreenPlatform();
    TWorld world;
    World = &world;
    world.CA = tlscerts::MakeCA("LineTalk Test CA");
    world.CAFile = QString::fromStdString(world.Dir.Write("ca.pem", world.CA.CertificatePem));
    // Before anything reads the system store, and before anything asks where
    // the program keeps its data.
    qputenv("SSL_CERT_FILE", world.CAFile.toLocal8Bit());
    qputenv("SSL_CERT_DIR", QByteArray::fromStdString(world.Dir.Path()));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(world.Dir.Path() + "/data"));
    QApplication application(argc, argv);
    tlssetup::PrepareSystemClient();
    TestTLSWindows test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tls.moc"
