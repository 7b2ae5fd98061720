#!/usr/bin/python3
"""The window-list check's driver, run by winlist.sh in the X server that
xvfb-run started (1600x1000), against a LineTalk that winlist.sh started at
QT_SCALE_FACTOR=2, so that the windows see a screen of 800x500:

    winlist.py PID SHOTS_DIR

It plays the user with xdotool and the peers with loopback sockets, and
judges only from outside, by window titles, places and the keyboard focus:
the main window and every connection window opened in a row lie wholly on
the screen and never on one another's spot; Ctrl+Shift+W closes the windows
of the connections that ended and leaves the live ones; Ctrl+L opens the
list, a typed filter finds one peer and Enter gives its window the focus.
Every wait is for a state and has a deadline; on a failure it leaves a
screenshot in SHOTS_DIR and exits 1.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fdlimit import (Failure, check_spread, connect, drive, focused, free_port, incoming_title, say,  # noqa: E402
                     server_and_connect_box)

INCOMING = 8
OUTGOING = 8
INCOMING_LEAVING = 5
OUTGOING_LEAVING = 4


def frame(c, window):
    """The window's rectangle on the screen: x, y, width, height."""
    w = c.d.create_resource_object("window", window)
    g = w.get_geometry()
    at = w.translate_coords(c.d.screen().root, 0, 0)
    return -at.x, -at.y, g.width, g.height


def check_on_screen(c, windows):
    check_spread(c, {window: frame(c, window) for window in windows})


def run(c, program):
    main = c.one("^LineTalk$", "the main window")
    c.drawn(main)
    check_on_screen(c, [main])
    say("the main window is on the screen")

    # Listen: host, port, TLS, listen address, listening port in the tab
    # order.
    port = free_port()
    c.keys(main, "Tab", "Tab", "Tab", "Tab", "ctrl+a")
    c.type(main, str(port))
    c.keys(main, "Return")
    c.wait(f"listening on {port}", lambda: program.listening_on(port))

    clients = []
    for _ in range(INCOMING):
        clients.append(connect(port))
        c.one(incoming_title(clients[-1]), "a window for the client")

    # Outgoing windows from the connect box, to a listener of our own.
    server = server_and_connect_box(c, main, OUTGOING)
    server_port = server.getsockname()[1]
    accepted = []
    outgoing_title = rf"^127\.0\.0\.1:{server_port}$"
    seen = set(c.find(outgoing_title))
    for i in range(OUTGOING):
        c.keys(main, "Return")
        accepted.append(server.accept()[0])
        c.wait("a new outgoing window", lambda: len(c.find(outgoing_title)) == i + 1)
        c.taken_keyboard((set(c.find(outgoing_title)) - seen).pop())
        seen = set(c.find(outgoing_title))
    incoming = [c.one(incoming_title(client), "an incoming window") for client in clients]
    outgoing = c.find(outgoing_title)
    for window in incoming + outgoing:
        c.drawn(window, lift=True)
    check_on_screen(c, [main] + incoming + outgoing)
    c.shoot("winlist-placed.png")
    say(f"{len(incoming) + len(outgoing)} windows opened in a row, all on the screen, none on another's spot")

    # Idle, every window turns green; then some peers leave: incoming
    # clients close, the server side of some outgoing connections closes.
    # An ended window turns yellow ("Connection closed by peer") and stays
    # open until asked.
    GREEN, YELLOW = (0, 128, 0), (255, 255, 0)
    windows = incoming + outgoing
    c.wait("every connection window green", lambda: all(c.tint(w, lift=True) == GREEN for w in windows))
    for client in clients[:INCOMING_LEAVING]:
        client.close()
    for peer in accepted[:OUTGOING_LEAVING]:
        peer.close()
    live_clients = clients[INCOMING_LEAVING:]
    live_titles = [incoming_title(client) for client in live_clients]
    c.wait("the ended windows to say so",
           lambda: sum(c.tint(w, lift=True) == YELLOW for w in windows) == INCOMING_LEAVING + OUTGOING_LEAVING)
    c.keys(main, "ctrl+shift+w")
    expected = INCOMING + OUTGOING - INCOMING_LEAVING - OUTGOING_LEAVING
    c.wait(f"{expected} connection windows left",
           lambda: len(c.find(r"^(Incomming from .*|127\.0\.0\.1:[0-9]+)$")) == expected)
    for title in live_titles:
        if not c.find(title):
            raise Failure(f"a live connection's window ({title}) was closed")
    if len(c.find(outgoing_title)) != OUTGOING - OUTGOING_LEAVING:
        raise Failure("the wrong outgoing windows were closed")
    say("Ctrl+Shift+W closed the windows of the ended connections, and only those")

    # The list, by its shortcut; a live peer found by its port; Enter gives
    # its window the keyboard.
    c.keys(main, "ctrl+l")
    listed = c.one("^Connections$", "the list of connections")
    c.drawn(listed)
    check_on_screen(c, [listed])
    wanted = live_clients[-1]
    wanted_window = c.one(incoming_title(wanted), "the wanted window")
    c.type(listed, f":{wanted.getsockname()[1]}")
    c.keys(listed, "Return")
    c.wait("the wanted window to have the keyboard focus", lambda: focused() == wanted_window)
    c.shoot("winlist-found.png")
    say("the list found the peer and its window took the focus")

    c.keys(listed, "Escape")
    c.wait("the list closed", lambda: not c.find("^Connections$"))
    for s in clients[INCOMING_LEAVING:] + accepted[OUTGOING_LEAVING:]:
        s.close()
    server.close()
    c.close(main)


if __name__ == "__main__":
    drive("winlist", run)
