"""Scraping Melzo's /metrics and reading the Prometheus text format back, for
the black-box tests."""
import http.client
import re

from conftest import DEADLINE

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


class Scrape:
    def __init__(self, response):
        self.status = response.status
        self.content_type = response.getheader("Content-Type")
        self.body = response.read()


def scrape(port, token=None, target="/metrics", headers=None):
    """One GET of `target` on the admin port, with `token` as a bearer token."""
    headers = dict(headers or {})
    if token is not None:
        headers["Authorization"] = f"Bearer {token}"
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        conn.request("GET", target, headers=headers)
        return Scrape(conn.getresponse())
    finally:
        conn.close()


def unescape(value):
    return re.sub(r"\\(.)", lambda m: "\n" if m[1] == "n" else m[1], value)


def parse(body):
    """{(name, labels): value} of every sample, labels a sorted tuple of
    (name, value) pairs. The body must be UTF-8, and no series may appear
    twice."""
    series = {}
    for line in body.decode("utf-8").split("\n"):
        if not line or line.startswith("#"):
            continue
        name = NAME.match(line)
        assert name, line
        rest, labels = line[name.end():], []
        if rest.startswith("{"):
            at = 1
            while rest[at] != "}":
                label = LABEL.match(rest, at)
                assert label, line
                labels.append((label[1], unescape(label[2])))
                at = label.end()
            rest = rest[at + 1:]
        key = (name[0], tuple(sorted(labels)))
        assert key not in series, f"{key} given twice"
        assert rest.startswith(" "), line
        series[key] = float(rest[1:])
    return series


def metrics(port, token):
    """The series of one scrape, which must succeed."""
    answer = scrape(port, token)
    assert answer.status == 200, answer.body
    assert answer.content_type == CONTENT_TYPE
    return parse(answer.body)


def value(series, name, **labels):
    """The value of the series with exactly these labels; None when absent."""
    return series.get((name, tuple(sorted(labels.items()))))


def backend_figures(series, address):
    """{series name: value} of every backend series labelled with `address`;
    the bytes under ..._to_backend and ..._to_client."""
    figures = {}
    for (name, labels), v in series.items():
        labels = dict(labels)
        if labels.pop("backend", None) != address:
            continue
        direction = labels.pop("direction", None)
        figures[name + (f"_{direction}" if direction else "")] = v
    return figures
