"""Melzo side by side with HAProxy and nginx on loopback.

Starts the backends (iperf3 for bulk, nginx for HTTP, redis-server for
pipelined operations, mixed_backend for keep-alive beside a bulk stream, a
holding echo server for the relay figures), measures a direct connection and
each proxy in turn, and Melzo with registries of up to 100,000 backends, and
writes RESULTS.md and results.png. Run it through
bench/run, which installs and builds what it needs.
"""

import argparse
import collections
import datetime
import os
import secrets
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import backends
import loads
import openloop
import openloop_report
import relays
import report
from backends import ANY_ADDRESS, BACKEND_COUNTS, LISTED_BACKENDS, BackendList, spread_addresses
from lab import Lab, cpu_seconds, process_tree, raise_open_files
from peers import BASELINES, MELZO, PEERS, PREVIOUS_KEYS, through

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent

SYSCALL_SECONDS = 3

# What --tests names, in the order each round or pass takes them.
ROUND_TESTS = {
    "bulk": "one iperf3 stream: Gbit/s, CPU per GB",
    "conn": "wrk with Connection: close: conn/s, CPU per connection",
    "keepalive": "wrk keep-alive: req/s, p99, CPU per request",
    "pipeline": "redis-benchmark pipelined SET and GET: op/s, CPU per operation",
    "mixed": "keep-alive p99 alone and beside one bulk stream",
}
PASS_TESTS = {
    "many": "Melzo's connection rate with 1, 10,000 and 100,000 backends",
    "syscalls": "system calls per connection and per request, traced",
    "metrics": "Melzo's CPU per request with /metrics scraped every second",
    "relays": "memory per idle relay, relays held at once",
    "listing": "Melzo's relay connect+echo p99 with 100,000 backends, idle and while they are listed",
    "openloop": "pinned, open-loop at 25-90% of the best peer's peak: CPU per unit, p50/p99/p99.9",
}
TESTS = ROUND_TESTS | PASS_TESTS


class CpuMeter:
    """CPU seconds a proxy (all its processes and threads) spent in the
    with-block; None for a direct connection."""

    def __init__(self, proc):
        self.proc = proc
        self.seconds = None

    def __enter__(self):
        if self.proc:
            self.before = cpu_seconds(self.proc.pid)
        return self

    def __exit__(self, *_):
        if self.proc:
            self.seconds = cpu_seconds(self.proc.pid) - self.before


def per_unit(seconds, units, scale):
    return seconds * scale / units if seconds is not None and units else None


class Bench:
    def __init__(self, lab, options):
        self.lab = lab
        self.options = options
        self.seconds = options.seconds
        self.samples = {}
        self.extra = {}

    def record(self, peer_name, key, value):
        if value is None:
            return
        self.samples.setdefault(peer_name, {}).setdefault(key, []).append(value)
        print(f"  {peer_name} {key}: {value:,.2f}", flush=True)

    def check(self, peer, what, result):
        if result.errors:
            self.lab.note(f"{peer.name}, {what}", f"wrk counted {result.errors} socket errors or non-2xx answers in a run")
        return result

    def through(self, peer, kind, ports, env=None, backend_list=None, cpus=None):
        return through(self.lab, self.options, peer, kind, ports, env, backend_list, cpus)

    # The figures each round takes of each peer.

    def bulk(self, peer):
        with self.through(peer, "bulk", [self.ports["bulk"]]) as end:
            with CpuMeter(end.proc) as cpu:
                gbits, received = loads.iperf3(end.port, self.seconds)
        self.record(peer.name, "bulk", gbits)
        self.record(peer.name, "cpu_bulk", per_unit(cpu.seconds, received, 1e12))

    def http(self, peer, tests):
        with self.through(peer, "HTTP", self.ports["http"][:1]) as end:
            if "conn" in tests:
                with CpuMeter(end.proc) as cpu:
                    result = self.check(peer, "new connections", loads.new_connections(end.port, self.seconds))
                self.record(peer.name, "conn", result.rate)
                self.record(peer.name, "cpu_conn", per_unit(cpu.seconds, result.completed, 1e6))
            if "keepalive" in tests:
                with CpuMeter(end.proc) as cpu:
                    result = self.check(peer, "keep-alive", loads.keepalive(end.port, self.seconds))
                self.record(peer.name, "req", result.rate)
                self.record(peer.name, "p99", result.p99_ms)
                self.record(peer.name, "cpu_req", per_unit(cpu.seconds, result.completed, 1e6))

    def pipeline(self, peer):
        with self.through(peer, "redis", [self.ports["redis"]]) as end:
            for pipeline in loads.PIPELINES:
                with CpuMeter(end.proc) as cpu:
                    ops, took = loads.redis_benchmark(end.port, pipeline, self.extra["requests"][pipeline])
                self.record(peer.name, f"ops_{pipeline.key}", ops / took)
                self.record(peer.name, f"cpu_op_{pipeline.key}", per_unit(cpu.seconds, ops, 1e6))

    def mixed(self, peer):
        with self.through(peer, "mixed", [self.ports["mixed"]]) as end:
            quiet = self.check(peer, "keep-alive, no stream", loads.keepalive(end.port, self.seconds))
            with loads.BulkStream(end.port) as stream:
                time.sleep(loads.BULK_RAMP)
                loud = self.check(peer, "keep-alive beside a stream", loads.keepalive(end.port, self.seconds))
        if stream.error:
            self.lab.note(f"{peer.name}, bulk stream", f"ended early: {stream.error}")
        self.record(peer.name, "p99_quiet", quiet.p99_ms)
        self.record(peer.name, "p99_beside", loud.p99_ms)
        self.record(peer.name, "p99_ratio", loud.p99_ms / quiet.p99_ms)
        self.record(peer.name, "bulk_beside", stream.gbits)

    def many(self, peer):
        """The connection rate with each registry size, every backend an
        address of its own on the one nginx port bound to every address."""
        for count in BACKEND_COUNTS:
            with BackendList(spread_addresses(self.ports["http_any"], count)) as backend_list:
                with self.through(peer, f"{count:,} HTTP", [], backend_list=backend_list.url) as end:
                    with CpuMeter(end.proc) as cpu:
                        result = self.check(peer, f"{count:,} backends",
                                            loads.new_connections(end.port, self.seconds))
            self.record(report.many_name(count), "conn", result.rate)
            self.record(report.many_name(count), "cpu_conn", per_unit(cpu.seconds, result.completed, 1e6))

    def rounds(self, peers, tests):
        """Every sample of the round figures, in rounds that take each peer in
        turn, so that load drifting on a shared machine falls on all of them
        alike. Each round starts one peer further on: the sockets a connection
        test leaves in TIME_WAIT slow the next peer's connects to the same
        backend, and no peer should always be the one that follows direct."""
        for round_number in range(1, self.options.rounds + 1):
            print(f"Round {round_number} of {self.options.rounds}:", flush=True)
            shift = (round_number - 1) % len(peers)
            for peer in peers[shift:] + peers[:shift]:
                if "bulk" in tests:
                    self.bulk(peer)
                if {"conn", "keepalive"} & tests:
                    self.http(peer, tests)
                if "pipeline" in tests:
                    self.pipeline(peer)
                if "mixed" in tests:
                    self.mixed(peer)

    # The passes taken once, after the rounds.

    def syscalls(self, peer):
        """A pass of its own, so the tracing never slows a timed figure."""
        with self.through(peer, "HTTP", self.ports["http"][:1]) as end:
            for key, load in (("sys_conn", loads.new_connections), ("sys_req", loads.keepalive)):
                output = self.lab.folder / f"{key}-{end.port}.txt"
                with loads.SyscallCounter(process_tree(end.proc.pid), self.extra["perf"], output) as counter:
                    result = load(end.port, SYSCALL_SECONDS)
                self.record(peer.name, key, counter.count / result.completed)

    def metrics(self):
        """Melzo's CPU per keep-alive request without and with a Prometheus
        scrape every second, alternating in one Melzo."""
        token = secrets.token_hex(16)
        statuses = self.extra["scrapes"] = collections.Counter()
        with self.through(MELZO, "HTTP", self.ports["http"][:1], {"MELZO_TOKEN": token}) as end:
            for _ in range(self.options.rounds):
                with CpuMeter(end.proc) as cpu:
                    result = self.check(MELZO, "keep-alive, no scrape", loads.keepalive(end.port, self.seconds))
                self.record(MELZO.name, "cpu_req_unscraped", per_unit(cpu.seconds, result.completed, 1e6))
                with loads.Scraper(f"http://127.0.0.1:{end.webport}/metrics", token) as scraper:
                    with CpuMeter(end.proc) as cpu:
                        result = self.check(MELZO, "keep-alive, scraped", loads.keepalive(end.port, self.seconds))
                self.record(MELZO.name, "cpu_req_scraped", per_unit(cpu.seconds, result.completed, 1e6))
                statuses.update(scraper.statuses)

    def relays(self, peer):
        """Memory per idle relay and the relays held, each with a fresh proxy."""
        with self.through(peer, "holding", [self.ports["hold"]]) as end:
            memory, failure = relays.idle_memory_kb(end.port, end.proc)
        self.record(peer.name, "memory", memory)
        if failure:
            self.lab.note(f"{peer.name}, {relays.IDLE_RELAYS:,} idle relays", failure)
        with self.through(peer, "holding", [self.ports["hold"]]) as end:
            held, failure, threads_before, threads_peak = relays.capacity(end.port, end.proc)
        self.record(peer.name, "relays", held)
        self.extra.setdefault("threads", {})[peer.name] = (threads_before, threads_peak)
        print(f"  {peer.name} threads {threads_before} -> {threads_peak}", flush=True)
        if failure:
            self.lab.note(f"{peer.name}, relays beyond {held:,}", failure)

    def listing(self):
        """Relays made one after another through Melzo with 100,000 backends,
        each timed from the connect until a byte has come back, with nothing
        else going on and while /backend/list is fetched in a loop,
        alternating in one Melzo."""
        token = secrets.token_hex(16)
        statuses = self.extra["lists"] = collections.Counter()
        addresses = spread_addresses(self.ports["hold_any"], LISTED_BACKENDS)
        with BackendList(addresses) as backend_list:
            with self.through(MELZO, f"{LISTED_BACKENDS:,} holding", [], {"MELZO_TOKEN": token},
                              backend_list=backend_list.url) as end:
                url = f"http://127.0.0.1:{end.webport}/backend/list?token={token}"
                for _ in range(self.options.rounds):
                    idle = relays.connect_echo_times(end.port, self.seconds)
                    with loads.Lister(url) as lister:
                        listed = relays.connect_echo_times(end.port, self.seconds)
                    statuses.update(lister.statuses)
                    for key, took in (("p99_idle", idle), ("p99_listing", listed)):
                        self.record(report.LISTED, key, relays.percentile(took, 0.99))

    def openloop(self, peers):
        """Each proxy pinned apart from the load and the backend, offered
        shares of the best peer's closed-loop peak, in rounds that rotate the
        peers; then a pass under perf stat at the lighter shares."""
        cpus = self.extra["openloop_cpus"] = openloop.cpu_sets()
        port = self.ports["http_pinned"]
        proxies = [p for p in peers if p.argv]
        peaks = self.extra["openloop_peaks"] = {}
        for kind in openloop.KINDS:
            rates = {}
            for peer in proxies:
                with self.through(peer, "pinned HTTP", [port], cpus=cpus.proxy) as end:
                    rates[peer.name] = openloop.closed_loop_peak(cpus.load, end.port, kind, self.seconds)
                print(f"  {peer.name} closed-loop {kind}: {rates[peer.name]:,.0f}/s", flush=True)
            measured = {name: rate for name, rate in rates.items() if name in BASELINES} or rates
            best = max(measured, key=measured.get)
            peaks[kind] = (best, measured[best])
        for round_number in range(1, self.options.rounds + 1):
            print(f"Open-loop round {round_number} of {self.options.rounds}:", flush=True)
            shift = (round_number - 1) % len(proxies)
            for peer in proxies[shift:] + proxies[:shift]:
                with self.through(peer, "pinned HTTP", [port], cpus=cpus.proxy) as end:
                    for kind, share in ((k, s) for k in openloop.KINDS for s in openloop.SHARES):
                        self.offer(peer, end, kind, share)
        print("Open-loop perf stat:", flush=True)
        for peer in proxies:
            with self.through(peer, "pinned HTTP", [port], cpus=cpus.proxy) as end:
                for kind, share in ((k, s) for k in openloop.KINDS for s in openloop.PERF_SHARES):
                    self.perf_stat(peer, end, kind, share)

    def offer(self, peer, end, kind, share):
        cpus = self.extra["openloop_cpus"]
        rate = self.extra["openloop_peaks"][kind][1] * share
        with CpuMeter(end.proc) as cpu:
            result = openloop.offer(self.options.openloop_load, cpus.load, end.port, kind, rate, self.seconds)
        key = openloop.key(kind, share)
        self.record(peer.name, f"{key}_cpu", per_unit(cpu.seconds, result.completed, 1e6))
        for percentile in ("p50", "p99", "p999"):
            self.record(peer.name, f"{key}_{percentile}", getattr(result, f"{percentile}_us"))
        self.record(peer.name, f"{key}_unanswered", result.closed_without_reply)
        self.record(peer.name, f"{key}_timed_out", result.timed_out)
        if result.closed_without_reply or result.timed_out or result.connect_failed:
            failures = "; ".join(result.errors.splitlines()) or "none"
            self.lab.note(f"{peer.name}, open loop, {kind} at {share:.0%}",
                          f"{result.closed_without_reply} closed without a reply, {result.connect_failed} "
                          f"connects failed ({failures}), {result.timed_out} given up after "
                          f"{openloop.GIVE_UP_SECONDS} s")

    def perf_stat(self, peer, end, kind, share):
        cpus = self.extra["openloop_cpus"]
        rate = self.extra["openloop_peaks"][kind][1] * share
        output = self.lab.folder / f"perf-{kind}-{end.port}.txt"
        with openloop.PerfCounter(process_tree(end.proc.pid), output) as counter:
            result = openloop.offer(self.options.openloop_load, cpus.load, end.port, kind, rate, self.seconds)
        key = openloop.key(kind, share)
        for event, name in zip(openloop.PERF_EVENTS, ("switches", "syscalls")):
            self.record(peer.name, f"{key}_{name}", per_unit(counter.counts.get(event), result.completed, 1))

    def run(self, peers, tests):
        self.ports = self.start_backends(tests)
        if "pipeline" in tests:
            self.extra["requests"] = {p: loads.pipeline_requests(self.ports["redis"], p, self.seconds)
                                      for p in loads.PIPELINES}
        if set(ROUND_TESTS) & tests:
            self.rounds(peers, tests)
        proxies = [p for p in peers if p.argv]
        # Its hundred thousand connections in TIME_WAIT would slow whichever
        # peer came next in a round, so it is a pass of its own.
        if "many" in tests and MELZO in peers:
            print("Many backends:", flush=True)
            for _ in range(self.options.rounds):
                self.many(MELZO)
        if "syscalls" in tests:
            print("System calls:", flush=True)
            self.extra["perf"] = loads.perf_works()
            for peer in proxies:
                self.syscalls(peer)
        if "metrics" in tests and MELZO in peers:
            print("Metrics scrape:", flush=True)
            self.metrics()
        if "relays" in tests:
            print("Relays:", flush=True)
            for peer in proxies:
                self.relays(peer)
        if "listing" in tests and MELZO in peers:
            print("Listing:", flush=True)
            self.listing()
        if "openloop" in tests:
            print("Open loop:", flush=True)
            self.openloop(peers)

    def start_backends(self, tests):
        started = {}
        if "bulk" in tests:
            started["bulk"] = backends.bulk(self.lab)
        if {"conn", "keepalive", "many", "syscalls", "metrics"} & tests:
            local, everywhere = backends.http(self.lab)
            started["http"], started["http_any"] = [local], everywhere
        if "pipeline" in tests:
            started["redis"] = backends.redis(self.lab)
        if "mixed" in tests:
            started["mixed"] = backends.mixed(self.lab, self.options.mixed_backend)
        if "relays" in tests:
            started["hold"] = backends.holding(self.lab)
        if "listing" in tests:
            started["hold_any"] = backends.holding(self.lab, ANY_ADDRESS)
        if "openloop" in tests:
            started["http_pinned"] = backends.http(self.lab, openloop.cpu_sets().backend, "http-pinned")[0]
        return started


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
        "redis": word(["redis-server", "--version"], 2).split("=")[1],
        "Python": sys.version.split()[0],
    }


def own_network_namespace():
    """Whether bench/run gave the measurement a network namespace of its own,
    which holds loopback alone."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def run(options, peers, tests):
    started = time.monotonic()
    load_before = os.getloadavg()[0]
    raise_open_files()
    with tempfile.TemporaryDirectory(prefix="melzo-bench-") as folder:
        lab = Lab(folder, 400)
        bench = Bench(lab, options)
        try:
            bench.run(peers, tests)
        finally:
            lab.stop_all()
        results = {peer: {key: statistics.median(values) for key, values in figures.items()}
                   for peer, figures in bench.samples.items()}
        info = {
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "nproc": os.cpu_count(),
            "cpu": cpu_model(),
            "versions": versions(),
            "minutes": (time.monotonic() - started) / 60,
            "load": (load_before, os.getloadavg()[0]),
            "seconds": options.seconds,
            "rounds": options.rounds,
            "syscall_seconds": SYSCALL_SECONDS,
            "own_network": own_network_namespace(),
        } | bench.extra
        out = Path(options.out)
        out.mkdir(parents=True, exist_ok=True)
        report.chart(lab.folder, results, peers, info, out / "results.png")
        if "openloop" in tests:
            openloop_report.chart(lab.folder, results, peers, out / "openloop.png")
        text = report.markdown(results, bench.samples, peers, lab.notes, info)
    (out / "RESULTS.md").write_text(text)
    print()
    print(text)


def names(value, known):
    chosen = [v.strip() for v in value.split(",") if v.strip()]
    unknown = set(chosen) - set(known)
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown: {', '.join(sorted(unknown))} (known: {', '.join(known)})")
    return chosen


def parse_options():
    peer_keys = [p.key for p in PEERS]
    current_keys = [k for k in peer_keys if k not in PREVIOUS_KEYS]
    tests = "\n".join(f"  {name:11} {what}" for name, what in TESTS.items())
    peers = "\n".join(f"  {p.key:11} {p.summary}" for p in PEERS)
    parser = argparse.ArgumentParser(
        prog="bench/run", description=__doc__.split("\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=f"tests:\n{tests}\n\npeers:\n{peers}\n\nA short development run (about a minute):\n"
               f"  bench/run --seconds 2 --rounds 1 --tests conn,keepalive --peers melzo,haproxy --out /tmp/bench\n"
               f"Without --out a run overwrites bench/RESULTS.md and bench/results.png.")
    parser.add_argument("--seconds", type=int, default=5, help="length of each timed load (default 5)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds whose medians are reported (default 3)")
    parser.add_argument("--tests", type=lambda v: names(v, TESTS), default=list(TESTS),
                        help="comma-separated subset of the tests below (default all)")
    parser.add_argument("--peers", type=lambda v: names(v, peer_keys), default=None,
                        help="comma-separated subset of the peers below (default all; the previous "
                             "build's only with --previous)")
    parser.add_argument("--out", default=str(BENCH), help="folder for RESULTS.md and results.png (default bench/)")
    parser.add_argument("--previous", help="a previous Melzo build, measured beside this one on both paths")
    parser.add_argument("--melzo", default=str(ROOT / "build-bench" / "melzo"), help=argparse.SUPPRESS)
    parser.add_argument("--openloop-load", default=str(ROOT / "build-bench" / "openloop_load"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--mixed-backend", default=str(ROOT / "build-bench" / "mixed_backend"),
                        help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.peers is None:
        options.peers = peer_keys if options.previous else current_keys
    elif set(options.peers) & set(PREVIOUS_KEYS) and not options.previous:
        parser.error("the previous build's peers need --previous PATH")
    return options


def main():
    options = parse_options()
    peers = [p for p in PEERS if p.key in options.peers]
    # Cleans up however it is stopped, even when started in the background,
    # where Ctrl-C's signal comes in ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    run(options, peers, set(options.tests))


if __name__ == "__main__":
    main()
