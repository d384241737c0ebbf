"""The status page with many backends: how long one refresh takes in a real
headless Chromium, read through the browser's Performance API.

Starts Melzo with RELAYS backends (all BACKENDS unless told fewer), fetched
from a list this script serves, each an echo port of this script on a
loopback address of its own; holds one relay to each and sends a random
number of bytes through every relay four times a second, so that each of
their rows changes at every refresh. The rest of the BACKENDS are added
then through the admin API, online and idle (a process may hold only so
many listening ports).
It opens /status in headless Chromium, notes how long the first showing
took (from the token's submission until the count shows every backend, and
the page's own measure of its first update), lets it warm up, then reads the
page's own measures of REFRESHES refreshes: "melzo-update" (reading the figures
and updating the page, in script) and "melzo-painted" (until the frame that
shows the update is painted), the long tasks (over 50 ms) the browser saw,
and the CPU time of Chromium's processes and of Melzo over the same span;
then, the traffic stopped, Melzo's CPU per refresh of one tab: the figures
asked for as the page asks, with every row in them and with none changed.

Usage: /usr/bin/python3 bench/status_page.py --melzo build/melzo [--backends 1000] [--relays N]
       [--refreshes 60]
Needs chromium, chromium-driver and python3-selenium (scripts/setup).
"""

import argparse
import asyncio
import gzip
import http.client
import http.server
import json
import os
import random
import resource
import secrets
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from lab import Lab, cpu_seconds

TICK = 0.25  # seconds between the bursts of traffic
DEADLINE = 300

# Collects the page's measures and the long tasks from the moment it runs.
OBSERVE = """
window.benchEntries = [];
performance.setResourceTimingBufferSize(100000);
for (const type of ['measure', 'longtask']) {
  new PerformanceObserver((list) => window.benchEntries.push(
      ...list.getEntries().map((e) => [e.entryType, e.name, e.duration]))).observe({type});
}
"""


def backend_hosts(count):
    """A loopback address for each backend, so that 100,000 of them need no
    more than one port."""
    return [f"127.{i // 62500 + 1}.{i // 250 % 250}.{i % 250 + 1}" for i in range(count)]


class Echo(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.transport.write(data)


def listen_echo(loop, host, port):
    """A listener that echoes on every connection it accepts, lighter than a
    stream server: 100,000 of them are held at once."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(16)
    listener.setblocking(False)

    def accept():
        try:
            sock, _ = listener.accept()
        except BlockingIOError:
            return
        loop.create_task(loop.connect_accepted_socket(Echo, sock))
    loop.add_reader(listener.fileno(), accept)
    return listener


async def traffic(hosts, port, proxy_port, events, stop):
    """Echo listeners on `hosts`; once Melzo is proxying, one relay through
    it to each, and bursts of random sizes through every relay until `stop`
    is set."""
    loop = asyncio.get_running_loop()
    listeners = [listen_echo(loop, host, port) for host in hosts]
    events["listening"].set()
    await asyncio.to_thread(events["proxying"].wait, DEADLINE)
    relays = []
    for _ in hosts:
        relays.append(await asyncio.open_connection("127.0.0.1", proxy_port))
    events["relaying"].set()
    while not stop.is_set():
        sizes = [random.randint(1, 4096) for _ in relays]
        for (_, writer), size in zip(relays, sizes):
            writer.write(b"x" * size)
        for (reader, _), size in zip(relays, sizes):
            await reader.readexactly(size)
        await asyncio.sleep(TICK)
    for _, writer in relays:
        writer.close()
    for listener in listeners:
        loop.remove_reader(listener.fileno())
        listener.close()


def serve_list(port, addresses):
    """The cluster manager Melzo fetches its backends from: a list this long
    would not fit on a command line."""
    body = "\n".join(addresses).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def add_idle(web_port, token, addresses, connections=4):
    """Adds backends through the admin API, on a few kept-alive connections."""
    def add_some(some):
        conn = http.client.HTTPConnection("127.0.0.1", web_port, timeout=DEADLINE)
        for address in some:
            conn.request("GET", f"/backend/add?token={token}&backend={address}")
            response = conn.getresponse()
            if response.read() != b"ok":
                raise RuntimeError(f"adding {address} answered {response.status}")
        conn.close()
    threads = [threading.Thread(target=add_some, args=(addresses[i::connections],))
               for i in range(connections)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def raise_open_files(count):
    """Root may hold more descriptors than the hard limit says."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(hard, count)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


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


FIGURES_ASKED = 20


def figures_cost(melzo_pid, web_port, token):
    """Melzo's CPU seconds per /status/figures as the page asks for it
    (gzipped, since its last snapshot): with every row in it (since=0), and
    with none, nothing having changed since."""
    def ask(since):
        conn = http.client.HTTPConnection("127.0.0.1", web_port, timeout=DEADLINE)
        try:
            conn.request("GET", f"/status/figures?since={since}",
                         headers={"Authorization": f"Bearer {token}", "Accept-Encoding": "gzip"})
            body = conn.getresponse().read()
        finally:
            conn.close()
        return json.loads(gzip.decompress(body))["snapshot"]

    def cost(next_since):
        since = ask(0)
        before = cpu_seconds(melzo_pid)
        for _ in range(FIGURES_ASKED):
            since = ask(next_since(since))
        return (cpu_seconds(melzo_pid) - before) / FIGURES_ASKED

    return cost(lambda _: 0), cost(lambda since: since)


def measure(args, lab, token):
    proxy_port, web_port, list_port, echo_port = lab.port(), lab.port(), lab.port(), lab.port()
    relay_count = args.backends if args.relays is None else min(args.relays, args.backends)
    addresses = [f"{host}:{echo_port}" for host in backend_hosts(args.backends)]
    carrying = backend_hosts(relay_count)
    stop = threading.Event()
    events = {name: threading.Event() for name in ("listening", "proxying", "relaying")}
    # The echo listeners are up before Melzo, so that no relay finds one
    # missing and fails its backend.
    loop_thread = threading.Thread(
        target=lambda: asyncio.run(traffic(carrying, echo_port, proxy_port, events, stop)), daemon=True)
    loop_thread.start()
    events["listening"].wait(DEADLINE)
    list_server = serve_list(list_port, addresses[:relay_count])
    melzo = lab.start("melzo", [os.path.abspath(args.melzo), "-port", str(proxy_port),
                                "-webport", str(web_port), "-url", f"http://127.0.0.1:{list_port}/"],
                      open_files=2 * relay_count + 1024, env=dict(os.environ, MELZO_TOKEN=token))
    lab.wait_listening(melzo, [proxy_port, web_port])
    list_server.shutdown()
    events["proxying"].set()
    events["relaying"].wait(DEADLINE)
    add_idle(web_port, token, addresses[relay_count:])
    driver, service = start_chromium(lab.subfolder("chromium"))
    driver.set_script_timeout(DEADLINE)
    try:
        driver.get(f"http://127.0.0.1:{web_port}/status")
        driver.execute_script(OBSERVE)
        driver.find_element(By.ID, "token").send_keys(token)
        asked = time.monotonic()
        driver.find_element(By.CSS_SELECTOR, "#login button").click()
        count = f"({args.backends:,})"
        WebDriverWait(driver, DEADLINE, poll_frequency=0.05).until(
            lambda d: d.execute_script("return document.getElementById('backend-count').textContent")
            == count)
        first_showing = time.monotonic() - asked
        first_update = driver.execute_script(
            "return window.benchEntries.find((e) => e[1] === 'melzo-update')[2]")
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
    every_row, no_row = figures_cost(melzo.pid, web_port, token)
    parse = [d for kind, name, d in entries if name == "melzo-parse"][:args.refreshes]
    update = [d for kind, name, d in entries if name == "melzo-update"][:args.refreshes]
    painted = [d for kind, name, d in entries if name == "melzo-painted"]
    long_tasks = [d for kind, name, d in entries if kind == "longtask"]
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(f"{args.backends} backends, {relay_count} relays, every row with one changing at every refresh; "
          f"/status/figures {body_size:,} bytes; {len(update)} refreshes over {span:.0f} s; "
          f"load average {load}, nproc {os.cpu_count()}")
    print(f"first showing: {1000 * first_showing:.0f} ms until the count shows every backend "
          f"(polled every 50 ms), its update {first_update:.1f} ms")
    print(f"parse the figures: {summary(parse)}")
    print(f"update (parse the figures, update the rows in place): {summary(update)}")
    print(f"bytes per refresh on the wire (gzipped as the browser asks): {wire_size:,}")
    print(f"until painted: {summary(painted)}")
    print(f"long tasks (over 50 ms): {len(long_tasks)}"
          + (f", longest {max(long_tasks):.0f} ms" if long_tasks else ""))
    print(f"Melzo's CPU per refresh of one tab, the traffic stopped: {1000 * every_row:.1f} ms with every "
          f"row in it, {1000 * no_row:.1f} ms with none changed ({FIGURES_ASKED} of each)")
    print(f"CPU per refresh: Chromium {1000 * chromium_cpu / len(update):.1f} ms, "
          f"Melzo {1000 * melzo_cpu / len(update):.1f} ms (relaying the traffic included)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--melzo", required=True)
    parser.add_argument("--backends", type=int, default=1000)
    parser.add_argument("--relays", type=int, help="relays carrying traffic (one per backend)")
    parser.add_argument("--refreshes", type=int, default=60)
    parser.add_argument("--warm-up", type=int, default=5)
    args = parser.parse_args()
    raise_open_files(3 * (args.relays or args.backends) + 1024)
    with tempfile.TemporaryDirectory(prefix="melzo-status-bench-") as folder:
        lab = Lab(folder, 4)
        try:
            measure(args, lab, secrets.token_urlsafe(16))
        finally:
            lab.stop_all()


if __name__ == "__main__":
    sys.exit(main())
