"""/metrics on the admin port: the token it takes, the Prometheus text that
promtool accepts whatever the backends are called, and figures that match
what the relays, the registry, the admin service and the process did."""
import os
import re
import resource
import shutil
import socket
import subprocess
import time
from urllib.parse import quote

import pytest

from conftest import (DEADLINE, NO_BACKEND, ROOT, descriptor_numbers, exchange, free_port, open_descriptors,
                      raw_exchange, recv_all, wait_until)
from exposition import CONTENT_TYPE, backend_figures, metrics, parse, scrape, value

# The token, the format and the admin service's own figures are the same on
# either data path: those tests are marked one_data_path. The figures of
# relays and connects are each engine's own.
TOKEN = "m3trics+/="  # a bearer token is taken as it stands, never URL-decoded
ZERO = {"melzo_backend_up": 1, "melzo_backend_open_connections": 0,
        "melzo_backend_connections_total": 0, "melzo_backend_connect_failures_total": 0,
        "melzo_backend_recoveries_total": 0, "melzo_backend_relayed_bytes_total_to_backend": 0,
        "melzo_backend_relayed_bytes_total_to_client": 0}


def admin_change(p, verb, address):
    answer = scrape(p.webport, target=f"/backend/{verb}?token={quote(TOKEN, safe='')}"
                                      f"&backend={quote(address, safe='')}")
    assert (answer.status, answer.body) == (200, b"ok")


STATE_SINCE = "melzo_backend_state_since_seconds"


def steady(found):
    """A backend's figures but the time it came into its state, which
    test_each_backend_says_since_when_it_is_in_its_state checks."""
    found.pop(STATE_SINCE, None)
    return found


def figures(p, address):
    return steady(backend_figures(metrics(p.webport, TOKEN), address))


@pytest.mark.one_data_path
@pytest.mark.parametrize("how, status", [
    ({}, 400),
    ({"target": "/metrics?token=wrong"}, 400),
    ({"token": "wrong"}, 400),
    ({"token": TOKEN.upper()}, 400),
    ({"token": ""}, 400),
    ({"headers": {"Authorization": f"Basic {TOKEN}"}}, 400),
    ({"headers": {"Authorization": TOKEN}}, 400),
    ({"headers": {"Authorization": f"Bearer{TOKEN}"}}, 400),
    ({"headers": {"X-Token": TOKEN}}, 400),
    ({"target": f"/metrics?token={TOKEN}"}, 400),  # "+" in a form value is a space
    ({"target": f"/metrics?token={quote(TOKEN, safe='')}"}, 200),
    ({"token": TOKEN}, 200),
    ({"headers": {"Authorization": f"bearer \t {TOKEN}"}}, 200),
    ({"token": TOKEN, "target": "/metrics?token=wrong"}, 200),
], ids=["none", "wrong-form", "wrong-bearer", "other-case", "empty-bearer", "basic-scheme",
        "no-scheme", "no-space", "other-header", "form-undecoded", "form", "bearer",
        "bearer-any-case", "bearer-beside-wrong-form"])
def test_metrics_take_the_token_as_a_form_value_or_a_bearer_token(proxy, how, status):
    p = proxy(token=TOKEN)
    answer = scrape(p.webport, **how)
    assert answer.status == status
    if status == 400:
        assert answer.body == b"Invalid token!"
        assert answer.content_type == "text/plain; charset=utf-8"
    else:
        assert answer.content_type == CONTENT_TYPE
        assert value(parse(answer.body), "melzo_open_relays") == 0


@pytest.mark.one_data_path
def test_every_admin_path_takes_the_bearer_token_too(proxy):
    p = proxy(token=TOKEN)
    listed = b'{"10.0.0.1:80":{"State":0,"NextAddress":"10.0.0.1:80","PreAddress":"10.0.0.1:80"}}'
    for target, body in [("/backend/add?backend=10.0.0.1:80", b"ok"), ("/backend/list", listed),
                         ("/backend/delete?backend=10.0.0.1:80", b"ok"), ("/backend/list", b"{}")]:
        refused = scrape(p.webport, TOKEN + "x", target)
        assert (refused.status, refused.body) == (400, b"Invalid token!"), target
        answer = scrape(p.webport, TOKEN, target)
        assert (answer.status, answer.body) == (200, body), target


@pytest.mark.one_data_path
@pytest.mark.parametrize("bearer", ["", "anything"])
def test_without_a_configured_token_metrics_refuse_every_request(proxy, bearer):
    p = proxy(token=None)
    for how in [{"token": bearer}, {"target": f"/metrics?token={bearer}"}]:
        answer = scrape(p.webport, **how)
        assert (answer.status, answer.body) == (400, b"Invalid token!")


# Names that need escaping, names that are not UTF-8, and two of those that
# read the same once their invalid bytes are replaced.
ODD_NAMES = ['quo"te:1', "back\\slash:2", "new\nline:3", "tab\tand\rreturn:4", "caf\u00e9:5",
             b"inv\xffalid:6", b"inv\xfealid:6", "inv\ufffdalid:6", b"cut\xc3", "del\x7f:7"]


def encoded(name):
    return quote(name if isinstance(name, bytes) else name.encode(), safe="")


@pytest.mark.one_data_path
@pytest.mark.skipif(shutil.which("promtool") is None, reason="promtool (Debian's prometheus) is "
                    "not installed")
def test_promtool_accepts_the_metrics_whatever_the_backends_are_called(proxy):
    p = proxy(["10.0.0.1:80", "10.0.0.2:80"], token=TOKEN)
    for name in ODD_NAMES:
        answer = scrape(p.webport, target=f"/backend/add?token={quote(TOKEN, safe='')}"
                                          f"&backend={encoded(name)}")
        assert answer.status == 200
    answer = scrape(p.webport, TOKEN)
    assert answer.status == 200
    check = subprocess.run(["promtool", "check", "metrics"], input=answer.body,
                           capture_output=True, timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr
    series = parse(answer.body)
    ups = {labels: v for (name, labels), v in series.items() if name == "melzo_backend_up"}
    assert len(ups) == len(ODD_NAMES) + 2
    replaced = [dict(labels) for labels in ups if "backend_hex" in dict(labels)]
    assert sorted(labels["backend_hex"] for labels in replaced) == \
        sorted(name.hex() for name in ODD_NAMES if isinstance(name, bytes))
    shown = {dict(labels)["backend"] for labels in ups}
    assert {name for name in ODD_NAMES if isinstance(name, str)} <= shown
    assert "inv\ufffdalid:6" in shown and "cut\ufffd" in shown


@pytest.mark.parametrize("up, down, relays", [(5, 7, 1), (2_000_000, 3_000_000, 1),
                                              (1000, 20_000, 4)],
                         ids=["small", "bulk", "several"])
def test_bytes_are_counted_each_way_as_the_relays_carried_them(proxy, backend, up, down, relays):
    def reply(conn):
        while conn.recv(65536):
            pass
        conn.sendall(b"r" * down)

    b = backend(reply)
    p = proxy([b.address], token=TOKEN)
    clients = [p.connect() for _ in range(relays)]
    for c in clients:
        c.sendall(b"q" * up)
        c.shutdown(socket.SHUT_WR)
    for c in clients:
        assert len(recv_all(c)) == down
        c.close()
    expected = dict(ZERO, melzo_backend_connections_total=relays,
                    melzo_backend_relayed_bytes_total_to_backend=up * relays,
                    melzo_backend_relayed_bytes_total_to_client=down * relays)
    wait_until(lambda: figures(p, b.address) == expected, interval=0.1,
               what=f"{expected}, got {figures(p, b.address)}")


def test_held_relays_are_counted_open_and_go_when_they_close(proxy, backend):
    b1, b2 = backend(), backend()
    p = proxy([b1.address, b2.address], token=TOKEN)
    held = [p.connect() for _ in range(3)]
    for c in held:
        assert exchange(c, b"ping") == b"ping"
    series = metrics(p.webport, TOKEN)
    assert value(series, "melzo_open_relays") == 3
    assert value(series, "melzo_clients_accepted_total") == 3
    opened = [value(series, "melzo_backend_open_connections", backend=b.address) for b in (b1, b2)]
    assert sorted(opened) == [1, 2]  # the fewest relayed connections first
    for c in held:
        c.close()
    wait_until(lambda: value(metrics(p.webport, TOKEN), "melzo_open_relays") == 0, interval=0.1,
               what="no relay open")
    series = metrics(p.webport, TOKEN)
    assert [value(series, "melzo_backend_open_connections", backend=b.address)
            for b in (b1, b2)] == [0, 0]
    assert sum(value(series, "melzo_backend_connections_total", backend=b.address)
               for b in (b1, b2)) == 3


def test_a_refused_connect_and_no_backend_online_are_counted(proxy):
    address = f"127.0.0.1:{free_port()}"
    p = proxy([address], token=TOKEN)
    with p.connect() as c:
        assert recv_all(c) == b""
    p.m.wait_out(re.escape(NO_BACKEND))
    series = metrics(p.webport, TOKEN)
    # The connect that failed was begun, so it counts among the connections.
    assert figures(p, address) == dict(
        ZERO, melzo_backend_up=0, melzo_backend_connections_total=1,
        melzo_backend_connect_failures_total=1)
    assert value(series, "melzo_clients_refused_total", reason="no_backend_online") == 1
    assert value(series, "melzo_clients_refused_total", reason="local_shortage") == 0
    assert value(series, "melzo_clients_accepted_total") == 1
    assert value(series, "melzo_open_relays") == 0


def test_a_connect_short_of_descriptors_is_counted_as_a_local_shortage(proxy, backend):
    b = backend()
    p = proxy([b.address], token=TOKEN)
    pid = p.m.proc.pid
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    # Room for the client's descriptor, the lowest free number, and none for
    # the backend's socket.
    taken = set(descriptor_numbers(pid))
    lowest_free = min(set(range(len(taken) + 1)) - taken)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free + 1, hard))
    try:
        with p.connect() as c:
            assert recv_all(c) == b""
        p.m.wait_out("for a local reason, backend state unchanged")
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    series = metrics(p.webport, TOKEN)
    assert value(series, "melzo_clients_refused_total", reason="local_shortage") == 1
    assert value(series, "melzo_clients_refused_total", reason="no_backend_online") == 0
    assert value(series, "melzo_backend_up", backend=b.address) == 1
    assert value(series, "melzo_backend_connect_failures_total", backend=b.address) == 0


def test_a_deleted_backend_goes_and_comes_back_from_zero(proxy, backend):
    b = backend()
    p = proxy([b.address], token=TOKEN)
    with p.connect() as c:
        assert exchange(c, b"x" * 100) == b"x" * 100
    held = p.connect()
    assert exchange(held, b"y" * 10) == b"y" * 10
    wait_until(lambda: figures(p, b.address)["melzo_backend_relayed_bytes_total_to_client"] == 110,
               interval=0.1, what="the bytes of both relays")
    assert figures(p, b.address)["melzo_backend_open_connections"] == 1

    admin_change(p, "delete", b.address)
    series = metrics(p.webport, TOKEN)
    assert backend_figures(series, b.address) == {}
    assert not [name for name, _ in series if name.startswith("melzo_backend_")]
    assert value(series, "melzo_open_relays") == 1  # the held relay goes on

    admin_change(p, "add", b.address)
    assert figures(p, b.address) == ZERO
    # The held relay belongs to the deleted record: what it carries and its
    # end count nowhere the new record shows.
    assert exchange(held, b"z" * 1000) == b"z" * 1000
    held.close()
    wait_until(lambda: value(metrics(p.webport, TOKEN), "melzo_open_relays") == 0, interval=0.1,
               what="no relay open")
    assert figures(p, b.address) == ZERO
    with p.connect() as c:
        assert exchange(c, b"w" * 7) == b"w" * 7
        assert figures(p, b.address) == dict(ZERO, melzo_backend_open_connections=1,
                                             melzo_backend_connections_total=1,
                                             melzo_backend_relayed_bytes_total_to_backend=7,
                                             melzo_backend_relayed_bytes_total_to_client=7)


@pytest.mark.one_data_path
def test_admin_requests_are_counted_by_path_and_status(proxy):
    p = proxy(token=TOKEN)
    token = quote(TOKEN, safe="")
    requests = [
        (f"/backend/list?token={token}", "/backend/list", 200),
        (f"/backend/list?token={token}", "/backend/list", 200),
        ("/backend/list?token=wrong", "/backend/list", 400),
        (f"/backend/add?token={token}", "/backend/add", 400),
        (f"/backend/add?token={token}&backend=10.0.0.1:80", "/backend/add", 200),
        (f"/backend/delete?token={token}&backend=10.0.0.1:80", "/backend/delete", 200),
        ("/metrics", "/metrics", 400),
        (f"/metrics?token={token}", "/metrics", 200),
        ("http://x/metrics?token=wrong", "/metrics", 400),
        (f"/backend//list?token={token}", "other", 301),
        ("/backend/list/", "other", 404),
        ("/", "other", 404),
    ]
    # However many paths are asked for, they all count as "other".
    requests += [(f"/nowhere/{i}?token={token}", "other", 404) for i in range(50)]
    expected = {}
    for target, path, status in requests:
        assert scrape(p.webport, target=target).status == status, target
        expected[(path, str(status))] = expected.get((path, str(status)), 0) + 1
    assert raw_exchange(p.webport, b"NOT HTTP\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    assert raw_exchange(p.webport, b"GET /metrics HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    expected[("other", "400")] = 1  # the malformed one
    expected[("/metrics", "400")] += 1  # and the one without Host
    counted = {(dict(labels)["path"], dict(labels)["code"]): v
               for (name, labels), v in metrics(p.webport, TOKEN).items()
               if name == "melzo_admin_requests_total"}
    assert counted == expected


def cmake_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(melzo VERSION (\S+)", f.read())[1]


def proc_status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.M)[1])


def test_build_info_and_process_series_describe_the_running_process(proxy):
    before = time.time()
    p = proxy(token=TOKEN)
    pid = p.m.proc.pid
    series = metrics(p.webport, TOKEN)
    [(labels, one)] = [(dict(labels), v) for (name, labels), v in series.items()
                       if name == "melzo_build_info"]
    assert one == 1 and labels["version"] == cmake_version() == "0.1.0"
    assert labels["data_path"] in ("io_uring", "epoll")

    assert before - 2 <= value(series, "process_start_time_seconds") <= time.time() + 1
    assert value(series, "process_max_fds") == resource.prlimit(pid, resource.RLIMIT_NOFILE)[0]
    # The scrape's own connection is one more than the idle process holds.
    idle_fds = open_descriptors(pid)
    assert abs(value(series, "process_open_fds") - (idle_fds + 1)) <= 1
    rss = proc_status_kib(pid, "VmRSS") * 1024
    assert 0.8 * rss <= value(series, "process_resident_memory_bytes") <= 1.25 * rss
    size = proc_status_kib(pid, "VmSize") * 1024
    assert 0.9 * size <= value(series, "process_virtual_memory_bytes") <= 1.1 * size
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    assert 0 <= value(series, "process_cpu_seconds_total") <= cpu


def test_each_backend_says_since_when_it_is_in_its_state(proxy):
    refusing = socket.socket()
    refusing.bind(("127.0.0.1", 0))
    address = f"127.0.0.1:{refusing.getsockname()[1]}"
    try:
        before = int(time.time())
        p = proxy([address], token=TOKEN)
        added = backend_figures(metrics(p.webport, TOKEN), address)[STATE_SINCE]
        assert before <= added <= time.time()
        # Failed a second later at least, so that the change shows.
        wait_until(lambda: time.time() >= added + 1.1, what="a second on")
        with p.connect() as c:
            c.settimeout(DEADLINE)
            assert c.recv(1) == b""
        wait_until(lambda: backend_figures(metrics(p.webport, TOKEN), address)[
            "melzo_backend_up"] == 0, what="the backend failed")
        failed = backend_figures(metrics(p.webport, TOKEN), address)[STATE_SINCE]
        assert added < failed <= time.time()
    finally:
        refusing.close()


def read_head(reader):
    """The head lines of one reply off a socket's file, in lower case."""
    lines = []
    while (line := reader.readline()) != b"\r\n":
        assert line, f"the connection ended inside a head: {lines}"
        lines.append(line.decode("latin-1").rstrip("\r\n").lower())
    return lines


def read_chunks(reader):
    """One chunked body off a socket's file, each size line checked as strict
    clients and proxies read it: lower-case hex without leading zeros or
    extensions, and a last chunk without trailers."""
    body = b""
    while True:
        size_line = reader.readline()
        assert re.fullmatch(rb"(0|[1-9a-f][0-9a-f]*)\r\n", size_line), size_line
        size = int(size_line, 16)
        if size == 0:
            assert reader.readline() == b"\r\n", "a trailer after the last chunk"
            return body
        body += reader.read(size)
        assert reader.read(2) == b"\r\n", "a chunk not ended by CRLF"


@pytest.mark.one_data_path
def test_metrics_go_in_chunks_to_http11_and_until_the_close_to_http10(proxy, backend):
    b = backend()
    p = proxy([b.address], token=TOKEN)
    ask = f"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n\r\n".encode()
    with socket.create_connection(("127.0.0.1", p.webport), timeout=DEADLINE) as s:
        s.sendall(ask * 2)
        reader = s.makefile("rb")
        for _ in range(2):  # the connection goes on after the last chunk
            head = read_head(reader)
            assert head[0] == "http/1.1 200 ok"
            assert "transfer-encoding: chunked" in head
            assert not any(line.startswith("content-length:") for line in head)
            assert steady(backend_figures(parse(read_chunks(reader)), b.address)) == ZERO
    with socket.create_connection(("127.0.0.1", p.webport), timeout=DEADLINE) as s:
        s.sendall(ask.replace(b"HTTP/1.1", b"HTTP/1.0"))
        reader = s.makefile("rb")
        head = read_head(reader)
        assert head[0] == "http/1.0 200 ok"
        assert not any(line.startswith(("transfer-encoding:", "content-length:")) for line in head)
        assert steady(backend_figures(parse(reader.read()), b.address)) == ZERO
