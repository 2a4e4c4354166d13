#!/usr/bin/env python3
"""Opens N keep-alive connections to HOST:PORT, sends one request on each
(with a bearer TOKEN when given) and reads its reply, then prints "ready" and
holds them open until its standard input closes.

usage: idle_connections.py HOST PORT N PATH [TOKEN]"""
import selectors
import socket
import sys


def main():
    host, port, count, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    auth = f"Authorization: Bearer {sys.argv[5]}\r\n" if len(sys.argv) > 5 else ""
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n{auth}\r\n".encode()
    socks = []
    sel = selectors.DefaultSelector()
    for _ in range(count):
        s = socket.create_connection((host, port))
        s.sendall(request)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, [b""])
        socks.append(s)
        # Keep the number of unanswered requests bounded.
        if len(sel.get_map()) >= 256:
            drain(sel, 128)
    drain(sel, 0)
    print("ready", flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()


def drain(sel, until):
    """Reads replies until at most `until` are outstanding."""
    while len(sel.get_map()) > until:
        for key, _ in sel.select(timeout=30):
            got = key.fileobj.recv(65536)
            if not got:
                raise SystemExit("a connection closed before its reply")
            key.data[0] += got
            head, sep, body = key.data[0].partition(b"\r\n\r\n")
            if not sep:
                continue
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(body) >= length:
                if not head.startswith(b"HTTP/1.1 200 "):
                    raise SystemExit("a reply other than 200: " + head.split(b"\r\n")[0].decode())
                sel.unregister(key.fileobj)


if __name__ == "__main__":
    main()
