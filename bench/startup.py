#!/usr/bin/python3
"""Start-up of LineTalk next to a bare Qt window built the same way.

    bench/startup.py BUILD_DIR [RUNS]
    bench/startup.py --help

Starts build/app/linetalk and build/bench/startup_bare alternately, RUNS
times each (15 by default), the bare window at the size and place the
main window took in an unmeasured first start, and watches the X server from outside: the time
from starting the process to its first top-level window being mapped, and to
the first drawing into it (X DAMAGE), and the resident memory once that
window is drawn and the program has settled. Prints the medians, and the
median of the per-pair ratios. Without a display it runs itself again under
xvfb-run, inside a D-Bus session of its own where dbus-run-session exists:
a desktop always has a session bus, and without one every Qt program would
spend part of its start launching a bus for itself. A benchmark, not a test:
it prints figures and never fails on them. On a busy machine the figures
wander; the ratios, taken pair by pair, wander less.
"""
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import time

# Asked for its usage, it answers without needing python3-xlib.
if __name__ == "__main__" and any(arg in ("-h", "--help") for arg in sys.argv[1:]):
    print(__doc__.strip())
    sys.exit(0)

from Xlib import X, display  # noqa: E402
from Xlib.ext import damage  # noqa: E402

LIMIT_S = 10.0  # a start that shows nothing by then counts as a failure
SETTLE_S = 0.3  # after the first drawing, before memory is read


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def drain(d):
    while d.pending_events():
        d.next_event()


def wait_event(d, deadline):
    """Next X event, or None once the deadline has passed."""
    while True:
        if d.pending_events():
            return d.next_event()
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        select.select([d.fileno()], [], [], left)


def window_pid(d, window):
    prop = window.get_full_property(d.intern_atom("_NET_WM_PID"), X.AnyPropertyType)
    return prop.value[0] if prop and len(prop.value) else None


def one_start(d, command):
    """(seconds to map, seconds to first drawing, RSS in KiB, (width, height)
    of the window) of one start."""
    drain(d)
    env = dict(os.environ, QT_QPA_PLATFORM="xcb")
    exe = command[0]
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = start + LIMIT_S
    mapped = drawn = size = None
    watched = {}
    try:
        while drawn is None:
            event = wait_event(d, deadline)
            if event is None:
                raise RuntimeError(f"{exe}: no window drawn within {LIMIT_S} s")
            if event.type == X.CreateNotify and not event.override:
                # Watched from its creation on: Qt draws only after the map.
                win = event.window
                watched[win.id] = win.damage_create(damage.DamageReportNonEmpty)
            elif event.type == X.MapNotify and mapped is None and event.window.id in watched:
                if window_pid(d, event.window) == proc.pid:
                    mapped = time.monotonic() - start
                    geometry = event.window.get_geometry()
                    at = event.window.translate_coords(d.screen().root, 0, 0)
                    size = (geometry.width, geometry.height, -at.x, -at.y)
            elif event.type == d.extension_event.DamageNotify and mapped is not None:
                if event.drawable.id in watched:
                    drawn = time.monotonic() - start
        time.sleep(SETTLE_S)
        memory = rss_kib(proc.pid)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        for dmg in watched.values():
            try:
                dmg.destroy()
            except Exception:
                pass
        d.sync()
    return mapped, drawn, memory, size


def main():
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    if not os.environ.get("DISPLAY"):
        xvfb = shutil.which("xvfb-run")
        if not xvfb:
            sys.exit("no DISPLAY and no xvfb-run")
        command = [xvfb, "-a", "-s", "-screen 0 1280x900x24",
                   sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
        session = shutil.which("dbus-run-session")
        if session and not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            command = [session, "--", *command]
        os.execv(command[0], command)

    programs = {
        "linetalk": os.path.join(build, "app", "linetalk"),
        "bare": os.path.join(build, "bench", "startup_bare"),
    }
    for exe in programs.values():
        if not os.access(exe, os.X_OK):
            sys.exit(f"missing {exe}: build the 'linetalk' and 'startup_bare' targets first")

    d = display.Display()
    d.damage_query_version()
    root = d.screen().root
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.sync()

    # One unmeasured start each brings libraries and fonts into the page cache.
    # The bare window then takes the main window's size, whatever its
    # controls and this machine's font make it, and its place: a window
    # under the pointer is told so as it maps, and answers before it draws.
    size = one_start(d, [programs["linetalk"]])[3]
    commands = {
        "linetalk": [programs["linetalk"]],
        "bare": [programs["bare"], "{}x{}+{}+{}".format(*size)],
    }
    one_start(d, commands["bare"])

    results = {name: [] for name in programs}
    for i in range(runs):
        # Alternate which goes first so neither always follows the other.
        order = list(programs) if i % 2 == 0 else list(reversed(programs))
        for name in order:
            results[name].append(one_start(d, commands[name]))

    def med(name, k):
        return statistics.median(r[k] for r in results[name])

    def ratio(k):
        return statistics.median(a[k] / b[k] for a, b in zip(results["linetalk"], results["bare"]))

    print(f"{runs} starts each under {os.environ.get('DISPLAY')}, windows at "
          "{}x{}+{}+{}".format(*size) + " (bare: {}x{}+{}+{}), medians:".format(*results["bare"][0][3]))
    print(f"  {'':10} {'mapped ms':>10} {'drawn ms':>10} {'RSS MiB':>9}")
    for name in programs:
        print(f"  {name:10} {med(name, 0) * 1000:10.1f} {med(name, 1) * 1000:10.1f} "
              f"{med(name, 2) / 1024:9.1f}")
    print(f"  {'ratio':10} {ratio(0):10.2f} {ratio(1):10.2f} {ratio(2):9.2f}"
          "   (median of linetalk/bare per pair)")


if __name__ == "__main__":
    main()
