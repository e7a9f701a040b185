#!/usr/bin/env python3
"""A stand-in status service for the end-to-end benchmark: TLS, the WebSocket opening
handshake, one request read, then a stream built before the client connects, so that the
figures measure the client and not the service.

  stream_server.py --cert C --key K --port P (--reports N | --message-bytes M)

Listens on 127.0.0.1 and ::1, serves exactly one connection, and prints one JSON line of
CLOCK_MONOTONIC times: accepted (TCP), request (the client's request message complete), sent
(the whole stream and the close frame written), closed (the client gone).
"""
import argparse
import base64
import hashlib
import json
import socket
import ssl
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


# Reports come in blocks of this many; a longer stream sends the same block again, so that ten
# million reports take the memory of one block.
BLOCK = 100000


def build_stream(reports, message_bytes):
    """The stream as (bytes, times to send them) pairs."""
    if message_bytes is not None:
        body = b'{"message":"' + b"m" * message_bytes + b'","server":"","code":500}'
        return [(frame(1, body), 1)]
    def block(n):
        parts = []
        for i in range(n):
            ok = i % 5 != 0
            body = b'{"message":"","server":"edge-%05d.fra.example","code":200,"reconciled":%s}' % (
                i % 100000, b"true" if ok else b"false")
            parts.append(frame(1, body))
        return b"".join(parts)
    full, rest = divmod(reports, BLOCK)
    return [(block(BLOCK), full), (block(rest), 1)]


def read_exact(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("client closed")
        data += chunk
    return bytes(data)


def serve(conn, accepted, stream):
    conn.do_handshake()
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(4096)
        if not chunk:
            return
        head += chunk
    key = b""
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    b0, b1 = read_exact(conn, 2)
    size = b1 & 0x7F
    if size == 126:
        size = struct.unpack("!H", read_exact(conn, 2))[0]
    elif size == 127:
        size = struct.unpack("!Q", read_exact(conn, 8))[0]
    read_exact(conn, (4 if b1 & 0x80 else 0) + size)
    request = time.monotonic()
    for data, times in stream:
        for _ in range(times):
            conn.sendall(data)
    conn.sendall(frame(8, struct.pack("!H", 1000)))
    sent = time.monotonic()
    try:
        while conn.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass
    print(json.dumps({"accepted": accepted, "request": request, "sent": sent,
                      "closed": time.monotonic()}), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--reports", type=int, default=0)
    p.add_argument("--message-bytes", type=int)
    a = p.parse_args()
    stream = build_stream(a.reports, a.message_bytes)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    listeners = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, a.port))
            s.listen(8)
            listeners.append(s)
        except OSError:
            pass
    if not listeners:
        sys.exit("stream_server: cannot listen")
    done = threading.Event()

    def accept_on(listener):
        while not done.is_set():
            try:
                raw, _ = listener.accept()
            except OSError:
                return
            if done.is_set():
                raw.close()
                return
            accepted = time.monotonic()
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = ctx.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
            try:
                serve(conn, accepted, stream)
            except (OSError, EOFError, ssl.SSLError) as e:
                print(json.dumps({"error": str(e)}), flush=True)
            finally:
                conn.close()
            done.set()
            for other in listeners:
                try:
                    other.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            return

    print("listening", flush=True)
    threads = [threading.Thread(target=accept_on, args=(s,)) for s in listeners]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
