#!/usr/bin/env python3
"""Upgrades under load: short echo connections at a steady rate through
Melzo while it is upgraded in place (SIGUSR2, MELZO_UPGRADE=on) again and
again, against the same load through plain restarts (SIGTERM, then a new
process at once). Counts the connections that failed (refused, reset or
cut) and times each switch: from SIGUSR2 to the new process's "is serving"
line, or from SIGTERM to the new process accepting.

    bench/upgrade.py --melzo build/melzo --rate 2000 --switches 10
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


def run(mode, melzo, rate, switches, workers):
    directory = tempfile.mkdtemp(prefix="melzo-upgrade-")
    binary = os.path.join(directory, "melzo")
    shutil.copy2(melzo, binary)
    port, webport, backend_port = free_port(), free_port(), free_port()
    ready = multiprocessing.Event()
    backend = multiprocessing.Process(target=echo_server, args=(backend_port, ready), daemon=True)
    backend.start()
    ready.wait(10)
    # Both modes drain: the old process finishes the connections it accepted.
    env = dict(os.environ, MELZO_UPGRADE="on", MELZO_DRAIN_TIMEOUT="10s")
    log_path = os.path.join(directory, "log")
    log = open(log_path, "wb")
    current = start(binary, port, webport, backend_port, env, log)
    pid = current.pid
    while not accepting(webport):
        time.sleep(0.01)
    stop = multiprocessing.Event()
    done = multiprocessing.Value("q", 0)
    failed = multiprocessing.Value("q", 0)
    loads = [multiprocessing.Process(target=load_worker, args=(port, rate / workers, stop, done, failed))
             for _ in range(workers)]
    for p in loads:
        p.start()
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
        stop.set()
        for p in loads:
            p.join(20)
        os.kill(pid, signal.SIGKILL)
        backend.kill()
    return done.value, failed.value, times


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--melzo", default="build/melzo")
    parser.add_argument("--rate", type=float, default=2000, help="short connections per second")
    parser.add_argument("--switches", type=int, default=10)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--modes", default="upgrade,restart")
    args = parser.parse_args()
    print("| mode | connections | failed | switch time, median (max) |")
    print("|---|---|---|---|")
    for mode in args.modes.split(","):
        ok, failed, times = run(mode, os.path.abspath(args.melzo), args.rate, args.switches, args.workers)
        print(f"| {mode} | {ok + failed} | {failed} | {statistics.median(times) * 1000:.0f} ms "
              f"({max(times) * 1000:.0f} ms) |", flush=True)


if __name__ == "__main__":
    main()
