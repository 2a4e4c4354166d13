#!/usr/bin/env python3
"""Opens N connections to HOST:PORT that each ask for PATH (no sign-in, as
through a public link) and read nothing past the status line, as stalled
readers do; prints "ready K" once K of them have had their status line,
then holds the connections until standard input closes.

usage: stalled_downloads.py HOST PORT PATH N"""
import socket
import sys


def main():
    host, port, path, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small window: the server's sends stop soon, as a slow client's.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.connect((host, port))
        s.sendall(request)
        socks.append(s)
    ready = 0
    for s in socks:
        s.settimeout(60)
        try:
            if s.recv(12).startswith(b"HTTP/1.1 200"):
                ready += 1
        except OSError:
            pass
    print("ready", ready, flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
