"""The load generators, each reporting the units of work it saw completed,
and the system-call counter that watches a proxy while one runs."""

import collections
import csv
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request
from dataclasses import dataclass

TIMEOUT_MARGIN = 60
WRK_THREADS = 2
CONNECTIONS = 50
BULK_CHUNK = 1 << 20
# Any first bytes but a GET make the mixed backend sink the stream.
BULK_GREETING = b"BULK\r\n"
SCRAPE_INTERVAL = 1.0
# The bulk stream reaches its pace before the latency beside it is measured.
BULK_RAMP = 1.0
TRACER_ATTACH = 1.0


def iperf3(port, seconds):
    """Receiver-side Gbit/s and the bytes received."""
    out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-J"],
                         capture_output=True, text=True, timeout=seconds + TIMEOUT_MARGIN)
    report = json.loads(out.stdout)
    if "error" in report:
        raise RuntimeError(f"iperf3: {report['error']}")
    received = report["end"]["sum_received"]
    return received["bits_per_second"] / 1e9, received["bytes"]


@dataclass
class WrkResult:
    rate: float  # requests per second
    completed: int  # requests answered; with Connection: close, connections served
    p99_ms: float  # with --latency only
    errors: int  # socket errors and non-2xx answers


def wrk(port, seconds, *options, prefix=()):
    """prefix goes before the command, such as a taskset that pins it."""
    run = subprocess.run([*prefix, "wrk", f"-t{WRK_THREADS}", f"-c{CONNECTIONS}", f"-d{seconds}s", *options,
                          f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=seconds + TIMEOUT_MARGIN)
    out = run.stdout
    completed = re.search(r"(\d+) requests in", out)
    if run.returncode or not completed:
        raise RuntimeError(f"wrk: {(run.stderr or out).strip()[:500]}")
    completed = int(completed.group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99_ms = float(p99.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[p99.group(2)] if p99 else None
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    return WrkResult(rate, completed, p99_ms, errors + (int(non2xx.group(1)) if non2xx else 0))


def new_connections(port, seconds, prefix=()):
    return wrk(port, seconds, "-H", "Connection: close", prefix=prefix)


def keepalive(port, seconds, prefix=()):
    return wrk(port, seconds, "--latency", prefix=prefix)


@dataclass(frozen=True)
class Pipeline:
    size: int  # bytes per value
    depth: int  # requests in flight per connection

    @property
    def key(self):
        return f"{self.size}x{self.depth}"

    @property
    def label(self):
        return f"{self.size:,} B values, {self.depth} in flight"


# About 8 KB per batch, and 16 KB: messages from 512 B to 16 KiB in flight.
PIPELINES = (Pipeline(512, 16), Pipeline(4096, 4))


def redis_benchmark(port, pipeline, requests):
    """SET then GET of one key, requests of each, through port: the
    operations done and the seconds they took."""
    argv = ["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-c", str(CONNECTIONS),
            "-P", str(pipeline.depth), "-d", str(pipeline.size), "-n", str(requests), "-t", "set,get", "--csv"]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    rates = {row["test"]: float(row["rps"]) for row in csv.DictReader(out.stdout.splitlines())}
    if out.returncode or set(rates) != {"SET", "GET"} or not all(rates.values()):
        raise RuntimeError(f"redis-benchmark: {out.stderr.strip() or out.stdout.strip()}"[:500])
    return 2 * requests, sum(requests / rate for rate in rates.values())


def pipeline_requests(port, pipeline, seconds):
    """How many requests of each command take the backend, reached directly,
    about half of seconds: through a proxy, about seconds."""
    probe = 20000 * pipeline.depth
    ops, took = redis_benchmark(port, pipeline, probe)
    return max(probe, int(round(ops / took * seconds / 4, -4)))


class BulkStream:
    """One stream of zeros to the mixed backend while the with-block runs;
    gbits is the sender's rate afterwards."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(BULK_GREETING)
        self.stopping = threading.Event()
        self.sent = 0
        self.gbits = None
        self.error = None
        self.thread = threading.Thread(target=self._send)

    def _send(self):
        chunk = bytes(BULK_CHUNK)
        try:
            while not self.stopping.is_set():
                self.sock.sendall(chunk)
                self.sent += len(chunk)
        except OSError as error:
            self.error = error

    def __enter__(self):
        self.started = time.monotonic()
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopping.set()
        self.thread.join()
        self.gbits = self.sent * 8 / (time.monotonic() - self.started) / 1e9
        self.sock.close()


class Scraper:
    """GETs url with a bearer token every second while the with-block runs;
    statuses counts the answers (or the error names)."""

    def __init__(self, url, token):
        self.request = urllib.request.Request(url, headers={"Authorization": f"Bearer {token}"})
        self.stopping = threading.Event()
        self.statuses = collections.Counter()
        self.thread = threading.Thread(target=self._scrape)

    def _scrape(self):
        while not self.stopping.wait(SCRAPE_INTERVAL):
            try:
                with urllib.request.urlopen(self.request, timeout=SCRAPE_INTERVAL) as answer:
                    answer.read()
                    self.statuses[answer.status] += 1
            except urllib.error.HTTPError as error:
                self.statuses[error.code] += 1
            except OSError as error:
                self.statuses[type(error).__name__] += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopping.set()
        self.thread.join()


class Lister:
    """Fetches url over and over with curl, in processes of their own so that
    they take nothing from the one measuring, while the with-block runs;
    statuses counts the answers."""

    def __init__(self, url):
        self.url = url
        self.statuses = collections.Counter()

    def __enter__(self):
        self.proc = subprocess.Popen(
            ["bash", "-c", 'while curl -s -o /dev/null -w "%{http_code}\\n" "$0"; do :; done', self.url],
            stdout=subprocess.PIPE, text=True, start_new_session=True)
        return self

    def __exit__(self, *_):
        os.killpg(self.proc.pid, signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=TIMEOUT_MARGIN)
        self.statuses.update(out.split())


def perf_works():
    out = subprocess.run(["perf", "stat", "-e", "raw_syscalls:sys_enter", "true"],
                         capture_output=True, text=True, timeout=30)
    return out.returncode == 0


class SyscallCounter:
    """Counts the system calls of processes (all their threads) while the
    with-block runs: perf's raw_syscalls:sys_enter tracepoint where it works,
    strace -c -f otherwise. count holds the total afterwards."""

    def __init__(self, pids, use_perf, output):
        self.use_perf = use_perf
        self.output = output
        if use_perf:
            argv = ["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", str(self.output),
                    "-p", ",".join(map(str, pids))]
        else:
            argv = ["strace", "-c", "-f", "-o", str(self.output), *[a for p in pids for a in ("-p", str(p))]]
        self.argv = argv
        self.count = None

    def __enter__(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        # Neither tool says when it has attached to every thread.
        time.sleep(TRACER_ATTACH)
        return self

    def __exit__(self, *_):
        self.proc.send_signal(signal.SIGINT)
        _, err = self.proc.communicate(timeout=TIMEOUT_MARGIN)
        text = self.output.read_text() if self.output.exists() else ""
        self.count = self._perf_count(text) if self.use_perf else self._strace_count(text)
        if self.count is None:
            raise RuntimeError(f"{self.argv[0]} counted nothing: {err.strip()[:300]}")

    @staticmethod
    def _perf_count(text):
        for line in text.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter" and fields[0].isdigit():
                return int(fields[0])
        return None

    @staticmethod
    def _strace_count(text):
        for line in text.splitlines():
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])
        return None
