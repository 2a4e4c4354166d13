#!/usr/bin/env python3
"""Many uploads stored together: starts COUNT uploads of SIZE bytes each into
the folder, sends their bytes in 16 MiB parts one upload after another, then
commits them all at once and polls their status until every one is done,
sampling the server's resident memory and threads meanwhile.

Usage: upload_store_memory.py HOST PORT TOKEN FOLDER PID COUNT SIZE
Prints the server's peak resident memory before and after the commits, its
most threads seen while storing, and how long storing all of them took."""
import base64
import http.client
import json
import os
import sys
import time

host, port, token, folder, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
count, size = int(sys.argv[6]), int(sys.argv[7])
PART = 16 << 20


def status_field(key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def request(conn, method, path, body=None, json_body=False):
    headers = {"Authorization": "Bearer " + token}
    if json_body:
        headers["Content-Type"] = "application/json"
    conn.request(method, f"/v1/ns/{folder}{path}", body=body, headers=headers)
    r = conn.getresponse()
    data = r.read()
    if r.status >= 300:
        sys.exit(f"{method} {path}: {r.status} {data[:200]!r}")
    return json.loads(data) if data else None


conn = http.client.HTTPConnection(host, port, timeout=600)
ids = []
for i in range(count):
    name = base64.b64encode(f"upload-{i}.bin".encode()).decode()
    start = {"parent": "0" * 32, "name": name, "size": size}
    ids.append(request(conn, "POST", "/uploads", json.dumps(start), True)["id"])
    data = os.urandom(size)  # bytes of their own: nothing is deduplicated
    for off in range(0, size, PART):
        request(conn, "PUT", f"/uploads/{ids[-1]}?offset={off}", data[off:off + PART])
    del data

before = status_field("VmHWM")
began = time.monotonic()
for upload in ids:
    request(conn, "POST", f"/uploads/{upload}/commit")
threads = 0
pending = set(ids)
while pending:
    threads = max(threads, status_field("Threads"))
    for upload in list(pending):
        s = request(conn, "GET", f"/uploads/{upload}")
        if s["state"] == "failed":
            sys.exit(f"upload {upload} failed: {s.get('error')}")
        if s["state"] == "done":
            pending.discard(upload)
    time.sleep(0.05)
took = time.monotonic() - began
print(f"peak resident before the commits: {before / 1024:.0f} MB")
print(f"peak resident after storing {count} x {size >> 20} MiB: {status_field('VmHWM') / 1024:.0f} MB")
print(f"most threads seen while storing: {threads}")
print(f"stored all in {took:.1f} s")
