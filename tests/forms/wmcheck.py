#!/usr/bin/python3
"""The window-manager check's driver, run by wmcheck.sh in the X server that
xvfb-run started, with a window manager (openbox) managing it, against a
LineTalk that wmcheck.sh started:

    wmcheck.py PID SHOTS_DIR

It plays the user with xdotool and the peers with loopback sockets, and
judges only from outside, by what the X server and the window manager say:

- a window that comes by itself does not take the keyboard: keys typed into
  an outgoing window while a client connects to the listener all go to that
  window's peer, none to the new one's, and the focus stays where it was;
  an outgoing window the user opened takes the focus;
- twenty accepted windows and a few outgoing ones lie wholly on the screen,
  each frame's corner a title bar away from every other's (not on each
  other's spot), each where the program put it: the window says its place
  is the program's choice (USPosition in WM_NORMAL_HINTS), and the
  manager's frame is there.

Every wait is for a state and has a deadline; on a failure it leaves a
screenshot in SHOTS_DIR and exits 1.
"""
import os
import select
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fdlimit import (WAIT_S, Failure, check_spread, connect, drive, focused, free_port,  # noqa: E402
                     incoming_title, server_and_connect_box)
from Xlib import Xatom, Xutil  # noqa: E402

ACCEPTED = 20
OUTGOING = 4
# Typed slowly enough that a connection comes in before the line is done,
# even in a sanitizer build on a busy machine.
TYPED = "the quick brown fox jumps over the lazy dog while a peer knocks " * 2
TYPE_DELAY_MS = 40


def say(text):
    print(f"wmcheck: {text}", flush=True)


class Frames:
    """What the window manager made of the program's windows."""

    def __init__(self, check):
        self.d = check.d
        self.root = self.d.screen().root
        self.extents_atom = self.d.intern_atom("_NET_FRAME_EXTENTS")

    def frame(self, window):
        """The manager's frame around the window: x, y, width, height."""
        w = self.d.create_resource_object("window", window)
        while True:
            tree = w.query_tree()
            if tree.parent == self.root:
                break
            w = tree.parent
        g = w.get_geometry()
        return g.x, g.y, g.width, g.height

    def extents(self, window):
        """left, right, top, bottom of the frame, as the manager tells them."""
        w = self.d.create_resource_object("window", window)
        prop = w.get_full_property(self.extents_atom, Xatom.CARDINAL)
        return tuple(prop.value) if prop and len(prop.value) == 4 else None

    def placed_by_program(self, window):
        """The window tells its place as the program's choice, and the
        manager's frame is there."""
        w = self.d.create_resource_object("window", window)
        # Read whole: the place is in the fields after the flags that
        # ICCCM calls obsolete, which python-xlib leaves out.
        prop = w.get_full_property(Xatom.WM_NORMAL_HINTS, Xatom.WM_SIZE_HINTS)
        if not prop or len(prop.value) < 3 or not prop.value[0] & Xutil.USPosition:
            return f"window {window} does not say its place is the program's (no USPosition)"
        hx, hy = (v - (1 << 32) if v >= 1 << 31 else v for v in prop.value[1:3])
        x, y, _, _ = self.frame(window)
        left, _, top, _ = self.extents(window)
        # Qt names the frame's corner when it shows the window (north-west
        # gravity), the client area's once it knows the frame and moves the
        # window by it (static gravity).
        if (hx, hy) not in ((x, y), (x + left, y + top)):
            return f"window {window} asked for {hx},{hy} and its frame is at {x},{y}"
        return None


def wait_frames(c, frames, windows):
    """Until the manager has framed every window (told its extents)."""
    c.wait("the windows framed by the manager", lambda: all(frames.extents(w) for w in windows))


def run(c, program):
    frames = Frames(c)
    main = c.one("^LineTalk$", "the main window")
    c.drawn(main)
    wait_frames(c, frames, [main])
    problem = frames.placed_by_program(main)
    if problem:
        raise Failure(problem)
    say(f"the main window is framed ({frames.extents(main)}) where the program put it")

    # Listen: host, port, TLS, listen address, listening port in the tab
    # order.
    port = free_port()
    c.keys(main, "Tab", "Tab", "Tab", "Tab", "ctrl+a")
    c.type(main, str(port))
    c.keys(main, "Return")
    c.wait(f"listening on {port}", lambda: program.listening_on(port))

    # An outgoing window, asked for: it takes the keyboard.
    server = server_and_connect_box(c, main, OUTGOING)
    server_port = server.getsockname()[1]
    c.keys(main, "Return")
    peer, _ = server.accept()
    peer.settimeout(WAIT_S)
    out = c.one(rf"^127\.0\.0\.1:{server_port}$", "the outgoing window")
    c.drawn(out)
    c.wait("the outgoing window to have the keyboard", lambda: focused() == out)
    say("the outgoing window the user opened took the keyboard")

    # Typing a line there while a client connects to the listener: every
    # key goes to the outgoing window, none to the new one.
    typing = subprocess.Popen(["xdotool", "type", "--delay", str(TYPE_DELAY_MS), TYPED])
    try:
        c.wait("the typing under way", lambda: focused() == out and typing.poll() is None)
        client = connect(port)
        incoming = c.one(incoming_title(client), "a window for the client")
        if typing.poll() is not None:
            raise Failure("the typing ended before the new window came: this run proves nothing")
        if typing.wait(timeout=WAIT_S) != 0:
            raise Failure("xdotool failed to type")
    finally:
        if typing.poll() is None:
            typing.kill()
            typing.wait()
    subprocess.run(["xdotool", "key", "Return"], check=True, timeout=WAIT_S)
    got = b""
    deadline = time.monotonic() + WAIT_S
    while not got.endswith(b"\r\n") and time.monotonic() < deadline:
        try:
            chunk = peer.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        got += chunk
    if got != TYPED.encode() + b"\r\n":
        raise Failure(f"the outgoing window's peer got {got!r}, not the whole typed line")
    if select.select([client], [], [], 0)[0]:
        raise Failure(f"the new window's peer got {client.recv(4096)!r}")
    if focused() != out:
        raise Failure(f"the keyboard went to window {focused()}, away from the outgoing window {out}")
    say("a window that came meanwhile took no key: the whole line went to the window typed in")

    # Twenty accepted windows in all, and more outgoing ones, placed apart
    # and on the screen.
    clients = [client]
    windows = [incoming]
    for _ in range(ACCEPTED - 1):
        clients.append(connect(port))
        windows.append(c.one(incoming_title(clients[-1]), "a window for the client"))
    peers = [peer]
    outgoing_title = rf"^127\.0\.0\.1:{server_port}$"
    seen = set(c.find(outgoing_title))
    for i in range(OUTGOING - 1):
        c.keys(main, "Return")
        peers.append(server.accept()[0])
        c.wait("a new outgoing window", lambda: len(c.find(outgoing_title)) == i + 2)
        c.taken_keyboard((set(c.find(outgoing_title)) - seen).pop())
        seen = set(c.find(outgoing_title))
    windows += c.find(outgoing_title)
    wait_frames(c, frames, windows)
    # Settled: the same frames at two looks in a row.
    last = [None]

    def settled():
        now = [frames.frame(w) for w in windows]
        same = now == last[0]
        last[0] = now
        return same

    c.wait("the frames settled", settled)
    step = frames.extents(main)[2]
    if step <= 1:
        raise Failure(f"the manager's title bar is {step} px high: no title bar to keep clear")
    for window in windows:
        problem = frames.placed_by_program(window)
        if problem:
            raise Failure(problem)
    # Every corner a title bar from the others: no frame hides another's.
    check_spread(c, {window: frames.frame(window) for window in windows}, step)
    c.shoot("wmcheck-placed.png")
    say(f"{ACCEPTED} accepted and {OUTGOING} outgoing windows framed on the screen, each where the program put "
        f"it, every corner a title bar ({step} px) from the others")

    for s in clients + peers + [server]:
        s.close()
    c.close(main)


if __name__ == "__main__":
    drive("wmcheck", run)
