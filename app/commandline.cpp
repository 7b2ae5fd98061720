/*
 * Turns the program's arguments into a start request, or into an exit code when there is nothing
 * to start. HandleCommandLine() makes a short-lived application object, has ParseCommandLine()
 * read the arguments, prints what an error, the help or the version calls for, and fills AStart
 * only for a run. ParseCommandLine() prints nothing itself and checks in a fixed order: syntax and
 * help first, then ports and host, then the options that depend on them. TOptions holds the one
 * set of options that both the reading and the help text use.
 */
#include "commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>

#include <cstdio>

#include <netdb.h>

namespace {

void Print(std::FILE *AStream, const QString &AText)
{
    const QByteArray bytes = AText.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), AStream);
    std::fflush(AStream);
}

// The options and what they say in the usage; one parser for reading and
// for the help, so that the two cannot disagree.
struct TOptions {
    // The members are initialised before the constructor's body runs, so the body can register
    // them with the parser. Later lookups pass option objects again, which the parser matches by
    // name. An option with a value name, such as PORT, takes an argument; the others are switches.
    QCommandLineParser Parser;
    QCommandLineOption Help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit.")};
    QCommandLineOption Version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version and exit.")};
    QCommandLineOption TLS{QStringLiteral("tls"), QStringLiteral("Use TLS: for the connection (verifying the "
                                                                 "server's certificate) and for the listener.")};
    QCommandLineOption Listen{QStringLiteral("listen"),
                              QStringLiteral("Listen on PORT (every IPv4 address) once the window is up."),
                              QStringLiteral("PORT")};
    QCommandLineOption Script{QStringLiteral("script"),
                              QStringLiteral("Run the script FILE in the connection's window, or in every "
                                             "accepted connection's with --listen."),
                              QStringLiteral("FILE")};
    QCommandLineOption Batch{QStringLiteral("batch"),
                             QStringLiteral("With --script: no window and no display; print the transcript to "
                                            "standard output. Exit 0 when the script ended, 1 when it failed, 2 for "
                                            "a bad command line or script. With --listen: serve every client until "
                                            "SIGINT or SIGTERM.")};

    TOptions()
    {
        Parser.setApplicationDescription(QStringLiteral(
            "Open raw TCP connections by hand and exchange lines of text.\n"
            "LineTalk opens its main window, which needs a graphical session\n"
            "(X11 or Wayland), and then does what the command line asks:\n"
            "\n"
            "  linetalk HOST PORT               connect to HOST on PORT\n"
            "  linetalk --tls HOST PORT         the same over TLS\n"
            "  linetalk --listen PORT           listen on PORT\n"
            "  linetalk --tls --listen PORT     listen on PORT with TLS\n"
            "\n"
            "--listen and HOST PORT may be given together; --tls then applies\n"
            "to both.\n"
            "\n"
            "  linetalk --script FILE HOST PORT             run a script in the window\n"
            "  linetalk --batch --script FILE HOST PORT     run it with no window\n"
            "  linetalk --batch --listen PORT --script FILE serve it to every client\n"
            "\n"
            "A script has one command a line: send TEXT, write TEXT, expect REGEX,\n"
            "timeout SECONDS, sleep SECONDS, starttls, on REGEX send TEXT, close."));
        // Qt's own options (-platform, -style, ...) are not offered: what
        // is no option of ours is refused before any window is made.
        Parser.addOption(Help);
        Parser.addOption(Version);
        Parser.addOption(TLS);
        Parser.addOption(Listen);
        Parser.addOption(Script);
        Parser.addOption(Batch);
        // Serves the help text only: parse() does not count positional arguments, so
        // ParseCommandLine() checks that there are none or two.
        Parser.addPositionalArgument(QStringLiteral("HOST PORT"),
                                     QStringLiteral("Connect to HOST on PORT, as if typed in the connect box."),
                                     QStringLiteral("[HOST PORT]"));
    }
};

// The port rules of the connect box: decimal 1 to 65535, or the name of a
// TCP service. What a window would refuse is refused here already.
bool IsPort(const QString &APort)
{
    if (APort.isEmpty())
        return false;
    bool number = false;
    // toUInt() alone is too lenient: it reads "+80" as 80, so a leading digit is asked for as
    // well. "70000" is a number and fails the range; "80x" is none, does not begin with a letter
    // either and fails the last test. Only a name such as "http" gets as far as the services
    // database.
    const uint value = APort.toUInt(&number, 10);
    if (number && APort.front().isDigit())
        return value >= 1 && value <= 65535;
    return APort.front().isLetter() && getservbyname(APort.toLocal8Bit().constData(), "tcp") != nullptr;
}

} // namespace

TCommandLine ParseCommandLine(const QStringList &AArguments)
{
    TOptions options;
    TCommandLine result;
    // A command line that does not read asks for nothing at all.
    auto fail = [&result](const QString &AError) {
        // result is captured by reference and returned as a copy, so a check can end with return
        // fail(...). Start is reset because earlier steps may have filled in TLS, a port or a host
        // by then.
        result.What = TCommandLine::TWhat::Error;
        result.Error = AError;
        result.Start = {};
        return result;
    };
    // parse() only reports, where process() would print and end the program by itself.
    if (!options.Parser.parse(AArguments))
        return fail(options.Parser.errorText());
    const QStringList positional = options.Parser.positionalArguments();
    if (positional.size() > 2)
        return fail(QStringLiteral("Unexpected argument '%1'.").arg(positional.at(2)));
    // Help and version answer whatever other option came, as long as it
    // reads; a connection beside them is no question they answer.
    const bool question = options.Parser.isSet(options.Help) || options.Parser.isSet(options.Version);
    if (question && !positional.isEmpty())
        return fail(QStringLiteral("Unexpected argument '%1'.").arg(positional.first()));
    // Tested before the version, so --help --version shows the help. The checks further down are
    // not reached: --help --batch is answered, although --batch alone is refused.
    if (options.Parser.isSet(options.Help)) {
        result.What = TCommandLine::TWhat::Help;
        return result;
    }
    if (options.Parser.isSet(options.Version)) {
        result.What = TCommandLine::TWhat::Version;
        return result;
    }
    if (positional.size() == 1)
        return fail(QStringLiteral("A port must follow the host '%1'.").arg(positional.first()));
    // From here on an empty ListenPort or Host means that it was not asked for. This holds because
    // an empty value given on the command line is refused in the two blocks below.
    TStartRequest &start = result.Start;
    start.TLS = options.Parser.isSet(options.TLS);
    if (options.Parser.isSet(options.Listen)) {
        // Given twice, the last one counts, as for most programs.
        start.ListenPort = options.Parser.values(options.Listen).constLast().trimmed();
        if (!IsPort(start.ListenPort))
            return fail(QStringLiteral("'%1' is no port to listen on.").arg(start.ListenPort));
    }
    if (positional.size() == 2) {
        start.Host = positional.at(0).trimmed();
        start.Port = positional.at(1).trimmed();
        if (start.Host.isEmpty())
            return fail(QStringLiteral("The host is empty."));
        if (!IsPort(start.Port))
            return fail(QStringLiteral("'%1' is no port to connect to.").arg(start.Port));
    }
    if (start.TLS && start.ListenPort.isEmpty() && start.Host.isEmpty())
        return fail(QStringLiteral("--tls needs HOST PORT or --listen PORT."));
    if (options.Parser.isSet(options.Script)) {
        // Not trimmed, unlike the ports and the host: blanks may belong to a file name. Whether
        // the file can be read is left to LoadScript().
        start.Script = options.Parser.values(options.Script).constLast();
        if (start.Script.isEmpty())
            return fail(QStringLiteral("The script's file name is empty."));
        if (start.ListenPort.isEmpty() && start.Host.isEmpty())
            return fail(QStringLiteral("--script needs HOST PORT or --listen PORT."));
    }
    start.Batch = options.Parser.isSet(options.Batch);
    // The script check above has already asked for a host or a listening port, so refusing both
    // together leaves exactly one. RunBatch() relies on this when it picks its path by Host alone.
    if (start.Batch) {
        if (start.Script.isEmpty())
            return fail(QStringLiteral("--batch needs --script FILE."));
        if (!start.ListenPort.isEmpty() && !start.Host.isEmpty())
            return fail(QStringLiteral("--batch takes HOST PORT or --listen PORT, not both."));
    }
    return result;
}

std::optional<int> HandleCommandLine(int argc, char **argv, TStartRequest &AStart)
{
    // A plain start has nothing to read: no throwaway application object
    // delays the window that every start opens.
    if (argc <= 1)
        return std::nullopt;

    // Only an application object knows how the program was called, which the
    // usage line shows; a non-GUI one needs no display.
    QCoreApplication core(argc, argv);
    // The version line is printed from these two values. The application object lives until this
    // function returns; Qt allows one at a time, so the caller can make its own only afterwards.
    QCoreApplication::setApplicationName(QStringLiteral("LineTalk"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LINETALK_VERSION));

    const TCommandLine parsed = ParseCommandLine(QCoreApplication::arguments());
    switch (parsed.What) {
    case TCommandLine::TWhat::Error:
        // Errors go to standard error, so that standard output carries only what was asked for.
        // Code 2 is the value of BatchRefused too.
        Print(stderr, QStringLiteral("linetalk: ") + parsed.Error + QStringLiteral("\n\n") + TOptions().Parser.helpText());
        return 2;
    case TCommandLine::TWhat::Help:
        Print(stdout, TOptions().Parser.helpText());
        return 0;
    case TCommandLine::TWhat::Version:
        Print(stdout, QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion()
                          + QLatin1Char('\n'));
        return 0;
    case TCommandLine::TWhat::Run:
        break;
    }
    AStart = parsed.Start;
    return std::nullopt;
}
