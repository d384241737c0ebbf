"""Melzo side by side with HAProxy and nginx on loopback.

Starts a bulk backend (iperf3), an HTTP backend (nginx) and a holding backend
(this script with --hold), then measures a direct connection and each proxy in
turn, and writes bench/RESULTS.md and bench/results.png. Run it through
bench/run, which installs and builds what it needs.
"""

import argparse
import asyncio
import datetime
import glob
import json
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent

RUNS = 3
SECONDS = 5
CLIENT_TIMEOUT = SECONDS + 30
IDLE_RELAYS = 4000
CAPACITY_STEPS = (8000, 10000)
OPEN_FILES = 20000
BACKENDS_MANY = 1000
RELAY_BATCH = 250
ECHO_TIMEOUT = 10
START_TIMEOUT = 10

# HAProxy keeps two descriptors per splice pipe on top of two per relay; fewer
# pipes than its default leave room for 9,500 relays within the limit, and one
# bulk stream needs only a few.
HAPROXY_MAXCONN = 9500
HAPROXY_MAXPIPES = 400

NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"


class Lab:
    """The temporary folder, the free ports and every process started, so all
    of it goes away however the run ends."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.procs = []
        self.notes = {}
        self._ports = iter(free_ports(BACKENDS_MANY + 50))

    def note(self, subject, detail):
        """Keeps the first detail of each subject and how often it came up."""
        count, first = self.notes.get(subject, (0, detail))
        self.notes[subject] = (count + 1, first)

    def port(self):
        return next(self._ports)

    def subfolder(self, name):
        path = self.folder / name
        path.mkdir()
        return path

    def start(self, name, argv, open_files=None):
        if open_files:
            argv = ["prlimit", f"--nofile={open_files}:{open_files}", "--", *argv]
        with open(self.folder / f"{name}.log", "w") as log:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        proc.name = name
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            signal_group(proc, signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                signal_group(proc, signal.SIGKILL)
                proc.wait(5)
        # Workers left behind by a master that died first.
        signal_group(proc, signal.SIGKILL)
        self.procs.remove(proc)

    def stop_all(self):
        for proc in list(self.procs):
            self.stop(proc)

    def log(self, proc):
        return (self.folder / f"{proc.name}.log").read_text(errors="replace")


def signal_group(proc, sig):
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:
        pass


def free_ports(count):
    """Ports below the ephemeral range, so that no client connection takes
    one of them while a server needs it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_low = int(f.read().split()[0])
    held = []
    try:
        for port in range(ephemeral_low - 15000, ephemeral_low):
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                s.close()
                continue
            held.append(s)
            if len(held) == count:
                return [s.getsockname()[1] for s in held]
        raise RuntimeError(f"fewer than {count} free ports below {ephemeral_low}")
    finally:
        for s in held:
            s.close()


def listening_ports():
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A":
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def wait_listening(lab, proc, ports):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.name} exited with {proc.returncode}: {lab.log(proc)[-2000:]}")
        if set(ports) <= listening_ports():
            return
        time.sleep(0.1)
    raise RuntimeError(f"{proc.name} did not listen within {START_TIMEOUT} s")


def process_tree(pid):
    children = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(stat.split("/")[2]))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo += children.get(p, [])
    return tree


def status_sum(pid, field):
    """A /proc status field (VmRSS in KB, Threads) summed over a process and
    its children, since nginx does its work in worker processes."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


# Backends and peers.

def start_bulk_backend(lab):
    port = lab.port()
    proc = lab.start("iperf3", ["iperf3", "-s", "-p", str(port)])
    wait_listening(lab, proc, [port])
    return port


def start_http_backend(lab, count):
    """One nginx answering a few bytes on count ports: the first serves the
    single-backend figures, all of them the many-backends one."""
    folder = lab.subfolder("http")
    ports = [lab.port() for _ in range(count)]
    listens = "\n".join(f"    listen 127.0.0.1:{p};" for p in ports)
    temp_paths = "\n".join(f"  {kind}_temp_path {folder}/{kind};"
                           for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = folder / "nginx.conf"
    conf.write_text(f"""
worker_processes 2;
worker_rlimit_nofile {OPEN_FILES};
daemon off;
pid {folder}/nginx.pid;
error_log stderr;
events {{ worker_connections {OPEN_FILES // 2}; }}
http {{
  access_log off;
{temp_paths}
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  server {{
{listens}
    location / {{ default_type text/plain; return 200 "hello\\n"; }}
  }}
}}
""")
    proc = lab.start("http", ["nginx", "-p", str(folder), "-c", str(conf), "-e", "stderr"])
    wait_listening(lab, proc, ports)
    return ports


def start_holding_backend(lab):
    port = lab.port()
    proc = lab.start("holder", [sys.executable, __file__, "--hold", str(port)])
    wait_listening(lab, proc, [port])
    return port


def melzo_argv(lab, folder, port, backends):
    argv = [lab.melzo, "-port", str(port), "-webport", str(lab.port())]
    for b in backends:
        argv += ["-backend", f"127.0.0.1:{b}"]
    return argv


def haproxy_argv(lab, folder, port, backends):
    servers = "\n".join(f"  server b{i} 127.0.0.1:{b}" for i, b in enumerate(backends))
    conf = folder / "haproxy.cfg"
    conf.write_text(f"""
global
  nbthread 2
  maxconn {HAPROXY_MAXCONN}
  maxpipes {HAPROXY_MAXPIPES}
defaults
  mode tcp
  option splice-auto
  maxconn {HAPROXY_MAXCONN}
  timeout connect 5s
  timeout client 10m
  timeout server 10m
frontend relay
  bind 127.0.0.1:{port}
  default_backend backends
backend backends
  balance leastconn
{servers}
""")
    return ["haproxy", "-db", "-f", str(conf)]


def nginx_argv(lab, folder, port, backends):
    servers = "\n".join(f"    server 127.0.0.1:{b};" for b in backends)
    conf = folder / "nginx.conf"
    conf.write_text(f"""
load_module {NGINX_STREAM_MODULE};
worker_processes 2;
worker_rlimit_nofile {OPEN_FILES};
daemon off;
pid {folder}/nginx.pid;
error_log stderr;
events {{ worker_connections {OPEN_FILES}; }}
stream {{
  upstream backends {{
    least_conn;
{servers}
  }}
  server {{
    listen 127.0.0.1:{port};
    proxy_pass backends;
  }}
}}
""")
    return ["nginx", "-p", str(folder), "-c", str(conf), "-e", "stderr"]


PROXIES = {"Melzo": melzo_argv, "HAProxy": haproxy_argv, "nginx": nginx_argv}
PEERS = ["direct", *PROXIES]
MELZO_MANY = f"Melzo, {BACKENDS_MANY:,} backends"


@contextmanager
def through(lab, peer, kind, backends):
    """The port to measure for peer in front of backends, and the proxy's
    process (None for a direct connection)."""
    if peer == "direct":
        yield backends[0], None
        return
    port = lab.port()
    name = f"{peer}-{port}"
    argv = PROXIES[peer](lab, lab.subfolder(name), port, backends)
    proc = lab.start(name, argv, open_files=OPEN_FILES)
    try:
        wait_listening(lab, proc, [port])
        yield port, proc
    finally:
        lab.stop(proc)
        said = [line for line in lab.log(proc).splitlines()
                if line.strip() and not line.startswith("Starting server on port")]
        if said:
            lab.note(f"{peer} in front of the {kind} backend",
                     f"printed {len(said)} line(s), the first: `{said[0][:240]}`")


# One function per metric, for any peer.

def bulk_gbits(port):
    out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(SECONDS), "-J"],
                         capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
    report = json.loads(out.stdout)
    if "error" in report:
        raise RuntimeError(f"iperf3: {report['error']}")
    return report["end"]["sum_received"]["bits_per_second"] / 1e9


def wrk(port, *options):
    """Requests per second, p99 latency in ms (with --latency) and the count
    of socket errors and non-2xx answers."""
    out = subprocess.run(["wrk", "-t2", "-c50", f"-d{SECONDS}s", *options, f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=CLIENT_TIMEOUT).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99_ms = float(p99.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[p99.group(2)] if p99 else None
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    return rate, p99_ms, errors + (int(non2xx.group(1)) if non2xx else 0)


def connection_rate(port):
    return wrk(port, "-H", "Connection: close")


def keepalive(port):
    return wrk(port, "--latency")


async def open_relay(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        await echo(reader, writer)
    except BaseException:
        writer.close()
        raise
    return reader, writer


async def echo(reader, writer):
    """A byte sent comes back only when the relay reaches the backend."""
    writer.write(b"x")
    await reader.readexactly(1)


async def add_relays(port, relays, target):
    """Opens relays in batches until there are target; returns the first
    failure, after which it stops."""
    while len(relays) < target:
        batch = min(RELAY_BATCH, target - len(relays))
        results = await asyncio.gather(
            *(asyncio.wait_for(open_relay(port), ECHO_TIMEOUT) for _ in range(batch)),
            return_exceptions=True)
        relays += [r for r in results if not isinstance(r, BaseException)]
        failures = [r for r in results if isinstance(r, BaseException)]
        if failures:
            first = failures[0]
            return f"{len(failures)} of a batch of {batch} failed, the first with {type(first).__name__} {first}".rstrip()
    return None


async def count_alive(relays):
    results = await asyncio.gather(*(asyncio.wait_for(echo(r, w), ECHO_TIMEOUT) for r, w in relays),
                                   return_exceptions=True)
    return sum(not isinstance(r, BaseException) for r in results)


def close_relays(relays):
    for _, writer in relays:
        writer.close()


def idle_memory_kb(port, proc):
    """RSS growth of the proxy per idle relay, and what went wrong if any."""
    async def measure():
        before = status_sum(proc.pid, "VmRSS")
        relays = []
        try:
            failure = await add_relays(port, relays, IDLE_RELAYS)
            await asyncio.sleep(1)
            growth = status_sum(proc.pid, "VmRSS") - before
            return growth / max(len(relays), 1), failure
        finally:
            close_relays(relays)
    return asyncio.run(measure())


def capacity(port, proc):
    """The most relays held at once, up to the last step, with the thread
    counts before and at the peak, and what stopped it if anything."""
    async def measure():
        threads_before = status_sum(proc.pid, "Threads")
        relays = []
        held, failure = 0, None
        try:
            for target in CAPACITY_STEPS:
                failure = await add_relays(port, relays, target)
                held = await count_alive(relays)
                if failure or held < target:
                    break
            return held, failure, threads_before, status_sum(proc.pid, "Threads")
        finally:
            close_relays(relays)
    return asyncio.run(measure())


# The run.

def record(lab, samples, peer, key, value, errors=0):
    samples.setdefault(peer, {}).setdefault(key, []).append(value)
    print(f"  {peer} {key}: {value:,.2f}", flush=True)
    if errors:
        lab.note(f"{peer} {key}", f"wrk counted {errors} socket errors or non-2xx answers in a run")


def measure_rates(lab, backends):
    """Every sample of the rate figures, in RUNS rounds that take each peer in
    turn, so that load drifting on a shared machine falls on all of them
    alike. Each round starts one peer further on: the sockets a connection
    test leaves in TIME_WAIT slow the next peer's connects to the same
    backend, and no peer should always be the one that follows direct."""
    samples = {}
    for round_number in range(1, RUNS + 1):
        print(f"Round {round_number} of {RUNS}:", flush=True)
        shift = (round_number - 1) % len(PEERS)
        for peer in PEERS[shift:] + PEERS[:shift]:
            with through(lab, peer, "bulk", [backends["bulk"]]) as (port, _):
                record(lab, samples, peer, "bulk", bulk_gbits(port))
            with through(lab, peer, "HTTP", backends["http"][:1]) as (port, _):
                rate, _, errors = connection_rate(port)
                record(lab, samples, peer, "conn", rate, errors)
                rate, p99, errors = keepalive(port)
                record(lab, samples, peer, "req", rate, errors)
                record(lab, samples, peer, "p99", p99)
            if peer == "Melzo":
                with through(lab, peer, f"{BACKENDS_MANY} HTTP", backends["http"]) as (port, _):
                    rate, _, errors = connection_rate(port)
                    record(lab, samples, MELZO_MANY, "conn", rate, errors)
    return samples


def measure_relays(lab, peer, hold_port):
    """Memory per idle relay and the relays held, each with a fresh proxy."""
    figures = {}
    with through(lab, peer, "holding", [hold_port]) as (port, proc):
        figures["memory"], failure = idle_memory_kb(port, proc)
        print(f"  {peer} KB per idle relay: {figures['memory']:.2f}", flush=True)
        if failure:
            lab.note(f"{peer}, {IDLE_RELAYS:,} idle relays", failure)
    with through(lab, peer, "holding", [hold_port]) as (port, proc):
        figures["relays"], failure, threads_before, threads_peak = capacity(port, proc)
        figures["threads"] = (threads_before, threads_peak)
        print(f"  {peer} relays held: {figures['relays']}, threads {threads_before} -> {threads_peak}", flush=True)
        if failure:
            lab.note(f"{peer}, relays beyond {figures['relays']:,}", failure)
    return figures


def versions():
    def word(argv, index):
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        return (out.stdout or out.stderr).split()[index]
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True, timeout=10).stdout.strip()
    return {
        "Melzo": f"{commit} (Release)",
        "HAProxy": word(["haproxy", "-v"], 2),
        "nginx": word(["nginx", "-v"], 2).split("/")[1],
        "iperf3": word(["iperf3", "--version"], 1),
        "wrk": word(["wrk", "-v"], 1),
        "Python": sys.version.split()[0],
    }


METRICS = [
    # key, label, format, label on the chart
    ("bulk", "bulk throughput, one stream (Gbit/s)", "{:.1f}", "throughput"),
    ("conn", "new connections (conn/s)", "{:,.0f}", "new conn/s"),
    ("req", "keep-alive requests (req/s)", "{:,.0f}", "keep-alive req/s"),
    ("p99", "keep-alive p99 latency (ms)", "{:.2f}", "p99 latency\\n(lower is better)"),
    ("memory", "memory per idle relay (KB)", "{:.2f}", "KB per idle relay\\n(lower is better)"),
    ("relays", f"concurrent relays held (of {CAPACITY_STEPS[-1]:,})", "{:,}", "relays held"),
]


def ratio(a, b):
    return f"{a / b:.2f}×" if a is not None and b else "—"


def table(results):
    lines = ["| metric | " + " | ".join(PEERS) + " | Melzo ÷ HAProxy | Melzo ÷ direct |",
             "|---" * (len(PEERS) + 3) + "|"]
    for key, label, fmt, _ in METRICS:
        values = [results[p].get(key) for p in PEERS]
        cells = [fmt.format(v) if v is not None else "—" for v in values]
        melzo = results["Melzo"].get(key)
        lines.append(f"| {label} | " + " | ".join(cells) +
                     f" | {ratio(melzo, results['HAProxy'].get(key))} | {ratio(melzo, results['direct'].get(key))} |")
    return "\n".join(lines)


def targets(results):
    melzo, haproxy, many_conn = results["Melzo"], results["HAProxy"], results[MELZO_MANY]["conn"]
    threads_before, threads_peak = melzo["threads"]
    return [
        ("bulk throughput at least 1.2× HAProxy", melzo["bulk"] >= 1.2 * haproxy["bulk"]),
        ("connection rate at least 1.2× HAProxy", melzo["conn"] >= 1.2 * haproxy["conn"]),
        ("keep-alive request rate at least 1.2× HAProxy", melzo["req"] >= 1.2 * haproxy["req"]),
        ("p99 latency no higher than HAProxy's", melzo["p99"] <= haproxy["p99"]),
        ("at most 3 KB per idle relay", melzo["memory"] <= 3),
        (f"{CAPACITY_STEPS[0]:,} relays held, threads steady ({threads_before} → {threads_peak})",
         melzo["relays"] >= CAPACITY_STEPS[0] and threads_peak <= threads_before),
        (f"with {BACKENDS_MANY:,} backends the connection rate within 10% of one backend's",
         many_conn >= 0.9 * melzo["conn"]),
    ]


def chart(lab, results, path):
    """Grouped bars, each figure divided by HAProxy's."""
    rows = ["metric " + " ".join(PEERS)]
    for key, _, _, name in METRICS:
        base = results["HAProxy"][key]
        cells = [f"{results[p][key] / base:.3f}" if results[p].get(key) is not None else "-" for p in PEERS]
        rows.append(f'"{name}" ' + " ".join(cells))
    data = lab.folder / "chart.dat"
    data.write_text("\n".join(rows) + "\n")
    script = f"""
set terminal pngcairo size 1200,600 font "sans,10"
set output '{path}'
set datafile missing "-"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set title "Melzo, HAProxy and nginx on loopback, each figure ÷ HAProxy's (medians of {RUNS})"
set ylabel "÷ HAProxy"
set yrange [0:*]
set grid ytics
set key outside right top vertical
set bmargin 4
set xtics noenhanced font ",9"
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2
plot for [i=2:{len(PEERS) + 1}] '{data}' using i:xtic(1) title columnheader(i)
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=30)


def runs(samples):
    return [f"- {peer}, {label}: " + "; ".join(fmt.format(v) for v in samples[peer][key])
            for key, label, fmt, _ in METRICS for peer in samples if key in samples[peer]]


def report(results, samples, lab, info):
    melzo_conn, many_conn = results["Melzo"]["conn"], results[MELZO_MANY]["conn"]
    lines = [
        "# Benchmark: Melzo, HAProxy and nginx side by side",
        "",
        f"Run by `bench/run` on {info['date']} on one machine with `nproc` = {info['nproc']} "
        f"({info['cpu']}), Linux {os.uname().release}; the whole run took {info['minutes']:.1f} minutes. "
        f"The machine is shared: its 1-minute load average was {info['load'][0]:.1f} at the start "
        f"and {info['load'][1]:.1f} at the end, so compare the ratios rather than the absolute figures.",
        "",
        "Versions: " + "; ".join(f"{k} {v}" for k, v in info["versions"].items()) + ".",
        "",
        "How it was run, all on 127.0.0.1:",
        "",
        f"- Backends: `iperf3 -s` for bulk; nginx with 2 workers answering `hello` with keep-alive on and "
        f"no access log; a Python asyncio server that echoes and holds connections for the relay figures.",
        f"- Peers: direct to the backend; Melzo (one event loop per core); HAProxy (mode tcp, "
        f"balance leastconn, option splice-auto, nbthread 2, maxconn {HAPROXY_MAXCONN}, "
        f"maxpipes {HAPROXY_MAXPIPES}); nginx stream (least_conn, 2 workers, worker_connections "
        f"{OPEN_FILES}). Each proxy runs under a {OPEN_FILES:,} open-files limit (`prlimit`), "
        f"started afresh for each backend and round.",
        f"- Bulk: `iperf3 -c -t {SECONDS} -J`, receiver side. New connections: "
        f"`wrk -t2 -c50 -d{SECONDS}s -H \"Connection: close\"`. Keep-alive: `wrk -t2 -c50 -d{SECONDS}s --latency`. "
        f"Each is run in {RUNS} rounds that take the peers in turn, each round starting one peer further on, and the table shows the medians.",
        f"- Memory: {IDLE_RELAYS:,} idle relays opened, each echoing one byte end to end; the growth of "
        f"VmRSS summed over the proxy's processes, divided by the relays. Measured once.",
        f"- Concurrent relays: opened in batches of {RELAY_BATCH} up to {CAPACITY_STEPS[0]:,}, then "
        f"{CAPACITY_STEPS[-1]:,} if that held; a relay counts when a byte sent through it comes back, "
        f"checked again on all of them at the end. Two descriptors per relay make "
        f"{CAPACITY_STEPS[-1]:,} out of reach for one process under the limit. Measured once.",
        f"- Many backends: Melzo with {BACKENDS_MANY:,} `-backend` values, all ports of the same nginx "
        f"(which listens on all of them throughout the run), measured like the new connections figure "
        f"in each round right after Melzo with one backend.",
        "",
        table(results),
        "",
        f"Melzo's connection rate with {BACKENDS_MANY:,} backends registered: {many_conn:,.0f} conn/s, "
        f"{many_conn / melzo_conn:.2f}× its one-backend figure ({melzo_conn:,.0f} conn/s).",
        "",
        "![Each figure divided by HAProxy's](results.png)",
        "",
        "## Targets",
        "",
        *[f"- [{'x' if met else ' '}] {text}" for text, met in targets(results)],
        "",
        "## Notes",
        "",
        *([f"- {subject}: {detail}" + (f" ({count} times)" if count > 1 else "")
           for subject, (count, detail) in lab.notes.items()] or ["- Nothing odd was seen."]),
        "",
        "## Every run, in round order",
        "",
        *runs(samples),
        "",
    ]
    return "\n".join(lines)


def run(melzo):
    started = time.monotonic()
    load_before = os.getloadavg()[0]
    raise_open_files()
    with tempfile.TemporaryDirectory(prefix="melzo-bench-") as folder:
        lab = Lab(folder)
        lab.melzo = melzo
        try:
            backends = {"bulk": start_bulk_backend(lab),
                        "http": start_http_backend(lab, BACKENDS_MANY),
                        "hold": start_holding_backend(lab)}
            samples = measure_rates(lab, backends)
            results = {peer: {key: statistics.median(values) for key, values in figures.items()}
                       for peer, figures in samples.items()}
            print("Relays:", flush=True)
            for peer in PROXIES:
                results[peer] |= measure_relays(lab, peer, backends["hold"])
            info = {
                "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                "nproc": os.cpu_count(),
                "cpu": cpu_model(),
                "versions": versions(),
                "minutes": (time.monotonic() - started) / 60,
                "load": (load_before, os.getloadavg()[0]),
            }
            chart(lab, results, BENCH / "results.png")
            text = report(results, samples, lab, info)
        finally:
            lab.stop_all()
    (BENCH / "RESULTS.md").write_text(text)
    print()
    print(text)


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def raise_open_files():
    """The clients hold up to 10,000 connections in this process."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(hard, 65536)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def hold(port):
    """The holding backend: echoes what it reads and keeps every connection
    until the client closes it."""
    raise_open_files()

    async def echo_back(reader, writer):
        try:
            while data := await reader.read(4096):
                writer.write(data)
        except ConnectionError:
            pass
        writer.close()

    async def serve():
        server = await asyncio.start_server(echo_back, "127.0.0.1", port, backlog=4096)
        await server.serve_forever()

    asyncio.run(serve())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--melzo", default=str(ROOT / "build" / "release" / "melzo"))
    parser.add_argument("--hold", type=int, metavar="PORT", help=argparse.SUPPRESS)
    args = parser.parse_args()
    # Cleans up however it is stopped, even when started in the background,
    # where Ctrl-C's signal comes in ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    if args.hold:
        hold(args.hold)
    else:
        run(args.melzo)


if __name__ == "__main__":
    main()
