#!/usr/bin/env bash
# Batch runs of scripts, with no display at all: the exit codes (0 the
# script ended, 1 it failed, 2 a bad command line or script), what goes to
# standard output and error, and a batch listener serving two clients at
# once, then stopping cleanly on SIGTERM. Peers on loopback only.
#
#   check-batch.sh LINETALK
set -uo pipefail
exe=${1:?usage: check-batch.sh LINETALK}
python=${LINETALK_PYTHON:-python3}

work=$(mktemp -d "${TMPDIR:-/tmp}/linetalk-batch.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
# The user's own settings and certificates stay untouched.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

free_port() {
    "$python" -c 'import socket; s = socket.socket(); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])'
}

# Runs linetalk with no display; its status in $status.
run() {
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 30 "$exe" "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
}

# A peer that accepts one connection on $1, sends the lines of $2 (\n
# between them) once it has read a line, and records what it read into $3.
peer() {
    "$python" - "$1" "$2" "$3" <<'EOF' &
import socket, sys, time
port, lines, record = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port)); s.listen(1); s.settimeout(20)
open(record + ".ready", "w").close()
c, _ = s.accept(); c.settimeout(20)
got = b""
while b"\n" not in got:
    piece = c.recv(4096)
    if not piece: break
    got += piece
c.sendall(lines.replace("\\n", "\r\n").encode() + (b"\r\n" if lines else b""))
deadline = time.time() + 20
try:
    while time.time() < deadline:
        piece = c.recv(4096)
        if not piece: break
        got += piece
except OSError:
    pass
open(record, "wb").write(got)
EOF
    peer_pid=$!
    pids+=("$peer_pid")
    for _ in $(seq 1 100); do
        [ -e "$3.ready" ] && break
        sleep 0.05
    done
}

# ---- 0: the script ends ------------------------------------------------
port=$(free_port)
printf 'send HELLO\nexpect ^OK (\\d+)\non ^PING (.*) send PONG \\1\nexpect ^bye\nsend done\n' >"$work/ok.lts"
peer "$port" 'OK 7\nPING abc\nbye' "$work/ok.got"
run --batch --script "$work/ok.lts" 127.0.0.1 "$port"
wait "$peer_pid"
[ "$status" -eq 0 ] || fail "a script that ends: exit $status, want 0; stderr: $(cat "$work/err")"
[ -s "$work/err" ] && fail "a script that ends: stderr should be empty: $(cat "$work/err")"
expected=$(printf 'Connected to 127.0.0.1:%s\n <HELLO\n >OK 7\n >PING abc\n <PONG abc\n >bye\n <done' "$port")
[ "$(cat "$work/out")" = "$expected" ] || fail "the transcript on stdout: got [$(cat "$work/out")] want [$expected]"
[ "$(cat "$work/ok.got" 2>/dev/null)" = "$(printf 'HELLO\r\nPONG abc\r\ndone\r\n')" ] ||
    fail "the peer got [$(od -c "$work/ok.got" | head -5)]"
[ "$failures" -eq 0 ] && echo "ok: a script that ends exits 0 and prints the transcript"

# ---- 1: an expect times out ------------------------------------------
before=$failures
port=$(free_port)
printf 'send HELLO\ntimeout 0.5\n# waits in vain\nexpect ^never\n' >"$work/late.lts"
peer "$port" 'not it\nstill not it' "$work/late.got"
run --batch --script "$work/late.lts" 127.0.0.1 "$port"
[ "$status" -eq 1 ] || fail "an expect that times out: exit $status, want 1"
grep -qF "linetalk: $work/late.lts:4: expect ^never: nothing matched within 0.5 s; last received: 'still not it'" "$work/err" ||
    fail "an expect that times out: stderr [$(cat "$work/err")]"
kill "$peer_pid" 2>/dev/null; wait "$peer_pid" 2>/dev/null
[ "$failures" -eq "$before" ] && echo "ok: an expect that times out exits 1 naming its line and what came last"

# ---- 1: the connection fails ---------------------------------------
before=$failures
port=$(free_port)
run --batch --script "$work/ok.lts" 127.0.0.1 "$port"
[ "$status" -eq 1 ] || fail "a refused connection: exit $status, want 1"
grep -qF "cannot connect to 127.0.0.1:$port: E10061: Connection refused" "$work/err" ||
    fail "a refused connection: stderr [$(cat "$work/err")]"
[ "$failures" -eq "$before" ] && echo "ok: a refused connection exits 1"

# ---- 2: bad or missing scripts, bad command lines ----------------------
printf 'send a\n\nexpect (unclosed\n' >"$work/bad.lts"
cases=(
    "--batch|--script|$work/bad.lts|127.0.0.1|1;^linetalk: $work/bad.lts:3: bad regex '\(unclosed'"
    "--batch|--script|$work/none.lts|127.0.0.1|1;^linetalk: $work/none.lts: cannot read the script"
    "--batch|--listen|1|--script|$work/bad.lts;^linetalk: $work/bad.lts:3: bad regex"
    "--batch|127.0.0.1|1;^linetalk: --batch needs --script FILE\.\$"
    "--batch|--script|$work/ok.lts;^linetalk: --script needs HOST PORT or --listen PORT\.\$"
    "--batch|--script|$work/ok.lts|--listen|1|h|2;^linetalk: --batch takes HOST PORT or --listen PORT, not both\.\$"
)
for case in "${cases[@]}"; do
    IFS=';' read -r args line <<<"$case"
    IFS='|' read -r -a argv <<<"$args"
    run "${argv[@]}"
    before=$failures
    [ "$status" -eq 2 ] || fail "linetalk ${argv[*]}: exit $status, want 2"
    grep -qE -- "$line" "$work/err" || fail "linetalk ${argv[*]}: no line '$line' in [$(head -c 300 "$work/err")]"
    [ -s "$work/out" ] && fail "linetalk ${argv[*]}: stdout should be empty"
    [ "$failures" -eq "$before" ] && echo "ok: linetalk ${argv[*]} -> 2"
done

# ---- A batch listener serving two clients at once ------------------------
before=$failures
port=$(free_port)
printf 'send 220 mock ready\non ^PING (.*) send PONG \\1\nexpect ^QUIT\nsend 221 bye\nclose\n' >"$work/mock.lts"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$exe" --batch --listen "$port" --script "$work/mock.lts" \
    >"$work/mock.out" 2>"$work/mock.err" </dev/null &
mock=$!
pids+=("$mock")
"$python" - "$port" >"$work/clients" 2>&1 <<'EOF'
import socket, sys, time
port = int(sys.argv[1])
for _ in range(100):
    try:
        a = socket.create_connection(("127.0.0.1", port), 2); break
    except OSError:
        time.sleep(0.05)
b = socket.create_connection(("127.0.0.1", port), 2)
def line(s):
    got = b""
    while not got.endswith(b"\r\n"):
        piece = s.recv(1)
        if not piece: break
        got += piece
    return got.decode()
for s in (a, b): s.settimeout(5)
# Both are greeted before either says anything: each has its own run.
print(line(a).strip(), "|", line(b).strip())
b.sendall(b"PING two\r\n"); a.sendall(b"PING one\r\n")
print(line(a).strip(), "|", line(b).strip())
a.sendall(b"QUIT\r\n"); print(line(a).strip(), "| eof" if a.recv(10) == b"" else "| open")
b.sendall(b"PING again\r\n"); print(line(b).strip())
EOF
# b's run goes on after a's has ended.
want=$'220 mock ready | 220 mock ready\nPONG one | PONG two\n221 bye | eof\nPONG again'
got=$(cat "$work/clients")
[ "$got" = "$want" ] || fail "two clients at once: got [$got] want [$want]"
kill -TERM "$mock"
wait "$mock"
status=$?
[ "$status" -eq 0 ] || fail "the batch listener stopped by SIGTERM: exit $status, want 0"
grep -qE '^#1  <220 mock ready$' "$work/mock.out" && grep -qE '^#2  >PING two$' "$work/mock.out" ||
    fail "the listener's transcript: [$(cat "$work/mock.out")]"
[ "$failures" -eq "$before" ] && echo "ok: a batch listener serves two clients at once and exits 0 on SIGTERM"

# ---- TLS: a --tls batch listener and client, then STARTTLS on both sides --
# The listener makes its self-signed certificate for localhost on start; the
# client trusts exactly that certificate.
before=$failures
port=$(free_port)
printf 'send hello over TLS\nexpect ^bye\nclose\n' >"$work/tls-server.lts"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$exe" --batch --tls --listen "$port" \
    --script "$work/tls-server.lts" >"$work/tls-server.out" 2>&1 </dev/null &
server=$!
pids+=("$server")
for _ in $(seq 1 100); do
    certificate=$(find "$XDG_DATA_HOME" -name certificate.pem 2>/dev/null | head -1)
    [ -n "$certificate" ] && grep -q "^Listening on port" "$work/tls-server.out" && break
    sleep 0.05
done
printf 'expect ^hello over TLS$\nsend bye\n' >"$work/tls-client.lts"
SSL_CERT_FILE="$certificate" run --batch --tls --script "$work/tls-client.lts" localhost "$port"
[ "$status" -eq 0 ] || fail "a --tls batch run: exit $status, want 0; stderr [$(cat "$work/err")]; server [$(cat "$work/tls-server.out")]"
grep -q "certificate verified" "$work/out" || fail "a --tls batch run: no verified certificate in [$(cat "$work/out")]"
kill -TERM "$server"; wait "$server"
[ "$failures" -eq "$before" ] && echo "ok: a --tls batch client verifies a --tls batch listener"

before=$failures
port=$(free_port)
printf 'send 220 ready\nexpect ^STARTTLS\nsend 220 go ahead\nstarttls\non ^EHLO (\\S+) send 250 hi \\1\nexpect ^QUIT\nsend 221 bye\nclose\n' >"$work/starttls-server.lts"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$exe" --batch --listen "$port" \
    --script "$work/starttls-server.lts" >"$work/starttls-server.out" 2>&1 </dev/null &
server=$!
pids+=("$server")
for _ in $(seq 1 100); do
    grep -q "^Listening on port" "$work/starttls-server.out" && break
    sleep 0.05
done
printf 'expect ^220 ready\nsend STARTTLS\nexpect ^220 go\nstarttls\nsend EHLO me\nexpect ^250 hi me$\nsend QUIT\nexpect ^221\n' >"$work/starttls-client.lts"
SSL_CERT_FILE="$certificate" run --batch --script "$work/starttls-client.lts" localhost "$port"
[ "$status" -eq 0 ] || fail "STARTTLS in batch runs: exit $status, want 0; stderr [$(cat "$work/err")]; server [$(cat "$work/starttls-server.out")]"
grep -q "TLS from here on" "$work/out" || fail "STARTTLS in batch runs: no TLS note in [$(cat "$work/out")]"
grep -q '^#1 TLS from here on' "$work/starttls-server.out" || fail "STARTTLS in batch runs: the server's side [$(cat "$work/starttls-server.out")]"
kill -TERM "$server"; wait "$server"
[ "$failures" -eq "$before" ] && echo "ok: starttls on both sides of batch runs"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all batch checks passed"
