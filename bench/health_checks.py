#!/usr/bin/env python3
"""What health checks cost: Melzo with 1,000 echo backends, health checks
off and on (MELZO_HEALTH_CHECK=1s, a plain TCP check, and a PING/+PONG
exchange), first idle, then under a short-connection load. Gives Melzo's
CPU time (user + system, from /proc) per health check, from the idle runs,
and per relayed connection under load, checks off and on. Contenders run in
rotated order for several rounds; medians are printed. Usage:
bench/health_checks.py [melzo binary] (default build/melzo); Melzo is
pinned to CPUs 0-1, the backends and the load to the rest."""

import asyncio
import os
import statistics
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from access_log import WORKERS, load  # noqa: E402  the same short-connection load
from lab import cpu_seconds, raise_open_files  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
BACKENDS = 1000
SECONDS = 5
ROUNDS = 3
TOKEN = "bench"
MELZO_CPUS = "0,1"
LOAD_CPUS = ",".join(str(c) for c in range(2, os.cpu_count() or 4))
CHECKS = {
    "off": {},
    "tcp": {"MELZO_HEALTH_CHECK": "1s"},
    "ping": {"MELZO_HEALTH_CHECK": "1s", "MELZO_HEALTH_SEND": "PING\\r\\n", "MELZO_HEALTH_EXPECT": "+PONG"},
}


async def serve(reader, writer):
    """Echoes a relay's bytes; answers a check's PING."""
    while data := await reader.read(65536):
        writer.write(b"+PONG\r\n" if data == b"PING\r\n" else data)
        await writer.drain()
    writer.close()


def checks_done(webport):
    """Health checks counted so far, over every backend."""
    request = urllib.request.Request(f"http://127.0.0.1:{webport}/metrics",
                                     headers={"Authorization": f"Bearer {TOKEN}"})
    text = urllib.request.urlopen(request, timeout=30).read().decode()
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
               if line.startswith("melzo_backend_health_checks_total{"))


def free_port():
    """A port free on every address, as Melzo listens."""
    with socket.socket(socket.AF_INET6) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


def start_melzo(binary, checks, backends):
    """Melzo on free ports, tried again on others should another program
    (another benchmark on this shared machine) take one first."""
    for _ in range(5):
        port, webport = free_port(), free_port()
        args = ["taskset", "-c", MELZO_CPUS, binary, "-port", str(port), "-webport", str(webport)]
        for b in backends:
            args += ["-backend", f"127.0.0.1:{b}"]
        env = {**os.environ, "MELZO_TOKEN": TOKEN, **CHECKS[checks]}
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        while proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", webport), timeout=1).close()
                return proc, port, webport
            except OSError:
                time.sleep(0.05)
    raise RuntimeError("melzo never listened")


async def measure(binary, checks, loaded, backends):
    proc, port, webport = await asyncio.to_thread(start_melzo, binary, checks, backends)
    try:
        await asyncio.sleep(1.5)  # every backend checked once
        before_checks = checks_done(webport) if checks != "off" else 0
        before = cpu_seconds(proc.pid)
        done = await load(port, SECONDS) if loaded else await asyncio.sleep(SECONDS) or 0
        used = cpu_seconds(proc.pid) - before
        checked = checks_done(webport) - before_checks if checks != "off" else 0
        return used, done, checked
    finally:
        proc.kill()
        proc.wait()


async def main():
    raise_open_files()
    os.sched_setaffinity(0, {int(c) for c in LOAD_CPUS.split(",")})
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "melzo")
    servers = [await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024) for _ in range(BACKENDS)]
    backends = [s.sockets[0].getsockname()[1] for s in servers]
    contenders = [(checks, loaded) for loaded in (False, True) for checks in CHECKS]
    results = {c: [] for c in contenders}
    for round_ in range(ROUNDS):
        shift = round_ % len(contenders)
        for contender in contenders[shift:] + contenders[:shift]:
            results[contender].append(await measure(binary, *contender, backends))
    print(f"{BACKENDS} backends, {ROUNDS} rounds of {SECONDS} s; Melzo on CPUs {MELZO_CPUS}, "
          f"backends and {WORKERS} clients on {LOAD_CPUS}")
    idle_off = statistics.median(r[0] for r in results[("off", False)])
    for checks in CHECKS:
        idle = results[(checks, False)]
        cpu = statistics.median(r[0] for r in idle)
        line = f"idle     checks {checks:4}  {cpu / SECONDS * 100:6.2f}% of a CPU"
        if checks != "off":
            per_check = statistics.median((r[0] - idle_off) / r[2] for r in idle)
            rate = statistics.median(r[2] for r in idle) / SECONDS
            line += f"  {rate:6.0f} checks/s  {per_check * 1e6:6.1f} us CPU/check (over idle, checks off)"
        print(line)
    # The checks' own CPU, as the idle runs measured it, is spread over the
    # relays of a run; taken out, what is left is what checks on cost the
    # relays themselves.
    loaded_off = statistics.median(r[0] / r[1] for r in results[("off", True)])
    for checks in CHECKS:
        runs = results[(checks, True)]
        idle_checks = statistics.median(r[0] for r in results[(checks, False)]) - idle_off
        per_relay = statistics.median(r[0] / r[1] for r in runs)
        relay_only = statistics.median((r[0] - idle_checks) / r[1] for r in runs)
        rate = statistics.median(r[1] for r in runs) / SECONDS
        print(f"loaded   checks {checks:4}  {per_relay * 1e6:6.1f} us CPU/relay  "
              f"(+{(per_relay - loaded_off) * 1e6:6.1f}; checks' own taken out "
              f"+{(relay_only - loaded_off) * 1e6:6.1f})  {rate:7.0f} relays/s")


if __name__ == "__main__":
    asyncio.run(main())
