#pragma once

#include <optional>

// Reads the command line before any window exists, so that --help and
// --version work without a display. Returns the exit code when the program
// is done (help, version or an error already printed), or nothing when it
// should go on and open its main window.
std::optional<int> HandleCommandLine(int argc, char **argv);
