#!/usr/bin/env python3
"""Readers that keep reading, slowly: opens N connections to HOST:PORT, from
SOURCES loopback addresses in turn (127.0.0.2 to 127.0.0.251, then
127.4.x.y: 127.0.0.x alone holds too few; each is a party of its own to
the server), that each ask for PATH (no sign-in, as through a public link)
and read its reply at RATE bytes a second, never faster; a reader whose
reply ends, or whose connection is closed, asks again on a fresh
connection. Prints "ready K" once every connection has sent its request
(K of them have had their status line by then), then reads on until
standard input closes, and prints a last line: "cut C ended E, R B/s a
reader, T bytes": the connections closed before their reply's end, the
replies read whole, what a reader took a second on average, and what they
all took. (A cut reader reads on what the server's kernel still held for
it, up to a few hundred KiB, before it sees the end: its pace before the
cut cannot be told here.)

Work is shared among PROCS processes (4 unless given). Each reads every
socket a few times a second, taking what its rate allows since the last
read (with a second's worth of slack, so that a reader behind catches up
as a real one would, but never runs ahead).

Each socket's receive buffer is RCVBUF bytes (16384 unless given), and its
segments an eighth of that (at least a real network's), not loopback's;
SEGMENT in the environment sets them (0: loopback's own).

usage: paced_readers.py HOST PORT PATH N SOURCES RATE [PROCS [RCVBUF]]
       paced_readers.py probe HOST PORT PATH SOURCE [BYTES]
The probe form asks once from SOURCE, reads the status line and the first
BYTES bytes of the body (1 unless given), and prints the milliseconds that
took (-1 on a failure), then closes."""
import multiprocessing
import os
import socket
import sys
import time

TICK = 0.25
MIN_MSS = 1448


def address(k):
    """The k-th source address: those of older runs first, so that a run of
    up to 250 sources looks as it did."""
    if k < 250:
        return f"127.0.0.{2 + k}"
    return f"127.4.{k // 250}.{2 + k % 250}"


def connect(host, port, source, request, rcvbuf, wait=True):
    """A socket asking for request; without wait, connected without
    waiting, the request then sent by send_pending."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small window, so that the server's sends stop soon as a slow
    # client's do: what it holds is what the reader has not taken.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    # Segments an eighth of the buffer. Loopback's are 64 KiB, as large as
    # the whole window a buffer this small offers: the reader could then
    # never announce the room it made (a window is offered a segment at a
    # time), the server's kernel would probe the closed window at intervals
    # that double up to two minutes, and a steady reader would take nothing
    # for tens of seconds. A real network's 1.4 KiB would not do either: on
    # one host both ends' buffers count against the kernel's one bound on
    # TCP memory, which thousands of readers' small segments pass, and the
    # kernel then drops and stalls readers of its own accord.
    segment = int(os.environ.get("SEGMENT", max(MIN_MSS, rcvbuf // 8)))
    if segment > 0:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, segment)
    s.bind((source, 0))
    if wait:
        s.connect((host, port))
        s.sendall(request)
        s.setblocking(False)
        return s, b""
    s.setblocking(False)
    s.connect_ex((host, port))
    return s, request


class Reader:
    __slots__ = ("sock", "source", "allowed", "at", "head", "got", "length", "status", "pending")

    def __init__(self, sock, source, now):
        self.sock = sock
        self.source = source
        self.allowed = 0.0
        self.at = now
        self.head = b""
        self.got = 0
        self.length = None
        self.status = False
        self.pending = b""

    def send_pending(self):
        """Sends what is left of the request; whether it is all sent (a
        reconnect is never waited for: the other readers go on)."""
        if not self.pending:
            return True
        try:
            self.pending = self.pending[self.sock.send(self.pending):]
        except (BlockingIOError, InterruptedError, OSError):
            return False
        return not self.pending

    def take(self, view):
        """Reads into view what the pace allows (allowed): returns the bytes
        read, the reply body's among them, and "done" when the reply ended,
        "closed" when the connection did, else None."""
        want = int(self.allowed)
        read = body = 0
        while want > 0:
            try:
                n = self.sock.recv_into(view[: min(want, len(view))])
            except (BlockingIOError, InterruptedError):
                return read, body, None
            except OSError:
                return read, body, "closed"
            if n == 0:
                return read, body, "closed"
            want -= n
            self.allowed -= n
            read += n
            if self.length is None:
                self.head += bytes(view[:n])
                end = self.head.find(b"\r\n\r\n")
                if end < 0:
                    continue
                self.status = self.head.startswith(b"HTTP/1.1 2")
                length = 0
                for line in self.head[:end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                self.length = length
                self.got = len(self.head) - end - 4
                body += self.got
                self.head = b""
            else:
                self.got += n
                body += n
            if self.got >= self.length:
                return read, body, "done"
        return read, body, None

    def reopen(self, host, port, request, rcvbuf):
        """Asks again on a fresh connection (none when that fails at once)."""
        try:
            self.sock.close()
        except OSError:
            pass
        try:
            self.sock, self.pending = connect(host, port, self.source, request, rcvbuf, wait=False)
        except OSError:
            self.sock = None
        self.head, self.got, self.length, self.status = b"", 0, None, False


def worker(host, port, path, sources, rate, rcvbuf, ready_pipe, stop_pipe, out):
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    now = time.monotonic()
    readers = []
    for source in sources:
        readers.append(Reader(connect(host, port, source, request, rcvbuf)[0], source, now))
    ready_pipe.send(len(readers))
    buf = bytearray(1 << 16)
    view = memoryview(buf)
    cut = ended = 0
    taken = 0
    began = time.monotonic()
    reported = False
    while True:
        if stop_pipe.poll():
            stop_pipe.recv()
            break
        start = time.monotonic()
        for r in readers:
            r.allowed = min(r.allowed + rate * (start - r.at), float(rate))
            r.at = start
            if not r.send_pending():
                continue
            read, _, end = r.take(view)
            taken += read
            if end is not None:
                if end == "done":
                    ended += 1
                else:
                    cut += 1
                r.reopen(host, port, request, rcvbuf)
        readers = [r for r in readers if r.sock is not None]
        if not reported:
            ready_pipe.send(sum(1 for r in readers if r.status or r.length is not None))
            reported = True
        left = TICK - (time.monotonic() - start)
        if left > 0:
            time.sleep(left)
    for r in readers:
        r.sock.close()
    out.send((cut, ended, taken / max(1e-9, time.monotonic() - began) / max(1, len(sources)), taken))


def start_workers(target, host, port, path, shares, rate, rcvbuf):
    """Starts a process for each share of the work, running target(host,
    port, path, share, rate, rcvbuf, ready, control, out) with its ends of
    three pipes, and prints "ready K" once each has sent its requests and
    read what came at once (K: the connections answered by then). Returns
    (process, control, out) for each."""
    workers = []
    for share in shares:
        ready_r, ready_w = multiprocessing.Pipe(False)
        control_r, control_w = multiprocessing.Pipe(False)
        out_r, out_w = multiprocessing.Pipe(False)
        args = (host, port, path, share, rate, rcvbuf, ready_w, control_r, out_w)
        proc = multiprocessing.Process(target=target, args=args, daemon=True)
        proc.start()
        workers.append((proc, ready_r, control_w, out_r))
    for _, ready_r, _, _ in workers:
        ready_r.recv()
    headed = sum(ready_r.recv() for _, ready_r, _, _ in workers)
    print("ready", headed, flush=True)
    return [(proc, control_w, out_r) for proc, _, control_w, out_r in workers]


def probe(host, port, path, source, want):
    start = time.monotonic()
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(70)
        s.bind((source, 0))
        s.connect((host, port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                print(-1)
                return
            got += chunk
            end = got.find(b"\r\n\r\n")
            if end >= 0 and len(got) >= end + 4 + want:
                break
        s.close()
        if not got.startswith(b"HTTP/1.1 200"):
            print(-1)
            return
    except OSError:
        print(-1)
        return
    print(f"{(time.monotonic() - start) * 1000:.1f}")


def main():
    if sys.argv[1] == "probe":
        want = int(sys.argv[6]) if len(sys.argv) > 6 else 1
        probe(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], want)
        return
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    count, source_count, rate = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    procs = int(sys.argv[7]) if len(sys.argv) > 7 else 4
    rcvbuf = int(sys.argv[8]) if len(sys.argv) > 8 else 16384
    addresses = [address(i % source_count) for i in range(count)]
    workers = start_workers(worker, host, port, path, [addresses[p::procs] for p in range(procs)], rate, rcvbuf)
    sys.stdin.read()
    cut = ended = taken = 0
    rates = []
    for _, stop_w, _ in workers:
        stop_w.send(True)
    for proc, _, out_r in workers:
        c, e, r, t = out_r.recv()
        cut += c
        ended += e
        taken += t
        rates.append(r)
        proc.join()
    print(f"cut {cut} ended {ended}, {sum(rates) / len(rates):.0f} B/s a reader, {taken} bytes", flush=True)


if __name__ == "__main__":
    main()
