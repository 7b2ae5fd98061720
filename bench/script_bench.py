#!/usr/bin/python3
"""Scripts in batch runs, beside socat and ncat doing the same work.

    bench/script_bench.py LINETALK [SECONDS]
    bench/script_bench.py --help

1. Answering: a peer floods PING lines at `linetalk --batch` running
   `on ^PING (.*) send PONG \\1`, keeping a window of lines in flight, and
   counts the answers per second; then sends one PING at a time and times
   each answer from its PING (p50, p99). The floor beside it is socat
   relaying the same bytes back unchanged (`socat TCP:... PIPE`), which
   parses nothing. The transcript goes to /dev/null.
2. Serving: `linetalk --batch --listen` with `send 220 hello` + `close`,
   beside `socat TCP-LISTEN,fork` and `ncat --keep-open --sh-exec` doing
   the same; clients on 8 threads connect, read the greeting to the end of
   the stream and close, for SECONDS (3 by default) each. Connections per
   second.

socat and ncat are found on PATH; when absent (apt-get install socat ncat)
their rows are skipped with a message. A benchmark, not a test: it prints
figures and the ratios measured in this run, and never fails on them.
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

if __name__ == "__main__" and any(arg in ("-h", "--help") for arg in sys.argv[1:]):
    print(__doc__.strip())
    sys.exit(0)

FLOOD_LINES = 200_000
IN_FLIGHT = 2000        # lines sent ahead of the answers
LATENCY_SAMPLES = 2000
CLIENT_THREADS = 8


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, limit_s=10.0):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def answering(command_for_port):
    """Starts the answerer against a listener of ours; returns (lines/s,
    p50 ms, p99 ms), or None when it never connected."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(15)
    port = listener.getsockname()[1]
    process = subprocess.Popen(command_for_port(port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        process.kill()
        return None
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.settimeout(30)
    got = 0
    pending = b""
    first = None

    def read_answers(at_least):
        nonlocal got, pending, first
        while got < at_least:
            data = conn.recv(1 << 16)
            if not data:
                raise RuntimeError("the answerer closed")
            pending += data
            if first is None and b"\n" in pending:
                first = pending[:pending.index(b"\n") + 1]
            lines = pending.count(b"\n")
            got += lines
            pending = pending[pending.rfind(b"\n") + 1:] if lines else pending

    # Throughput: keep IN_FLIGHT lines ahead of the answers.
    line = b"PING :server.example.org 0123456789\r\n"
    batch = line * 100
    sent = 0
    start = time.perf_counter()
    while sent < FLOOD_LINES:
        while sent - got < IN_FLIGHT and sent < FLOOD_LINES:
            conn.sendall(batch)
            sent += 100
        read_answers(sent - IN_FLIGHT // 2 if sent < FLOOD_LINES else sent)
    read_answers(sent)
    rate = sent / (time.perf_counter() - start)

    # Latency: one line at a time, from its sending to its answer.
    samples = []
    for i in range(LATENCY_SAMPLES):
        t0 = time.perf_counter()
        conn.sendall(b"PING :%d\r\n" % i)
        read_answers(got + 1)
        samples.append((time.perf_counter() - t0) * 1000)
    conn.sendall(b"DONE\r\n")
    conn.close()
    listener.close()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
    samples.sort()
    return rate, statistics.median(samples), samples[int(len(samples) * 0.99) - 1], first


def serving(command, port, seconds):
    """Connections per second a server takes: connect, greeting, close."""
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    try:
        if not wait_listening(port):
            return None
        time.sleep(0.2)
        counts = [0] * CLIENT_THREADS
        failures = [0] * CLIENT_THREADS
        stop = time.monotonic() + seconds

        def client(index):
            while time.monotonic() < stop:
                try:
                    with socket.create_connection(("127.0.0.1", port), 5) as s:
                        data = b""
                        while True:
                            piece = s.recv(4096)
                            if not piece:
                                break
                            data += piece
                    if data.startswith(b"220 hello"):
                        counts[index] += 1
                    else:
                        failures[index] += 1
                except OSError:
                    failures[index] += 1

        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENT_THREADS)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
        return sum(counts) / elapsed, sum(failures)
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip())
        return 2
    linetalk = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    socat = shutil.which("socat")
    ncat = shutil.which("ncat")
    env_note = "no display" if not os.environ.get("DISPLAY") else "DISPLAY set (unused by --batch)"
    print(f"script_bench: {FLOOD_LINES} PING lines, {IN_FLIGHT} in flight; {LATENCY_SAMPLES} one at a time; "
          f"{CLIENT_THREADS} client threads for {seconds:g} s; {env_note}; {os.cpu_count()} CPUs")
    work = tempfile.mkdtemp(prefix="script-bench.")
    pong = os.path.join(work, "pong.lts")
    with open(pong, "w") as f:
        f.write("on ^PING (.*) send PONG \\1\ntimeout 600\nexpect ^DONE\n")
    greet = os.path.join(work, "greet.lts")
    with open(greet, "w") as f:
        f.write("send 220 hello\nclose\n")

    print("\n1. Answering a PING flood (lines/s; answer time from the PING, one at a time)")
    rows = [("linetalk --batch (on rule)", lambda port: [linetalk, "--batch", "--script", pong, "127.0.0.1", str(port)])]
    if socat:
        rows.append(("socat relaying (floor)", lambda port: [socat, f"TCP:127.0.0.1:{port},nodelay", "PIPE"]))
    else:
        print("   socat not found (apt-get install socat): its floor is skipped")
    results = {}
    for name, command in rows:
        result = answering(command)
        if result is None:
            print(f"   {name:30} did not connect")
            continue
        results[name] = result
        rate, p50, p99, first = result
        print(f"   {name:30} {rate:12,.0f} lines/s   p50 {p50:6.3f} ms   p99 {p99:6.3f} ms   first answer {first!r}")
    if len(results) == 2:
        (_, a), (_, b) = results.items()
        print(f"   linetalk / socat: throughput {a[0] / b[0]:.2f}x, p50 {a[1] / b[1]:.2f}x, p99 {a[2] / b[2]:.2f}x")

    print("\n2. Serving: connect, greeting, close (connections/s)")
    rows = []
    port = free_port()
    rows.append(("linetalk --batch --listen", [linetalk, "--batch", "--listen", str(port), "--script", greet], port))
    if socat:
        port = free_port()
        rows.append(("socat TCP-LISTEN,fork", [socat, f"TCP-LISTEN:{port},fork,reuseaddr,backlog=512",
                                                "SYSTEM:echo 220 hello"], port))
    else:
        print("   socat not found (apt-get install socat): skipped")
    if ncat:
        port = free_port()
        rows.append(("ncat --keep-open", [ncat, "--keep-open", "--listen", "127.0.0.1", str(port),
                                           "--sh-exec", "echo 220 hello"], port))
    else:
        print("   ncat not found (apt-get install ncat): skipped")
    rates = {}
    for name, command, port in rows:
        result = serving(command, port, seconds)
        if result is None:
            print(f"   {name:30} did not listen")
            continue
        rate, failed = result
        rates[name] = rate
        print(f"   {name:30} {rate:10,.0f} conn/s   ({failed} failed)")
    base = rates.get("linetalk --batch --listen")
    if base:
        for name, rate in rates.items():
            if name != "linetalk --batch --listen" and rate:
                print(f"   linetalk / {name}: {base / rate:.2f}x")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
