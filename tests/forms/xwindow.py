#!/usr/bin/python3
"""What realwindow.sh asks the X server about a window, from outside the
program. Every wait has a deadline; on expiry the command exits 1.

    xwindow.py drawn WINDOW SECONDS
        waits until the window shows a painted face (more than a few
        colours) that stays the same for two looks in a row
    xwindow.py transcript WINDOW
        prints a digest of the window's transcript area: the upper middle of
        the window, clear of the margins, the input line and the status bar
    xwindow.py transcript-changed WINDOW DIGEST SECONDS
        waits until that digest differs from DIGEST
    xwindow.py close WINDOW
        asks the window to close, the way a window manager does
"""
import hashlib
import sys
import time

from Xlib import X, display, protocol

LOOK_INTERVAL_S = 0.05


def pixels(d, window, box=None):
    """Raw pixels of the window, or of box (fractions x0, y0, x1, y1) of it."""
    w = d.create_resource_object("window", window)
    g = w.get_geometry()
    x0, y0, x1, y1 = box or (0.0, 0.0, 1.0, 1.0)
    left, top = int(g.width * x0), int(g.height * y0)
    width, height = max(1, int(g.width * x1) - left), max(1, int(g.height * y1) - top)
    return w.get_image(left, top, width, height, X.ZPixmap, 0xFFFFFFFF).data


# The transcript fills the top of a connection window; only the margins lie
# beside it, and the input line and the status bar lie below its lower part.
TRANSCRIPT = (0.1, 0.05, 0.9, 0.5)


def transcript_digest(d, window):
    return hashlib.sha1(pixels(d, window, TRANSCRIPT)).hexdigest()


def distinct_colours(data, limit):
    seen = set()
    for i in range(0, len(data) - 3, 4):
        seen.add(data[i:i + 3])
        if len(seen) >= limit:
            break
    return len(seen)


def wait(deadline_s, condition):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(LOOK_INTERVAL_S)
    return False


def main():
    command, window = sys.argv[1], int(sys.argv[2], 0)
    d = display.Display()
    if command == "drawn":
        last = [None]

        def painted_and_still():
            data = pixels(d, window)
            ready = distinct_colours(data, 8) >= 8 and data == last[0]
            last[0] = data
            return ready

        sys.exit(0 if wait(float(sys.argv[3]), painted_and_still) else 1)
    if command == "transcript":
        print(transcript_digest(d, window))
        return
    if command == "transcript-changed":
        before = sys.argv[3]
        changed = wait(float(sys.argv[4]), lambda: transcript_digest(d, window) != before)
        sys.exit(0 if changed else 1)
    if command == "close":
        w = d.create_resource_object("window", window)
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        w.send_event(protocol.event.ClientMessage(window=w, client_type=protocols,
                     data=(32, [delete, X.CurrentTime, 0, 0, 0])), event_mask=X.NoEventMask)
        # A round trip: the request is in the server before this process
        # ends, which could otherwise lose it.
        d.sync()
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main()
