#!/usr/bin/env bash
# Runs the built program at scale 2 in the X server that xvfb-run started
# (1600x1000, so 800x500 for the windows), under a window manager, told on
# its command line to listen and to connect to itself: both connection
# windows open before the manager has framed the main window. startplace.py
# judges where the manager's frames lie. Closing the main window must still
# end the program cleanly. Screenshots go to the folder given as the second
# argument.
set -euo pipefail
: "${LINETALK_TEST_WM:=openbox}"
export LINETALK_TEST_WM
# shellcheck source=xcheck.sh
. "$(dirname "$0")/xcheck.sh"

port=$("$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
QT_SCALE_FACTOR=2 "$exe" --listen "$port" 127.0.0.1 "$port" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

"$PY" "$(dirname "$0")/startplace.py" "$pid" "$shots" "$port" || fail "see above; screenshots in $shots"

expect_clean_exit "$pid" "$WAIT_S"
echo "start placement check passed; screenshots in $shots"
