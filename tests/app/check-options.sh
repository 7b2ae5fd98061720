#!/usr/bin/env bash
# Runs the built program with command-line options and checks what it
# prints and its exit status. Every case runs with no display at all: the
# options must be answered before anything graphical starts.
#
#   check-options.sh LINETALK VERSION
set -uo pipefail
exe=${1:?usage: check-options.sh LINETALK VERSION}
version=${2:?usage: check-options.sh LINETALK VERSION}

work=$(mktemp -d "${TMPDIR:-/tmp}/linetalk-options.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

usage_re='^Usage: .*linetalk \[options\]$'
# arguments (one word each, | between) ; status ; stream that must hold the
# text ; a line that must be in it ; the stream that must stay empty
cases=(
    "--help;0;out;$usage_re;err"
    "-h;0;out;^  -v, --version  ;err"
    "--version;0;out;^LineTalk $version\$;err"
    "-v;0;out;^LineTalk $version\$;err"
    "-h|--version;0;out;$usage_re;err"
    "--bogus;2;err;^linetalk: Unknown option 'bogus'\.\$;out"
    "-x;2;err;$usage_re;out"
    "somehost;2;err;^linetalk: Unexpected argument 'somehost'\.\$;out"
    "--version|1234;2;err;^linetalk: Unexpected argument '1234'\.\$;out"
)

for case in "${cases[@]}"; do
    IFS=';' read -r args want stream line quiet <<<"$case"
    IFS='|' read -r -a argv <<<"$args"
    # No display of any kind, and no platform chosen: if the program tried to
    # open a window here, Qt would abort it.
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        timeout 20 "$exe" "${argv[@]}" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    what="linetalk ${argv[*]}"
    before=$failures
    [ "$status" -eq "$want" ] || fail "$what: exit status $status, want $want; stderr: $(head -c 400 "$work/err")"
    grep -qE -- "$line" "$work/$stream" || fail "$what: no line matching '$line' on std$stream"
    [ -s "$work/$quiet" ] && fail "$what: std$quiet should be empty, has: $(head -c 400 "$work/$quiet")"
    [ "$failures" -eq "$before" ] && echo "ok: $what -> $status"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all option checks passed"
