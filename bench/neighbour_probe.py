#!/usr/bin/env python3
"""Times a neighbour's requests to a loaded server, each on a fresh
connection, over and over for SECONDS: a download of the one chunk CHUNK of
FOLDER, GET /v1/me and, with CHANGES, the folder's first changes page. Each
kind loops in a thread of its own, pausing 50 ms between requests; a
request that fails or takes 30 s counts as 30 s. Prints, per kind, the
number of requests and their median, 99th percentile and slowest in
milliseconds.

usage: neighbour_probe.py PORT TOKEN FOLDER CHUNK SECONDS [CHANGES]"""
import http.client
import json
import sys
import threading
import time


def timed(port, method, path, headers, body=None):
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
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
    port, token, folder, chunk = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    seconds = float(sys.argv[5])
    changes = len(sys.argv) > 6 and sys.argv[6] == "1"
    auth = {"Authorization": "Bearer " + token}
    kinds = {
        "one-chunk download": lambda: timed(port, "POST", f"/v1/ns/{folder}/chunks/download",
                                            dict(auth, **{"Content-Type": "application/json"}),
                                            json.dumps({"hashes": [chunk]})),
        "/v1/me": lambda: timed(port, "GET", "/v1/me", auth),
    }
    if changes:
        kinds["changes page"] = lambda: timed(port, "GET", f"/v1/ns/{folder}/changes", auth)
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
            print(f"  {kind}: none")
            continue
        ms = lambda q: ts[min(len(ts) - 1, int(q * len(ts)))] * 1000
        print(f"  {kind}: {len(ts)} requests, median {ms(0.5):.1f} ms, p99 {ms(0.99):.1f} ms, "
              f"slowest {ts[-1] * 1000:.1f} ms")


if __name__ == "__main__":
    main()
