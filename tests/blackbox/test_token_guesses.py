"""Wrong admin tokens from one address: the first ten within a short while
are answered at once, as an operator's typos are; each further one waits a
second, then two, then four, with the reply itself unchanged; the right
token is never held back, even from that address while it is slowed; melzo
says so once on the console, and counts the checks by outcome. Every reply
tells the browser not to sniff its type."""
import http.client
import re
import socket
import time

import pytest

from conftest import DEADLINE, wait_until
from exposition import parse

pytestmark = pytest.mark.one_data_path

TOKEN = "right-token"
FREE = 10


def get(port, target, token):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE + 40)
    try:
        conn.request("GET", target, headers={"Authorization": f"Bearer {token}"})
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def timed(port, target, token):
    started = time.monotonic()
    status, headers, body = get(port, target, token)
    return time.monotonic() - started, status, headers, body


def without_date(headers):
    return {k: v for k, v in headers.items() if k != "Date"}


def outcomes(port):
    status, _, body = get(port, "/metrics", TOKEN)
    assert status == 200
    return {dict(labels)["outcome"]: v for (name, labels), v in parse(body).items()
            if name == "melzo_admin_token_checks_total"}


@pytest.fixture
def guarded(proxy):
    return proxy(token=TOKEN)


def test_a_run_of_wrong_tokens_is_slowed_and_the_right_one_is_not(guarded):
    port = guarded.webport
    first = None
    for _ in range(FREE):
        _, status, headers, body = timed(port, "/backend/list", "wrong")
        first = first or (status, without_date(headers), body)
        assert (status, body) == (400, b"Invalid token!")
    for expected in (1.0, 2.0):
        took, status, headers, body = timed(port, "/backend/list", "wrong")
        assert took >= expected - 0.05
        assert (status, without_date(headers), body) == first
    took, status, _, body = timed(port, "/backend/list", TOKEN)
    assert (status, body) == (200, b"{}")
    # A delayed answer would have waited four seconds.
    assert took < 2.0
    guarded.m.wait_err(r"http: many wrong tokens from 127\.0\.0\.1; answering its wrong tokens "
                       r"late, now after 1s\n")
    # The scrape is counted once it is answered, in the next one.
    assert outcomes(port) == {"right": 1, "wrong": FREE, "wrong_delayed": 2}
    # One line a minute at most.
    timed(port, "/backend/list", "wrong")
    assert guarded.m.err.text().count("many wrong tokens") == 1


def test_a_slowed_connection_does_not_hold_up_the_others(guarded):
    port = guarded.webport
    for _ in range(FREE + 3):  # the next wrong one would wait eight seconds
        get(port, "/backend/list", "wrong")
    slow = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    slow.sendall(b"GET /backend/list HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer no\r\n\r\n")
    wait_until(lambda: outcomes(port).get("wrong_delayed") == 4, what="the delayed check")
    took, status, _, _ = timed(port, "/backend/list", TOKEN)
    assert status == 200 and took < 4.0
    slow.close()


@pytest.mark.parametrize("request_bytes,status", [
    (b"GET /backend/list HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    (b"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer right-token\r\n\r\n", 200),
    (b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404),
    (b"GET /backend/list HTTP/1.1\r\n\r\n", 400),  # no Host: refused before any route
    (b"GET /./status HTTP/1.1\r\nHost: x\r\n\r\n", 301),
    (b"NOT HTTP\r\n\r\n", 400),
])
def test_every_reply_forbids_sniffing(guarded, request_bytes, status):
    with socket.create_connection(("127.0.0.1", guarded.webport), timeout=DEADLINE) as s:
        s.sendall(request_bytes)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(65536)
            assert chunk, head
            head += chunk
    head = head.split(b"\r\n\r\n")[0].decode()
    assert re.match(rf"HTTP/1\.1 {status} ", head), head
    assert "\r\nX-Content-Type-Options: nosniff" in head, head
