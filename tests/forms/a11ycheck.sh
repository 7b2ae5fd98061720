#!/usr/bin/env bash
# Runs the built program in the X server that xvfb-run started, on a session
# bus of its own (dbus-run-session) with the accessibility bus running, and
# lets a11ycheck.py hear it as a screen reader does (AT-SPI): the windows'
# parts, names and states, and the lines that arrive told as they come.
# Closing the main window must still end the program cleanly. Screenshots go
# to the folder given as the second argument.
set -euo pipefail
# shellcheck source=xcheck.sh
. "$(dirname "$0")/xcheck.sh"

[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "no session bus: run this under dbus-run-session"
launcher=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher" ] || fail "no AT-SPI bus launcher (./dev test installs at-spi2-core)"
"$PY" -c 'import pyatspi' 2>/dev/null || fail "no pyatspi (./dev test installs python3-pyatspi)"
"$launcher" --launch-immediately >"$shots/at-spi-bus.log" 2>&1 &
bus=$!
# Qt's bridge speaks on the accessibility bus whether or not a screen
# reader said it listens.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

port=$($PY -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])')
# The driver listens on the bus before the program starts (see a11ycheck.py).
ready="$shots/a11ycheck-ready"
pid_file="$shots/a11ycheck-pid"
rm -f "$ready" "$pid_file"
"$PY" "$(dirname "$0")/a11ycheck.py" "$ready" "$pid_file" "$port" "$shots" &
driver=$!
trap 'kill "$driver" "$bus" 2>/dev/null || true' EXIT
for _ in $(seq 1 $((WAIT_S * 10))); do
    [ -e "$ready" ] && break
    kill -0 "$driver" 2>/dev/null || break
    sleep 0.1
done
[ -e "$ready" ] || fail "the driver never listened on the accessibility bus"

"$exe" --listen "$port" &
pid=$!
echo "$pid" >"$pid_file"
trap 'kill "$pid" "$driver" "$bus" 2>/dev/null || true' EXIT

wait "$driver" || fail "see above; screenshots in $shots"

main=$(xdotool search --onlyvisible --name '^LineTalk$' | head -n 1)
"$PY" "$(dirname "$0")/xwindow.py" close "$main"
expect_clean_exit "$pid" "$WAIT_S"
kill "$bus" 2>/dev/null || true
echo "screen-reader check passed; screenshots in $shots"
