#!/usr/bin/env bash
# Runs the built program in the X server that xvfb-run started: the main
# window must appear, "ToSelf" must leave two joined connection windows, and
# closing the main window must end the program cleanly. Screenshots of both
# states are left in the folder given as the second argument.
set -euo pipefail
exe=$1
shots=${2:-$(mktemp -d)}
mkdir -p "$shots"
export QT_QPA_PLATFORM=xcb
PY=/usr/bin/python3

fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits (at most 10 s) until at least N visible windows match a title.
wait_windows() {
    local pattern=$1 want=$2
    for _ in $(seq 1 100); do
        local n
        n=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | grep -c . || true)
        [ "$n" -ge "$want" ] && return 0
        sleep 0.1
    done
    return 1
}

# Screenshot of the screen area that holds every window given.
shoot() {
    local out=$1; shift
    local x0=100000 y0=100000 x1=0 y1=0
    for id in "$@"; do
        eval "$(xdotool getwindowgeometry --shell "$id")"
        (( X < x0 )) && x0=$X; (( Y < y0 )) && y0=$Y
        (( X + WIDTH > x1 )) && x1=$((X + WIDTH)); (( Y + HEIGHT > y1 )) && y1=$((Y + HEIGHT))
    done
    x0=$((x0 > 8 ? x0 - 8 : 0)); y0=$((y0 > 8 ? y0 - 8 : 0))
    import -window root -crop "$((x1 - x0 + 8))x$((y1 - y0 + 8))+$x0+$y0" +repage "$out"
}

"$exe" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

wait_windows '^Form1$' 1 || fail "the main window did not appear"
main=$(xdotool search --onlyvisible --name '^Form1$' | head -n 1)
sleep 0.5
shoot "$shots/screenshot-main.png" "$main"

# "ToSelf" on a free port, typed and clicked with the keyboard as a user
# would: Tab order runs host, port, listening port, Start, ToSelf.
port=$($PY -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])')
xdotool windowfocus --sync "$main"
sleep 0.3
xdotool key --delay 50 Tab Tab ctrl+a
xdotool type --delay 30 "$port"
xdotool key --delay 50 Tab Tab space

wait_windows "^localhost:$port\$" 1 || fail "no outgoing window for port $port"
wait_windows '^Incomming from 127\.0\.0\.1:[0-9]+\(#[0-9]+\)$' 1 || fail "no incoming window"
out=$(xdotool search --onlyvisible --name "^localhost:$port\$" | head -n 1)
inc=$(xdotool search --onlyvisible --name '^Incomming from' | head -n 1)

# A line typed in the outgoing window travels to the incoming one.
xdotool windowfocus --sync "$out"
sleep 0.3
xdotool key ctrl+a
xdotool type --delay 30 "hello from the other side"
xdotool key Return
sleep 1.5
shoot "$shots/screenshot-toself.png" "$main" "$inc" "$out"

visible=$(xdotool search --onlyvisible --name '^(Form1|localhost:.*|Incomming from .*)$' | grep -c .)
[ "$visible" -eq 3 ] || fail "expected 3 visible windows, saw $visible"

# Close the main window the way a window manager asks for it.
$PY - "$main" <<'PYEOF'
import sys
from Xlib import X, display, protocol
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
w.send_event(protocol.event.ClientMessage(window=w, client_type=protocols,
             data=(32, [delete, X.CurrentTime, 0, 0, 0])), event_mask=X.NoEventMask)
d.flush()
PYEOF

for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the program did not end when its main window closed"
set +e
wait "$pid"
status=$?
set -e
trap - EXIT
[ "$status" -eq 0 ] || fail "the program exited with status $status"
echo "real-window check passed; screenshots in $shots"
