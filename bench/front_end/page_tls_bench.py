#!/usr/bin/env python3
"""What a browser pays for the page over TLS: the wall time of the page's
load as a browser makes it on one connection (GET / and every file the page
names, then a "list" of the pairings with the token), each request on the
connection kept from the one before, or on a new one (with its TLS
handshake) when the server closed it.

    bench/front_end/page_tls_bench.py BUILD_DIR [--against VORN_WEBAPI]
        [--rounds N] [--loads N]

With --against, a second server runs that program (another build's
vorn-webapi, e.g. one from before a change), and the rounds alternate
between the two: each figure of this build is also given as a ratio to the
other's of the same round. At least 7 rounds (default 9) of --loads
(default 40) page loads each; min and median, with the connections that the
loads took. Runs as root: each server in private mount and IPC namespaces
(front_end_bench.py's Server), with a self-signed certificate, on loopback,
every loop bounded.
"""

import http.client
import os
import re
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import front_end_bench  # noqa: E402  (its Server, on the same build)

option = front_end_bench.option
AGAINST = option("--against", "")
ROUNDS = max(7, int(option("--rounds", "9")))
LOADS = int(option("--loads", "40"))
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
LIST = "/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=list"


def page_files():
    """The page and the files it names, as its HTML links them (its entry
    script is filled in when served)."""
    with open(os.path.join(SOURCE, "web", "index.html")) as f:
        names = re.findall(r'(?:href|src)="(/[^"{]+)"', f.read())
    return ["/"] + sorted(set(names) | {"/app.js"})


class Browser:
    """One connection at a time, as a browser's for one origin: kept while
    the server keeps it, made anew (a TLS handshake) when it closed it."""

    def __init__(self, port):
        self.port = port
        self.context = ssl.create_default_context()
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE
        self.connection = None
        self.connections = 0

    def get(self, target, headers):
        if self.connection is None:
            self.connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=10)
            self.connections += 1
        self.connection.request("GET", target, headers=headers)
        answer = self.connection.getresponse()
        answer.read()
        if answer.status >= 500:
            raise SystemExit(f"GET {target}: HTTP {answer.status}")
        if answer.will_close:
            self.connection.close()
            self.connection = None

    def close(self):
        if self.connection is not None:
            self.connection.close()


class Subject:
    def __init__(self, name, host, tls):
        self.name = name
        # This build's module for both: what differs is the front end.
        module = os.path.join(front_end_bench.BUILD, "libQELServerPair.so")
        self.server = front_end_bench.Server("--workers", "2", "--module", module, "--tls-cert", tls + "/cert.pem",
                                             "--tls-key", tls + "/key.pem", host=host)
        self.loads = []  # seconds per page load, every round's
        self.medians = []  # per round
        self.connections = 0

    def round(self, files):
        browser = Browser(self.server.port)
        bearer = {"Authorization": "Bearer " + self.server.token}
        times = []
        for _ in range(LOADS):
            start = time.perf_counter()
            for target in files:
                browser.get(target, {})
            browser.get(LIST, bearer)
            times.append(time.perf_counter() - start)
        browser.close()
        self.loads += times
        self.medians.append(statistics.median(times))
        self.connections = browser.connections


def main():
    if os.geteuid() != 0:
        raise SystemExit("run as root (the servers take namespaces of their own)")
    files = page_files()
    tls = tempfile.mkdtemp(prefix="page_tls_bench.")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-keyout", tls + "/key.pem", "-out", tls + "/cert.pem"], check=True, capture_output=True)
    subjects = []
    try:
        subjects.append(Subject("this build", front_end_bench.HOST, tls))
        if AGAINST:
            subjects.append(Subject("--against", os.path.abspath(AGAINST), tls))
        for r in range(ROUNDS):
            for s in subjects if r % 2 == 0 else reversed(subjects):
                s.round(files)
    finally:
        for s in subjects:
            s.server.stop()
    requests = len(files) + 1
    for s in subjects:
        ms = [t * 1000 for t in s.loads]
        print(f"{s.name}: page load ({requests} requests) median {statistics.median(ms):.1f} ms, min {min(ms):.1f} ms "
              f"({statistics.median(ms) / requests:.2f} ms a request); {s.connections} connections for {LOADS} loads")
    if AGAINST:
        ratio = [a / b for a, b in zip(subjects[0].medians, subjects[1].medians)]
        print(f"this build / --against, page load: median {statistics.median(ratio):.2f}x (min {min(ratio):.2f}x) "
              f"over {ROUNDS} rounds")


if __name__ == "__main__":
    main()
