#include "commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>

#include <cstdio>

namespace {

void Print(std::FILE *AStream, const QString &AText)
{
    const QByteArray bytes = AText.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), AStream);
    std::fflush(AStream);
}

} // namespace

std::optional<int> HandleCommandLine(int argc, char **argv)
{
    // A plain start has nothing to read: no throwaway application object
    // delays the window that every start opens.
    if (argc <= 1)
        return std::nullopt;

    // Only an application object knows how the program was called, which the
    // usage line shows; a non-GUI one needs no display.
    QCoreApplication core(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("LineTalk"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LINETALK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Open raw TCP connections by hand and exchange lines of text.\n"
        "Started without options, LineTalk opens its main window, which needs\n"
        "a graphical session (X11 or Wayland)."));
    // Qt's own options (-platform, -style, ...) are not offered: the window
    // is made only when there are no arguments at all.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(version);

    QString error;
    if (!parser.parse(QCoreApplication::arguments()))
        error = parser.errorText();
    else if (!parser.positionalArguments().isEmpty())
        error = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst());
    if (!error.isEmpty()) {
        Print(stderr, QStringLiteral("linetalk: ") + error + QStringLiteral("\n\n") + parser.helpText());
        return 2;
    }
    if (parser.isSet(help)) {
        Print(stdout, parser.helpText());
        return 0;
    }
    if (parser.isSet(version)) {
        Print(stdout, QCoreApplication::applicationName() + QLatin1Char(' ')
                          + QCoreApplication::applicationVersion() + QLatin1Char('\n'));
        return 0;
    }
    // Only "--" came: nothing asked of the command line.
    return std::nullopt;
}
