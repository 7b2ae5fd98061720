// A script run with no window: QtCore only, so that no display is ever
// opened. One connection to HOST PORT, or a listener that gives every
// client its own run of the script until SIGINT or SIGTERM.
#pragma once

#include "commandline.h"

// Exit codes of a batch run.
enum TBatchExit : int {
    BatchDone = 0,      // the script ended (a listener: stopped by a signal)
    BatchFailed = 1,    // an expect timed out, the connection failed
    BatchRefused = 2,   // a bad command line, a bad or missing script
};

// Runs AStart (Batch set) to the end and returns the exit code. Makes its
// own application object.
int RunBatch(int argc, char **argv, const TStartRequest &AStart);
