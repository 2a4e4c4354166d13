#!/usr/bin/env python3
"""Signed-in users' readers that keep reading, slowly: for each line "NAME
TOKEN READERS" of LIST, READERS connections to HOST:PORT that ask for PATH
with that user's token and read its reply at RATE bytes a second, never
faster, as paced_readers.py's do (a reader whose reply ends, or whose
connection is closed, asks again on a fresh connection). A user's readers
come from a loopback address of its own (127.8.x.y): the server counts them
by user, not by address, and one address would run short of ports.

Prints "ready K" once every connection has sent its request (K of them have
had their status line by then). A line "mark" on standard input starts the
count again; once standard input closes, prints for each user a line "user
NAME READERS BYTES SECONDS CUT": what its readers took since the mark (or
the start), over how long, and how many of its connections were closed
before their reply's end.

Work is shared among PROCS processes (4 unless given), each with whole
users. Each socket's receive buffer is RCVBUF bytes (65536 unless given).

usage: user_readers.py HOST PORT PATH LIST RATE [PROCS [RCVBUF]]"""
import sys
import time

# Leaves no compiled copy of paced_readers.py in bench/.
sys.dont_write_bytecode = True
from paced_readers import TICK, Reader, connect, start_workers  # noqa: E402


def source(k):
    """The loopback address of the k-th user."""
    return f"127.8.{k // 250}.{2 + k % 250}"


def worker(host, port, path, users, rate, rcvbuf, ready_pipe, control, out):
    readers = []
    requests = {}
    now = time.monotonic()
    for k, name, token, count in users:
        requests[name] = (f"GET {path} HTTP/1.1\r\nHost: {host}\r\n"
                          f"Authorization: Bearer {token}\r\n\r\n").encode()
        for _ in range(count):
            r = Reader(connect(host, port, source(k), requests[name], rcvbuf)[0], source(k), now)
            readers.append((name, r))
    ready_pipe.send(len(readers))
    taken = {name: 0 for _, name, _, _ in users}
    cut = {name: 0 for _, name, _, _ in users}
    marked = time.monotonic()
    buf = bytearray(1 << 16)
    view = memoryview(buf)
    reported = False
    while True:
        if control.poll():
            what = control.recv()
            if what == "stop":
                break
            marked = time.monotonic()
            taken = dict.fromkeys(taken, 0)
            cut = dict.fromkeys(cut, 0)
        start = time.monotonic()
        for name, r in readers:
            if r.sock is None:
                continue
            r.allowed = min(r.allowed + rate * (start - r.at), float(rate))
            r.at = start
            if not r.send_pending():
                continue
            _, body, end = r.take(view)
            taken[name] += body
            if end is not None:
                if end == "closed":
                    cut[name] += 1
                r.reopen(host, port, requests[name], rcvbuf)
        if not reported:
            ready_pipe.send(sum(1 for _, r in readers if r.status or r.length is not None))
            reported = True
        left = TICK - (time.monotonic() - start)
        if left > 0:
            time.sleep(left)
    seconds = time.monotonic() - marked
    for _, r in readers:
        if r.sock is not None:
            r.sock.close()
    out.send([(name, count, taken[name], seconds, cut[name]) for _, name, _, count in users])


def main():
    host, port, path, listing, rate = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
    procs = int(sys.argv[6]) if len(sys.argv) > 6 else 4
    rcvbuf = int(sys.argv[7]) if len(sys.argv) > 7 else 65536
    users = []
    with open(listing) as f:
        for k, line in enumerate(f):
            name, token, count = line.split()
            users.append((k, name, token, int(count)))
    # The users with the most readers first, each to the process with the
    # fewest readers so far.
    shares = [[] for _ in range(procs)]
    load = [0] * procs
    for user in sorted(users, key=lambda u: -u[3]):
        p = load.index(min(load))
        shares[p].append(user)
        load[p] += user[3]
    workers = start_workers(worker, host, port, path, [mine for mine in shares if mine], rate, rcvbuf)
    for line in sys.stdin:
        if line.strip() == "mark":
            for _, control_w, _ in workers:
                control_w.send("mark")
    for _, control_w, _ in workers:
        control_w.send("stop")
    for proc, _, out_r in workers:
        for name, count, taken, seconds, cut in out_r.recv():
            print(f"user {name} {count} {taken} {seconds:.1f} {cut}", flush=True)
        proc.join()


if __name__ == "__main__":
    main()
