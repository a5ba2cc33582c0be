#!/usr/bin/env python3
"""The clients and the disturbances of bench/soak/soak.sh.

Runs in the booted root's network namespace (its loopback only) and acts
inside the root through nsenter. Client loops send "get", "list" and
"delete" to the installed service; an adder pairs new clients with
qel-registry add beside them; a disturber kills workers and the zygote,
reloads, rotates the logs, removes the registry lock's semaphore and fills
the log disk once; a sampler records each process of the service every few
seconds. At the end the registry file itself is read: every pairing that no
delete named must still be there, and every added one.

Writes report.txt (also printed), requests.csv, events.csv and samples.csv
to --out. Exit status 1 when a pairing was lost, an answer was wrong, or a
request was refused or left unanswered; 0 otherwise.
"""
import argparse
import collections
import http.client
import json
import os
import random
import socket
import subprocess
import threading
import time
import urllib.parse

PORT = 5000
ENTRY = "/webapi/entry.cgi"
API = "VORN.QEL.Server.Pair"
REGISTRY = "/usr/vorn/etc/vornQEL.info"
LOCK_KEY = "43516568"  # the product's registry lock key
UNIT = "vorn-webapi.service"
REQUEST_TIMEOUT = 60
# A disturbance this long before a request's start still counts as its cause.
CAUSE_WINDOW = 2.0
# When several came near a request, the first of these is named.
GRAVITY = ("zygote kill", "worker kill", "full log disk", "reload", "logrotate", "semaphore removal")
# What the server's status says happened (vorn-webapi serve --help).
SERVER_CAUSE = {500: "its worker died", 503: "no worker free, or over a limit", 504: "ran past --timeout"}


class Soak:
    def __init__(self, args):
        self.args = args
        self.t0 = time.monotonic()
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.requests = []  # (start, end, method, status, code, error, wrong)
        self.events = []  # (start, end, kind, detail)
        self.samples = []  # (t, role, pid, fds, threads, rss_kb)
        self.wrong = []  # texts of the wrong answers
        self.deleted_ok = set()
        self.deleted_unsure = set()
        self.added_ok = set()
        self.added_failed = collections.Counter()
        clients, shares = args.clients, args.shares
        self.names = {f"client{i}": f"Host-{(i * 7919) % clients}" for i in range(clients)}
        self.shares = {
            f"client{i}": [f"folder{i}_{s}" for s in range(shares // clients + (1 if i < shares % clients else 0))]
            for i in range(clients)
        }
        # The first 60% are never deleted; the rest are deleted in a random order.
        keep = clients * 3 // 5
        self.keepers = [f"client{i}" for i in range(keep)]
        self.to_delete = [f"client{i}" for i in range(keep, clients)]
        random.Random(7).shuffle(self.to_delete)
        self.token = self.ct("head", "-n1", "/usr/vorn/etc/vorn-webapi.token").stdout.strip()

    def now(self):
        return time.monotonic() - self.t0

    def ct(self, *command, timeout=120):
        try:
            return subprocess.run(["nsenter", "-t", str(self.args.leader), "-a", "--", *command],
                                  capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return subprocess.CompletedProcess(command, 124, "", "timed out")

    # ------------------------------------------------------------ requests

    def call(self, method, fields, post=False):
        """One request on a connection of its own: (status, envelope, error)."""
        params = {"api": API, "version": "1", "method": method, **fields}
        body = urllib.parse.urlencode(params)
        headers = {"Authorization": "Bearer " + self.token, "Connection": "close"}
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=REQUEST_TIMEOUT)
        try:
            if post:
                headers["Content-Type"] = "application/x-www-form-urlencoded"
                conn.request("POST", ENTRY, body, headers)
            else:
                conn.request("GET", ENTRY + "?" + body, headers=headers)
            answer = conn.getresponse()
            data = answer.read()
            try:
                envelope = json.loads(data) if data else None
            except ValueError:
                envelope = None
            return answer.status, envelope, None
        except ConnectionRefusedError:
            return 0, None, "refused"
        except (socket.timeout, TimeoutError):
            return 0, None, "timed out"
        except (http.client.HTTPException, ConnectionError) as e:
            return 0, None, "no answer (" + type(e).__name__ + ")"
        except OSError as e:
            return 0, None, "no answer (" + e.strerror + ")"
        finally:
            conn.close()

    def record(self, start, method, status, envelope, error, wrong):
        code = None
        if isinstance(envelope, dict) and envelope.get("success") is False:
            code = envelope.get("error", {}).get("code")
        with self.lock:
            self.requests.append((start, self.now(), method, status, code, error, wrong))
            if wrong:
                self.wrong.append(f"{start:.1f}s {method}: {wrong}")

    def check_records(self, records, asked=None, with_shares=False):
        """What is wrong with client records of an answer ("" when nothing)."""
        seen = set()
        for r in records:
            cid, name = r.get("id"), r.get("name")
            seen.add(cid)
            if cid in self.names:
                if name != self.names[cid]:
                    return f"{cid} named {name!r}, not {self.names[cid]!r}"
                if with_shares and cid in self.keepers_set:
                    got = r.get("additional", {}).get("sync_shares")
                    if got != self.shares[cid]:
                        return f"{cid} has shares {got}, not {self.shares[cid]}"
            elif cid.startswith("soakadd-"):
                if name != "Soak added " + cid[8:]:
                    return f"{cid} named {name!r}"
            else:
                return f"unknown client {cid!r}"
        for cid in asked or []:
            if cid in self.keepers_set and cid not in seen:
                return f"{cid}, never deleted, is missing"
        return ""

    def reader(self, seed):
        rng = random.Random(seed)
        while not self.stop.is_set():
            start = self.now()
            pick = rng.random()
            wrong = ""
            if pick < 0.6:
                ids = [rng.choice(self.keepers) for _ in range(rng.randint(1, 3))] + [rng.choice(self.to_delete)]
                with_shares = rng.random() < 0.5
                fields = {"id": json.dumps(ids)}
                if with_shares:
                    fields["additional"] = '["sync_shares"]'
                status, envelope, error = self.call("get", fields)
                method = "get"
                if status == 200 and isinstance(envelope, dict) and envelope.get("success"):
                    wrong = self.check_records(envelope["data"]["clients"], ids, with_shares)
            else:
                fields = {"offset": str(rng.randrange(0, self.args.clients)), "limit": "20", "sort_by": "id"}
                status, envelope, error = self.call("list", fields)
                method = "list"
                if status == 200 and isinstance(envelope, dict) and envelope.get("success"):
                    wrong = self.check_records(envelope["data"]["clients"])
            if status == 200 and not isinstance(envelope, dict):
                wrong = "an answer that is not a JSON envelope"
            self.record(start, method, status, envelope, error, wrong)

    def deleter(self):
        rng = random.Random(11)
        while not self.stop.is_set():
            with self.lock:
                if not self.to_delete:
                    return
                cid = self.to_delete.pop()
            if rng.random() < 0.8:
                fields = {"id": cid, "id_type": "client"}
            else:
                fields = {"id": json.dumps(self.shares[cid]), "id_type": "sync_share"}
            start = self.now()
            status, envelope, error = self.call("delete", fields, post=True)
            done = status == 200 and isinstance(envelope, dict) and envelope.get("success") is True
            with self.lock:
                (self.deleted_ok if done else self.deleted_unsure).add(cid)
            self.record(start, "delete", status, envelope, error, "")
            self.stop.wait(0.2)

    def adder(self):
        k = 0
        while not self.stop.is_set():
            k += 1
            cid = f"soakadd-{k}"
            r = self.ct("/usr/vorn/bin/qel-registry", "add", "--client", cid, "--name", f"Soak added {k}",
                        "--share", f"soakshare-{k}")
            with self.lock:
                if r.returncode == 0:
                    self.added_ok.add(cid)
                else:
                    self.added_failed[(r.stderr.strip().splitlines() or ["exit %d" % r.returncode])[-1][:120]] += 1
            self.stop.wait(1.0)

    # -------------------------------------------------------- disturbances

    def processes(self):
        """(main pid, zygote pid, worker pids) of the service, as the root sees them."""
        main = self.ct("systemctl", "show", "-p", "MainPID", "--value", UNIT).stdout.strip()
        kids = lambda p: self.ct("ps", "-o", "pid=", "--ppid", p).stdout.split() if p and p != "0" else []
        zygotes = kids(main)
        zygote = zygotes[0] if zygotes else ""
        return main, zygote, kids(zygote)

    def event(self, start, kind, detail=""):
        with self.lock:
            self.events.append((start, self.now(), kind, detail))

    def disturb(self):
        d = self.args.seconds
        plan = []  # (time, kind)
        for kind, every in (("worker kill", 10), ("reload", 20), ("semaphore removal", 5), ("logrotate", 60)):
            plan += [(t, kind) for t in range(every, d - 5, every)]
        zygote_kills = max(2, d // 600)
        plan += [(d * (i + 1) // (zygote_kills + 1) + 2, "zygote kill") for i in range(zygote_kills)]
        plan.append((d // 2 - 3, "full log disk"))
        plan.sort()
        rng = random.Random(13)
        for at, kind in plan:
            if self.stop.wait(max(0.0, at - self.now())):
                return
            start = self.now()
            if kind == "worker kill":
                _, _, workers = self.processes()
                if workers:
                    victim = rng.choice(workers)
                    self.ct("kill", "-KILL", victim)
                    self.event(start, kind, victim)
            elif kind == "zygote kill":
                _, zygote, _ = self.processes()
                if zygote:
                    self.ct("kill", "-KILL", zygote)
                    self.event(start, kind, zygote)
            elif kind == "reload":
                r = self.ct("systemctl", "reload", UNIT)
                self.event(start, kind, "ok" if r.returncode == 0 else r.stderr.strip()[:80])
            elif kind == "logrotate":
                r = self.ct("logrotate", "-f", "/etc/logrotate.d/vorn-webapi")
                self.event(start, kind, "ok" if r.returncode == 0 else r.stderr.strip()[:80])
            elif kind == "semaphore removal":
                r = self.ct("ipcrm", "-S", LOCK_KEY)
                self.event(start, kind, "removed" if r.returncode == 0 else "none there")
            elif kind == "full log disk":
                self.ct("sh", "-c", "dd if=/dev/zero of=/var/log/vorn-webapi/soak.filler bs=1M 2>/dev/null; true")
                self.stop.wait(min(20, max(5, d // 10)))
                self.ct("rm", "-f", "/var/log/vorn-webapi/soak.filler")
                self.event(start, kind, "filled, then freed")

    def sampler(self):
        # Every process of the root: the service's are the front end (its
        # main pid), the zygote (the front end's child that has children or
        # its only one) and the workers (the zygote's children).
        script = (
            "echo main $(systemctl show -p MainPID --value " + UNIT + "); "
            "for p in $(ps -e -o pid=); do s=/proc/$p/status; [ -r $s ] || continue; "
            "  echo $p $(awk '/^PPid:/ {print $2}' $s) $(ls /proc/$p/fd 2>/dev/null | wc -l) "
            "    $(awk '/^Threads:/ {print $2}' $s) $(awk '/^VmRSS:/ {print $2}' $s); "
            "done")
        while True:
            t = self.now()
            lines = self.ct("sh", "-c", script).stdout.splitlines()
            main = lines[0].split()[1] if lines and len(lines[0].split()) > 1 else ""
            rows = [r for r in (line.split() for line in lines[1:]) if len(r) >= 4]
            children = collections.defaultdict(list)
            for r in rows:
                children[r[1]].append(r[0])
            zygotes = {z for z in children.get(main, []) if children.get(z)} or set(children.get(main, [])[:1])
            with self.lock:
                for r in rows:
                    role = ("front end" if r[0] == main else "zygote" if r[0] in zygotes
                            else "worker" if r[1] in zygotes else None)
                    if role:
                        rss = int(r[4]) if len(r) > 4 else 0
                        self.samples.append((t, role, int(r[0]), int(r[2]), int(r[3]), rss))
            if self.stop.wait(self.args.sample_every):
                return

    # -------------------------------------------------------------- report

    def registry_pairs(self):
        """client -> set of its shares, from the registry file itself."""
        pairs = collections.defaultdict(set)
        section, running = None, None
        with open(self.args.root + REGISTRY, encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                line = line.rstrip("\n")
                if line.startswith("[") and line.endswith("]"):
                    section = line[1:-1]
                elif section and section.startswith("SHARE_") and line.startswith("RunningID="):
                    running = line[len("RunningID="):]
                    if running:
                        pairs[running].add(section[len("SHARE_"):])
        return pairs

    def cause(self, start, end):
        """The gravest disturbance from CAUSE_WINDOW before a request's start to its end."""
        found = {kind for (e_start, e_end, kind, _) in self.events
                 if e_start <= end and e_end >= start - CAUSE_WINDOW}
        for kind in GRAVITY:
            if kind in found:
                return "during a " + kind
        return "no disturbance"

    def report(self):
        out = []
        say = out.append
        a = self.args
        restarts = self.ct("systemctl", "show", "-p", "NRestarts", "--value", UNIT).stdout.strip()
        say(f"soak: {a.seconds} s, {a.clients} clients, {a.shares} shares; {a.readers} readers, {a.deleters} "
            f"deleters, 1 adder (qel-registry add); service restarts {restarts}")
        kinds = collections.Counter(e[2] for e in self.events)
        removed = sum(1 for e in self.events if e[2] == "semaphore removal" and e[3] == "removed")
        say("disturbances: " + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())) +
            f" ({removed} semaphores were there to remove)")
        by_method = collections.Counter(r[2] for r in self.requests)
        say("requests: " + ", ".join(f"{n} {m}" for m, n in sorted(by_method.items())))
        statuses = collections.Counter((r[2], r[3] if not r[5] else r[5]) for r in self.requests)
        say("answers by method and status: " + ", ".join(f"{m} {s}: {n}" for (m, s), n in sorted(statuses.items(),
            key=lambda x: (x[0][0], str(x[0][1])))))
        codes = collections.Counter((r[2], r[4]) for r in self.requests if r[4] is not None)
        if codes:
            say("error envelopes by method and code: " + ", ".join(f"{m} {c}: {n}" for (m, c), n in sorted(codes.items())))
        failures = collections.Counter()
        for (start, end, method, status, _, error, _) in self.requests:
            if error or status >= 500:
                what = error or f"{status} ({SERVER_CAUSE.get(status, 'server error')})"
                failures[(what, method, self.cause(start, end))] += 1
        say("5xx and requests without an answer, by cause (the server's, and the gravest disturbance near it):")
        if not failures:
            say("  none")
        for (what, method, why), n in sorted(failures.items()):
            say(f"  {what:<40} {method:<7} {why:<28} {n}")
        refused = sum(1 for r in self.requests if r[5] == "refused")
        unanswered = sum(1 for r in self.requests if r[5] and r[5] != "refused")
        say(f"refused connections: {refused}; requests without an answer: {unanswered}")
        for (k_start, _, kind, _) in self.events:
            if kind != "zygote kill":
                continue
            flying = [r for r in self.requests if r[0] < k_start < r[1]]
            after = sorted((r for r in self.requests if r[0] >= k_start and not r[5]), key=lambda r: r[1])
            told = collections.Counter(r[3] if not r[5] else r[5] for r in flying)
            first = (f"the first request sent after it answered {after[0][1] - k_start:.1f} s after the kill "
                     f"(a {after[0][2]} of {after[0][1] - after[0][0]:.1f} s)" if after else "no request sent after it answered")
            say(f"zygote kill at {k_start:.1f} s: {len(flying)} requests in flight, answered " +
                (", ".join(f"{n}x {w}" for w, n in sorted(told.items(), key=str)) or "-") + "; " + first)
        say(f"wrong answers: {len(self.wrong)}")
        for text in self.wrong[:5]:
            say("  " + text)
        for method in ("get", "list", "delete"):
            ms = sorted((r[1] - r[0]) * 1000 for r in self.requests if r[2] == method and r[3] == 200)
            if ms:
                say(f"{method} answered 200: median {ms[len(ms) // 2]:.0f} ms, 99th percentile "
                    f"{ms[min(len(ms) - 1, len(ms) * 99 // 100)]:.0f} ms, longest {ms[-1]:.0f} ms")

        pairs = self.registry_pairs()
        untouched = [c for c in self.names if c not in self.deleted_ok and c not in self.deleted_unsure]
        lost = [(c, s) for c in untouched for s in self.shares[c] if s not in pairs.get(c, set())]
        lost_added = [c for c in self.added_ok if f"soakshare-{c[8:]}" not in pairs.get(c, set())]
        still = [c for c in self.deleted_ok if pairs.get(c)]
        unsure_released = [c for c in self.deleted_unsure if not pairs.get(c)]
        say(f"lost pairings: {len(lost)} shares of the {len(untouched)} clients that no delete named; "
            f"{len(lost_added)} of {len(self.added_ok)} pairings added with qel-registry add")
        for c, s in lost[:5]:
            say(f"  lost: {s} of {c}")
        say(f"deletes answered success: {len(self.deleted_ok)}, of which still paired at the end: {len(still)}; "
            f"deletes without success: {len(self.deleted_unsure)}, of which released at the end: {len(unsure_released)}")
        audit = [json.loads(line) for line in
                 self.ct("sh", "-c", "zcat -f /var/log/vorn-webapi/audit.log*").stdout.splitlines()
                 if line.startswith("{") and '"method":"delete"' in line]
        answered = sum(1 for r in self.requests if r[2] == "delete" and not r[5])
        say(f"audit journal: {len(audit)} delete entries for {answered} deletes answered; "
            f"{sum(1 for e in audit if 'gone' in e)} with the pairings read back as gone, "
            f"{sum(1 for e in audit if e.get('read_back_failed'))} whose read-back failed")
        if self.added_failed:
            say("qel-registry add failed: " + "; ".join(f"{n}x {t}" for t, n in self.added_failed.items()))
        check = self.ct("/usr/vorn/bin/qel-registry", "check")
        say("qel-registry check at the end: " + ("whole" if check.returncode == 0 else
            "FAILED: " + (check.stdout + check.stderr).strip()[:200]))

        say(f"processes of the service (sampled every {a.sample_every} s): first, largest and last sample")
        say(f"  {'role':<10} {'what':<10} {'first':>8} {'largest':>8} {'last':>8}")
        for role in ("front end", "zygote", "worker"):
            rows = [s for s in self.samples if s[1] == role]
            if not rows:
                continue
            times = sorted({s[0] for s in rows})
            for what, index, combine in (("fds", 3, max), ("threads", 4, max), ("rss KiB", 5, max)):
                per_time = [combine(s[index] for s in rows if s[0] == t) for t in times]
                label = what if role != "worker" else what + "*"
                say(f"  {role:<10} {label:<10} {per_time[0]:>8} {max(per_time):>8} {per_time[-1]:>8}")
        say("  (* the largest worker at each sample)")
        fronts = sorted({s[2] for s in self.samples if s[1] == "front end"})
        say(f"  front ends seen: {len(fronts)} (each zygote kill starts a new one)")
        text = "\n".join(out) + "\n"
        with open(os.path.join(a.out, "report.txt"), "w") as f:
            f.write(text)
        with open(os.path.join(a.out, "requests.csv"), "w") as f:
            f.write("start_s,end_s,method,status,code,error,wrong\n")
            for r in self.requests:
                f.write(",".join("" if v is None else str(v).replace(",", ";") for v in r) + "\n")
        with open(os.path.join(a.out, "events.csv"), "w") as f:
            f.write("start_s,end_s,kind,detail\n")
            for e in self.events:
                f.write(",".join(str(v).replace(",", ";") for v in e) + "\n")
        with open(os.path.join(a.out, "samples.csv"), "w") as f:
            f.write("t_s,role,pid,fds,threads,rss_kb\n")
            for s in self.samples:
                f.write(",".join(str(v) for v in s) + "\n")
        print(text, end="")
        return 1 if lost or lost_added or self.wrong or refused or unanswered or check.returncode != 0 else 0

    def run(self):
        self.keepers_set = set(self.keepers)
        threads = [threading.Thread(target=self.sampler)]
        threads += [threading.Thread(target=self.reader, args=(i,)) for i in range(self.args.readers)]
        threads += [threading.Thread(target=self.deleter) for _ in range(self.args.deleters)]
        threads += [threading.Thread(target=self.adder), threading.Thread(target=self.disturb)]
        for t in threads:
            t.start()
        self.stop.wait(self.args.seconds)
        self.stop.set()
        for t in threads:
            t.join()
        # The service settles (a restart under way) before the registry is read.
        for _ in range(100):
            if self.call("list", {"limit": "0"})[0] == 200:
                break
            time.sleep(0.2)
        return self.report()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--leader", type=int, required=True, help="pid of the booted root's init")
    p.add_argument("--root", required=True, help="the booted root's directory")
    p.add_argument("--out", required=True)
    p.add_argument("--seconds", type=int, default=180)
    p.add_argument("--clients", type=int, default=5000)
    p.add_argument("--shares", type=int, default=17435)
    p.add_argument("--readers", type=int, default=4)
    p.add_argument("--deleters", type=int, default=1)
    p.add_argument("--sample-every", type=int, default=5)
    raise SystemExit(Soak(p.parse_args()).run())


if __name__ == "__main__":
    main()
