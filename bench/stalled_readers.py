#!/usr/bin/env python3
"""Sends N chunk downloads of H hashes each (HASH repeated, the empty chunk
unless given) to HOST:PORT on folder FOLDER and never reads the replies, as
stalled readers do, each with a receive buffer of RCVBUF bytes (64 KiB
unless given); prints "sent" once every request has been written or has
stopped moving for a while, then holds the connections until standard
input closes.

usage: stalled_readers.py HOST PORT TOKEN FOLDER N H [HASH [RCVBUF]]"""
import socket
import sys
import threading
import time

EMPTY = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"


def main():
    host, port, token, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    count, hashes = int(sys.argv[5]), int(sys.argv[6])
    chunk = sys.argv[7] if len(sys.argv) > 7 else EMPTY
    rcvbuf = int(sys.argv[8]) if len(sys.argv) > 8 else 65536
    body = ('{"hashes":[' + ",".join(['"' + chunk + '"'] * hashes) + "]}").encode()
    head = (f"POST /v1/ns/{folder}/chunks/download HTTP/1.1\r\nHost: {host}\r\n"
            f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    socks, threads = [], []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Set before connecting, so that the window is small from the start.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect((host, port))
        socks.append(s)
        t = threading.Thread(target=lambda s=s: s.sendall(head + body), daemon=True)
        t.start()
        threads.append(t)
    # Requests past the server's bound wait for room with their bodies unread:
    # their senders never finish, which is the point.
    deadline = time.time() + 120
    for t in threads:
        t.join(max(0, deadline - time.time()))
    print("sent", sum(not t.is_alive() for t in threads), "of", count, flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
