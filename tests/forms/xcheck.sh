# Shared by the real-window checks (sourced, not run, with the program and
# the screenshot folder as the script's arguments): the common settings, how
# a check fails, how it makes sure the program ended cleanly once its main
# window closed, and the window manager it runs under when
# LINETALK_TEST_WM names one (openbox); without one the program's windows
# go exactly where it puts them.

exe=$1
shots=${2:-$(mktemp -d)}
mkdir -p "$shots"
export QT_QPA_PLATFORM=xcb
# The program remembers its fields in the user's settings: a check keeps its
# own beside its screenshots, empty at the start, and never touches the
# user's.
XDG_CONFIG_HOME="$shots/config-$(basename "$0" .sh)"
rm -rf "$XDG_CONFIG_HOME"
mkdir -p "$XDG_CONFIG_HOME"
export XDG_CONFIG_HOME
PY=/usr/bin/python3
# Generous enough for a sanitizer build on a busy machine.
WAIT_S=60

fail() { echo "FAIL: $*" >&2; exit 1; }

# expect_clean_exit PID SECONDS: the program must end within SECONDS and
# with exit status 0. Clears the EXIT trap that would have killed it.
expect_clean_exit() {
    local pid=$1 seconds=$2 ended=no status
    for _ in $(seq 1 $((seconds * 10))); do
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
}

# The window manager, once it has said on the root window that it manages
# the screen. It ends with the X server, when the check is over.
if [ -n "${LINETALK_TEST_WM:-}" ]; then
    command -v "$LINETALK_TEST_WM" >/dev/null \
        || fail "the window manager $LINETALK_TEST_WM is not installed (./dev test installs openbox)"
    # Its own settings, not the user's.
    "$LINETALK_TEST_WM" >"$shots/$LINETALK_TEST_WM-$(basename "$0" .sh).log" 2>&1 &
    wm_pid=$!
    for _ in $(seq 1 $((WAIT_S * 10))); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        kill -0 "$wm_pid" 2>/dev/null || fail "$LINETALK_TEST_WM ended at start"
        sleep 0.1
    done
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' \
        || fail "$LINETALK_TEST_WM never took the screen"
fi
