"""RESULTS.md and results.png from the medians: every figure of every peer,
Melzo's against the better of HAProxy and nginx, and the targets."""

import os
import subprocess
from dataclasses import dataclass
from typing import Optional

import openloop_report
from backends import BACKEND_COUNTS, LISTED_BACKENDS, OPEN_FILES
from loads import BULK_RAMP, CONNECTIONS, PIPELINES, SCRAPE_INTERVAL, WRK_THREADS
from peers import BASELINES, HAPROXY_MAXCONN, HAPROXY_MAXPIPES, MELZO, PEERS
from relays import CAPACITY_STEPS, IDLE_RELAYS, RELAY_BATCH

LISTED = f"{MELZO.name}, {LISTED_BACKENDS:,} backends"
# How much a relay may slow while the registry is listed.
LISTING_SLOWDOWN_MS = 3.0


def many_name(count):
    """Melzo's figures with `count` backends registered, as if a peer's."""
    return f"{MELZO.name}, {count:,} backend{'s' if count > 1 else ''} registered"

EPOLL = next(p for p in PEERS if p.env.get("MELZO_IO") == "epoll")


@dataclass(frozen=True)
class Metric:
    key: str
    label: str
    fmt: str
    lower_is_better: bool
    chart: Optional[str] = None  # its name on the chart, when it is on it


GROUPS = [
    ("CPU per unit of work (user + system time of every proxy process; the primary figures)", [
        Metric("cpu_conn", "CPU per new connection (µs)", "{:.1f}", True, "per connection"),
        Metric("cpu_req", "CPU per keep-alive request (µs)", "{:.2f}", True, "per request"),
        *[Metric(f"cpu_op_{p.key}", f"CPU per pipelined operation, {p.label} (µs)", "{:.3f}", True,
                 f"per op, {p.size} B") for p in PIPELINES],
        Metric("cpu_bulk", "CPU per GB of one bulk stream (ms)", "{:.1f}", True, "per GB bulk"),
    ]),
    ("Rates", [
        Metric("conn", "new connections (conn/s)", "{:,.0f}", False, "conn/s"),
        Metric("req", "keep-alive requests (req/s)", "{:,.0f}", False, "req/s"),
        *[Metric(f"ops_{p.key}", f"pipelined operations, {p.label} (op/s)", "{:,.0f}", False,
                 f"op/s, {p.size} B") for p in PIPELINES],
        Metric("bulk", "bulk throughput, one stream (Gbit/s)", "{:.1f}", False, "bulk Gbit/s"),
    ]),
    ("Latency, alone and beside one bulk stream", [
        Metric("p99", "keep-alive p99 latency (ms)", "{:.2f}", True, "p99"),
        Metric("p99_quiet", "keep-alive p99, mixed backend, no stream (ms)", "{:.2f}", True),
        Metric("p99_beside", "keep-alive p99, mixed backend, beside one bulk stream (ms)", "{:.2f}", True),
        Metric("p99_ratio", "p99 beside the stream ÷ p99 without", "{:.2f}", True, "p99 beside bulk\\n÷ without"),
        Metric("bulk_beside", "that bulk stream (Gbit/s)", "{:.1f}", False, "bulk beside\\nkeep-alive"),
    ]),
    ("System calls per unit of work (a pass of its own, traced)", [
        Metric("sys_conn", "system calls per connection", "{:.1f}", True, "syscalls\\nper conn"),
        Metric("sys_req", "system calls per keep-alive request", "{:.2f}", True, "syscalls\\nper request"),
    ]),
    ("Relays (measured once)", [
        Metric("memory", "memory per idle relay (KB)", "{:.2f}", True, "KB per\\nidle relay"),
        Metric("relays", f"concurrent relays held (of {CAPACITY_STEPS[-1]:,})", "{:,.0f}", False, "relays held"),
    ]),
]
METRICS = {m.key: m for _, group in GROUPS for m in group}
# The figures of the listing pass, shown in a sentence of their own.
LISTING_METRICS = {m.key: m for m in (
    Metric("p99_idle", "relay connect+echo p99, nothing else going on (ms)", "{:.2f}", True),
    Metric("p99_listing", "relay connect+echo p99 while /backend/list is fetched in a loop (ms)", "{:.2f}",
           True),
)}
# The figures of the metrics-scrape pass, shown in a sentence of their own.
SCRAPE_METRICS = {m.key: m for m in (
    Metric("cpu_req_unscraped", "CPU per keep-alive request, no scrape (µs)", "{:.2f}", True),
    Metric("cpu_req_scraped", "CPU per keep-alive request, scraped every second (µs)", "{:.2f}", True),
)}


def value(results, peer_name, key):
    return results.get(peer_name, {}).get(key)


def best_baseline(results, metric):
    """The better of HAProxy's and nginx's figure, and whose it is."""
    measured = [(value(results, name, metric.key), name) for name in BASELINES
                if value(results, name, metric.key) is not None]
    if not measured:
        return None, None
    return (min if metric.lower_is_better else max)(measured)


def against_best(results, peer_name, metric):
    mine = value(results, peer_name, metric.key)
    best, whose = best_baseline(results, metric)
    return (mine / best, whose) if mine is not None and best else (None, None)


def melzo_variants(peers):
    return [p for p in peers if p.is_melzo]


def tables(results, peers):
    variants = melzo_variants(peers)
    header = ["metric", *[p.name for p in peers], *[f"{v.name} ÷ best" for v in variants]]
    out = []
    for title, group in GROUPS:
        rows = []
        for m in group:
            cells = [value(results, p.name, m.key) for p in peers]
            if all(c is None for c in cells):
                continue
            ratios = []
            for v in variants:
                ratio, whose = against_best(results, v.name, m)
                ratios.append(f"{ratio:.2f}× {whose}" if ratio is not None else "—")
            rows.append("| " + " | ".join([m.label, *[m.fmt.format(c) if c is not None else "—" for c in cells],
                                            *ratios]) + " |")
        if rows:
            out += [f"### {title}", "", "| " + " | ".join(header) + " |", "|---" * len(header) + "|", *rows, ""]
    return out


def target(text, ratio, bound, at_most, whose=""):
    if ratio is None:
        return f"{text} (not measured in this run)", None
    return f"{text}: now {ratio:.2f}× {whose}".rstrip(), ratio <= bound if at_most else ratio >= bound


def vs_best(results, key, bound, at_most, peer=MELZO):
    ratio, whose = against_best(results, peer.name, METRICS[key])
    label = METRICS[key].label.split(" (")[0]
    word = "at most" if at_most else "at least"
    prefix = "" if peer == MELZO else f"{peer.name}: "
    return target(f"{prefix}{label} {word} {bound}× the better of HAProxy and nginx", ratio, bound, at_most,
                  whose or "")


def ratio_of(a, b):
    return a / b if a is not None and b else None


def targets(results, info):
    melzo = results.get(MELZO.name, {})
    checks = [vs_best(results, key, 0.8, True)
              for key in ("cpu_conn", "cpu_req", *[f"cpu_op_{p.key}" for p in PIPELINES])]
    checks += [vs_best(results, key, 1.2, False)
               for key in ("conn", "req", *[f"ops_{p.key}" for p in PIPELINES], "bulk")]
    checks.append(vs_best(results, "p99", 1.0, True))
    checks.append(target("keep-alive p99 beside one bulk stream at most 1.5× the p99 without it",
                         melzo.get("p99_ratio"), 1.5, True))
    checks += [vs_best(results, key, 0.9, True, EPOLL) for key in ("cpu_conn", "cpu_req")]
    checks += [vs_best(results, key, 1.0, False, EPOLL) for key in ("conn", "req")]
    checks.append(vs_best(results, "p99", 1.0, True, EPOLL))
    memory = melzo.get("memory")
    checks.append((f"at most 1 KB per idle relay (now {memory:.2f} KB)", memory <= 1) if memory is not None
                  else ("at most 1 KB per idle relay (not measured in this run)", None))
    threads = info.get("threads", {}).get(MELZO.name)
    if threads and "relays" in melzo:
        held = melzo["relays"] >= CAPACITY_STEPS[0] and threads[1] <= threads[0]
        checks.append((f"{CAPACITY_STEPS[0]:,} relays held, threads steady ({threads[0]} → {threads[1]})", held))
    else:
        checks.append((f"{CAPACITY_STEPS[0]:,} relays held, threads steady (not measured in this run)", None))
    one, most = BACKEND_COUNTS[0], BACKEND_COUNTS[-1]
    checks.append(target(f"with {most:,} backends the connection rate at least 0.9× one backend's",
                         ratio_of(value(results, many_name(most), "conn"), value(results, many_name(one), "conn")),
                         0.9, False))
    idle, listing = value(results, LISTED, "p99_idle"), value(results, LISTED, "p99_listing")
    slowdown = listing - idle if idle is not None and listing is not None else None
    checks.append((f"relays' p99 while {LISTED_BACKENDS:,} backends are listed at most "
                   f"{LISTING_SLOWDOWN_MS:g} ms above the idle p99 "
                   + (f"(now {slowdown:+.2f} ms)" if slowdown is not None else "(not measured in this run)"),
                   slowdown <= LISTING_SLOWDOWN_MS if slowdown is not None else None))
    return checks


def checkbox(text, met):
    return f"- [{'x' if met else ' '}] {text}"


def chart(folder, results, peers, info, path):
    """Two panels, lower is better and higher is better, each figure divided
    by the better of HAProxy's and nginx's."""
    panels = []
    for lower in (True, False):
        rows = ["metric " + " ".join(f'"{p.name}"' for p in peers)]
        for m in METRICS.values():
            best, _ = best_baseline(results, m)
            if m.chart is None or m.lower_is_better != lower or not best:
                continue
            cells = [f"{value(results, p.name, m.key) / best:.3f}" if value(results, p.name, m.key) is not None
                     else "-" for p in peers]
            rows.append(f'"{m.chart}" ' + " ".join(cells))
        if len(rows) > 1:
            data = folder / f"chart-{'lower' if lower else 'higher'}.dat"
            data.write_text("\n".join(rows) + "\n")
            panels.append((data, "lower is better" if lower else "higher is better"))
    if not panels:
        return
    plots = "\n".join(f"""
set title "{title}"
plot for [i=2:{len(peers) + 1}] '{data}' using i:xtic(1) title columnheader(i)""" for data, title in panels)
    script = f"""
set terminal pngcairo size 1400,{450 * len(panels)} font "sans,10"
set output '{path}'
set datafile missing "-"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set ylabel "÷ the better of HAProxy and nginx"
set yrange [0:*]
set grid ytics
set key outside right top vertical noenhanced
set bmargin 4
set xtics noenhanced font ",9"
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2
set multiplot layout {len(panels)},1 title "Melzo, HAProxy and nginx on loopback (medians of {info['rounds']})"
{plots}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=30)


def runs(samples):
    metrics = METRICS | SCRAPE_METRICS | LISTING_METRICS
    return [f"- {peer}, {metrics[key].label}: " + "; ".join(metrics[key].fmt.format(v) for v in values)
            for peer, figures in samples.items() for key, values in figures.items() if key in metrics]


def method(info):
    s, rounds = info["seconds"], info["rounds"]
    wrk = f"wrk -t{WRK_THREADS} -c{CONNECTIONS} -d{s}s"
    requests = info.get("requests", {})
    pipelined = "; ".join(f"`redis-benchmark -c {CONNECTIONS} -P {p.depth} -d {p.size} -t set,get -n {requests[p]:,}`"
                          for p in PIPELINES if p in requests)
    tracer = "`perf stat -e raw_syscalls:sys_enter -p <pids>`" if info.get("perf", True) else "`strace -c -f -p <pids>`"
    return [
        "How it was run, all on 127.0.0.1" + (" in a network namespace of its own (no NAT rule or connection "
                                              "tracking of the host on the way):" if info.get("own_network")
                                              else ":"),
        "",
        "- Backends: `iperf3 -s` for bulk; nginx with 2 workers answering `hello` (about 150 bytes with the "
        "headers) with keep-alive on and no access log; redis-server without persistence for pipelined "
        "operations; `bench/mixed_backend.cpp`, which answers keep-alive GETs with a reply of the same size "
        "and drops everything on a connection that does not start with a GET (a bulk stream), so one "
        "backend port carries both and every proxy routes both alike; a Python asyncio server that echoes "
        "and holds connections for the relay figures.",
        f"- Peers: direct to the backend; Melzo (one event loop per core) twice, the default build and "
        f"with `MELZO_IO=epoll` in its environment; HAProxy (mode tcp, balance leastconn, option "
        f"splice-auto, nbthread 2, maxconn {HAPROXY_MAXCONN}, maxpipes {HAPROXY_MAXPIPES}); nginx "
        f"stream (least_conn, 2 workers, worker_connections {OPEN_FILES}). Each proxy runs under a "
        f"{OPEN_FILES:,} open-files limit (`prlimit`), started afresh for each backend and round, with "
        f"no `MELZO_*` variable but those its row names.",
        "- CPU per unit: user + system time (`/proc/<pid>/stat` utime + stime, which include every "
        "thread) summed over the proxy's process tree, read just before and just after the load, "
        "divided by the units the load generator reports completed. On loopback the kernel's receive "
        "work for a packet mostly runs in the sender's context, so each proxy's system time also holds "
        "part of its clients' and backends' receive path, and theirs part of its own.",
        f"- Bulk: `iperf3 -c -t {s} -J`, receiver side; CPU per GB received. New connections: "
        f"`{wrk} -H \"Connection: close\"`, CPU per connection served. Keep-alive: `{wrk} --latency`, "
        f"CPU per request answered.",
        f"- Pipelined: {pipelined or 'not measured'}, SET then GET of one key, so the values travel "
        f"both ways; the count is set once per run so that the direct path takes about {s / 2:g} s. "
        f"Operations per second over both commands, CPU per operation.",
        f"- Beside a bulk stream: `{wrk} --latency` to the mixed backend through the proxy, once alone and "
        f"once while one TCP stream of zeros runs through the same proxy to the same backend (started "
        f"{BULK_RAMP:g} s before wrk and stopped after it); the ratio is taken in each round.",
        f"- Every figure above is run in {rounds} round(s) that take the peers in turn, each round "
        f"starting one peer further on, and the tables show the medians.",
        f"- System calls: a separate pass after the rounds, so tracing never slows a timed figure: "
        f"{tracer} over `wrk -d{info['syscall_seconds']}s` of each HTTP load, divided by the units served.",
        f"- Metrics scrape: Melzo (io_uring) in front of the HTTP backend with `MELZO_TOKEN` set, "
        f"CPU per keep-alive request without and with a GET of `/metrics` (`Authorization: Bearer`) "
        f"every {SCRAPE_INTERVAL:g} s, alternating in one Melzo, {rounds} of each.",
        f"- Memory: {IDLE_RELAYS:,} idle relays opened, each echoing one byte end to end; the growth of "
        f"VmRSS summed over the proxy's processes, divided by the relays. Measured once.",
        f"- Concurrent relays: opened in batches of {RELAY_BATCH} up to {CAPACITY_STEPS[0]:,}, then "
        f"{CAPACITY_STEPS[-1]:,} if that held; a relay counts when a byte sent through it comes back, "
        f"checked again on all of them at the end. Two descriptors per relay make "
        f"{CAPACITY_STEPS[-1]:,} out of reach for one process under the limit. Measured once.",
        f"- Many backends: Melzo with {', '.join(f'{n:,}' for n in BACKEND_COUNTS)} backends, fetched "
        f"with `-url` from a list on loopback, each an address of its own (127.0.0.1, then other "
        f"127.x.y.z) on one port of the same nginx bound to every address, measured like the new "
        f"connections figure, each size in turn in each of {rounds} round(s) of a pass of its own after "
        f"the rounds, so that the connections it leaves in TIME_WAIT slow no other peer's figures.",
        f"- Listing: Melzo with {LISTED_BACKENDS:,} such backends, all ports of one holding echo server "
        f"bound to every address; relays made one after another for {s} s, each timed from the connect "
        f"until one byte sent has come back, first with nothing else going on, then while `curl` fetches "
        f"`/backend/list` (about {LISTED_BACKENDS * 100 / 1e6:.0f} MB) in a loop; {rounds} of each, "
        f"alternating in one Melzo, the p99 of each.",
        "- Ratios (the `÷ best` columns and the targets): Melzo's figure divided by the better of HAProxy's "
        "and nginx's in this run, whose name follows the ratio; below 1 is better for CPU, latency, "
        "system calls and memory, above 1 for rates and relays.",
    ]


def extras(results, info):
    lines = []
    melzo = results.get(MELZO.name, {})
    rates = [(n, value(results, many_name(n), "conn"), value(results, many_name(n), "cpu_conn"))
             for n in BACKEND_COUNTS]
    one = rates[0][1]
    if one and all(rate for _, rate, _ in rates):
        lines.append(f"{MELZO.name}'s connection rate by the number of backends registered: " + "; ".join(
            f"{n:,}: {rate:,.0f} conn/s ({rate / one:.2f}×)" + (f", {cpu:.1f} µs CPU per connection" if cpu else "")
            for n, rate, cpu in rates) + ".")
    idle, listing = value(results, LISTED, "p99_idle"), value(results, LISTED, "p99_listing")
    if idle and listing:
        answers = ", ".join(f"{status} × {count}" for status, count in info.get("lists", {}).items())
        lines.append(f"Relays through {MELZO.name} with {LISTED_BACKENDS:,} backends, connect+echo p99: "
                     f"{idle:.2f} ms with nothing else going on, {listing:.2f} ms while the registry is "
                     f"listed in a loop ({listing - idle:+.2f} ms); the lists were answered: "
                     f"{answers or 'never'}.")
    quiet, scraped = melzo.get("cpu_req_unscraped"), melzo.get("cpu_req_scraped")
    if quiet and scraped:
        answers = ", ".join(f"{status} × {count}" for status, count in info.get("scrapes", {}).items())
        lines.append(f"{MELZO.name}'s CPU per keep-alive request: {quiet:.2f} µs with no scrape, "
                     f"{scraped:.2f} µs with `/metrics` scraped every second ({scraped / quiet:.2f}×); "
                     f"the scrapes were answered: {answers or 'never'}.")
    return [line for text in lines for line in (text, "")]


def markdown(results, samples, peers, notes, info):
    load = info["load"]
    return "\n".join([
        "# Benchmark: Melzo, HAProxy and nginx side by side",
        "",
        f"Run by `bench/run` on {info['date']} on one machine with `nproc` = {info['nproc']} "
        f"({info['cpu']}), Linux {os.uname().release}; the whole run took {info['minutes']:.1f} minutes. "
        f"The machine is shared: its 1-minute load average was {load[0]:.1f} at the start "
        f"and {load[1]:.1f} at the end, so compare the ratios rather than the absolute figures.",
        "",
        "Versions: " + "; ".join(f"{k} {v}" for k, v in info["versions"].items()) + ".",
        "",
        *method(info),
        "",
        "## Results",
        "",
        *tables(results, peers),
        *extras(results, info),
        "![Each figure divided by the better of HAProxy's and nginx's](results.png)",
        "",
        *openloop_report.section(results, samples, peers, info),
        "## Targets",
        "",
        f"For {MELZO.name} unless named otherwise.",
        "",
        *[checkbox(text, met) for text, met in targets(results, info)],
        "",
        "## Notes",
        "",
        *([f"- {subject}: {detail}" + (f" ({count} times)" if count > 1 else "")
           for subject, (count, detail) in notes.items()] or ["- Nothing odd was seen."]),
        "",
        "## Every run, in round order",
        "",
        *runs(samples),
        "",
    ])
