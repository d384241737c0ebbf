"""The open-loop figures: each proxy pinned to CPUs of its own, the load and
the backend on others, offered fixed shares of the best peer's closed-loop
peak by bench/openloop_load.cpp; CPU per unit, latency percentiles from each
request's intended start, and the requests a proxy left unanswered. Then a
pass under perf stat at the lighter shares: context switches and system
calls per unit."""

import os
import re
import signal
import subprocess
import time
from dataclasses import dataclass

import loads

SHARES = (0.25, 0.50, 0.75, 0.90)
PERF_SHARES = (0.25, 0.50)
KINDS = {"keepalive": "keep-alive requests", "conn": "new connections"}
CONNECTIONS = loads.CONNECTIONS
THREADS = 2
# A client gives a request up this long after its intended start.
GIVE_UP_SECONDS = 5
PERF_EVENTS = ("context-switches", "raw_syscalls:sys_enter")


def key(kind, share):
    """The prefix of a figure's key, such as ol_conn_25."""
    return f"ol_{kind}_{round(share * 100)}"


@dataclass(frozen=True)
class Cpus:
    proxy: str
    load: str
    backend: str
    shared: bool  # too few CPUs to keep them apart


def cpu_sets():
    """Two CPUs for the proxy, two for the load and two for the backend where
    there are six, the load and backend sharing two where there are four, and
    all shared below that."""
    cpus = sorted(os.sched_getaffinity(0))
    spell = lambda chosen: ",".join(map(str, chosen))
    if len(cpus) >= 6:
        return Cpus(spell(cpus[0:2]), spell(cpus[2:4]), spell(cpus[4:6]), False)
    if len(cpus) >= 4:
        return Cpus(spell(cpus[0:2]), spell(cpus[2:4]), spell(cpus[2:4]), False)
    every = spell(cpus)
    return Cpus(every, every, every, True)


@dataclass
class OpenLoopResult:
    offered: int
    completed: int
    closed_without_reply: int
    timed_out: int
    connect_failed: int
    p50_us: int
    p99_us: int
    p999_us: int
    max_us: int
    errors: str = ""  # what failed in the load itself, one errno a line


def offer(binary, cpus, port, kind, rate, seconds):
    argv = ["taskset", "-c", cpus, binary, str(port), kind, f"{rate:.0f}", str(seconds), str(CONNECTIONS),
            str(THREADS), str(GIVE_UP_SECONDS)]
    out = subprocess.run(argv, capture_output=True, text=True,
                         timeout=seconds + GIVE_UP_SECONDS + loads.TIMEOUT_MARGIN)
    figures = dict(re.findall(r"(\w+)=(\d+)", out.stdout))
    if out.returncode or "completed" not in figures:
        raise RuntimeError(f"openloop_load: {(out.stderr or out.stdout).strip()[:500]}")
    return OpenLoopResult(**{k: int(v) for k, v in figures.items()}, errors=out.stderr.strip())


def closed_loop_peak(cpus, port, kind, seconds):
    load = loads.new_connections if kind == "conn" else loads.keepalive
    return load(port, seconds, prefix=["taskset", "-c", cpus]).rate


class PerfCounter:
    """Counts PERF_EVENTS over processes (all their threads) while the
    with-block runs; counts maps each event to its total afterwards."""

    def __init__(self, pids, output):
        self.output = output
        self.argv = ["perf", "stat", "-x,", "-e", ",".join(PERF_EVENTS), "-o", str(output),
                     "-p", ",".join(map(str, pids))]
        self.counts = {}

    def __enter__(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        time.sleep(loads.TRACER_ATTACH)
        return self

    def __exit__(self, *_):
        self.proc.send_signal(signal.SIGINT)
        self.proc.communicate(timeout=loads.TIMEOUT_MARGIN)
        for line in self.output.read_text().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] in PERF_EVENTS and fields[0].isdigit():
                self.counts[fields[2]] = int(fields[0])
