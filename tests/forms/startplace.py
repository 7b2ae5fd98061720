#!/usr/bin/python3
"""The start placement check's driver, run by startplace.sh under a window
manager against a LineTalk started at scale 2 with --listen PORT and
127.0.0.1 PORT on its command line:

    startplace.py PID SHOTS_DIR PORT

The connection windows of a command line are placed before the manager has
framed any window of the program, so the program cannot yet know how large
the frames will be. Each frame, title bar included, must still lie wholly
on the screen and off the others' spots. Every wait is for a state and has
a deadline; on a failure it leaves a screenshot in SHOTS_DIR and exits 1.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fdlimit import check_spread, drive  # noqa: E402
from wmcheck import Frames, wait_frames  # noqa: E402


def say(text):
    print(f"startplace: {text}", flush=True)


def run(c, program):
    port = sys.argv[3]
    main = c.one("^LineTalk$", "the main window")
    outgoing = c.one(rf"^127\.0\.0\.1:{port}$", "the outgoing window of the command line")
    incoming = c.one(r"^Incomming from 127\.0\.0\.1:[0-9]+\(#[0-9]+\)$", "the window of the accepted connection")
    windows = [main, outgoing, incoming]
    frames = Frames(c)
    wait_frames(c, frames, windows)
    # The manager, or the program keeping its spot, may still be moving a
    # frame it has just made: the same frames at two looks in a row.
    last = [None]

    def settled():
        now = [frames.frame(w) for w in windows]
        still, last[0] = now == last[0], now
        return still

    c.wait("the frames to settle", settled)
    title = frames.extents(main)[2]
    check_spread(c, {window: frames.frame(window) for window in windows}, step=title)
    # Read back from the screen, which only a window wholly on it allows.
    for window in windows:
        c.drawn(window, lift=True)
    c.shoot("startplace.png")
    say("the windows of the command line lie wholly on the screen, frames included, apart")
    c.close(main)


if __name__ == "__main__":
    drive("startplace", run)
