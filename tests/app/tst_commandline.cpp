// What the command line asks for, read without starting anything.
#include "commandline.h"

#include <QTest>

// Lets Qt's meta-type system carry the enum, which the "what" column and its QFETCH rely on. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(TCommandLine::TWhat)

namespace {

// Builds the start a row expects. Host and ports stay text, just as typed, and what is not given
// stays an empty string: Request(false, "8023") is a plain listener with no host. Script and Batch
// keep their defaults.
TStartRequest Request(bool ATLS, const QString &AListen, const QString &AHost = {}, const QString &APort = {})
{
    TStartRequest request;
    request.TLS = ATLS;
    request.ListenPort = AListen;
    request.Host = AHost;
    request.Port = APort;
    return request;
}

// Works on its own copy, so it can wrap a Request() inside a row.
TStartRequest Scripted(TStartRequest ARequest, const QString &AScript, bool ABatch)
{
    ARequest.Script = AScript;
    ARequest.Batch = ABatch;
    return ARequest;
}

} // namespace

// Table-driven: QTest finds forms_data() by its name, runs it first, then calls forms() once for
// each row.
class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    void forms_data()
    {
        // Names and types here must match the QFETCH lines in forms(), and each row must stream
        // its values in this order; a mismatch shows up when the test runs, not when it compiles.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<TCommandLine::TWhat>("what");
        QTest::addColumn<QString>("error");
        QTest::addColumn<TStartRequest>("start");
        using W = TCommandLine::TWhat;
        // The untouched start. Help, version and error rows expect it as well, so a command line
        // that is refused must not leave half-read values behind.
        const TStartRequest none;
        QTest::newRow("nothing") << QStringList{} << W::Run << "" << none;
        QTest::newRow("host and port") << QStringList{"example.org", "80"} << W::Run << ""
                                       << Request(false, {}, "example.org", "80");
        QTest::newRow("service name") << QStringList{"::1", "http"} << W::Run << "" << Request(false, {}, "::1", "http");
        // The brackets are expected to remain in Host; parsing does not strip them.
        QTest::newRow("host in brackets") << QStringList{"[::1]", "443"} << W::Run << ""
                                          << Request(false, {}, "[::1]", "443");
        QTest::newRow("over TLS") << QStringList{"--tls", "example.org", "443"} << W::Run << ""
                                  << Request(true, {}, "example.org", "443");
        QTest::newRow("TLS after the port") << QStringList{"example.org", "443", "--tls"} << W::Run << ""
                                            << Request(true, {}, "example.org", "443");
        QTest::newRow("listen") << QStringList{"--listen", "8023"} << W::Run << "" << Request(false, "8023");
        QTest::newRow("listen with =") << QStringList{"--listen=8023"} << W::Run << "" << Request(false, "8023");
        QTest::newRow("listen with TLS") << QStringList{"--tls", "--listen", "8443"} << W::Run << ""
                                         << Request(true, "8443");
        // One --tls covers both the listener and the outgoing connection, and the two may be asked
        // for together.
        QTest::newRow("both, TLS for both") << QStringList{"--listen", "8443", "--tls", "localhost", "8443"} << W::Run
                                            << "" << Request(true, "8443", "localhost", "8443");
        // The listen port is valid, yet the expected start is empty: help discards the rest.
        QTest::newRow("help wins") << QStringList{"--listen", "8023", "-h"} << W::Help << "" << none;
        QTest::newRow("version") << QStringList{"--version"} << W::Version << "" << none;

        QTest::newRow("host alone") << QStringList{"somehost"} << W::Error
                                    << "A port must follow the host 'somehost'." << none;
        QTest::newRow("three words") << QStringList{"a", "1", "b"} << W::Error << "Unexpected argument 'b'." << none;
        // Unlike help, version does not override a stray word. Even the first word is refused
        // here, where without --version it would count as a host.
        QTest::newRow("version and a word") << QStringList{"--version", "1234"} << W::Error
                                            << "Unexpected argument '1234'." << none;
        // Ports run from 1 to 65535, so this row and the next sit on either side of the range.
        QTest::newRow("port zero") << QStringList{"host", "0"} << W::Error << "'0' is no port to connect to." << none;
        QTest::newRow("port too large") << QStringList{"host", "70000"} << W::Error
                                        << "'70000' is no port to connect to." << none;
        // A lenient number conversion would read this as 80; the sign must be refused.
        QTest::newRow("plus sign") << QStringList{"host", "+80"} << W::Error << "'+80' is no port to connect to." << none;
        QTest::newRow("unknown service") << QStringList{"host", "no-such-service-here"} << W::Error
                                         << "'no-such-service-here' is no port to connect to." << none;
        // The empty argument still counts as the host word. If it were dropped, "80" would become
        // a host without a port.
        QTest::newRow("empty host") << QStringList{"", "80"} << W::Error << "The host is empty." << none;
        QTest::newRow("listen without port") << QStringList{"--listen"} << W::Error << "Missing value after '--listen'."
                                             << none;
        QTest::newRow("listen on no port") << QStringList{"--listen", "Port"} << W::Error
                                           << "'Port' is no port to listen on." << none;
        QTest::newRow("TLS alone") << QStringList{"--tls"} << W::Error << "--tls needs HOST PORT or --listen PORT."
                                   << none;
        // The message names the option without its dashes.
        QTest::newRow("unknown option") << QStringList{"--bogus"} << W::Error << "Unknown option 'bogus'." << none;
        // A script alone does not imply batch: the last argument of Scripted() is false here and
        // in the next row.
        QTest::newRow("script in a window") << QStringList{"--script", "a.lts", "host", "25"} << W::Run << ""
                                            << Scripted(Request(false, {}, "host", "25"), "a.lts", false);
        QTest::newRow("script for the listener") << QStringList{"--listen", "8025", "--script=a.lts"} << W::Run << ""
                                                 << Scripted(Request(false, "8025"), "a.lts", false);
        QTest::newRow("batch connect") << QStringList{"--batch", "--script", "a.lts", "--tls", "host", "465"} << W::Run
                                       << "" << Scripted(Request(true, {}, "host", "465"), "a.lts", true);
        QTest::newRow("batch listen") << QStringList{"--batch", "--listen", "8025", "--script", "a.lts"} << W::Run << ""
                                      << Scripted(Request(false, "8025"), "a.lts", true);
        QTest::newRow("script alone") << QStringList{"--script", "a.lts"} << W::Error
                                      << "--script needs HOST PORT or --listen PORT." << none;
        // Host and port are fine, so the error can come from the empty name alone.
        QTest::newRow("script empty name") << QStringList{"--script", "", "h", "1"} << W::Error
                                           << "The script's file name is empty." << none;
        QTest::newRow("batch without script") << QStringList{"--batch", "host", "25"} << W::Error
                                              << "--batch needs --script FILE." << none;
        // Listening and connecting together is accepted in the earlier row without --batch; batch
        // narrows it to one of the two.
        QTest::newRow("batch with both") << QStringList{"--batch", "--script", "a", "--listen", "1", "h", "2"} << W::Error
                                         << "--batch takes HOST PORT or --listen PORT, not both." << none;
        // A single dash followed by several letters is read as a cluster of one-letter options, so
        // "-platform" is reported as eight unknown ones and "xcb" is not mentioned.
        QTest::newRow("Qt's own option") << QStringList{"-platform", "xcb"} << W::Error
                                         << "Unknown options: p, l, a, t, f, o, r, m." << none;
    }
    void forms()
    {
        QFETCH(QStringList, arguments);
        QFETCH(TCommandLine::TWhat, what);
        QFETCH(QString, error);
        QFETCH(TStartRequest, start);
        // The list begins with the program's name, as argv does; without it the first real
        // argument would be taken for that name.
        const TCommandLine read = ParseCommandLine(QStringList{QStringLiteral("linetalk")} + arguments);
        // Compared first because QCOMPARE leaves the function on a mismatch: a line refused by
        // surprise then shows its message, not just a differing What.
        QCOMPARE(read.Error, error);
        QCOMPARE(read.What, what);
        // On failure this prints the expression and not the fields that differ; the row's name
        // tells which command line to look at.
        QVERIFY(read.Start == start);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The include after it brings in
// the moc output, which a Q_OBJECT class defined in a .cpp file requires.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
