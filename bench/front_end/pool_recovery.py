#!/usr/bin/env python3
"""How fast vorn-webapi serve replaces workers that die while idle.

Starts serve with 15 workers, then ten times kills 5 idle workers at once
and times until the zygote has 15 live children again, none of them a
killed one. Prints the median and the worst round. The figure includes the
polling of /proc, so it is an upper bound.

  sudo python3 bench/front_end/pool_recovery.py build/host/vorn-webapi build/libQELServerPair.so
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

WORKERS, KILLED, ROUNDS = 15, 5, 10


def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            st = open(f"/proc/{d}/stat").read()
        except OSError:
            continue
        rest = st[st.rindex(")") + 2:].split()
        if int(rest[1]) == pid and rest[0] != "Z":
            out.append(int(d))
    return out


def main():
    host, module = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as scratch:
        server = subprocess.Popen(
            [host, "serve", "--module", module, "--listen", "127.0.0.1:0", "--workers", str(WORKERS),
             "--token-file", os.path.join(scratch, "token")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            server.stdout.readline()
            zygote = children(server.pid)[0]
            times = []
            for _ in range(ROUNDS):
                deadline = time.monotonic() + 10
                while len(children(zygote)) != WORKERS and time.monotonic() < deadline:
                    time.sleep(0.01)
                victims = children(zygote)[:KILLED]
                start = time.monotonic()
                for v in victims:
                    os.kill(v, signal.SIGKILL)
                while time.monotonic() < start + 10:
                    now = children(zygote)
                    if len(now) == WORKERS and not set(now) & set(victims):
                        break
                    time.sleep(0.001)
                times.append(time.monotonic() - start)
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait()
    times.sort()
    print(f"{KILLED} of {WORKERS} idle workers killed: back to {WORKERS} in a median of "
          f"{times[len(times) // 2] * 1000:.1f} ms, worst {times[-1] * 1000:.1f} ms over {ROUNDS} rounds")


if __name__ == "__main__":
    main()
