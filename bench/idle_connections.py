#!/usr/bin/env python3
"""Opens N keep-alive connections to HOST:PORT, sends one request on each
(with a bearer TOKEN when given) and reads its reply, then prints "ready" and
holds them open until its standard input closes.

With --wait the replies are not waited for: each request is a long poll
that the server holds, and "ready" comes once every request is sent. With
--sources K the connections come from K source addresses 127.0.0.1 to
127.0.0.K in turn, so that more of them fit beside one server port than
one address's ephemeral ports allow.

usage: idle_connections.py [--wait] [--sources K] HOST PORT N PATH [TOKEN]"""
import selectors
import socket
import sys


def main():
    args = sys.argv[1:]
    wait = False
    sources = 1
    while args and args[0].startswith("--"):
        flag = args.pop(0)
        if flag == "--wait":
            wait = True
        elif flag == "--sources":
            sources = int(args.pop(0))
        else:
            raise SystemExit(f"unknown option {flag}")
    host, port, count, path = args[0], int(args[1]), int(args[2]), args[3]
    auth = f"Authorization: Bearer {args[4]}\r\n" if len(args) > 4 else ""
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n{auth}\r\n".encode()
    socks = []
    sel = selectors.DefaultSelector()
    for i in range(count):
        source = (f"127.0.0.{1 + i % sources}", 0) if sources > 1 else None
        s = socket.create_connection((host, port), source_address=source)
        s.sendall(request)
        socks.append(s)
        if wait:
            continue
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, [b""])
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
