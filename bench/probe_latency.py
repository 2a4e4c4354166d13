#!/usr/bin/env python3
"""Times the requests a neighbour of a loaded server makes, each on a fresh
connection, over and over for SECONDS: GET /v1/me, a commit (a web mkdir in
the root of FOLDER), a 4 KiB range of CONTENT (a path of a file of at least
SIZE bytes) and, with CHUNK, a chunk download of that one chunk. Each kind
loops in a thread of its own, pausing 50 ms between requests; a request
that fails or takes 30 s counts as 30 s. Prints, per kind, the number of
requests and their median, 99th percentile and slowest in milliseconds.
KINDS (comma-separated: me, commit, range, chunk, changes, upload, note,
link) times only those, printed in the order it names them; changes,
FOLDER's first changes page, is timed only when named there, and so are
upload (a chunk upload of the pack in the file UPLOAD_PACK), note (a commit
of a note of NOTE_KB kilobytes, 1,200 by default) and link (the first 64 KiB
of the path LINK, with no sign-in, as a fresh reader of a public link).
PROBE_PREFIX starts every printed line, so that a caller's report can nest
them under its own.

usage: probe_latency.py HOST PORT TOKEN FOLDER CONTENT SIZE SECONDS [CHUNK]"""
import base64
import http.client
import json
import os
import random
import sys
import threading
import time


def timed(host, port, method, path, headers, body=None):
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection(host, port, timeout=30)
        conn.request(method, path, body=body, headers=headers)
        reply = conn.getresponse()
        reply.read()
        conn.close()
        if reply.status >= 300:
            return 30.0
    except OSError:
        return 30.0
    return time.monotonic() - start


def main():
    host, port, token, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    content, size, seconds = sys.argv[5], int(sys.argv[6]), float(sys.argv[7])
    chunk = sys.argv[8] if len(sys.argv) > 8 else None
    auth = {"Authorization": "Bearer " + token}
    root = "0" * 32

    def me():
        return timed(host, port, "GET", "/v1/me", auth)

    def commit():
        name = base64.b64encode(("p%d" % random.getrandbits(48)).encode()).decode()
        body = json.dumps({"parent": root, "name": name})
        return timed(host, port, "POST", f"/v1/ns/{folder}/mkdir", dict(auth, **{"Content-Type": "application/json"}),
                     body)

    def range4k():
        at = random.randrange(0, max(1, size - 4096)) // 4096 * 4096
        return timed(host, port, "GET", content, dict(auth, Range=f"bytes={at}-{at + 4095}"))

    def one_chunk():
        body = json.dumps({"hashes": [chunk]})
        return timed(host, port, "POST", f"/v1/ns/{folder}/chunks/download",
                     dict(auth, **{"Content-Type": "application/json"}), body)

    def changes():
        return timed(host, port, "GET", f"/v1/ns/{folder}/changes", auth)

    def upload():
        with open(os.environ["UPLOAD_PACK"], "rb") as f:
            pack = f.read()
        return timed(host, port, "POST", f"/v1/ns/{folder}/chunks/upload",
                     dict(auth, **{"Content-Type": "application/octet-stream"}), pack)

    note_text = "n" * (int(os.environ.get("NOTE_KB", "1200")) * 1000)

    def note():
        body = ('{"op_id":"%032x","device":"%032x","device_name":"bench","ops":[{"op":"note","object":"%032x",'
                '"text":"%s"}]}' % (random.getrandbits(120), 2, 3, note_text))
        return timed(host, port, "POST", f"/v1/ns/{folder}/commit",
                     dict(auth, **{"Content-Type": "application/json"}), body)

    def link():
        return timed(host, port, "GET", os.environ["LINK"], {"Range": "bytes=0-65535"})

    kinds = {"/v1/me": me, "commit": commit, "4 KiB range": range4k}
    if chunk:
        kinds["one-chunk download"] = one_chunk
    if os.environ.get("KINDS"):
        short = {"me": ("/v1/me", me), "commit": ("commit", commit), "range": ("4 KiB range", range4k),
                 "chunk": ("one-chunk download", one_chunk), "changes": ("changes page", changes),
                 "upload": ("chunk upload", upload), "note": ("note commit", note),
                 "link": ("link's first 64 KiB", link)}
        kinds = dict(short[k] for k in os.environ["KINDS"].split(",") if k != "chunk" or chunk)
    prefix = os.environ.get("PROBE_PREFIX", "")
    times = {k: [] for k in kinds}
    until = time.monotonic() + seconds

    def loop(kind):
        while time.monotonic() < until:
            times[kind].append(kinds[kind]())
            time.sleep(0.05)

    threads = [threading.Thread(target=loop, args=(k,)) for k in kinds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for kind, ts in times.items():
        ts.sort()
        if not ts:
            print(f"{prefix}{kind}: none")
            continue
        ms = lambda q: ts[min(len(ts) - 1, int(q * len(ts)))] * 1000
        print(f"{prefix}{kind}: {len(ts)} requests, median {ms(0.5):.1f} ms, p99 {ms(0.99):.1f} ms, "
              f"slowest {ts[-1] * 1000:.1f} ms")


if __name__ == "__main__":
    main()
