#!/usr/bin/env bash
# Runs the built program under a window manager (openbox, as Debian packages
# it, unless LINETALK_TEST_WM names another), in the X server that xvfb-run
# started, and lets wmcheck.py play the user and the peers: a window that
# comes by itself takes no key from the window typed in, and twenty accepted
# windows lie on the screen, apart and where the program put them. Closing
# the main window must still end the program cleanly. Screenshots go to the
# folder given as the second argument.
set -euo pipefail
: "${LINETALK_TEST_WM:=openbox}"
export LINETALK_TEST_WM
# shellcheck source=xcheck.sh
. "$(dirname "$0")/xcheck.sh"

"$exe" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

"$PY" "$(dirname "$0")/wmcheck.py" "$pid" "$shots" || fail "see above; screenshots in $shots"

expect_clean_exit "$pid" "$WAIT_S"
echo "window-manager check passed; screenshots in $shots"
