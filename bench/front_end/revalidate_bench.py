#!/usr/bin/env python3
"""What serve's front end spends on a 304: the CPU of the whole serve
process (every thread of the front end, from /proc/PID/task/*/schedstat)
and the latency of one revalidation of a "list" at 10^4 shares, as a fleet
console sends it each refresh period (GET with the read-only token and
If-None-Match, on a kept connection), against the baseline of the same run:
another answer the front end gives without a worker on the same route, a
"delete" sent as a GET with the read-only token (403, code 107), on a kept
connection of its own.

    bench/front_end/revalidate_bench.py BUILD_DIR [--against VORN_WEBAPI]
        [--rounds N] [--requests N]

With --against, a second server runs that program (another build's
vorn-webapi, e.g. one from before a change) on the same registry, and the
rounds alternate between the two: each figure of one is also given as a
ratio to the same figure of the other. At least 7 rounds (default 9) of
--requests (default 2000) requests of each kind; min and median. Runs as
root: each server in private mount and IPC namespaces (front_end_bench.py's
Server), on loopback, every loop bounded.
"""

import os
import re
import socket
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import front_end_bench  # noqa: E402  (its Server, on the same build)

option = front_end_bench.option
AGAINST = option("--against", "")
ROUNDS = max(7, int(option("--rounds", "9")))
REQUESTS = int(option("--requests", "2000"))
LIST = ("/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=list&limit=-1"
        "&additional=%5B%22sync_shares%22%5D")
REFUSED = ("/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=delete&id=c1"
           "&id_type=")


def registry(clients=1000, per_client=10):
    parts = ["[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n"]
    for c in range(clients):
        parts.append(f"[CLIENTID_c{c}]\nServerName=client {c}\n")
        for k in range(per_client):
            parts.append(f"[SHARE_s{c}_{k}]\nRunningID=c{c}\nCompleteID=c{c}\n")
    return "".join(parts)


def cpu_ns(pid):
    """CPU time of every thread of `pid` so far."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


class KeptConnection:
    """One kept-alive HTTP/1.1 connection sending the same GET again and again."""

    def __init__(self, port, target, headers):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.head = (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "".join(f"{h}\r\n" for h in headers) +
                     "\r\n").encode()
        self.rest = b""

    def get(self):
        """(status, body) of one request."""
        self.sock.sendall(self.head)
        data = self.rest
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise SystemExit("the server closed a kept connection")
            data += chunk
        end = data.index(b"\r\n\r\n") + 4
        m = re.search(rb"\r\nContent-Length: (\d+)\r\n", data[:end], re.I)
        size = int(m.group(1)) if m else 0
        while len(data) < end + size:
            data += self.sock.recv(1 << 20)
        self.rest = data[end + size:]
        return int(data[9:12]), data[end:end + size]

    def close(self):
        self.sock.close()


def tag_of(server, token):
    c = KeptConnection(server.port, LIST, [f"Authorization: Bearer {token}"])
    c.sock.sendall(c.head)
    data = b""
    while b"\r\n\r\n" not in data:
        data += c.sock.recv(1 << 20)
    c.close()
    m = re.search(rb"\r\nETag: (\"[0-9a-f]+\")\r\n", data)
    return m.group(1).decode() if m else ""


def batch(server, target, headers, status):
    """Serve's CPU per request (us) and the median latency (us) of
    REQUESTS requests of `target` on a kept connection (opened, and one
    request sent, before: serve cuts a connection idle past its receive
    deadline), each answered `status`."""
    connection = KeptConnection(server.port, target, headers)
    connection.get()
    times = []
    before = cpu_ns(server.pid)
    for _ in range(REQUESTS):
        start = time.perf_counter()
        got, _ = connection.get()
        times.append(time.perf_counter() - start)
        if got != status:
            raise SystemExit(f"answered {got}, not {status}")
    cpu = (cpu_ns(server.pid) - before) / REQUESTS / 1e3
    connection.close()
    return cpu, statistics.median(times) * 1e6


class Subject:
    """One serve process, the two requests sent to it and their figures."""

    def __init__(self, name, host):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="revalidate_bench.")
        self.server = front_end_bench.Server("--workers", "2", "--read-only-token-file", f"{self.dir}/read-token",
                                             registry=registry(), host=host)
        token = open(f"{self.dir}/read-token").read().split("\n")[0]
        time.sleep(2.2)  # the registry settles: until then answers carry no tag
        tag = tag_of(self.server, token)
        if not tag:
            raise SystemExit(f"{name}: the list has no tag")
        self.conditional = [f"Authorization: Bearer {token}", f"If-None-Match: {tag}"]
        self.figures = {"cpu304": [], "cpu403": [], "lat304": [], "lat403": []}

    def round(self):
        cpu, lat = batch(self.server, LIST, self.conditional, 304)
        self.figures["cpu304"].append(cpu)
        self.figures["lat304"].append(lat)
        cpu, lat = batch(self.server, REFUSED, self.conditional[:1], 403)
        self.figures["cpu403"].append(cpu)
        self.figures["lat403"].append(lat)

    def stop(self):
        self.server.stop()


def spread(values):
    return f"min {min(values):7.1f}  median {statistics.median(values):7.1f}"


def main():
    if os.geteuid() != 0:
        raise SystemExit("revalidate_bench runs as root (namespaces)")
    subjects = [Subject("this build", front_end_bench.HOST)]
    if AGAINST:
        subjects.append(Subject("--against", os.path.abspath(AGAINST)))
    try:
        for r in range(ROUNDS):
            for s in subjects if r % 2 == 0 else reversed(subjects):
                s.round()
    finally:
        for s in subjects:
            s.stop()
    print(f"serve's front end, {ROUNDS} alternating rounds of {REQUESTS} requests of each kind, each kind on a "
          f"kept connection (a list at 10^4 shares; the machine has {os.cpu_count()} cores, load "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())})")
    for s in subjects:
        f = s.figures
        ratio = [a / b for a, b in zip(f["cpu304"], f["cpu403"])]
        lat_ratio = [a / b for a, b in zip(f["lat304"], f["lat403"])]
        print(f"{s.name:11}  CPU per 304       {spread(f['cpu304'])} us | per 403 of a delete "
              f"{spread(f['cpu403'])} us | median {statistics.median(ratio):.2f}x")
        print(f"{'':11}  latency of a 304  {spread(f['lat304'])} us | of a 403 of a delete "
              f"{spread(f['lat403'])} us | median {statistics.median(lat_ratio):.2f}x")
    if AGAINST:
        a, b = subjects[0].figures, subjects[1].figures
        for key, what in (("cpu304", "CPU per 304"), ("lat304", "latency of a 304")):
            ratio = [x / y for x, y in zip(a[key], b[key])]
            print(f"this build / --against, {what}: median {statistics.median(ratio):.2f}x (min {min(ratio):.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
