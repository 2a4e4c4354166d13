#!/usr/bin/env python3
"""Sends N chunk downloads of H hashes each (the empty chunk, repeated) to
HOST:PORT on folder FOLDER and never reads the replies, as stalled readers
do; prints "sent" once every request has been written or has stopped
moving for a while, then holds the connections until standard input closes.

usage: stalled_readers.py HOST PORT TOKEN FOLDER N H"""
import socket
import sys
import threading
import time

EMPTY = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"


def main():
    host, port, token, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    count, hashes = int(sys.argv[5]), int(sys.argv[6])
    body = ('{"hashes":[' + ",".join(['"' + EMPTY + '"'] * hashes) + "]}").encode()
    head = (f"POST /v1/ns/{folder}/chunks/download HTTP/1.1\r\nHost: {host}\r\n"
            f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    socks, threads = [], []
    for _ in range(count):
        s = socket.create_connection((host, port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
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
