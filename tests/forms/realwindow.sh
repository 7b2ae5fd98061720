#!/usr/bin/env bash
# Runs the built program in the X server that xvfb-run started: the main
# window must appear, "ToSelf" must leave two joined connection windows, a
# line typed in one must show in both transcripts, a server that answers and
# closes must leave its answer readable (shown here with "Show times" on),
# and closing the main window must end the program cleanly. Screenshots of
# these states are left in the folder given as the second argument.
#
# Every step waits for the state it needs (a window with a given title, a
# painted window, a changed transcript), never for a fixed time, and every
# wait has a deadline generous enough for a sanitizer build on a busy machine.
set -euo pipefail
# shellcheck source=xcheck.sh
. "$(dirname "$0")/xcheck.sh"
XWINDOW="$PY $(dirname "$0")/xwindow.py"

# The first visible window whose title matches, once there is one.
find_window() {
    timeout "$WAIT_S" xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n 1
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

main=$(find_window '^LineTalk$')
[ -n "$main" ] || fail "the main window did not appear"
$XWINDOW drawn "$main" "$WAIT_S" || fail "the main window was never drawn"
shoot "$shots/screenshot-main.png" "$main"

# "ToSelf" on a free port, typed and clicked with the keyboard as a user
# would: Tab order runs host, port, TLS, listen address, listening port,
# Start, TLS, certificate, ToSelf (Stop is disabled). Keys go
# to the window's focus field as soon as X gives the window the focus.
port=$($PY -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])')
focus_window "$main"
xdotool key --delay 20 Tab Tab Tab Tab ctrl+a
xdotool type --delay 20 "$port"
xdotool key --delay 20 Tab Tab Tab Tab space

out=$(find_window "^localhost:$port\$")
[ -n "$out" ] || fail "no outgoing window for port $port"
inc=$(find_window '^Incomming from 127\.0\.0\.1:[0-9]+\(#[0-9]+\)$')
[ -n "$inc" ] || fail "no incoming window"
$XWINDOW drawn "$out" "$WAIT_S" || fail "the outgoing window was never drawn"
$XWINDOW drawn "$inc" "$WAIT_S" || fail "the incoming window was never drawn"

# A line typed in the outgoing window shows in its own transcript and, once
# it has travelled, in the incoming one.
out_before=$($XWINDOW transcript "$out")
inc_before=$($XWINDOW transcript "$inc")
focus_window "$out"
xdotool key ctrl+a
xdotool type --delay 20 "hello from the other side"
xdotool key Return
$XWINDOW transcript-changed "$out" "$out_before" "$WAIT_S" \
    || fail "the sent line never showed in the outgoing window"
$XWINDOW transcript-changed "$inc" "$inc_before" "$WAIT_S" \
    || fail "the line never showed in the incoming window"
for id in "$main" "$inc" "$out"; do
    $XWINDOW drawn "$id" "$WAIT_S" || fail "window $id did not settle"
done
shoot "$shots/screenshot-toself.png" "$main" "$inc" "$out"

visible=$(xdotool search --onlyvisible --name '^(LineTalk|localhost:.*|Incomming from .*)$' | grep -c .)
[ "$visible" -eq 3 ] || fail "expected 3 visible windows, saw $visible"

# A server that answers one request and closes, as an HTTP server does, with
# an escape sequence and a NUL in its answer. It answers only once told to,
# so that the answer is the change looked for; every wait of its own has a
# deadline too.
srv_port=$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
srv_dir=$(mktemp -d)
$PY - "$srv_port" "$srv_dir" "$WAIT_S" <<'EOF' &
import os, socket, sys, time
port, folder, wait_s = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(1)
listener.settimeout(wait_s)
open(os.path.join(folder, "ready"), "w").close()
peer, _ = listener.accept()
peer.settimeout(wait_s)
request = b""
while not request.endswith(b"\r\n\r\n"):
    chunk = peer.recv(4096)
    if not chunk:
        break
    request += chunk
deadline = time.monotonic() + wait_s
while not os.path.exists(os.path.join(folder, "go")) and time.monotonic() < deadline:
    time.sleep(0.05)
peer.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
             b"\x1b[1mbold\x1b[0m and a NUL: \x00\r\nbye")
peer.close()
EOF
srv_pid=$!
for _ in $(seq 1 $((WAIT_S * 10))); do
    [ -e "$srv_dir/ready" ] && break
    sleep 0.1
done
[ -e "$srv_dir/ready" ] || fail "the test server did not start"

# The connect box, by keyboard: Tab from ToSelf passes Connections and wraps
# round to the host.
focus_window "$main"
xdotool key --delay 20 Tab Tab ctrl+a
xdotool type --delay 20 "127.0.0.1"
xdotool key --delay 20 Tab ctrl+a
xdotool type --delay 20 "$srv_port"
xdotool key Return
srv=$(find_window "^127\.0\.0\.1:$srv_port\$")
[ -n "$srv" ] || fail "no window for the test server"
$XWINDOW drawn "$srv" "$WAIT_S" || fail "the server's window was never drawn"

# The request, typed at once: the field's hint must not go with it.
srv_before=$($XWINDOW transcript "$srv")
focus_window "$srv"
xdotool type --delay 20 "GET / HTTP/1.0"
xdotool key Return Return
$XWINDOW transcript-changed "$srv" "$srv_before" "$WAIT_S" || fail "the request never showed"
$XWINDOW drawn "$srv" "$WAIT_S" || fail "the server's window did not settle"
srv_before=$($XWINDOW transcript "$srv")
touch "$srv_dir/go"
$XWINDOW transcript-changed "$srv" "$srv_before" "$WAIT_S" || fail "the answer never showed"
set +e
timeout "$WAIT_S" tail --pid="$srv_pid" -f /dev/null
wait "$srv_pid"
srv_status=$?
set -e
[ "$srv_status" -eq 0 ] || fail "the test server failed ($srv_status)"
$XWINDOW drawn "$srv" "$WAIT_S" || fail "the server's window did not settle after the close"

# Times on, by the switch's shortcut; the window is still there to read.
# Moved into the free top-left corner for its picture: not waited for, as a
# window manager may keep its frame on the screen, short of the corner.
timeout "$WAIT_S" xdotool windowmove "$srv" 0 0 || fail "could not move the server's window"
$XWINDOW drawn "$srv" "$WAIT_S" || fail "the server's window did not settle after the move"
srv_before=$($XWINDOW transcript "$srv")
xdotool key ctrl+t
$XWINDOW transcript-changed "$srv" "$srv_before" "$WAIT_S" || fail "Show times changed nothing"
$XWINDOW drawn "$srv" "$WAIT_S" || fail "the server's window did not settle with times on"
shoot "$shots/screenshot-times.png" "$srv"
rm -rf "$srv_dir"

$XWINDOW close "$main"
expect_clean_exit "$pid" "$WAIT_S"
echo "real-window check passed; screenshots in $shots"
