"""The administration token never reaches standard output or standard error:
not at start-up, in debug lines, in command-line or listen errors, in any
failed list request, nor for admin requests with right or wrong tokens; nor
does it show in the metrics."""
import socket
from urllib.parse import quote, quote_plus

import pytest

from conftest import free_port, list_server, recv_all

# Where the token may show (output, metrics) is the same on either data path.
pytestmark = pytest.mark.one_data_path

# A plain one, and one that URL encoding changes.
TOKENS = ["Zq7secretTok3n", "s\u00e9cr\u00eat t+k"]


def spellings(token):
    return {token, quote(token), quote(token, safe=""), quote_plus(token),
            token.encode("unicode_escape").decode()}


def assert_never_printed(m, token):
    output = m.out.text() + m.err.text()
    for spelling in spellings(token):
        assert spelling not in output, f"{spelling!r} in {output!r}"


def admin_request(port, target, header=""):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n{header}Connection: close\r\n\r\n"
                  .encode())
        return recv_all(s)


@pytest.mark.parametrize("token", TOKENS)
def test_running_service_never_prints_the_token(proxy, backend, token):
    b = backend()
    p = proxy([b.address, f"127.0.0.1:{free_port()}"], token=token, extra=["-debug"])
    right = quote(token, safe="")
    for target in [f"/backend/list?token={right}",
                   f"/backend/add?token={right}&backend=127.0.0.1:1",
                   f"/backend/delete?token={right}&backend=127.0.0.1:1",
                   f"/backend/add?token={right}x&backend=127.0.0.1:2",
                   f"/backend/list?token={quote(token.upper(), safe='')}",
                   f"/backend//list?token={right}", f"/nowhere?token={right}",
                   f"/metrics?token={right}x", f"/metrics?token={right}"]:
        assert admin_request(p.webport, target).startswith(b"HTTP/1.1 ")
    for bearer in [token + "x", token]:
        assert admin_request(p.webport, "/metrics", f"Authorization: Bearer {bearer}\r\n") \
            .startswith(b"HTTP/1.1 ")
    for _ in range(2):  # one relay, and one failover from the closed backend
        with p.connect() as c:
            c.sendall(b"x")
            assert c.recv(1) == b"x"
    p.m.wait_out(r"NumGoroutine \d+\n")  # a debug line
    p.m.wait_err("delete backend=")
    assert_never_printed(p.m, token)
    scraped = admin_request(p.webport, "/metrics", f"Authorization: Bearer {token}\r\n")
    assert scraped.startswith(b"HTTP/1.1 200 ") and b"melzo_admin_requests_total" in scraped
    shown = scraped.decode("utf-8")
    for spelling in spellings(token):
        assert spelling not in shown, f"{spelling!r} in the metrics"


@pytest.mark.parametrize("token", TOKENS)
@pytest.mark.parametrize("failure", ["refused", "no-scheme", "status-names-it", "redirect-on",
                                     "body-cut"])
def test_failed_list_request_never_prints_the_token(melzo, backend, token, failure):
    closed = f"http://127.0.0.1:{free_port()}"
    url = {
        "refused": closed + "/list",
        "no-scheme": f"127.0.0.1:{free_port()}/list",
        "status-names-it": lambda: list_server(
            backend, lambda target: b"HTTP/1.1 500 " + target + b"\r\nContent-Length: 0\r\n\r\n"),
        "redirect-on": lambda: list_server(
            backend, lambda target: b"HTTP/1.1 302 Found\r\nLocation: " + closed.encode() +
            target + b"\r\nContent-Length: 0\r\n\r\n"),
        "body-cut": lambda: list_server(
            backend, lambda target: b"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n" + target),
    }[failure]
    m = melzo(["-url", url() if callable(url) else url, "-port", str(free_port()),
               "-webport", str(free_port())], token=token)
    assert m.wait_exit() != 0
    assert "Can not get load balance backends" in m.out.text()
    assert_never_printed(m, token)


@pytest.mark.parametrize("token", TOKENS)
@pytest.mark.parametrize("case", ["bad-option", "both-sources", "proxy-port-taken",
                                  "web-port-taken"])
def test_start_up_errors_never_print_the_token(melzo, token, case):
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as busy:
        busy.bind(("::", 0))
        busy.listen()
        taken = str(busy.getsockname()[1])
        args = {
            "bad-option": ["-port", "x"],
            "both-sources": ["-backend", "127.0.0.1:1", "-url", "http://127.0.0.1:1/list"],
            "proxy-port-taken": ["-port", taken, "-webport", str(free_port())],
            "web-port-taken": ["-port", str(free_port()), "-webport", taken],
        }[case]
        m = melzo(args, token=token)
        assert m.wait_exit() != 0
    assert_never_printed(m, token)
