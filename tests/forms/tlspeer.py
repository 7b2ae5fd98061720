#!/usr/bin/env python3
"""TLS peers the window tests talk to, on 127.0.0.1, run as a process of
their own so that nothing of LineTalk's own TLS code is on the far side.

  tlspeer.py server CERT KEY [starttls] [end=notify|cut|reset|garble] [greet=TEXT]
                    [next=CERT,KEY]
      Listens on a port the system picks and prints "PORT n". Takes one
      connection after the other: TLS at once (or, with starttls, a plain
      "220 ready", then TLS once the client sent STARTTLS and got "220 go
      ahead"); then greets (default "hello over tls"; an empty greet= says
      nothing, so that the client speaks first) and answers each line with
      "echo: LINE". The line "bye" ends the connection as end= says: with
      close_notify (notify, the default), without it (cut), with a reset,
      or with a record no key decrypts (garble), a fatal TLS error. Every
      line received is printed as "GOT LINE", every handshake as "TLS
      VERSION", every failed one as "FAILED REASON". With next=, every
      connection after the first shows that certificate instead.

  tlspeer.py starttls-client PORT CAFILE
      Connects, sends "STARTTLS", waits for a line starting with "220",
      then starts TLS trusting CAFILE (name "localhost"), prints "TLS
      VERSION", sends "secret over tls" and prints "GOT LINE" for every
      line it gets, until the window closes or "bye" comes.

Every wait is bounded; the process ends on its own after 60 s.
"""
import os
import signal
import socket
import ssl
import struct
import sys


def say(text):
    print(text, flush=True)


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            return None
        data += chunk
    return data.rstrip(b"\r\n").decode("utf-8", "replace")


def serve(args):
    cert, key = args[0], args[1]
    starttls = "starttls" in args
    end = "notify"
    greet = "hello over tls"
    following = None
    for arg in args[2:]:
        if arg.startswith("end="):
            end = arg[4:]
        if arg.startswith("greet="):
            greet = arg[6:]
        if arg.startswith("next="):
            following = arg[5:].split(",")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if following:
        later = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        later.load_cert_chain(following[0], following[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    say("PORT %d" % listener.getsockname()[1])
    served = 0
    while True:
        raw, _ = listener.accept()
        current = later if following and served > 0 else context
        served += 1
        raw.settimeout(20)
        try:
            if starttls:
                raw.sendall(b"220 ready\r\n")
                while True:
                    line = read_line(raw)
                    if line is None:
                        raise ConnectionError("closed before STARTTLS")
                    say("GOT " + line)
                    if line == "STARTTLS":
                        break
                    raw.sendall(b"500 say STARTTLS\r\n")
                raw.sendall(b"220 go ahead\r\n")
            conn = current.wrap_socket(raw, server_side=True)
            say("TLS " + conn.version())
            if greet:
                conn.sendall(greet.encode() + b"\r\n")
            while True:
                line = read_line(conn)
                if line is None:
                    say("CLOSED")
                    break
                say("GOT " + line)
                if line == "bye":
                    if end == "garble":
                        # Application data under the record layer's nose:
                        # the client cannot decrypt it and must give up.
                        os.write(conn.fileno(), b"\x17\x03\x03\x00\x05garbl")
                        continue
                    if end == "notify":
                        # Sends close_notify; the window's own one may
                        # never come (it keeps its connection open).
                        conn.settimeout(0.5)
                        try:
                            conn.unwrap()
                        except (ssl.SSLError, OSError):
                            pass
                        conn.close()
                    elif end == "reset":
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        conn.close()
                    else:
                        # No close_notify: the TCP stream just ends.
                        conn.shutdown(socket.SHUT_RDWR)
                        conn.close()
                    break
                conn.sendall(b"echo: " + line.encode() + b"\r\n")
        except (ssl.SSLError, OSError, ConnectionError) as error:
            say("FAILED " + str(getattr(error, "reason", None) or error))
            raw.close()


def starttls_client(args):
    port, cafile = int(args[0]), args[1]
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    raw.sendall(b"STARTTLS\r\n")
    while True:
        line = read_line(raw)
        if line is None:
            say("FAILED closed before 220")
            return
        say("GOT " + line)
        if line.startswith("220"):
            break
    context = ssl.create_default_context(cafile=cafile)
    conn = context.wrap_socket(raw, server_hostname="localhost")
    say("TLS " + conn.version())
    conn.sendall(b"secret over tls\r\n")
    while True:
        line = read_line(conn)
        if line is None:
            say("CLOSED")
            return
        say("GOT " + line)
        if line == "bye":
            return


def main():
    signal.alarm(60)
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "server":
        serve(args)
    elif mode == "starttls-client":
        try:
            starttls_client(args)
        except (ssl.SSLError, OSError) as error:
            say("FAILED " + str(getattr(error, "reason", None) or error))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
