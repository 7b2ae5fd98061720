#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What the command line asks for once the main window is up, done as if
// typed there.
struct TStartRequest {
    bool TLS = false;        // for the connection and the listener alike
    QString ListenPort;      // none: no listening at start
    QString Host;            // none: no connection at start
    QString Port;
    QString Script;          // none: no script; else run in every connection
    bool Batch = false;      // no window: the script runs on its own (--batch)
    friend bool operator==(const TStartRequest &, const TStartRequest &) = default;
};

// The outcome of reading the arguments (the program's name first).
struct TCommandLine {
    enum class TWhat { Run, Help, Version, Error };
    TWhat What = TWhat::Run;
    QString Error;           // one line, for an Error
    TStartRequest Start;     // for Run
};

// Reads the arguments without printing or starting anything. Needs an
// application object only for the usage text, not for this.
TCommandLine ParseCommandLine(const QStringList &AArguments);

// Reads the command line before any window exists, so that --help and
// --version work without a display. Returns the exit code when the program
// is done (help, version or an error already printed, the error with the
// usage and code 2), or nothing when it should go on and open its main
// window, then doing what AStart says.
std::optional<int> HandleCommandLine(int argc, char **argv, TStartRequest &AStart);
