"""A real Prometheus server (Debian's prometheus) scrapes Melzo's /metrics
every second with the bearer token from a file, as the README's scrape
configuration says, and its HTTP API shows what the test did: relays held
and closed, a backend refused and recovered, a backend whose name needs
escaping; the README's PromQL runs on what it scraped."""
import json
import os
import re
import shutil
import subprocess
import urllib.parse
import urllib.request

import pytest

from conftest import (DEADLINE, ROOT, TOKEN, Stream, admin_get, exchange, failed_line, free_port,
                      terminate, wait_until)

PROMETHEUS = shutil.which("prometheus")
SWEEP_DEADLINE = 40.0  # a sweep period, the sweep, a scrape and a noisy machine
SEEN_DEADLINE = 20.0   # a few scrapes on a noisy machine

# What Prometheus makes of the metrics does not hang on the engine that relays.
pytestmark = [pytest.mark.skipif(PROMETHEUS is None,
                                 reason="the prometheus binary (Debian's prometheus) is missing"),
              pytest.mark.one_data_path]


def readme_block(language):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        section = f.read().split("\n## Metrics\n", 1)[1].split("\n## ", 1)[0]
    return re.search(rf"```{language}\n(.*?)```", section, re.S)[1]


def scrape_config(token_file, webport):
    """The README's configuration, scraping every second this test's Melzo
    with the token from this test's file."""
    config = readme_block("yaml")
    for documented, here in [("15s", "1s"), ("/etc/prometheus/melzo.token", str(token_file)),
                             ("melzo.example:8082", f"127.0.0.1:{webport}")]:
        assert documented in config, documented
        config = config.replace(documented, here)
    return config


def single(result):
    """The one value of a query's result; None when it has none."""
    assert len(result) <= 1, result
    return next(iter(result.values()), None)


class Prometheus:
    """A Prometheus server on a free loopback port, with storage in a
    temporary folder, scraping one Melzo."""

    def __init__(self, folder, webport):
        token_file = folder / "token"
        token_file.write_text(TOKEN)
        config = folder / "prometheus.yml"
        config.write_text(scrape_config(token_file, webport))
        self.port = free_port()
        self.proc = subprocess.Popen(
            [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={folder / 'data'}",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Stream(self.proc.stdout)
        self.err = Stream(self.proc.stderr)

    def get(self, path, **query):
        url = f"http://127.0.0.1:{self.port}{path}?{urllib.parse.urlencode(query)}"
        with urllib.request.urlopen(url, timeout=DEADLINE) as answer:
            return answer.read()

    def ready(self):
        assert self.proc.poll() is None, self.err.text()
        try:
            return self.get("/-/ready").startswith(b"Prometheus Server is Ready")
        except OSError:
            return False

    def query(self, promql):
        """{labels: value} of an instant query's result."""
        doc = json.loads(self.get("/api/v1/query", query=promql))
        assert doc["status"] == "success", doc
        return {frozenset(s["metric"].items()): float(s["value"][1]) for s in doc["data"]["result"]}

    def value(self, promql):
        return single(self.query(promql))

    def wait_value(self, promql, expected, timeout=SEEN_DEADLINE):
        last = {}

        def seen():
            last["result"] = self.query(promql)
            return single(last["result"]) == expected

        try:
            wait_until(seen, timeout, interval=0.25)
        except AssertionError:
            raise AssertionError(f"timed out waiting for {promql} == {expected}: last "
                                 f"{last.get('result')}; Prometheus said "
                                 f"{self.err.text()[-2000:]!r}") from None

    def stop(self):
        terminate(self.proc)


@pytest.fixture
def prometheus(tmp_path):
    """Factory: prometheus(webport) starts a Prometheus server scraping that
    admin port and waits until it is ready; stopped at teardown, however the
    test ends."""
    started = []

    def start(webport):
        server = Prometheus(tmp_path, webport)
        started.append(server)
        wait_until(server.ready, DEADLINE * 3, "Prometheus ready", interval=0.1)
        return server

    yield start
    for server in started:
        server.stop()


def test_prometheus_sees_relays_open_and_close_and_a_backend_fail_and_recover(
        proxy, backend, prometheus):
    a = backend()
    p = proxy([a.address], token=TOKEN)
    prom = prometheus(p.webport)
    prom.wait_value('up{job="melzo"}', 1)
    opened = f'melzo_backend_open_connections{{backend="{a.address}"}}'
    prom.wait_value(opened, 0)

    held = [p.connect() for _ in range(3)]
    for c in held:
        assert exchange(c, b"ping") == b"ping"
    prom.wait_value(opened, 3)
    prom.wait_value("melzo_open_relays", 3)
    promql = [line for line in readme_block("promql").splitlines()
              if line and not line.startswith("#")]
    for line in promql:
        prom.query(line)  # each one parses and runs
    assert prom.value(promql[0]) == 1  # the one backend has every open connection
    for c in held[:2]:
        c.close()
    prom.wait_value(opened, 1)
    held[2].close()
    prom.wait_value(opened, 0)

    # A backend that refuses: of two clients held at once, one tries it
    # first (it has the fewest connections) and fails over to the other.
    port = free_port()
    refusing = f"127.0.0.1:{port}"
    up = f'melzo_backend_up{{backend="{refusing}"}}'
    assert admin_get(p, "/backend/add", backend=refusing) == b"ok"
    prom.wait_value(up, 1)
    with p.connect() as holding:
        assert exchange(holding, b"ping") == b"ping"
        with p.connect() as c:
            assert exchange(c, b"ping") == b"ping"
    p.m.wait_out(re.escape(failed_line(refusing)))
    prom.wait_value(up, 0)
    prom.wait_value(f'melzo_backend_connect_failures_total{{backend="{refusing}"}}', 1)
    backend(port=port)
    prom.wait_value(up, 1, SWEEP_DEADLINE)
    prom.wait_value(f'melzo_backend_recoveries_total{{backend="{refusing}"}}', 1)
    assert prom.value("melzo_recovery_sweeps_total") >= 1
    assert prom.value('up{job="melzo"}') == 1


def test_prometheus_reads_back_backend_names_that_need_escaping(proxy, prometheus):
    p = proxy(["10.0.0.1:80"], token=TOKEN)
    invalid = b'we"ird\\name\n\xff'
    reading = invalid.decode("utf-8", "replace")
    for name in (invalid, reading):  # the same once the invalid byte is replaced
        assert admin_get(p, "/backend/add", backend=name) == b"ok"
    prom = prometheus(p.webport)
    prom.wait_value('up{job="melzo"}', 1)
    prom.wait_value("count(melzo_backend_up)", 3)
    # PromQL reads a string as Go does, whose escapes cover JSON's.
    result = prom.query(f"melzo_backend_up{{backend={json.dumps(reading)}}}")
    valid = {"__name__": "melzo_backend_up", "backend": reading,
             "instance": f"127.0.0.1:{p.webport}", "job": "melzo"}
    invalid_labels = dict(valid, backend_hex=invalid.hex())
    assert result == {frozenset(valid.items()): 1, frozenset(invalid_labels.items()): 1}
