#!/usr/bin/env python3
"""Upgrades under load: short echo connections at a steady rate through
Melzo while it is upgraded in place (SIGUSR2, MELZO_UPGRADE=on) again and
again, against the same load through plain restarts (SIGTERM, then a new
process at once). Counts the connections that failed (refused, reset or
cut) and times each switch: from SIGUSR2 to the new process's "is serving"
line, or from SIGTERM to the new process accepting.

    bench/upgrade.py --melzo build/melzo --rate 2000 --switches 10
    bench/upgrade.py --load wrk --switches 10

The default load is Python's: each short connection sends a few bytes to an
echo backend and checks they come back, at a fixed rate, which a loaded
machine may not reach. With --load wrk, `wrk -H "Connection: close"` makes
a new connection per request to an nginx answering "hello", as fast as it
can; its socket errors and non-2xx replies count as failed.
"""
import argparse
import multiprocessing
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time

from backends import http
from lab import Lab

PAYLOAD = b"ping\n" * 8


def echo_server(port, ready):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(4096)
    ready.set()

    def serve(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def load_worker(port, rate, stop, done, failed):
    pause = 1.0 / rate
    next_at = time.monotonic()
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(PAYLOAD)
                s.shutdown(socket.SHUT_WR)
                got = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            if got != PAYLOAD:
                raise OSError("cut")
            with done.get_lock():
                done.value += 1
        except OSError:
            with failed.get_lock():
                failed.value += 1
        next_at += pause
        time.sleep(max(0.0, next_at - time.monotonic()))


class PythonLoad:
    """Short echo connections at `rate` a second, over `workers` processes."""

    def __init__(self, port, rate, workers):
        self.stop_event = multiprocessing.Event()
        self.done = multiprocessing.Value("q", 0)
        self.failed = multiprocessing.Value("q", 0)
        self.procs = [multiprocessing.Process(target=load_worker,
                                              args=(port, rate / workers, self.stop_event, self.done,
                                                    self.failed))
                      for _ in range(workers)]
        for proc in self.procs:
            proc.start()

    def stop(self):
        """(connections served, connections failed)."""
        self.stop_event.set()
        for proc in self.procs:
            proc.join(20)
        return self.done.value, self.failed.value


class WrkLoad:
    """wrk with a new connection per request, until stopped."""

    def __init__(self, port):
        self.proc = subprocess.Popen(
            ["wrk", "-t2", "-c50", "-d3600s", "-H", "Connection: close", f"http://127.0.0.1:{port}/"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out = self.proc.communicate(20)[0]
        served = int(re.search(r"(\d+) requests in", out).group(1))
        errors = re.search(r"connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        failed = (sum(map(int, errors.groups())) if errors else 0) + (int(non_2xx.group(1)) if non_2xx else 0)
        return served - (int(non_2xx.group(1)) if non_2xx else 0), failed


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepting(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def start(binary, port, webport, backend_port, env, log):
    return subprocess.Popen([binary, "-port", str(port), "-webport", str(webport),
                             "-backend", f"127.0.0.1:{backend_port}"],
                            env=env, stdout=log, stderr=log)


def run(mode, melzo, load_kind, rate, switches, workers):
    directory = tempfile.mkdtemp(prefix="melzo-upgrade-")
    binary = os.path.join(directory, "melzo")
    shutil.copy2(melzo, binary)
    port, webport = free_port(), free_port()
    lab = Lab(directory, 2)
    if load_kind == "wrk":
        backend_port = http(lab)[0]
    else:
        backend_port = free_port()
        ready = multiprocessing.Event()
        lab_backend = multiprocessing.Process(target=echo_server, args=(backend_port, ready), daemon=True)
        lab_backend.start()
        ready.wait(10)
    # Both modes drain: the old process finishes the connections it accepted.
    env = dict(os.environ, MELZO_UPGRADE="on", MELZO_DRAIN_TIMEOUT="10s")
    log_path = os.path.join(directory, "log")
    log = open(log_path, "wb")
    current = start(binary, port, webport, backend_port, env, log)
    pid = current.pid
    while not accepting(webport):
        time.sleep(0.01)
    load = WrkLoad(port) if load_kind == "wrk" else PythonLoad(port, rate, workers)
    started = time.monotonic()
    times = []
    spawned = []
    try:
        for _ in range(switches):
            time.sleep(1.0)
            fresh = binary + ".new"
            shutil.copy2(melzo, fresh)
            os.replace(fresh, binary)
            began = time.monotonic()
            if mode == "upgrade":
                seen = len(re.findall(rb"is serving", open(log_path, "rb").read()))
                os.kill(pid, signal.SIGUSR2)
                while True:
                    text = open(log_path, "rb").read()
                    found = re.findall(rb"Upgrade: process (\d+) is serving", text)
                    if len(found) > seen:
                        pid = int(found[-1])
                        break
                    time.sleep(0.001)
            else:
                os.kill(pid, signal.SIGTERM)
                current.wait()
                current = start(binary, port, webport, backend_port, env, log)
                spawned.append(current)
                pid = current.pid
                while not accepting(webport):
                    time.sleep(0.001)
            times.append(time.monotonic() - began)
        time.sleep(1.0)
    finally:
        done, failed = load.stop()
        elapsed = time.monotonic() - started
        os.kill(pid, signal.SIGKILL)
        if load_kind == "wrk":
            lab.stop_all()
        else:
            lab_backend.kill()
    return done, failed, elapsed, times


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--melzo", default="build/melzo")
    parser.add_argument("--rate", type=float, default=2000, help="short connections per second")
    parser.add_argument("--switches", type=int, default=10)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--modes", default="upgrade,restart")
    parser.add_argument("--load", choices=("python", "wrk"), default="python")
    args = parser.parse_args()
    print("| mode | connections | per second | failed | switch time, median (max) |")
    print("|---|---|---|---|---|")
    for mode in args.modes.split(","):
        ok, failed, elapsed, times = run(mode, os.path.abspath(args.melzo), args.load, args.rate,
                                         args.switches, args.workers)
        print(f"| {mode} | {ok + failed} | {(ok + failed) / elapsed:.0f} | {failed} | "
              f"{statistics.median(times) * 1000:.0f} ms ({max(times) * 1000:.0f} ms) |", flush=True)


if __name__ == "__main__":
    main()
