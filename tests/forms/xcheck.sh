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

# Gives window $1 the keyboard focus as a user's click would: through the
# window manager when there is one (which may otherwise hand the focus on to
# a window that asked for it just before), directly without one.
focus_window() {
    local how=windowfocus
    [ -n "${LINETALK_TEST_WM:-}" ] && how=windowactivate
    timeout "$WAIT_S" xdotool "$how" --sync "$1" || fail "window $1 never got the keyboard focus"
}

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
# the screen. It ends with the X server, when the check is over. A manager
# that could not open the display just yet is started again.
if [ -n "${LINETALK_TEST_WM:-}" ]; then
    command -v "$LINETALK_TEST_WM" >/dev/null \
        || fail "the window manager $LINETALK_TEST_WM is not installed (./dev test installs openbox)"
    wm_log="$shots/$LINETALK_TEST_WM-$(basename "$0" .sh).log"
    managed=no
    for _ in 1 2 3; do
        # Its own settings, not the user's.
        "$LINETALK_TEST_WM" >>"$wm_log" 2>&1 &
        wm_pid=$!
        for _ in $(seq 1 $((WAIT_S * 10))); do
            if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
                managed=yes
                break
            fi
            kill -0 "$wm_pid" 2>/dev/null || break
            sleep 0.1
        done
        [ "$managed" = yes ] && break
        sleep 1
    done
    [ "$managed" = yes ] || fail "$LINETALK_TEST_WM never took the screen: $(cat "$wm_log")"
fi
