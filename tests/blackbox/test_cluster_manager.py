"""The initial backend list fetched from a cluster manager (-url): fake
cluster managers on loopback answer the one list request."""
import gzip
import re
import resource
import threading
import time
import zlib

import pytest

from conftest import DEADLINE, SANITIZERS, connect_when_open, free_port, port_open, wait_until

# The list is fetched before any engine starts; what the engines then do
# with the backends listed is tested on each data path elsewhere.
pytestmark = pytest.mark.one_data_path

PREFIX = "Can not get load balance backends from kivo: "
PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                   "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")


@pytest.fixture(autouse=True)
def no_proxy_from_outside(monkeypatch):
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)


def read_request(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("request cut short")
        head += chunk
    return head.decode("latin-1")


def wait_for_close(conn):
    """Holds the connection until the client gives up on it."""
    conn.settimeout(DEADLINE)
    while conn.recv(65536):
        pass


def response(status, body=b"", headers=()):
    head = [f"HTTP/1.1 {status}", f"Content-Length: {len(body)}", "Connection: close", *headers]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def answer(raw):
    return lambda conn, head: conn.sendall(raw)


def answer_then_hold(raw):
    """Sends `raw` and keeps the connection open, so a body it announces never
    arrives in full."""
    def respond(conn, head):
        conn.sendall(raw)
        wait_for_close(conn)
    return respond


def target(head):
    return head.split(" ")[1]


@pytest.fixture
def manager(backend):
    """Factory: manager(respond) starts a fake cluster manager; respond(conn, head)
    answers each request. The result has .url and .heads (one per request)."""
    def start(respond):
        heads = []

        def handler(conn):
            head = read_request(conn)
            heads.append(head)
            respond(conn, head)

        m = backend(handler)
        m.url = f"http://127.0.0.1:{m.port}"
        m.heads = heads
        m.targets = lambda: [target(h) for h in heads]
        return m
    return start


@pytest.fixture
def fetching(melzo):
    """Factory: fetching(url, token=None, env=None) starts melzo with -url on
    free ports; the result has .port, the proxy port."""
    def start(url, token=None, env=None):
        port = free_port()
        m = melzo(["-port", str(port), "-webport", str(free_port()), "-url", url],
                  env=env, token=token)
        m.port = port
        return m
    return start


def wait_running(m):
    """Waits until melzo is past start-up, its proxy port open."""
    wait_until(lambda: port_open(m.port) or m.proc.poll() is not None, what="proxy port")
    assert m.proc.poll() is None, m.out.text() + m.err.text()


def assert_message_1(m, address):
    """No response: message 1 naming the address, the line left open."""
    assert m.wait_exit() == 1
    out = m.out.text()
    assert out.startswith(f'{PREFIX}Get "{address}": '), out
    assert "\n" not in out


@pytest.mark.parametrize("path, token, expected", [
    ("/list", None, "/list?token="),
    ("/list", "", "/list?token="),
    ("/list", "s3cret", "/list?token=s3cret"),
    ("/list?zone=a", "t0k", "/list?zone=a?token=t0k"),
])
def test_request_target_is_url_and_token_joined_as_they_stand(manager, fetching, path, token, expected):
    m = manager(answer(response("200 OK", b"127.0.0.1:1\n")))
    cm = fetching(m.url + path, token=token)
    wait_running(cm)
    assert m.targets() == [expected]
    assert m.heads[0].startswith("GET ")


@pytest.mark.parametrize("encoding", ["identity", "gzip"])
def test_listed_backends_take_clients(manager, fetching, backend, encoding):
    first, second = backend(), backend()
    body = f"{first.address}\n{second.address}\n".encode()
    if encoding == "gzip":
        body = gzip.compress(body)
    m = manager(answer(response("200 OK", body, [f"Content-Encoding: {encoding}"])))
    cm = fetching(m.url + "/list")
    if encoding == "gzip":
        wait_until(lambda: m.heads, what="the list request")
        assert "accept-encoding: gzip" in m.heads[0].lower()

    # The first client holds its relay open, so the second goes to the other
    # backend: both are in the registry.
    clients = []
    for text in (b"one", b"two"):
        c = connect_when_open(cm.port)
        clients.append(c)
        c.sendall(text)
        assert c.recv(16) == text
    assert (first.accepted, second.accepted) == (1, 1)
    for c in clients:
        c.close()


@pytest.mark.parametrize("head, status", [
    ("HTTP/1.1 204 No Content\r\n\r\n", "204 No Content"),
    ("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n", "404 Not Found"),
    ("HTTP/1.1 503 Kivo Warming Up\r\nContent-Length: 100\r\n\r\nnot yet", "503 Kivo Warming Up"),
    ("HTTP/1.1 302 Found\r\nContent-Length: 100\r\n\r\n", "302 Found"),
])
def test_status_other_than_200_is_reported_without_reading_the_body(manager, fetching, head, status):
    # The announced body never arrives: waiting for it would end in a timeout.
    m = manager(answer_then_hold(head.encode()))
    cm = fetching(m.url + "/list")
    assert cm.wait_exit() == 1
    assert cm.out.text() == f"{PREFIX}{status}\n"


def test_body_of_a_refused_list_is_not_read(manager, fetching):
    # A body without length runs until the connection closes; a client that
    # read it would take in far more than the socket buffers hold.
    sent, done = [0], threading.Event()

    def stream_endlessly(conn, head):
        try:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\n\r\n")
            while True:
                conn.sendall(b"x" * 65536)
                sent[0] += 65536
        finally:
            done.set()

    m = manager(stream_endlessly)
    cm = fetching(m.url + "/list")
    assert cm.wait_exit() == 1
    assert cm.out.text() == f"{PREFIX}404 Not Found\n"
    assert done.wait(DEADLINE)
    assert sent[0] < 16 << 20


def test_no_answer_within_two_seconds_is_message_1(manager, fetching):
    m = manager(lambda conn, head: wait_for_close(conn))
    started = time.monotonic()
    cm = fetching(m.url + "/list", token="s3cret")
    assert_message_1(cm, f"{m.url}/list?token=")
    assert time.monotonic() - started >= 2.0
    assert "timed out" in cm.out.text()


@pytest.mark.parametrize("respond", [
    answer_then_hold(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n127.0.0.1:1\n"),
    answer(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n127.0.0.1:1\n"),
], ids=["too_slow", "cut_off"])
def test_body_that_does_not_arrive_whole_is_message_3(manager, fetching, respond):
    m = manager(respond)
    cm = fetching(m.url + "/list")
    assert cm.wait_exit() == 1
    out = cm.out.text()
    assert out.startswith(f'{PREFIX}Get "{m.url}/list?token=": '), out
    assert out.endswith("\n") and out.count("\n") == 1


@pytest.fixture(scope="module")
def gzip_bomb():
    """A quarter of a megabyte that expands to 256 MiB of zeros."""
    squeeze = zlib.compressobj(6, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    zeros = bytes(1 << 20)
    return b"".join([squeeze.compress(zeros) for _ in range(256)] + [squeeze.flush()])


def test_list_larger_than_64_mib_is_message_3(manager, fetching, gzip_bomb):
    m = manager(answer(response("200 OK", gzip_bomb, ["Content-Encoding: gzip"])))
    cm = fetching(m.url + "/list")
    # Inflating 64 MiB takes a TSan build on a loaded machine over ten seconds.
    assert cm.wait_exit(DEADLINE * 3) == 1
    assert cm.out.text() == f'{PREFIX}Get "{m.url}/list?token=": response body larger than 64 MiB\n'


# Sanitizer builds reserve terabytes of address space and abort rather than
# fail an allocation.
@pytest.mark.skipif(bool(SANITIZERS), reason="sanitizers abort when an allocation fails")
def test_memory_running_out_while_the_list_arrives_is_message_3(manager, fetching, gzip_bomb):
    # The limit is set once melzo waits for the answer: 40 MiB more than it
    # then uses, below what the list grows to on its way to 64 MiB.
    limited = threading.Event()

    def answer_when_limited(conn, head):
        limited.wait(DEADLINE)
        conn.sendall(response("200 OK", gzip_bomb, ["Content-Encoding: gzip"]))

    m = manager(answer_when_limited)
    cm = fetching(m.url + "/list")
    wait_until(lambda: m.heads, what="the list request")
    with open(f"/proc/{cm.proc.pid}/status") as f:
        in_use = int(re.search(r"^VmSize:\s+(\d+) kB", f.read(), re.M).group(1)) << 10
    limit = in_use + (40 << 20)
    resource.prlimit(cm.proc.pid, resource.RLIMIT_AS, (limit, limit))
    limited.set()
    assert cm.wait_exit() == 1
    assert cm.out.text() == f'{PREFIX}Get "{m.url}/list?token=": out of memory\n'


def test_redirect_is_followed(manager, fetching):
    listing = manager(answer(response("200 OK", b"127.0.0.1:1\n")))
    m = manager(answer(response("302 Found", headers=[f"Location: {listing.url}/real"])))
    cm = fetching(m.url + "/list")
    wait_running(cm)
    assert m.targets() == ["/list?token="]
    assert listing.targets() == ["/real"]


def test_eleventh_redirect_is_message_1(manager, fetching):
    def redirect_onwards(conn, head):
        hop = len(m.heads)
        conn.sendall(response("302 Found", headers=[f"Location: /hop{hop}"]))

    m = manager(redirect_onwards)
    cm = fetching(m.url + "/list")
    assert_message_1(cm, f"{m.url}/hop10")
    assert len(m.heads) == 11


@pytest.mark.parametrize("address", [
    lambda m: "file:///etc/hostname",
    lambda m: f"ftp://127.0.0.1:{m.port}/list",
    lambda m: f"127.0.0.1:{m.port}/list",
], ids=["file", "ftp", "no_scheme"])
def test_address_other_than_http_is_message_1(manager, fetching, address):
    m = manager(answer(response("200 OK", b"127.0.0.1:1\n")))
    cm = fetching(address(m))
    assert cm.wait_exit() == 1
    assert cm.out.text().startswith(PREFIX + "Get ")
    assert not cm.out.text().endswith("\n")
    assert m.accepted == 0


def test_redirect_to_file_is_message_1(manager, fetching):
    m = manager(answer(response("302 Found", headers=["Location: file:///etc/hostname"])))
    cm = fetching(m.url + "/list")
    assert cm.wait_exit() == 1
    out = cm.out.text()
    assert out.startswith(PREFIX) and not out.endswith("\n")


@pytest.mark.parametrize("order", ["url_first", "backend_first"])
def test_url_and_backend_together_is_refused_before_any_request(manager, melzo, order):
    m = manager(answer(response("200 OK", b"127.0.0.1:1\n")))
    url, backend = ["-url", m.url + "/list"], ["-backend", "127.0.0.1:1"]
    cm = melzo(url + backend if order == "url_first" else backend + url)
    assert cm.wait_exit() == 2
    assert cm.out.text() == "The parameter '-backend' and '-url' can not be specified together!!!\n"
    assert m.accepted == 0


TOKEN = "s3cret-T0ken"


def test_token_is_not_shown_when_the_manager_cannot_be_reached(fetching):
    url = f"http://127.0.0.1:{free_port()}/list"
    cm = fetching(url, token=TOKEN)
    assert_message_1(cm, url + "?token=")
    assert TOKEN not in cm.out.text() + cm.err.text()


@pytest.mark.parametrize("spelling", [TOKEN, "".join(f"%{b:02X}" for b in TOKEN.encode())],
                         ids=["raw", "percent_encoded"])
def test_token_is_not_shown_when_a_redirect_carries_it_on(manager, fetching, spelling):
    unreachable = f"http://127.0.0.1:{free_port()}/other"
    m = manager(answer(response("302 Found", headers=[f"Location: {unreachable}?token={spelling}"])))
    cm = fetching(m.url + "/list", token=TOKEN)
    assert_message_1(cm, unreachable + "?token=")
    assert TOKEN not in cm.out.text() + cm.err.text()


def test_token_is_not_shown_when_the_status_echoes_it(manager, fetching):
    m = manager(answer(response(f"403 Token {TOKEN} Refused")))
    cm = fetching(m.url + "/list", token=TOKEN)
    assert cm.wait_exit() == 1
    assert cm.out.text() == f"{PREFIX}403 Token  Refused\n"
    assert TOKEN not in cm.err.text()


@pytest.mark.parametrize("token", ["1", "0.0"])
@pytest.mark.parametrize("failure", ["unreachable", "cut_off"])
def test_short_token_leaves_the_rest_of_the_message_exact(manager, fetching, token, failure):
    if failure == "unreachable":
        port = free_port()
        rest = rf"Failed to connect to 127\.0\.0\.1 port {port} after \d+ ms: Couldn't connect to server"
    else:
        # 91 bytes of the announced 100 never come.
        port = manager(answer(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n127.0.0.1")).port
        rest = "transfer closed with 91 bytes remaining to read\n"
    cm = fetching(f"http://127.0.0.1:{port}/list", token=token)
    assert cm.wait_exit() == 1
    assert re.fullmatch(re.escape(f'{PREFIX}Get "http://127.0.0.1:{port}/list?token=": ') + rest,
                        cm.out.text()), cm.out.text()


@pytest.mark.parametrize("env, used", [
    ({"HTTP_PROXY": "{proxy}"}, "proxy"),
    ({"HTTP_PROXY": "{other}", "http_proxy": "{proxy}"}, "proxy"),
    ({"HTTP_PROXY": "{proxy}", "NO_PROXY": "127.0.0.1"}, "manager"),
    ({"HTTP_PROXY": "{proxy}", "no_proxy": "127.0.0.1"}, "manager"),
])
def test_proxy_variables_are_honoured(manager, fetching, env, used):
    listing = answer(response("200 OK", b"127.0.0.1:1\n"))
    servers = {"manager": manager(listing), "proxy": manager(listing), "other": manager(listing)}
    urls = {name: s.url for name, s in servers.items()}
    cm = fetching(servers["manager"].url + "/list",
                  env={k: v.format(**urls) for k, v in env.items()})
    wait_running(cm)
    assert {name: len(s.heads) for name, s in servers.items()} == \
        {name: int(name == used) for name in servers}
    if used == "proxy":
        assert servers["proxy"].targets() == [servers["manager"].url + "/list?token="]
