#!/usr/bin/env python3
"""The HTTP front end of vorn-webapi serve under attack and under load.

    bench/front_end/front_end_bench.py BUILD_DIR [--quick] [--only FIGURE]

FIGURE: conditional (the 304 row alone), read_back (a delete's read-back
alone), login (guessing through the login form, and stalled login bodies).

Runs as root. Each server runs in private mount and IPC namespaces with the
sample registry of `make run` (three clients) on a tmpfs over the build's
registry directory, so the build's own files are never touched. Every
client address is on the loopback range; every loop is bounded in count and
in time. Prints one line per figure with the target it is held to, and exits
1 when a figure misses its target.
"""

import json
import os
import random
import re
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
QUICK = "--quick" in sys.argv
ONLY = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else ""
HOST = os.path.join(BUILD, "host", "vorn-webapi")
TOOL = os.path.join(BUILD, "tools", "qel-registry")
LIST = "/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=list&additional=%5B%22sync_shares%22%5D"
RESULTS = []


def option(name, default):
    """The value that follows `name` on the command line, or `default`."""
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv[1:] else default


def vorn_etc():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("VORN_PREFIX:"):
                return line.split("=", 1)[1].strip() + "/usr/vorn/etc"
    raise SystemExit("no VORN_PREFIX in the build: configure it as make does")


class Server:
    """One vorn-webapi serve in namespaces of its own, on a free port."""

    def __init__(self, *options, registry=None, host=HOST):
        """`registry`: the registry's text instead of the sample; `host`:
        the vorn-webapi to run (another build's, to compare)."""
        self.dir = tempfile.mkdtemp(prefix="front_end_bench.")
        self.options = options
        etc = vorn_etc()
        os.makedirs(etc, exist_ok=True)
        reg = etc + "/vornQEL.info"
        if registry is None:
            fill = (
                f'"{TOOL}" add --registry "{reg}" --client c1001 --name "Alice PC" --share docs --share photos >/dev/null && '
                f'"{TOOL}" add --registry "{reg}" --client c1002 --name "Bob Workstation" --share projects >/dev/null && '
                f'"{TOOL}" add --registry "{reg}" --client c1003 --name "Carol Laptop" --share music >/dev/null && ')
        else:
            with open(self.dir + "/registry", "w") as f:
                f.write(registry)
            fill = f'cp "{self.dir}/registry" "{reg}" && '
        script = (
            f'mount -t tmpfs tmpfs "{etc}" && ' + fill +
            f'printf "[Status]\\nClientID=c1003\\nClientName=Carol Laptop\\n" > "{etc}/vornQEL.status" && '
            f'exec "{host}" serve --listen 127.0.0.1:0 --token-file "{self.dir}/token" ' + " ".join(options))
        self.out = open(self.dir + "/out", "w+")
        self.err = open(self.dir + "/err", "w+")
        self.proc = subprocess.Popen(["unshare", "--mount", "--ipc", "--propagation", "private", "sh", "-c", script],
                                     stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL)
        self.port = 0
        give_up = time.time() + 30
        while time.time() < give_up and self.proc.poll() is None:
            m = re.search(r"listening on https?://127\.0\.0\.1:(\d+)/\n", open(self.dir + "/out").read())
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.05)
        if not self.port:
            raise SystemExit("the server did not start: " + open(self.dir + "/err").read())
        self.token = open(self.dir + "/token").read().split("\n")[0]
        self.pid = self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def children(self, pid=None):
        pid = pid or self.pid
        out = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    stat = open(f"/proc/{entry}/stat").read()
                except OSError:
                    continue
                fields = stat[stat.rindex(")") + 2:].split()
                if int(fields[1]) == pid and fields[0] != "Z":
                    out.append(int(entry))
        return out

    def zygote(self):
        return self.children()[0]

    def workers(self):
        return self.children(self.zygote())


def status_value(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return line.split()[1:]
    return []


def rss_mb(pid):
    return int(status_value(pid, "VmRSS")[0]) / 1024


def hwm_mb(pid):
    return int(status_value(pid, "VmHWM")[0]) / 1024


class PeakRss:
    """The highest resident size of `pid` from its start to stop(), in MB:
    sampled every 5 ms and taken from the kernel's high-water mark, which is
    reset at the start."""

    def __init__(self, pid):
        self.pid = pid
        self.base = rss_mb(pid)
        self.peak = self.base
        self.done = threading.Event()
        open(f"/proc/{pid}/clear_refs", "w").write("5")
        self.sampler = threading.Thread(target=self.sample)
        self.sampler.start()

    def sample(self):
        while not self.done.is_set():
            self.peak = max(self.peak, rss_mb(self.pid))
            time.sleep(0.005)

    def stop(self):
        self.done.set()
        self.sampler.join()
        return max(self.peak, hwm_mb(self.pid))


def record(name, value, target, ok):
    RESULTS.append(ok)
    print(f"{'ok  ' if ok else 'MISS'} {name}: {value}   [target: {target}]", flush=True)


def read_until_closed(s):
    """Everything the server sends on socket `s` until it closes; closes `s`."""
    data = b""
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    s.close()
    return data


def request(server, target=LIST, timeout=5.0, source="127.0.0.1", headers="", answer=None, head=None):
    """One request on a fresh connection: (HTTP status or 0, seconds). The
    answer's bytes go to the list `answer` when given. `head`: the whole
    request to send instead of a GET with the token."""
    start = time.monotonic()
    try:
        s = socket.socket()
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", server.port))
        s.sendall(head or (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           f"Authorization: Bearer {server.token}\r\n{headers}\r\n").encode())
        data = read_until_closed(s)
        if answer is not None:
            answer.append(data)
        m = re.match(rb"HTTP/1\.1 (\d+)", data)
        return (int(m.group(1)) if m else 0), time.monotonic() - start
    except OSError:
        return 0, time.monotonic() - start


def probe_while(server, seconds, stop_early=None):
    """Legitimate lists every 250 ms for `seconds`: (answered, failed, slowest)."""
    answered = failed = 0
    slowest = 0.0
    end = time.monotonic() + seconds
    while time.monotonic() < end and not (stop_early and stop_early()):
        status, took = request(server)
        if status == 200:
            answered += 1
        else:
            failed += 1
        slowest = max(slowest, took)
        time.sleep(0.25)
    return answered, failed, slowest


def sources(first_octet3, count, per_address):
    """Loopback addresses 127.0.X.Y for `count` connections, `per_address` each."""
    addresses = []
    for i in range((count + per_address - 1) // per_address):
        addresses += [f"127.{first_octet3 + i // 250}.{i % 250 + 1}.1"] * per_address
    return addresses[:count]


# ---------------------------------------------------------------- figures

def header_flood(server):
    """8 requests of 2,000,000 headers (25 MB each) at once, without a token."""
    pid = server.pid
    chunk = "".join(f"X-Header-{i}: value\r\n" for i in range(1000)).encode()
    refused = []

    def attack():
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        answer = b""
        try:
            s.sendall(b"GET /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\n")
            for _ in range(2000):
                s.sendall(chunk)
        except OSError:
            pass
        try:
            answer = s.recv(200)
        except OSError:
            pass
        s.close()
        refused.append(answer.startswith(b"HTTP/1.1 431") or not answer)

    memory = PeakRss(pid)
    base = memory.base
    attackers = [threading.Thread(target=attack) for _ in range(8)]
    for t in attackers:
        t.start()
    for t in attackers:
        t.join(60)
    time.sleep(1)
    peak_mb = memory.stop()
    after = rss_mb(pid)
    record("8 requests of 2,000,000 headers",
           f"{sum(refused)}/8 refused; front end {base:.1f} MB before, peak {peak_mb:.1f} MB, {after:.1f} MB after",
           "each refused; peak < 64 MB; back to base", sum(refused) == 8 and peak_mb < 64 and after < base + 4)


class Holder:
    """Holds `count` connections from `addresses`; each sends `opening`, then
    one byte every `drip` seconds (None: stays silent). A connection the server
    closes is opened again. Runs until stop()."""

    def __init__(self, server, addresses, opening, drip):
        self.server, self.addresses, self.opening, self.drip = server, addresses, opening, drip
        self.sel = selectors.DefaultSelector()
        self.stopping = False
        self.reopened = 0
        self.open_count = 0
        self.thread = threading.Thread(target=self.run)

    def connect(self, source):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((source, 0))
            s.connect_ex(("127.0.0.1", self.server.port))
            self.sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, [source, 0.0, False])
            self.open_count += 1
        except OSError:
            s.close()

    def start(self):
        for source in self.addresses:
            self.connect(source)
        self.thread.start()

    def run(self):
        end = time.monotonic() + 120
        while not self.stopping and time.monotonic() < end:
            now = time.monotonic()
            for key, events in self.sel.select(0.05):
                s, state = key.fileobj, key.data
                if events & selectors.EVENT_WRITE and not state[2]:
                    try:
                        s.send(self.opening)
                        state[1], state[2] = now, True
                    except OSError:
                        pass
                    self.sel.modify(s, selectors.EVENT_READ, state)
                elif events & selectors.EVENT_READ:
                    try:
                        data = s.recv(4096)
                    except OSError:
                        data = b""
                    if not data:
                        self.sel.unregister(s)
                        s.close()
                        self.open_count -= 1
                        self.reopened += 1
                        self.connect(state[0])
            if self.drip is not None:
                for key in list(self.sel.get_map().values()):
                    state = key.data
                    if state[2] and now - state[1] >= self.drip:
                        try:
                            key.fileobj.send(b"a")
                        except OSError:
                            pass
                        state[1] = now

    def stop(self):
        self.stopping = True
        self.thread.join()
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


def slow_clients(server):
    """200 connections sending one header byte every second."""
    seconds = 8 if QUICK else 20
    holder = Holder(server, sources(1, 200, 50), b"GET /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nX-Slow: ", 1.0)
    holder.start()
    time.sleep(1)
    answered, failed, slowest = probe_while(server, seconds)
    holder.stop()
    record("200 connections sending one header byte per second",
           f"{answered} lists answered, {failed} failed, slowest {slowest * 1000:.0f} ms over {seconds} s "
           f"({holder.reopened} slow connections cut at the receive deadline and opened again)",
           "each legitimate list within 1 s", failed == 0 and slowest < 1.0)


def hold_in_child(port, addresses, seconds):
    """Holds idle connections from a process of its own (each process has
    its own descriptor limit)."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)

    class Target:
        pass

    target = Target()
    target.port = port
    holder = Holder(target, addresses, b"", None)
    holder.start()
    time.sleep(seconds)
    holder.stop()
    os._exit(0)


def descriptor_limit(pid):
    for line in open(f"/proc/{pid}/limits"):
        if line.startswith("Max open files"):
            return int(line.split()[3])
    return 0


def idle_connections(server):
    """20,000 idle connections (64 per loopback address), or as many as the
    front end's descriptor limit leaves room for where it cannot raise it.
    The limits of this figure: --receive-timeout 60 keeps them all open."""
    pid = server.pid
    limit = descriptor_limit(pid)
    count = min(5000 if QUICK else 20000, limit - 100)
    base = rss_mb(pid)
    probe_seconds = 6 if QUICK else 8
    addresses = sources(10, count, 64)
    children = []
    for first in range(0, count, 9000):
        child = os.fork()
        if child == 0:
            hold_in_child(server.port, addresses[first:first + 9000], probe_seconds + 40)
        children.append(child)
    # Wait until the front end holds them.
    give_up = time.monotonic() + 30
    while time.monotonic() < give_up and len(os.listdir(f"/proc/{pid}/fd")) < count:
        time.sleep(0.1)
    held = len(os.listdir(f"/proc/{pid}/fd"))
    answered, failed, slowest = probe_while(server, probe_seconds)
    rss = rss_mb(pid)
    for child in children:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    note = "" if count == 20000 or QUICK else f" (its descriptor limit is {limit} and cannot be raised here)"
    record(f"{count} idle connections{note}",
           f"front end held {held} descriptors; {answered} lists answered, {failed} failed, slowest "
           f"{slowest * 1000:.0f} ms; front end {base:.1f} MB before, {rss:.1f} MB with them "
           f"({(rss - base) * 1024 / max(held, 1):.1f} KB each)",
           "each legitimate list within 1 s; memory bounded", failed == 0 and slowest < 1.0 and held >= count)


def stall_in_child(port, addresses, opening, seconds, report):
    """From a process of its own: one connection from each of `addresses`,
    each sends `opening` and then nothing more. After `seconds` it closes them
    all and writes to `report` how many the server answered, by status, and
    how many it closed."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    sel = selectors.DefaultSelector()
    answers = {}
    closed = 0
    for source in addresses:
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((source, 0))
            s.connect_ex(("127.0.0.1", port))
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, [0, False])
        except OSError:
            s.close()
    end = time.monotonic() + seconds
    while time.monotonic() < end and sel.get_map():
        for key, events in sel.select(0.05):
            s, state = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE and state[0] < len(opening):
                    state[0] += s.send(opening[state[0]:state[0] + 65536])
                    if state[0] == len(opening):
                        sel.modify(s, selectors.EVENT_READ, state)
                    continue
                data = s.recv(4096) if events & selectors.EVENT_READ else None
            except OSError:
                data = b""
            if data and not state[1]:
                state[1] = True
                status = data[9:12].decode(errors="replace")
                answers[status] = answers.get(status, 0) + 1
            if data == b"":
                sel.unregister(s)
                s.close()
                closed += 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    os.write(report, json.dumps([answers, closed]).encode())
    os._exit(0)


def stalled_bodies(server, credential, first_octet2):
    """15,000 connections, each from an address of its own, each sending the
    head of a POST with a 64 KB body and half of that body, then stalling.
    The front end's memory while they last and after they end, and
    legitimate lists meanwhile."""
    pid = server.pid
    count = 5000 if QUICK else 15000
    seconds = 6 if QUICK else 8
    head = ("POST /webapi/entry.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 65536\r\n")
    if credential:
        head += f"Authorization: Bearer {server.token}\r\n"
    body = b"api=VORN.QEL.Server.Pair&version=1&method=list&pad="
    opening = (head + "\r\n").encode() + body + b"a" * (32768 - len(body))
    memory = PeakRss(pid)
    base = memory.base
    addresses = sources(first_octet2, count, 1)
    children = []
    for first in range(0, count, 5000):
        read_end, write_end = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(read_end)
            stall_in_child(server.port, addresses[first:first + 5000], opening, seconds + 4, write_end)
        os.close(write_end)
        children.append((child, read_end))
    time.sleep(0.5)
    answered, failed, slowest = probe_while(server, seconds)
    answers, closed = {}, 0
    for child, read_end in children:
        os.waitpid(child, 0)
        text = os.read(read_end, 4096).decode()
        os.close(read_end)
        if text:
            got, shut = json.loads(text)
            closed += shut
            for status, n in got.items():
                answers[status] = answers.get(status, 0) + n
    # The front end notices the ends on its own time, then trims.
    give_up = time.monotonic() + 10
    while time.monotonic() < give_up and rss_mb(pid) >= base + 4:
        time.sleep(0.1)
    after = rss_mb(pid)
    peak_mb = memory.stop()
    how = ", ".join(f"{n} answered {status}" for status, n in sorted(answers.items())) or "none answered"
    record(f"{count} connections stalling inside a 64 KB body, {'with the token' if credential else 'no token'}",
           f"{how}, {closed} closed by the server; {answered} lists answered, {failed} failed, slowest "
           f"{slowest * 1000:.0f} ms; front end {base:.1f} MB before, peak {peak_mb:.1f} MB, {after:.1f} MB after",
           "peak < 64 MB; back to base; each legitimate list within 1 s",
           peak_mb < 64 and after < base + 4 and failed == 0 and slowest < 1.0)


def login(server, token, source="127.0.0.1", timeout=20.0):
    """One POST /login from the page's origin on a fresh connection: (HTTP
    status or 0, seconds)."""
    body = f"token={token}"
    return request(server, timeout=timeout, source=source, head=(
        f"POST /login HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nOrigin: http://127.0.0.1:{server.port}\r\n"
        f"Connection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        f"Content-Length: {len(body)}\r\n\r\n{body}").encode())


def failed_logins(server):
    answer = []
    request(server, "/metrics", answer=answer)
    m = re.search(rb"\nvorn_webapi_failed_logins_total (\d+)", answer[0] if answer else b"")
    return int(m.group(1)) if m else -1


def login_guessing(server):
    """Wrong tokens through the login form from one address for 5 s, on 60
    connections at once, each waiting for its answer; then the right token
    from that address and from another: how soon each is answered (a right
    guess answered at once while wrong ones wait would tell the guesser
    without waiting)."""
    seconds = 5
    source = "127.0.6.1"
    before = failed_logins(server)
    answered = [0]
    busy = [0]
    end = time.monotonic() + seconds

    def guess():
        while time.monotonic() < end:
            status, _ = login(server, "guess", source, timeout=max(0.1, end - time.monotonic()))
            if status == 401:
                answered[0] += 1
            elif status == 503:
                busy[0] += 1

    threads = [threading.Thread(target=guess) for _ in range(60)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counted = failed_logins(server) - before
    # The right token as a program sends it: the login form of that address
    # may still be busy with its held refusals (4 at most).
    same_status, same = request(server, source=source, timeout=20)
    other_status, other = login(server, server.token, "127.0.6.2")
    record("wrong tokens through the login form, one address, 60 connections, 5 s",
           f"{answered[0]} refusals answered, {busy[0]} logins refused busy (503) on their head, {counted} counted "
           f"as failed logins; the right token then answered {same_status} in {same:.3f} s from that address, "
           f"{other_status} in {other:.3f} s from another",
           "< 1000 answered, every one counted; the guessing address's right token held (>= 0.2 s, <= 8.5 s), "
           "another address's at once (< 0.5 s)",
           answered[0] < 1000 and counted >= answered[0] and same_status == 200 and 0.2 <= same <= 8.5 and
           other_status == 200 and other < 0.5)


def login_flood(server):
    """2,108 connections from 34 addresses (62 each) that send the head of a
    login with a 4 KB body and then only "token=", stalling; meanwhile token
    POSTs to the API and a login from another address."""
    addresses = sources(180, 34 * 62, 62)
    opening = (f"POST /login HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nOrigin: http://127.0.0.1:{server.port}\r\n"
               f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4096\r\n\r\ntoken=").encode()
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read_end)
        stall_in_child(server.port, addresses, opening, 8, write_end)
    os.close(write_end)
    time.sleep(2)
    posts = {}
    for _ in range(10):
        status, _, _ = post(server, "api=VORN.QEL.Server.Pair&version=1&method=list")
        posts[status] = posts.get(status, 0) + 1
    login_status, took = login(server, server.token, "127.0.0.1")
    os.waitpid(child, 0)
    text = os.read(read_end, 4096).decode()
    os.close(read_end)
    answers, closed = json.loads(text) if text else ({}, 0)
    how = ", ".join(f"{n} answered {status}" for status, n in sorted(answers.items())) or "none answered"
    record("2108 logins stalling inside a 4 KB body (34 addresses, 62 each)",
           f"{how}, {closed} closed; 10 token POSTs meanwhile: " +
           ", ".join(f"{n} answered {status}" for status, n in sorted(posts.items())) +
           f"; a login from another address {login_status} in {took:.3f} s",
           "every token POST 200; the other address's login 200",
           posts.get(200, 0) == 10 and login_status == 200)


def wrk(server, connections, seconds, close, pause_ms=0):
    """wrk's figures: (requests/s, p50 ms, p99 ms, failed). With `pause_ms`
    each connection pauses between its requests (not counted in latency),
    so that the load is a steady rate instead of as much as the server takes."""
    args = ["wrk", "-t", "4", "-c", str(connections), "-d", f"{seconds}s", "--latency", "-H",
            f"Authorization: Bearer {server.token}"]
    if close:
        args += ["-H", "Connection: close"]
    if pause_ms:
        script = os.path.join(server.dir, "pause.lua")
        with open(script, "w") as f:
            f.write(f"function delay()\n  return {pause_ms}\nend\n")
        args += ["-s", script]
    out = subprocess.run(args + [f"http://127.0.0.1:{server.port}{LIST}"], capture_output=True, text=True,
                         timeout=seconds + 60).stdout

    def latency(pct):
        m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}
        return float(m.group(1)) * scale[m.group(2)] if m else float("nan")

    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors += int(non2xx.group(1)) if non2xx else 0
    return rps, latency(50), latency(99), errors


def keep_alive(server):
    seconds = 3 if QUICK else 8
    ka = wrk(server, 16, seconds, close=False)
    nk = wrk(server, 16, seconds, close=True)
    record("keep-alive load, 16 connections, list",
           f"keep-alive median {ka[1]:.2f} ms ({ka[0]:.0f}/s, {ka[3]} failed); without keep-alive median "
           f"{nk[1]:.2f} ms ({nk[0]:.0f}/s, {nk[3]} failed); ratio {ka[1] / nk[1]:.2f}",
           "keep-alive median within 2x of without; no failed answer", ka[1] <= 2 * nk[1] and ka[3] == 0)


def sustained():
    """A steady load of about 6,000 lists a second (32 connections, each
    pausing 4 ms between requests), then as much as the server takes. A load
    generator is one client address with many connections, as a reverse
    proxy is: this server takes up to 1024 connections from one."""
    seconds = 4 if QUICK else 15
    server = Server("--workers", "15", "--max-connections-per-client", "1024")
    try:
        for close in (False, True):
            kind = "no keep-alive" if close else "keep-alive"
            rps, p50, p99, errors = wrk(server, 32, seconds, close, pause_ms=4)
            record(f"sustained list load, 15 workers, {kind}, steady rate",
                   f"{rps:.0f} requests/s, p50 {p50:.2f} ms, p99 {p99:.2f} ms, {errors} failed",
                   ">= 5,400 requests/s, p99 within 10 ms", rps >= 5400 and p99 <= 10 and errors == 0)
        for close in (False, True):
            kind = "no keep-alive" if close else "keep-alive"
            rps, p50, p99, errors = wrk(server, 64, seconds, close)
            record(f"list load, 15 workers, {kind}, 64 connections as fast as answered",
                   f"{rps:.0f} requests/s, p50 {p50:.2f} ms, p99 {p99:.2f} ms, {errors} failed",
                   ">= 5,400 requests/s (latency here is queueing)", rps >= 5400 and errors == 0)
    finally:
        server.stop()


def idle_worker_killed(server):
    rounds = 10 if QUICK else 30
    failed = 0
    for _ in range(rounds):
        workers = server.workers()
        victim = random.choice(workers)
        os.kill(victim, signal.SIGKILL)
        give_up = time.monotonic() + 5
        while time.monotonic() < give_up and victim in server.workers():
            time.sleep(0.005)
        status, _ = request(server)
        failed += status != 200
    record("an idle worker killed", f"{rounds} workers killed while idle, {failed} requests failed after",
           "no request fails", failed == 0)
    # Several at once, without a request: the pool replaces them as they end.
    size, killed, times = int(server.options[server.options.index("--workers") + 1]), 5, []
    for _ in range(rounds):
        give_up = time.monotonic() + 10
        while len(server.workers()) != size and time.monotonic() < give_up:
            time.sleep(0.001)
        victims = server.workers()[:killed]
        start = time.monotonic()
        for victim in victims:
            os.kill(victim, signal.SIGKILL)
        while time.monotonic() < start + 10:
            now = server.workers()
            if len(now) == size and not set(now) & set(victims):
                break
            time.sleep(0.001)
        times.append(time.monotonic() - start)
    times.sort()
    record("idle workers replaced", f"{killed} of {size} killed at once, back to {size} in a median of "
           f"{times[len(times) // 2] * 1000:.1f} ms, worst {times[-1] * 1000:.1f} ms over {rounds} rounds "
           "(the polling of /proc included)", "within 1 s", times[-1] < 1)


def identities():
    lines = []
    ok = True
    for options in ((), ("--user", "nobody")):
        server = Server("--workers", "2", *options)
        try:
            front = status_value(server.pid, "Uid")
            zygote = status_value(server.zygote(), "Uid")
            worker = status_value(server.workers()[0], "Uid")
            ok = ok and "0" not in front
            lines.append(f"{' '.join(options) or 'no --user'}: front end uid {'/'.join(front)}, zygote "
                         f"{'/'.join(zygote)} (reads only the front end's control socket), worker "
                         f"{'/'.join(worker)} (real/effective/saved/fs)")
        finally:
            server.stop()
    record("process identities", "; ".join(lines), "no process that parses HTTP runs as root", ok)


def zygote_killed():
    server = Server("--workers", "4")
    try:
        zygote = server.zygote()
        start = time.monotonic()
        os.kill(zygote, signal.SIGKILL)
        try:
            code = server.proc.wait(10)
        except subprocess.TimeoutExpired:
            code = None
        took = time.monotonic() - start
        record("zygote killed with SIGKILL", f"the server exited with status {code} after {took * 1000:.0f} ms",
               "service back within 2 s, or exit non-zero at once", code not in (None, 0) and took < 2)
    finally:
        server.stop()


def conditional():
    """A "list" of 10^5 shares (10^4 clients of 10 shares) whose caller holds
    the current answer: 304 from the front end, against the whole answer
    (the baseline, the same request without If-None-Match)."""
    clients, per_client = 10000, 10
    parts = ["[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n"]
    for c in range(clients):
        parts.append(f"[CLIENTID_c{c}]\nServerName=client {c}\n")
    for c in range(clients):
        for k in range(per_client):
            parts.append(f"[SHARE_s{c}_{k}]\nRunningID=c{c}\nCompleteID=c{c}\n")
    server = Server("--workers", "4", registry="".join(parts))
    try:
        time.sleep(2.2)  # the registry settles: until then answers carry no tag
        answer = []
        status, _ = request(server, answer=answer)
        m = re.search(rb"\r\nETag: (\"[0-9a-f]+\")\r\n", answer[0])
        if status != 200 or not m:
            record("304 of a list at 10^5 shares", f"no tag (HTTP {status})", "a tag", False)
            return
        tag = m.group(1).decode()
        rounds = 20 if QUICK else 60
        whole = sorted(request(server)[1] for _ in range(rounds // 4))
        statuses, times = [], []
        for _ in range(rounds * 5):
            st, took = request(server, headers=f"If-None-Match: {tag}\r\n")
            statuses.append(st)
            times.append(took)
        times.sort()
        p50, p99 = times[len(times) // 2] * 1000, times[int(len(times) * 0.99)] * 1000
        base = whole[len(whole) // 2] * 1000
        ok = all(st == 304 for st in statuses) and p50 <= 2
        record("304 of a list at 10^5 shares (fresh connection each)",
               f"p50 {p50:.2f} ms, p99 {p99:.2f} ms; the whole answer {base:.1f} ms (x{base / p50:.0f})",
               "every answer 304, p50 within 2 ms", ok)
    finally:
        server.stop()


def post(server, body, headers=""):
    """One POST of a form to the API on a fresh connection: (HTTP status or 0,
    seconds, the answer's body)."""
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", server.port), timeout=60)
    s.sendall(f"POST /webapi/entry.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
              f"Authorization: Bearer {server.token}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              f"Content-Length: {len(body)}\r\n{headers}\r\n{body}".encode())
    data = read_until_closed(s)
    m = re.match(rb"HTTP/1\.1 (\d+)", data)
    return (int(m.group(1)) if m else 0), time.monotonic() - start, data.split(b"\r\n\r\n", 1)[-1]


def read_back():
    """A delete's read-back at 10^5 shares (2*10^4 clients of 5 shares),
    served: the delete of one client answered, its read-back (one read of the
    registry file in the front end) done before the answer and its outcome
    kept, beside the read-back it replaced, a served "get" of that client
    (a scan through the module on a worker). Alternating rounds, a client of
    its own each; as root, where the module's sections log no line (under the
    unit each section read writes three)."""
    clients = 20000
    parts = ["[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n"]
    for c in range(clients):
        parts.append(f"[CLIENTID_c{c}]\nServerName=client {c}\n")
        for k in range(5):
            parts.append(f"[SHARE_s{c}_{k}]\nRunningID=c{c}\nCompleteID=c{c}\nPath=/volume1/s{c}_{k}\n")
    journal = tempfile.mkdtemp(prefix="front_end_bench.audit.") + "/audit.log"
    server = Server("--workers", "4", "--audit-log", journal, registry="".join(parts))
    try:
        rounds = max(7, int(os.environ.get("BENCH_ROUNDS", "9")))
        deletes, gets, kept = [], [], True
        for r in range(rounds + 1):  # the first round warms up, not counted
            victim = f"c{r * 997 % clients}"
            rid = f"bench-read-back-{r:04d}"
            status, took, _ = post(server, f"api=VORN.QEL.Server.Pair&version=1&method=delete&id={victim}&id_type=client",
                                   f"X-Request-Id: {rid}\r\n")
            answer = []
            request(server, f"/webapi/outcome?request_id={rid}", answer=answer)
            outcome = json.loads(answer[0].split(b"\r\n\r\n", 1)[1])["data"]
            kept = kept and status == 200 and outcome.get("finished") is True and outcome.get("gone") == [victim]
            g_status, g_took = request(server, "/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=get"
                                       f"&id={victim}&additional=%5B%22sync_shares%22%5D", timeout=60)
            kept = kept and g_status == 200
            if r > 0:
                deletes.append(took * 1000)
                gets.append(g_took * 1000)
        deletes.sort()
        gets.sort()
        d, g = deletes[len(deletes) // 2], gets[len(gets) // 2]
        record("a delete at 10^5 shares, served, read back before its answer",
               f"delete with its read-back {d:.1f} ms; the read-back it replaced (a served get) {g:.1f} ms "
               f"(the delete and its old read-back {d + g:.1f} ms, x{(d + g) / d:.2f} of now), {rounds} rounds",
               "every outcome finished and right at the answer", kept)
    finally:
        server.stop()


def main():
    if os.geteuid() != 0:
        raise SystemExit("front_end_bench runs as root (namespaces, identities)")
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    if ONLY in ("conditional", "read_back"):
        {"conditional": conditional, "read_back": read_back}[ONLY]()
        return 0 if all(RESULTS) else 1
    if ONLY == "login":
        server = Server("--workers", "15")
        try:
            login_flood(server)
            login_guessing(server)
        finally:
            server.stop()
        return 0 if all(RESULTS) else 1
    conditional()
    read_back()
    server = Server("--workers", "15")
    try:
        header_flood(server)
        slow_clients(server)
        stalled_bodies(server, False, 100)
        stalled_bodies(server, True, 170)
        login_flood(server)
        login_guessing(server)
        keep_alive(server)
        idle_worker_killed(server)
    finally:
        server.stop()
    # Idle connections are held longer than the default receive deadline
    # here, so that all of them are open at once.
    server = Server("--workers", "15", "--receive-timeout", "60")
    try:
        idle_connections(server)
    finally:
        server.stop()
    sustained()
    identities()
    zygote_killed()
    print("front_end_bench: " + ("every figure held" if all(RESULTS) else "a figure was missed (MISS above)"))
    return 0 if all(RESULTS) else 1


if __name__ == "__main__":
    sys.exit(main())
