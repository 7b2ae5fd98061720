#!/usr/bin/python3
"""The screen-reader check's driver, run by a11ycheck.sh in the X server that
xvfb-run started, with a session bus and the accessibility bus running:

    a11ycheck.py READY_FILE PID_FILE PORT SHOTS_DIR

It listens on the accessibility bus first and says so by making READY_FILE;
a11ycheck.sh then starts LineTalk listening on PORT and writes its process
id to PID_FILE. (A program learns of the bus's listeners as it starts; one
that comes later reaches it only through the registry, which on a busy
machine may take a while.)

It hears the program as a screen reader does, through AT-SPI (pyatspi), and
plays the peers with loopback sockets and the user with xdotool:

- each window's parts come in the order they lie, the status bar last, and
  nothing in it is unnamed or unknown; the listen address's box has a name;
  the transcript and the log are multi-line and read-only; the escapes
  switch has a checked state, not a description saying "off";
- lines arriving in a transcript are told as text insertions, with their
  text, also while the transcript has the focus; a burst of lines is told in
  a few insertions, not one per line.

Every wait is for a state and has a deadline; on a failure it leaves a
screenshot in SHOTS_DIR and exits 1.
"""
import os
import socket
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

WAIT_S = 60
LOOK_S = 0.05
SPACED_LINES = 4
BURST_LINES = 300


class Failure(Exception):
    pass


def say(text):
    print(f"a11ycheck: {text}", flush=True)


def pump():
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def wait(what, look):
    deadline = time.monotonic() + WAIT_S
    while True:
        pump()
        found = look()
        if found:
            return found
        if time.monotonic() > deadline:
            raise Failure(f"gave up after {WAIT_S} s waiting for: {what}")
        time.sleep(LOOK_S)


def children(node):
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield child


def walk(node):
    yield node
    for child in children(node):
        yield from walk(child)


def states(node):
    return set(node.getState().getStates())


def the_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        try:
            if app.get_process_id() == pid:
                return app
        except Exception:  # an application gone meanwhile
            pass
    return None


def frame(app, title):
    for child in children(app):
        if child.getRole() == pyatspi.ROLE_FRAME and child.name.startswith(title):
            return child
    return None


def named(node, role, name):
    for each in walk(node):
        if each.getRole() == role and each.name == name:
            return each
    return None


def check_window(window):
    """The status bar last; in it no unknown and no unnamed element but a
    label; the views multi-line and read-only."""
    parts = list(children(window))
    if not parts or parts[-1].getRole() != pyatspi.ROLE_STATUS_BAR:
        raise Failure(f"{window.name}: the status bar is not the last part "
                      f"({[p.getRoleName() for p in parts]})")
    for part in children(parts[-1]):
        if part.getRole() == pyatspi.ROLE_UNKNOWN:
            raise Failure(f"{window.name}: an element of unknown kind in the status bar")
        if not part.name and part.getRole() != pyatspi.ROLE_LABEL:
            raise Failure(f"{window.name}: an unnamed {part.getRoleName()} in the status bar")
    for view in walk(window):
        if view.getRole() == pyatspi.ROLE_TEXT and view.name in ("Transcript", "Log"):
            if not {pyatspi.STATE_MULTI_LINE, pyatspi.STATE_READ_ONLY} <= states(view):
                raise Failure(f"{window.name}: the {view.name} is not multi-line and read-only")
            if pyatspi.STATE_EDITABLE in states(view):
                raise Failure(f"{window.name}: the {view.name} says it is editable")


def keys(window_title, *names):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", window_title],
                           capture_output=True, text=True, timeout=WAIT_S).stdout.split()
    if not found:
        raise Failure(f"no X window titled {window_title}")
    subprocess.run(["xdotool", "windowfocus", "--sync", found[0]], check=True, timeout=WAIT_S)
    subprocess.run(["xdotool", "key", "--delay", "20", *names], check=True, timeout=WAIT_S)


def run(ready, pid_file, port):
    inserted = []

    def heard(event):
        try:
            inserted.append((event.source.name, event.detail1, event.any_data))
        except Exception:  # an object gone meanwhile
            pass

    pyatspi.Registry.registerEventListener(heard, "object:text-changed:insert")
    pump()
    open(ready, "w").close()

    def started():
        try:
            with open(pid_file) as f:
                return int(f.read().strip() or 0)
        except (FileNotFoundError, ValueError):
            return 0

    pid = wait("the program started", started)
    app = wait("the program on the accessibility bus", lambda: the_app(pid))
    main = wait("the main window", lambda: frame(app, "LineTalk"))
    check_window(main)
    box = named(main, pyatspi.ROLE_COMBO_BOX, "Listen address")
    if box is None:
        raise Failure("no combo box named \"Listen address\" in the main window")
    say("main window: status bar last, nothing unnamed in it, the listen address named, the log read-only")

    client = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
    title = f"Incomming from 127.0.0.1:{client.getsockname()[1]}"
    window = wait("the accepted window", lambda: frame(app, title))
    check_window(window)
    transcript = wait("its transcript", lambda: named(window, pyatspi.ROLE_TEXT, "Transcript"))
    escapes = named(window, pyatspi.ROLE_CHECK_BOX, "Escapes")
    if escapes is None:
        raise Failure("no check box named \"Escapes\" in the connection window")
    if escapes.description in ("on", "off") or pyatspi.STATE_CHECKED in states(escapes):
        raise Failure(f"the escapes switch says {escapes.description!r} / checked while off")
    keys(f"^{title}", "ctrl+e")
    wait("the escapes switch checked", lambda: pyatspi.STATE_CHECKED in states(escapes))
    say("connection window: status bar last, the transcript read-only, the escapes switch checked by its state")

    def told(text):
        return [e for e in inserted if e[0] == "Transcript" and e[2].endswith(text)]

    # Lines go, one a second, until one is told: the first ones may come
    # before the window is shown, and a window not shown tells nothing.
    sent = [0, 0.0]

    def warmed():
        if any(e[0] == "Transcript" and "\n >warm-up " in e[2] for e in inserted):
            return True
        if time.monotonic() - sent[1] >= 1:
            client.sendall(f"warm-up {sent[0]}\r\n".encode())
            sent[0] += 1
            sent[1] = time.monotonic()
        return False

    wait("a first line told", warmed)

    # Lines a while apart, the last ones with the transcript focused (F6).
    for i in range(SPACED_LINES):
        if i == SPACED_LINES // 2:
            keys(f"^{title}", "F6")
            wait("the transcript focused", lambda: pyatspi.STATE_FOCUSED in states(transcript))
        line = f"spaced line {i}"
        client.sendall(line.encode() + b"\r\n")
        wait(f"\"{line}\" told", lambda: told(f"\n >{line}"))
    say(f"{SPACED_LINES} lines a while apart: {SPACED_LINES} insertions heard, also with the transcript focused")

    # Where an insertion is said to be, the transcript holds its text.
    text = transcript.queryText()
    _, position, said = told(f" >spaced line {SPACED_LINES - 1}")[-1]
    if text.getText(position, position + len(said)) != said:
        raise Failure(f"told {said!r} at {position}, where the transcript holds "
                      f"{text.getText(position, position + len(said))!r}")

    before = len(inserted)
    client.sendall(b"".join(f"burst line {i}\r\n".encode() for i in range(BURST_LINES)))
    wait("the burst's last line told", lambda: told(f"\n >burst line {BURST_LINES - 1}"))
    # A moment more for any late insertion to come in.
    settle = time.monotonic() + 1
    while time.monotonic() < settle:
        pump()
        time.sleep(LOOK_S)
    burst = [e for e in inserted[before:] if e[0] == "Transcript"]
    if len(burst) > BURST_LINES // 10:
        raise Failure(f"{BURST_LINES} lines in a burst were told in {len(burst)} insertions")
    say(f"{BURST_LINES} lines in a burst were told in {len(burst)} insertion(s)")

    client.close()
    pyatspi.Registry.deregisterEventListener(heard, "object:text-changed:insert")


def main():
    ready, pid_file, port, shots = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    try:
        run(ready, pid_file, port)
    except (Failure, subprocess.SubprocessError, OSError, GLib.Error) as e:
        subprocess.run(["import", "-window", "root", os.path.join(shots, "a11ycheck-failure.png")],
                       capture_output=True, timeout=WAIT_S)
        print(f"a11ycheck: FAIL: {e}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
