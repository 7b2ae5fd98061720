#!/usr/bin/env bash
# Runs the built program with at most 64 open descriptors, in the X server
# that xvfb-run started, and lets fdlimit.py play the user and the peers:
# the listener must halt red at its descriptor reserve while the program
# keeps answering, resume into waiting clients once some have left, refuse
# an outgoing connect at the reserve and make one again once there is room;
# and closing the main window must still end the program cleanly.
# Screenshots go to the folder given as the second argument.
set -euo pipefail
# shellcheck source=xcheck.sh
. "$(dirname "$0")/xcheck.sh"

# prlimit execs the program, so $! is the program itself.
prlimit --nofile=64:64 -- "$exe" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

"$PY" "$(dirname "$0")/fdlimit.py" "$pid" "$shots" || fail "see above; screenshots in $shots"

expect_clean_exit "$pid" "$WAIT_S"
echo "descriptor-limit check passed; screenshots in $shots"
