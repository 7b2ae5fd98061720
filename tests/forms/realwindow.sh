#!/usr/bin/env bash
# Runs the built program in the X server that xvfb-run started: the main
# window must appear, "ToSelf" must leave two joined connection windows, a
# line typed in one must show in both transcripts, and closing the main
# window must end the program cleanly. Screenshots of both states are left
# in the folder given as the second argument.
#
# Every step waits for the state it needs (a window with a given title, a
# painted window, a changed transcript), never for a fixed time, and every
# wait has a deadline generous enough for a sanitizer build on a busy machine.
set -euo pipefail
exe=$1
shots=${2:-$(mktemp -d)}
mkdir -p "$shots"
export QT_QPA_PLATFORM=xcb
PY=/usr/bin/python3
XWINDOW="$PY $(dirname "$0")/xwindow.py"
WAIT_S=60

fail() { echo "FAIL: $*" >&2; exit 1; }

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

main=$(find_window '^Form1$')
[ -n "$main" ] || fail "the main window did not appear"
$XWINDOW drawn "$main" "$WAIT_S" || fail "the main window was never drawn"
shoot "$shots/screenshot-main.png" "$main"

# "ToSelf" on a free port, typed and clicked with the keyboard as a user
# would: Tab order runs host, port, listening port, Start, ToSelf. Keys go
# to the window's focus field as soon as X gives the window the focus.
port=$($PY -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])')
xdotool windowfocus --sync "$main"
xdotool key --delay 20 Tab Tab ctrl+a
xdotool type --delay 20 "$port"
xdotool key --delay 20 Tab Tab space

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
xdotool windowfocus --sync "$out"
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

visible=$(xdotool search --onlyvisible --name '^(Form1|localhost:.*|Incomming from .*)$' | grep -c .)
[ "$visible" -eq 3 ] || fail "expected 3 visible windows, saw $visible"

$XWINDOW close "$main"
ended=no
for _ in $(seq 1 $((WAIT_S * 10))); do
    if ! kill -0 "$pid" 2>/dev/null; then ended=yes; break; fi
    sleep 0.1
done
[ "$ended" = yes ] || fail "the program did not end when its main window closed"
set +e
wait "$pid"
status=$?
set -e
trap - EXIT
[ "$status" -eq 0 ] || fail "the program exited with status $status"
echo "real-window check passed; screenshots in $shots"
