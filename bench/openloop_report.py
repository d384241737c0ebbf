"""The open-loop section of RESULTS.md and its chart, openloop.png: for each
kind of load and each share of the peak, every peer's figures and Melzo's
against the better of HAProxy and nginx."""

import subprocess

import openloop
from loads import TIMEOUT_MARGIN, WRK_THREADS
from peers import BASELINES

FIGURES = (
    # suffix, label, format, summed over the rounds rather than a median
    ("cpu", "CPU per unit (µs)", "{:.1f}", False),
    ("p50", "p50 (µs)", "{:,.0f}", False),
    ("p99", "p99 (µs)", "{:,.0f}", False),
    ("p999", "p99.9 (µs)", "{:,.0f}", False),
    ("unanswered", "closed without a reply, all rounds", "{:,.0f}", True),
    ("timed_out", f"given up after {openloop.GIVE_UP_SECONDS} s, all rounds", "{:,.0f}", True),
)
PERF_FIGURES = (
    ("switches", "context switches per unit", "{:.2f}"),
    ("syscalls", "system calls per unit", "{:.2f}"),
)


def figure(results, samples, peer, key, summed):
    if summed:
        values = samples.get(peer, {}).get(key)
        return sum(values) if values else None
    return results.get(peer, {}).get(key)


def against_best(results, peer, key):
    mine = results.get(peer, {}).get(key)
    measured = [(results[name][key], name) for name in BASELINES if key in results.get(name, {})]
    if mine is None or not measured:
        return "—"
    best, whose = min(measured)
    return f"{mine / best:.2f}× {whose}" if best else "—"


def table(rows_of, peers, variants):
    header = ["load", "figure", *[p.name for p in peers], *[f"{v.name} ÷ best" for v in variants]]
    return ["| " + " | ".join(header) + " |", "|---" * len(header) + "|", *rows_of, ""]


def cell(fmt, value):
    return fmt.format(value) if value is not None else "—"


def section(results, samples, peers, info):
    if "openloop_peaks" not in info:
        return []
    cpus, peaks = info["openloop_cpus"], info["openloop_peaks"]
    proxies = [p for p in peers if p.argv]
    variants = [p for p in proxies if p.is_melzo]
    rows, perf_rows = [], []
    for kind, label in openloop.KINDS.items():
        for share in openloop.SHARES:
            key = openloop.key(kind, share)
            load = f"{label}, {share:.0%} ({peaks[kind][1] * share:,.0f}/s)"
            for suffix, name, fmt, summed in FIGURES:
                k = f"{key}_{suffix}"
                ratios = [against_best(results, v.name, k) if not summed else "" for v in variants]
                rows.append("| " + " | ".join([load, name, *[cell(fmt, figure(results, samples, p.name, k, summed))
                                                            for p in proxies], *ratios]) + " |")
        for share in openloop.PERF_SHARES:
            key = openloop.key(kind, share)
            for suffix, name, fmt in PERF_FIGURES:
                k = f"{key}_{suffix}"
                perf_rows.append("| " + " | ".join([f"{label}, {share:.0%}", name,
                                                    *[cell(fmt, results.get(p.name, {}).get(k)) for p in proxies],
                                                    *[against_best(results, v.name, k) for v in variants]]) + " |")
    placement = ("the machine has too few CPUs to keep them apart, so proxy, load and backend share "
                 f"CPUs {cpus.proxy}" if cpus.shared else
                 f"each proxy pinned to CPUs {cpus.proxy} (`taskset`, so Melzo runs one loop on each), the "
                 f"load to CPUs {cpus.load}, the nginx backend to CPUs {cpus.backend}")
    if info.get("own_network"):
        placement += ", all in a network namespace of its own"
    unit = "; ".join(f"{openloop.KINDS[kind]}: {whose}'s {rate:,.0f}/s" for kind, (whose, rate) in peaks.items())
    return [
        "## Open loop at partial load",
        "",
        f"How it was run: {placement}. The peak is the best closed-loop rate of HAProxy and nginx, each "
        f"through the same pinning under `wrk -t{WRK_THREADS} -c{openloop.CONNECTIONS} -d{info['seconds']}s` ({unit}). "
        f"Then `bench/openloop_load.cpp` ({openloop.THREADS} threads) offers {', '.join(f'{s:.0%}' for s in openloop.SHARES)} "
        f"of it for {info['seconds']} s each: keep-alive requests over {openloop.CONNECTIONS} connections, one in "
        f"flight on each and the rest queued behind it, or a new connection per request with "
        f"`Connection: close`. Latency counts from each request's intended send time, so a stall is not "
        f"hidden by a load that waits for it; a request unanswered after {openloop.GIVE_UP_SECONDS} s is "
        f"given up. CPU per unit is the proxy's user + system time from `/proc` over the units answered. "
        f"{info['rounds']} rounds rotate the peers, the tables show medians (the counts of unanswered "
        f"requests are sums). The context switches and system calls come from a pass of their own after "
        f"the rounds, `perf stat -e {','.join(openloop.PERF_EVENTS)} -p <pids>`. The machine was shared "
        f"with other builds and tests while this ran, so compare the peers within a row.",
        "",
        *table(rows, proxies, variants),
        *table(perf_rows, proxies, variants),
        "![CPU per unit and p99 by offered load](openloop.png)",
        "",
    ]


def chart(folder, results, peers, path):
    proxies = [p for p in peers if p.argv]
    panels = []
    for kind, label in openloop.KINDS.items():
        for suffix, title, log in (("cpu", "CPU per unit (µs)", False), ("p99", "p99 (µs)", True)):
            rows = ["share " + " ".join(f'"{p.name}"' for p in proxies)]
            for share in openloop.SHARES:
                k = f"{openloop.key(kind, share)}_{suffix}"
                rows.append(f"{share * 100:.0f} " + " ".join(
                    f"{results[p.name][k]:.3f}" if k in results.get(p.name, {}) else "-" for p in proxies))
            data = folder / f"openloop-{kind}-{suffix}.dat"
            data.write_text("\n".join(rows) + "\n")
            panels.append((data, f"{label}: {title}", log))
    if not any(len(d.read_text().splitlines()) > 1 for d, _, _ in panels):
        return
    plots = "\n".join(f"""
{'set logscale y' if log else 'unset logscale y'}
set title "{title}" noenhanced
plot for [i=2:{len(proxies) + 1}] '{data}' using 1:i with linespoints title columnheader(i)""" for data, title, log in panels)
    script = f"""
set terminal pngcairo size 1400,900 font "sans,10"
set output '{path}'
set datafile missing "-"
set xlabel "offered load, % of the best peer's closed-loop peak"
set grid
set key outside right top vertical noenhanced
set multiplot layout 2,2 title "Open loop, pinned (medians)"
{plots}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=TIMEOUT_MARGIN)
