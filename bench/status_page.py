"""The status page with many backends: how long one refresh takes in a real
headless Chromium, read through the browser's Performance API.

Starts Melzo with BACKENDS backends (each a listening echo port of this
script), holds one relay to each and sends a random number of bytes through
every relay four times a second, so that every row changes at every refresh.
It opens /status in headless Chromium, lets it warm up, then reads the
page's own measures of REFRESHES refreshes: "melzo-update" (reading the figures
and updating the page, in script) and "melzo-painted" (until the frame that
shows the update is painted), the long tasks (over 50 ms) the browser saw,
and the CPU time of Chromium's processes and of Melzo over the same span.

Usage: /usr/bin/python3 bench/status_page.py --melzo build/melzo [--backends 1000] [--refreshes 60]
Needs chromium, chromium-driver and python3-selenium (scripts/setup).
"""

import argparse
import asyncio
import os
import random
import secrets
import shutil
import statistics
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from lab import Lab, cpu_seconds, raise_open_files

TICK = 0.25  # seconds between the bursts of traffic
DEADLINE = 120

# Collects the page's measures and the long tasks from the moment it runs.
OBSERVE = """
window.benchEntries = [];
performance.setResourceTimingBufferSize(100000);
for (const type of ['measure', 'longtask']) {
  new PerformanceObserver((list) => window.benchEntries.push(
      ...list.getEntries().map((e) => [e.entryType, e.name, e.duration]))).observe({type});
}
"""


async def echo(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()


async def traffic(ports, proxy_port, started, stop):
    """Echo servers on `ports`, one relay through the proxy per port, and
    bursts of random sizes through every relay until `stop` is set."""
    for port in ports:
        await asyncio.start_server(echo, "127.0.0.1", port, backlog=64)
    started.set()
    relays = []
    for _ in ports:
        relays.append(await asyncio.open_connection("127.0.0.1", proxy_port))
    while not stop.is_set():
        sizes = [random.randint(1, 4096) for _ in relays]
        for (_, writer), size in zip(relays, sizes):
            writer.write(b"x" * size)
        for (reader, _), size in zip(relays, sizes):
            await reader.readexactly(size)
        await asyncio.sleep(TICK)
    for _, writer in relays:
        writer.close()


def start_chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=1280,900"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    service = Service(shutil.which("chromedriver"))
    return webdriver.Chrome(service=service, options=options), service


def summary(durations):
    durations = sorted(durations)
    p95 = durations[min(len(durations) - 1, int(len(durations) * 0.95))]
    return (f"median {statistics.median(durations):.1f} ms, p95 {p95:.1f} ms, "
            f"max {durations[-1]:.1f} ms")


def measure(args, lab, token):
    proxy_port, web_port = lab.port(), lab.port()
    ports = [lab.port() for _ in range(args.backends)]
    stop = threading.Event()
    started = threading.Event()
    backends = [arg for port in ports for arg in ("-backend", f"127.0.0.1:{port}")]
    loop_thread = threading.Thread(
        target=lambda: asyncio.run(traffic(ports, proxy_port, started, stop)), daemon=True)
    melzo = lab.start("melzo", [os.path.abspath(args.melzo), "-port", str(proxy_port), "-webport", str(web_port),
                                *backends], env=dict(os.environ, MELZO_TOKEN=token))
    lab.wait_listening(melzo, [proxy_port, web_port])
    loop_thread.start()
    started.wait(DEADLINE)
    driver, service = start_chromium(lab.subfolder("chromium"))
    try:
        driver.get(f"http://127.0.0.1:{web_port}/status")
        driver.execute_script(OBSERVE)
        driver.find_element(By.ID, "token").send_keys(token)
        driver.find_element(By.CSS_SELECTOR, "#login button").click()
        rows = "return document.querySelectorAll('#backends tbody tr').length"
        WebDriverWait(driver, DEADLINE).until(lambda d: d.execute_script(rows) == args.backends)
        updates = "return window.benchEntries.filter((e) => e[1] === 'melzo-update').length"
        WebDriverWait(driver, DEADLINE).until(lambda d: d.execute_script(updates) >= args.warm_up)
        driver.execute_script("window.benchEntries = []")
        chromium_before, melzo_before = cpu_seconds(service.process.pid), cpu_seconds(melzo.pid)
        began = time.monotonic()
        WebDriverWait(driver, DEADLINE + args.refreshes * 2).until(
            lambda d: d.execute_script(updates) >= args.refreshes)
        entries = driver.execute_script("return window.benchEntries")
        wire_size = driver.execute_script(
            "const got = performance.getEntriesByType('resource')"
            ".filter((e) => new URL(e.name).pathname === '/status/figures');"
            "return got.length ? got[got.length - 1].transferSize : 0")
        span = time.monotonic() - began
        chromium_cpu = cpu_seconds(service.process.pid) - chromium_before
        melzo_cpu = cpu_seconds(melzo.pid) - melzo_before
        body_size = len(driver.execute_script(
            "return fetch('/status/figures', {headers: {Authorization: 'Bearer ' + arguments[0]}})"
            ".then((r) => r.text())", token).encode())
    finally:
        driver.quit()
        stop.set()
        loop_thread.join(DEADLINE)
    parse = [d for kind, name, d in entries if name == "melzo-parse"][:args.refreshes]
    update = [d for kind, name, d in entries if name == "melzo-update"][:args.refreshes]
    painted = [d for kind, name, d in entries if name == "melzo-painted"]
    long_tasks = [d for kind, name, d in entries if kind == "longtask"]
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(f"{args.backends} backends, one relay each, every row changing at every refresh; "
          f"/status/figures {body_size:,} bytes; {len(update)} refreshes over {span:.0f} s; "
          f"load average {load}, nproc {os.cpu_count()}")
    print(f"parse the figures: {summary(parse)}")
    print(f"update (parse the figures, update the rows in place): {summary(update)}")
    print(f"bytes per refresh on the wire (gzipped as the browser asks): {wire_size:,}")
    print(f"until painted: {summary(painted)}")
    print(f"long tasks (over 50 ms): {len(long_tasks)}"
          + (f", longest {max(long_tasks):.0f} ms" if long_tasks else ""))
    print(f"CPU per refresh: Chromium {1000 * chromium_cpu / len(update):.1f} ms, "
          f"Melzo {1000 * melzo_cpu / len(update):.1f} ms (relaying the traffic included)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--melzo", required=True)
    parser.add_argument("--backends", type=int, default=1000)
    parser.add_argument("--refreshes", type=int, default=60)
    parser.add_argument("--warm-up", type=int, default=5)
    args = parser.parse_args()
    raise_open_files()
    with tempfile.TemporaryDirectory(prefix="melzo-status-bench-") as folder:
        lab = Lab(folder, args.backends + 2)
        try:
            measure(args, lab, secrets.token_urlsafe(16))
        finally:
            lab.stop_all()


if __name__ == "__main__":
    sys.exit(main())
