#!/usr/bin/python3
"""The descriptor-limit check's driver, run by fdlimit.sh in the X server
that xvfb-run started, against a LineTalk that fdlimit.sh started with at
most 64 open descriptors:

    fdlimit.py PID SHOTS_DIR

It plays the user with xdotool and the peers with loopback sockets, and
judges only from outside: window titles, the tint of a window's status-bar
strip, the program's descriptors in /proc. Every wait is for a state and has
a deadline; on any failure it leaves a screenshot in SHOTS_DIR and exits 1.
"""
import os
import select
import socket
import struct
import subprocess
import sys
import time

from Xlib import X, display, error, protocol

# Generous enough for a sanitizer build on a busy machine; a passing run
# waits for fractions of a second.
WAIT_S = 60
LOOK_S = 0.05
LIMIT = 64
# The program keeps a reserve of 32 for its windows; seeing it come within
# this many of the limit means the reserve did not hold.
HEADROOM = 8
# A limit of 64 can never hold this many connections.
MOST_CLIENTS = 60
MOST_OUTGOING = 10

RED = (255, 0, 0)
GREEN = (0, 128, 0)
YELLOW = (255, 255, 0)
COLOUR_NAMES = {RED: "red", GREEN: "green", YELLOW: "yellow"}


class Failure(Exception):
    pass


def say(text):
    print(f"fdlimit: {text}", flush=True)


class Program:
    """The program under test, seen through /proc."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0

    def _fd_dir(self):
        return f"/proc/{self.pid}/fd"

    def alive(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                # A zombie has ended; only its parent's wait is missing.
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    def fds(self):
        """The targets of the open descriptors; records the peak count."""
        targets = []
        try:
            names = os.listdir(self._fd_dir())
        except FileNotFoundError:
            raise Failure("the program has ended") from None
        for name in names:
            try:
                targets.append(os.readlink(f"{self._fd_dir()}/{name}"))
            except FileNotFoundError:
                pass  # closed between the listing and the look
        self.peak = max(self.peak, len(names))
        return targets

    def socket_inodes(self):
        return {t[len("socket:["):-1] for t in self.fds() if t.startswith("socket:[")}

    def sockets(self):
        return len(self.socket_inodes())

    def listening_on(self, port):
        inodes = self.socket_inodes()
        with open(f"/proc/{self.pid}/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state == "0A" and int(local.split(":")[1], 16) == port and inode in inodes:
                    return True
        return False

    def fd_limit(self):
        with open(f"/proc/{self.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    soft, hard = line.split()[3:5]
                    return int(soft), int(hard)
        raise Failure("no descriptor limit in /proc")


class Check:
    def __init__(self, program, shots):
        self.program = program
        self.shots = shots
        self.d = display.Display()

    # --- waiting -------------------------------------------------------

    def wait(self, what, look):
        """Waits until look() returns something true and returns it."""
        deadline = time.monotonic() + WAIT_S
        while True:
            # Every look also samples the program's descriptors.
            if not self.program.alive():
                raise Failure(f"the program ended while waiting for: {what}")
            self.program.fds()
            found = look()
            if found:
                return found
            if time.monotonic() > deadline:
                raise Failure(f"gave up after {WAIT_S} s waiting for: {what}")
            time.sleep(LOOK_S)

    # --- windows -------------------------------------------------------

    def find(self, pattern):
        done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern],
                              capture_output=True, text=True, timeout=WAIT_S)
        return [int(w) for w in done.stdout.split()]

    def one(self, pattern, what):
        return self.wait(what, lambda: (self.find(pattern) or [None])[0])

    def geometry(self, window):
        try:
            g = self.d.create_resource_object("window", window).get_geometry()
            return g.width, g.height
        except error.XError:
            return None

    def tint(self, window, lift=False):
        """The colour of the window's status-bar strip: its bottom row, in
        the middle, below any text. Connection windows overlap one another;
        lift brings the window to the top first."""
        if lift:
            subprocess.run(["xdotool", "windowraise", str(window)], capture_output=True, timeout=WAIT_S)
        size = self.geometry(window)
        if not size:
            return None
        width, height = size
        done = subprocess.run(["import", "-window", str(window), "-crop", f"1x1+{width // 2}+{height - 2}",
                               "txt:-"], capture_output=True, text=True, timeout=WAIT_S)
        lines = done.stdout.splitlines()
        if done.returncode != 0 or len(lines) < 2:
            return None
        top = int(lines[0].split(":")[1].split(",")[2])
        values = lines[1].split("(", 1)[1].split(")", 1)[0].split(",")[:3]
        return tuple(round(int(float(v)) * 255 / top) for v in values)

    def wait_tint(self, window, colour, what, lift=False):
        self.wait(f"{what} turns {COLOUR_NAMES[colour]}", lambda: self.tint(window, lift) == colour)

    def close(self, window):
        """Asks the window to close, the way a window manager does."""
        w = self.d.create_resource_object("window", window)
        protocols = self.d.intern_atom("WM_PROTOCOLS")
        delete = self.d.intern_atom("WM_DELETE_WINDOW")
        w.send_event(protocol.event.ClientMessage(window=w, client_type=protocols,
                     data=(32, [delete, X.CurrentTime, 0, 0, 0])), event_mask=X.NoEventMask)
        # A round trip: the request is in the server before this process
        # may end, which could otherwise lose it.
        self.d.sync()

    def gone(self, window, pattern):
        return window not in self.find(pattern)

    def image(self, window):
        w = self.d.create_resource_object("window", window)
        g = w.get_geometry()
        return g.width, w.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF).data

    def drawn(self, window, lift=False):
        """A painted face (more than a few colours) that held for two looks.
        Under a window manager a window may lie wholly under others; lift
        brings it to the top first."""
        if lift:
            subprocess.run(["xdotool", "windowraise", str(window)], capture_output=True, timeout=WAIT_S)
        last = [None]

        def painted_and_still():
            _, data = self.image(window)
            colours = {data[i:i + 3] for i in range(0, len(data) - 3, 4 * 7)}
            ready = len(colours) >= 8 and data == last[0]
            last[0] = data
            return ready

        self.wait(f"window {window} drawn", painted_and_still)

    @staticmethod
    def changed_columns(before, after):
        width, a = before
        _, b = after
        columns = set()
        for i in range(0, min(len(a), len(b)), 4):
            if a[i:i + 3] != b[i:i + 3]:
                columns.add((i // 4) % width)
        return len(columns)

    # --- input ---------------------------------------------------------

    def taken_keyboard(self, window):
        """Waits until a window the user asked for has taken the keyboard,
        as it does (under a window manager, a moment later): keys meant for
        another window go there only after that."""
        self.wait(f"window {window} to take the keyboard", lambda: focused() == window)

    @staticmethod
    def focus(window):
        """The keyboard focus to the window as a user's click would give it:
        through the window manager when there is one (which may otherwise
        hand it on to a window that asked for it just before)."""
        how = "windowactivate" if os.environ.get("LINETALK_TEST_WM") else "windowfocus"
        subprocess.run(["xdotool", how, "--sync", str(window)], check=True, timeout=WAIT_S)

    def keys(self, window, *keys):
        self.focus(window)
        subprocess.run(["xdotool", "key", "--delay", "20", *keys], check=True, timeout=WAIT_S)

    def type(self, window, text):
        self.focus(window)
        subprocess.run(["xdotool", "type", "--delay", "20", text], check=True, timeout=WAIT_S)

    def click_status_bar(self, window):
        width, height = self.geometry(window)
        subprocess.run(["xdotool", "mousemove", "--window", str(window), str(width // 2), str(height - 4),
                        "click", "1"], check=True, timeout=WAIT_S)

    def shoot(self, name):
        subprocess.run(["import", "-window", "root", os.path.join(self.shots, name)],
                       capture_output=True, timeout=WAIT_S)


def focused():
    """The X window that has the keyboard focus."""
    done = subprocess.run(["xdotool", "getwindowfocus", "-f"], capture_output=True, text=True, timeout=WAIT_S)
    return int(done.stdout.strip() or 0)


def drive(name, run):
    """A driver's main: PID SHOTS_DIR from the command line, run(check,
    program), and on a failure a screenshot NAME-failure.png and exit 1. A
    tool that hangs or fails is as much a failure of the step that needed
    it: the screenshot shows the state it met."""
    pid, shots = int(sys.argv[1]), sys.argv[2]
    program = Program(pid)
    check = Check(program, shots)
    try:
        run(check, program)
    except (Failure, subprocess.SubprocessError, OSError) as e:
        check.shoot(f"{name}-failure.png")
        print(f"{name}: FAIL: {e}", file=sys.stderr, flush=True)
        sys.exit(1)


def server_and_connect_box(c, main, backlog):
    """A listener of the check's own on loopback, and its port typed into
    main's connect box as a user does, from the listening port field where
    the focus is after listening (four fields back are the host's)."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(backlog)
    server.settimeout(WAIT_S)
    c.keys(main, "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "ctrl+a")
    c.type(main, "127.0.0.1")
    c.keys(main, "Tab", "ctrl+a")
    c.type(main, str(server.getsockname()[1]))
    return server


def check_spread(c, frames, step=1):
    """Every frame (window: x, y, width, height) lies wholly on the screen,
    and no two have their corners within step pixels of each other: no
    window opens on another's spot."""
    screen = c.d.screen()
    width, height = screen.width_in_pixels, screen.height_in_pixels
    corners = {}
    for window, (x, y, w, h) in frames.items():
        if x < 0 or y < 0 or x + w > width or y + h > height:
            raise Failure(f"window {window}'s frame at {x},{y} {w}x{h} leaves the {width}x{height} screen")
        for other, (ox, oy) in corners.items():
            if abs(ox - x) < step and abs(oy - y) < step:
                raise Failure(f"window {window}'s frame at {x},{y} is on window {other}'s spot ({ox},{oy}), "
                              f"less than {step} px away")
        corners[window] = (x, y)


def incoming_title(client):
    port = client.getsockname()[1]
    return rf"^Incomming from 127\.0\.0\.1:{port}\(#[0-9]+\)$"


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def sees_end(client):
    """True once the program has closed its side of the connection."""
    if not select.select([client], [], [], 0)[0]:
        return False
    try:
        return client.recv(4096) == b""
    except ConnectionResetError:
        return True


def run(c, program):
    p = program
    soft, hard = p.fd_limit()
    if (soft, hard) != (LIMIT, LIMIT):
        raise Failure(f"the program runs with a descriptor limit of {soft}:{hard}, not {LIMIT}:{LIMIT}")

    main = c.one("^LineTalk$", "the main window")
    c.drawn(main)

    # Listen: the port field is the fifth in the tab order (host, port,
    # TLS, listen address, listening port); the window opens on the host
    # field. A port another
    # program took in the meantime shows as a red main window: try another.
    listen_port = None
    for attempt in range(3):
        port = free_port()
        if attempt == 0:
            c.keys(main, "Tab", "Tab", "Tab", "Tab")
        c.keys(main, "ctrl+a")
        c.type(main, str(port))
        c.keys(main, "Return")
        outcome = c.wait(f"listening on {port}",
                         lambda: "listening" if p.listening_on(port) else ("red" if c.tint(main) == RED else None))
        if outcome == "listening":
            listen_port = port
            break
    if listen_port is None:
        raise Failure("could not listen on any of three free ports")
    c.wait_tint(main, GREEN, "the listening main window")
    say(f"listening on {listen_port}")
    # Back to the host field now, so that its focus frame has long been
    # drawn when the field's repaint is judged later.
    c.keys(main, "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab")

    # Clients one at a time: each gets a window, until the listener keeps
    # its reserve and halts, red, with the last client left waiting.
    accepted, waiting = [], []
    for _ in range(MOST_CLIENTS):
        client = connect(listen_port)
        title = incoming_title(client)
        outcome = c.wait("a window for the new client, or the listener halting",
                         lambda: "window" if c.find(title) else ("halt" if c.tint(main) == RED else None))
        (accepted if outcome == "window" else waiting).append(client)
        if waiting:
            break
    if not waiting:
        raise Failure(f"the listener never halted after {MOST_CLIENTS} clients")
    if len(accepted) < 4:
        raise Failure(f"only {len(accepted)} clients got a window before the listener halted")
    at_reserve = p.sockets()
    say(f"{len(accepted)} clients got windows, then the listener halted "
        f"({at_reserve} sockets, {len(p.fds())} descriptors open)")
    # Two more wait behind the first.
    waiting += [connect(listen_port) for _ in range(2)]

    def no_window_for_waiting():
        for client in waiting:
            if c.find(incoming_title(client)):
                raise Failure(f"client {client.getsockname()[1]} got a window while the listener was halted")

    windows = c.find(r"^Incomming from ")
    if len(windows) != len(accepted):
        raise Failure(f"{len(windows)} connection windows for {len(accepted)} accepted clients")
    newest = c.find(incoming_title(accepted[-1]))[0]
    c.wait_tint(newest, GREEN, "the newest connection window", lift=True)
    c.shoot("fdlimit-halted.png")

    # Still answering: a field repaints as it is typed into.
    before = c.image(main)
    c.type(main, "still answering")
    c.wait("the host field showing what was typed",
           lambda: Check.changed_columns(before, c.image(main)) >= 30)
    no_window_for_waiting()

    # A window closes when asked, and its socket goes with it.
    victim = accepted.pop()
    victim_window = c.find(incoming_title(victim))[0]
    c.close(victim_window)
    c.wait("the closed connection window gone", lambda: c.gone(victim_window, incoming_title(victim)))
    c.wait("the closed window's connection ended", lambda: sees_end(victim))
    victim.close()
    # The freed place goes to the first waiting client by itself: the
    # halted listener looks again once a second, and halts again on the next.
    first = waiting.pop(0)
    c.one(incoming_title(first), "a window for the first waiting client, the listener resuming by itself")
    accepted.append(first)
    c.wait_tint(main, RED, "the main window, halted again")
    c.wait("the freed place taken", lambda: p.sockets() == at_reserve)
    no_window_for_waiting()
    say("halted listener: repainted, closed a window, resumed by itself into one more window and halted again")

    # Several clients leave. Their windows stay, but at the reserve their
    # connections, which can carry nothing more from the peer and have
    # nothing left to send, give their sockets up: every waiting client gets
    # in without a click or a closed window.
    leaving = accepted[:4]
    leaving_windows = [c.find(incoming_title(client))[0] for client in leaving]
    for client in leaving:
        client.shutdown(socket.SHUT_WR)
    for client in waiting:
        c.one(incoming_title(client), "a window for a waiting client once the ended connections gave their sockets up")
    for client in leaving:
        if not c.find(incoming_title(client)):
            raise Failure(f"the window of client {client.getsockname()[1]}, which left, is gone")
    c.wait("the ended connections' sockets given up",
           lambda: p.sockets() == at_reserve - len(leaving) + len(waiting))
    accepted = accepted[4:] + waiting
    waiting = []
    c.wait_tint(main, GREEN, "the main window with nobody waiting")
    for client, window in zip(leaving, leaving_windows):
        c.close(window)
        c.wait("a left client's window gone", lambda: c.gone(window, incoming_title(client)))
        client.close()
    say("four clients left; the waiting ones got their windows")

    # The outgoing half. Host and port go in the connect box; then the
    # listener stops (Tab skips Start while listening), so that nothing
    # repaints the main window but the outcome of a connect.
    peer = socket.socket()
    peer.bind(("127.0.0.1", 0))
    peer.listen(16)
    peer_port = peer.getsockname()[1]
    c.keys(main, "ctrl+a")
    c.type(main, "127.0.0.1")
    c.keys(main, "Tab", "ctrl+a")
    c.type(main, str(peer_port))
    # To Stop: TLS, listen address, listening port, TLS, certificate (Start
    # is disabled).
    c.keys(main, "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space")
    c.wait("the listener stopped", lambda: not p.listening_on(listen_port))
    c.wait("the main window back to its default colour", lambda: c.tint(main) not in (RED, GREEN, YELLOW, None))
    # Stop is disabled now, so the focus went on to ToSelf; Tab passes
    # Connections and wraps round to the host field.
    c.keys(main, "Tab", "Tab")

    outgoing_title = rf"^127\.0\.0\.1:{peer_port}$"
    outgoing = []
    refused = None
    for _ in range(MOST_OUTGOING):
        known = set(c.find(outgoing_title))
        sockets_before = p.sockets()
        c.keys(main, "Return")
        window = c.wait("a new outgoing window", lambda: (set(c.find(outgoing_title)) - known or {None}).pop())
        c.taken_keyboard(window)
        outcome = c.wait("the outgoing connection made or refused",
                         lambda: "made" if select.select([peer], [], [], 0)[0]
                         else ("refused" if c.tint(window, lift=True) == RED else None))
        if outcome == "refused":
            refused = window
            if p.sockets() != sockets_before:
                raise Failure("the refused connect left a socket open")
            break
        conn, _ = peer.accept()
        outgoing.append(conn)
        c.wait_tint(window, GREEN, "the connected outgoing window", lift=True)
        c.wait_tint(main, YELLOW, "the main window after a connect")
    if refused is None:
        raise Failure(f"no outgoing connect was refused in {MOST_OUTGOING} tries")
    c.wait_tint(main, RED, "the main window after the refused connect")
    if select.select([peer], [], [], 0)[0]:
        raise Failure("the refused connect reached the peer")
    say(f"{len(outgoing)} outgoing connections made, then one refused at the reserve")
    c.shoot("fdlimit-refused.png")

    # With the refused window gone and two clients reset (a reset connection
    # can carry nothing more, so its socket goes at once), a connect works
    # again.
    c.close(refused)
    c.wait("the refused window gone", lambda: c.gone(refused, outgoing_title))
    sockets_before = p.sockets()
    for client in accepted[:2]:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
    accepted = accepted[2:]
    c.wait("the program closing two reset connections", lambda: p.sockets() == sockets_before - 2)
    known = set(c.find(outgoing_title))
    c.keys(main, "Return")
    window = c.wait("the new outgoing window", lambda: (set(c.find(outgoing_title)) - known or {None}).pop())
    c.taken_keyboard(window)
    c.wait("the peer seeing the connection", lambda: select.select([peer], [], [], 0)[0])
    conn, _ = peer.accept()
    outgoing.append(conn)
    c.wait_tint(window, GREEN, "the new outgoing window", lift=True)
    c.wait_tint(main, YELLOW, "the main window after the connect")
    say("after two clients reset, an outgoing connect worked again")

    if p.peak > LIMIT - HEADROOM:
        raise Failure(f"the program held {p.peak} descriptors at once, within {HEADROOM} of {LIMIT}")
    say(f"at most {p.peak} descriptors were open at any look")

    c.close(main)
    for s in accepted + outgoing + [peer]:
        s.close()


if __name__ == "__main__":
    drive("fdlimit", run)
