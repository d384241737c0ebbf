#!/usr/bin/env python3
"""What the access log costs: Melzo's CPU time per relay (user + system,
from /proc) with the log off, to /dev/null, and to a pipe whose reader
takes a line now and then, each the same short-connection load against an
echo backend. The modes run in rotated order for several rounds; medians
are printed. Usage: bench/access_log.py [melzo binary...] (default
build/melzo); Melzo is pinned to CPUs 0-1, the load and backend to the rest."""

import asyncio
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from lab import cpu_seconds, free_ports  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SECONDS = 4
WORKERS = 64
ROUNDS = 5
MELZO_CPUS = "0,1"
LOAD_CPUS = ",".join(str(c) for c in range(2, os.cpu_count() or 4))


async def serve_echo(reader, writer):
    data = await reader.read(65536)
    writer.write(data)
    await writer.drain()
    writer.close()


async def one_relay(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"ping")
    await writer.drain()
    got = await reader.read(64)
    writer.close()
    return got == b"ping"


async def load(port, seconds):
    """Relays completed by WORKERS clients, each one relay after another."""
    done = 0
    end = time.monotonic() + seconds

    async def worker():
        nonlocal done
        while time.monotonic() < end:
            if await one_relay(port):
                done += 1

    await asyncio.gather(*(worker() for _ in range(WORKERS)))
    return done


def start_melzo(binary, port, webport, backend, mode):
    env = dict(os.environ)
    stdout = subprocess.DEVNULL
    slow_reader = None
    if mode != "off":
        env["MELZO_ACCESS_LOG"] = "stdout"
    if mode == "slow_pipe":
        # A reader that takes one small read every 10 ms: far behind the log.
        slow_reader = subprocess.Popen(
            [sys.executable, "-c", "import os,sys,time\nwhile os.read(0, 512): time.sleep(0.01)"],
            stdin=subprocess.PIPE)
        stdout = slow_reader.stdin
    proc = subprocess.Popen(["taskset", "-c", MELZO_CPUS, binary, "-port", str(port), "-webport", str(webport),
                             "-backend", f"127.0.0.1:{backend}"], stdout=stdout, stderr=subprocess.DEVNULL,
                            env=env)
    return proc, slow_reader


def wait_open(port):
    import socket
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


async def measure(binary, mode, backend):
    port, webport = free_ports(2)
    proc, slow_reader = start_melzo(binary, port, webport, backend, mode)
    try:
        wait_open(webport)
        await load(port, 0.5)  # warm up
        before = cpu_seconds(proc.pid)
        done = await load(port, SECONDS)
        used = cpu_seconds(proc.pid) - before
        return used / done * 1e6, done / SECONDS
    finally:
        proc.kill()
        proc.wait()
        if slow_reader:
            slow_reader.kill()
            slow_reader.wait()


async def main():
    os.sched_setaffinity(0, {int(c) for c in LOAD_CPUS.split(",")})
    binaries = sys.argv[1:] or [str(ROOT / "build" / "melzo")]
    server = await asyncio.start_server(serve_echo, "127.0.0.1", 0, backlog=1024)
    backend = server.sockets[0].getsockname()[1]
    contenders = [(b, m) for b in binaries for m in ("off", "dev_null", "slow_pipe")]
    results = {c: [] for c in contenders}
    for round_ in range(ROUNDS):
        shift = round_ % len(contenders)
        for contender in contenders[shift:] + contenders[:shift]:
            results[contender].append(await measure(*contender, backend))
    print(f"{ROUNDS} rounds of {SECONDS} s, {WORKERS} clients; Melzo on CPUs {MELZO_CPUS}, load on {LOAD_CPUS}")
    for (binary, mode), figures in results.items():
        cpu = statistics.median(f[0] for f in figures)
        rate = statistics.median(f[1] for f in figures)
        print(f"{binary:40} {mode:10} {cpu:7.1f} us CPU/relay  {rate:8.0f} relays/s")


if __name__ == "__main__":
    asyncio.run(main())
