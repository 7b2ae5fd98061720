#!/usr/bin/env bash
# Runs the built program at scale 2 in the X server that xvfb-run started
# (1600x1000, so 800x500 for the windows) and lets winlist.py play the user
# and the peers: windows opened in a row stay on the screen and off one
# another's spot, Ctrl+Shift+W closes the windows of ended connections only,
# and the list finds a peer and hands its window the focus. Closing the main
# window must still end the program cleanly. Screenshots go to the folder
# given as the second argument.
set -euo pipefail
# shellcheck source=xcheck.sh
. "$(dirname "$0")/xcheck.sh"

QT_SCALE_FACTOR=2 "$exe" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

"$PY" "$(dirname "$0")/winlist.py" "$pid" "$shots" || fail "see above; screenshots in $shots"

expect_clean_exit "$pid" "$WAIT_S"
echo "window-list check passed; screenshots in $shots"
