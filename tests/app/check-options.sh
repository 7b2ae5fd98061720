#!/usr/bin/env bash
# Runs the built program with command-line options and checks what it
# prints and its exit status. Every such case runs with no display at all:
# the options must be answered before anything graphical starts. Then the
# forms that open the window run on Qt's offscreen platform, against peers
# on loopback: the listener must take connections, the connection must
# reach its server, with TLS and without.
#
#   check-options.sh LINETALK VERSION
set -uo pipefail
exe=${1:?usage: check-options.sh LINETALK VERSION}
version=${2:?usage: check-options.sh LINETALK VERSION}

work=$(mktemp -d "${TMPDIR:-/tmp}/linetalk-options.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

usage_re='^Usage: .*linetalk \[options\] \[HOST PORT\]$'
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
    "somehost;2;err;^linetalk: A port must follow the host 'somehost'\.\$;out"
    "--version|1234;2;err;^linetalk: Unexpected argument '1234'\.\$;out"
    "--help;0;out;^  linetalk --tls --listen PORT     listen on PORT with TLS\$;err"
    "--help;0;out;^  linetalk --tls HOST PORT         the same over TLS\$;err"
    "--tls;2;err;^linetalk: --tls needs HOST PORT or --listen PORT\.\$;out"
    "--tls;2;err;$usage_re;out"
    "--listen;2;err;^linetalk: Missing value after '--listen'\.\$;out"
    "--listen|Port;2;err;^linetalk: 'Port' is no port to listen on\.\$;out"
    "localhost|0;2;err;^linetalk: '0' is no port to connect to\.\$;out"
    "a|1|b;2;err;^linetalk: Unexpected argument 'b'\.\$;out"
    "--script|/nonexistent/a.lts|h|1;2;err;^linetalk: /nonexistent/a\.lts: cannot read the script;out"
    "--help;0;out;^  linetalk --batch --script FILE HOST PORT     run it with no window\$;err"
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

# ---- The forms that open the window, on the offscreen platform ----------

peer=$(cd "$(dirname "$0")/../forms" && pwd)/tlspeer.py
python=${LINETALK_PYTHON:-python3}
# The user's own settings and certificates stay untouched.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# A port free right now on every IPv4 address.
free_port() {
    "$python" -c 'import socket; s = socket.socket(); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])'
}

# Starts the program in the background; its pid in $app.
start_app() {
    env QT_QPA_PLATFORM=offscreen "$@" timeout 60 "$exe" "${args[@]}" >"$work/app.out" 2>&1 </dev/null &
    app=$!
}
stop_app() {
    kill "$app" 2>/dev/null
    wait "$app" 2>/dev/null
}

# Lines of FILE match RE within 20 s.
wait_for() {
    for _ in $(seq 200); do
        grep -qE -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

live() {
    local what=$1 ok=$2
    if [ "$ok" -eq 0 ]; then echo "ok: $what"; else fail "$what"; fi
}

# --listen PORT: something can connect and is taken.
port=$(free_port)
args=(--listen "$port")
start_app
ok=1
for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then ok=0; break; fi
    sleep 0.1
done
stop_app
live "linetalk --listen $port accepts connections" "$ok"

# --tls --listen PORT: openssl s_client completes a verified handshake,
# trusting the certificate the program made in its data folder.
port=$(free_port)
args=(--tls --listen "$port")
start_app
ok=1
for _ in $(seq 200); do
    certificate=$(find "$XDG_DATA_HOME" -path "*/tls/certificate.pem" 2>/dev/null | head -n 1)
    if [ -n "$certificate" ] && echo | timeout 10 openssl s_client -connect "127.0.0.1:$port" -CAfile "$certificate" \
        -verify_return_error -verify_hostname localhost -brief >"$work/s_client" 2>&1; then
        grep -q "CONNECTION ESTABLISHED" "$work/s_client" && ok=0 && break
    fi
    sleep 0.1
done
stop_app
live "linetalk --tls --listen $port speaks TLS with its own certificate" "$ok"

# HOST PORT and --tls HOST PORT: the connection reaches the server, over TLS
# verified against the certificate SSL_CERT_FILE names.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
for tls in no yes; do
    # Emptied here, not by the peer's own redirection, which may come after
    # the wait below has read the last peer's port.
    : >"$work/peer.out"
    if [ "$tls" = yes ]; then
        "$python" "$peer" server "$work/cert.pem" "$work/key.pem" >"$work/peer.out" 2>&1 &
        args=(--tls localhost)
    else
        "$python" -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print("PORT %d" % s.getsockname()[1], flush=True)
c, _ = s.accept(); print("CONNECTED", flush=True)
c.settimeout(20); c.recv(1)' >"$work/peer.out" 2>&1 &
        args=(localhost)
    fi
    server=$!
    ok=1
    if wait_for "$work/peer.out" '^PORT [0-9]+$'; then
        args+=("$(sed -n 's/^PORT //p' "$work/peer.out")")
        start_app SSL_CERT_FILE="$work/cert.pem"
        if [ "$tls" = yes ]; then wait_for "$work/peer.out" '^TLS TLSv1' && ok=0
        else wait_for "$work/peer.out" '^CONNECTED$' && ok=0
        fi
        stop_app
    fi
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    live "linetalk ${args[*]} reaches its server" "$ok"
    [ "$ok" -eq 0 ] || cat "$work/peer.out" "$work/app.out" >&2
done

# --script FILE HOST PORT: the window opened at start runs the script.
printf 'send HELLO from a script\n' >"$work/hello.lts"
: >"$work/peer.out"
"$python" -c '
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print("PORT %d" % s.getsockname()[1], flush=True)
c, _ = s.accept(); c.settimeout(20)
got = b""
while b"\n" not in got:
    piece = c.recv(100)
    if not piece: break
    got += piece
print("GOT %r" % got, flush=True)' >"$work/peer.out" 2>&1 &
server=$!
ok=1
if wait_for "$work/peer.out" '^PORT [0-9]+$'; then
    args=(--script "$work/hello.lts" 127.0.0.1 "$(sed -n 's/^PORT //p' "$work/peer.out")")
    start_app
    wait_for "$work/peer.out" "^GOT b'HELLO from a script\\\\r\\\\n'\$" && ok=0
    stop_app
fi
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
live "linetalk --script FILE HOST PORT runs the script in its window" "$ok"
[ "$ok" -eq 0 ] || cat "$work/peer.out" "$work/app.out" >&2

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all option checks passed"
