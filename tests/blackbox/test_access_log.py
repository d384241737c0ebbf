"""The access log: one JSON line for every relay that ends and every client
refused, on the stream MELZO_ACCESS_LOG names, and a reader of it that
falls behind or goes away never holding up the relays."""
import datetime
import fcntl
import os
import socket
import subprocess
import time

import pytest

from conftest import (DEADLINE, MELZO_BIN, TOKEN, access_lines, admin_get, exchange, free_port, listening,
                      recv_all, reset, silent, terminate, wait_until)
from exposition import metrics, value

F_SETPIPE_SZ = 1031


def greet_and_close(conn):
    conn.sendall(b"220 banner\r\n")


def ends_cleanly(client):
    assert exchange(client, b"ping") == b"ping"
    client.shutdown(socket.SHUT_WR)
    assert recv_all(client) == b""


def is_reset(client):
    assert exchange(client, b"ping") == b"ping"
    reset(client)


def is_ended_by_its_backend(client):
    assert recv_all(client) == b"220 banner\r\n"


def waits_for_the_idle_limit(client):
    client.sendall(b"hello")
    assert recv_all(client) == b""


def is_refused(client):
    assert recv_all(client) == b""


# Each way a client's connection can end, with a handler for each backend
# behind it.
WAYS = {
    "clean_end": (["echo"], ends_cleanly, "client_ended", (4, 4)),
    "reset": (["echo"], is_reset, "client_reset", (4, 4)),
    "backend_end": ([greet_and_close], is_ended_by_its_backend, "backend_ended", (0, 12)),
    "idle": ([silent], waits_for_the_idle_limit, "idle", (5, 0)),
    "refusal": ([], is_refused, "refused", (0, 0)),
}


def check_line(line, client_port, began, wanted):
    """Checks every field of `line`, the start and duration by their range."""
    line = dict(line)
    start = datetime.datetime.strptime(line.pop("start"), "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc)
    assert began - datetime.timedelta(seconds=1) <= start <= began + datetime.timedelta(seconds=DEADLINE)
    duration = line.pop("duration_ms")
    assert 0 <= duration < DEADLINE * 1000
    assert line == {"client": "127.0.0.1", "client_port": client_port, **wanted}
    return duration


@pytest.mark.parametrize("way", WAYS)
def test_each_way_a_relay_ends_gives_one_line_with_every_field(proxy, backend, way):
    handlers, act, end, (from_client, to_client) = WAYS[way]
    addresses = [backend(None if handler == "echo" else handler).address for handler in handlers]
    p = proxy(addresses, env={"MELZO_ACCESS_LOG": "stdout", "MELZO_IDLE_TIMEOUT": "300ms"})
    began = datetime.datetime.now(datetime.timezone.utc)
    client = p.connect()
    client_port = client.getsockname()[1]
    act(client)
    client.close()
    wait_until(lambda: access_lines(p.m.out), what="the access log line")
    (line,) = access_lines(p.m.out)
    wanted = {
        "backend": addresses[-1] if addresses else None,
        "tried": addresses,
        "bytes_from_client": from_client,
        "bytes_to_client": to_client,
        "end": end,
    }
    if end == "refused":
        wanted["refusal"] = "no_backend_online"
    duration = check_line(line, client_port, began, wanted)
    if end == "idle":
        assert duration >= 200  # the limit, less the timers' coarse ticks


# A backend added while another holds a relay is the least loaded, so the
# next client tries it first; nothing listens there, and it fails over.
def test_a_relay_that_failed_over_names_every_backend_tried(proxy, backend):
    good = backend().address
    down = f"127.0.0.1:{free_port()}"
    p = proxy([good], token=TOKEN, env={"MELZO_ACCESS_LOG": "stdout"})
    with p.connect() as holder:
        assert exchange(holder, b"hold") == b"hold"
        admin_get(p, "/backend/add", backend=down)
        began = datetime.datetime.now(datetime.timezone.utc)
        with p.connect() as client:
            client_port = client.getsockname()[1]
            ends_cleanly(client)
        wait_until(lambda: access_lines(p.m.out), what="the access log line")
    (line,) = [line for line in access_lines(p.m.out) if line["client_port"] == client_port]
    check_line(line, client_port, began, {"backend": good, "tried": [down, good], "bytes_from_client": 4,
                                          "bytes_to_client": 4, "end": "client_ended"})


@pytest.mark.one_data_path  # no relay is involved
def test_the_drop_count_is_shown_only_while_the_log_is_on(proxy):
    off = proxy(token=TOKEN)
    on = proxy(token=TOKEN, env={"MELZO_ACCESS_LOG": "stderr"})
    assert "melzo_access_log_dropped_total" not in str(metrics(off.webport, TOKEN))
    assert value(metrics(on.webport, TOKEN), "melzo_access_log_dropped_total") == 0


def dropped(webport):
    return value(metrics(webport, TOKEN), "melzo_access_log_dropped_total")


# The log goes to a pipe nobody reads, then the reader goes away: relays go
# on through both, the lines that cannot go are counted, and the process
# lives on.
def test_a_reader_that_falls_behind_or_leaves_never_stalls_relays(backend):
    b = backend()
    port, webport = free_port(), free_port()
    reader, writer = os.pipe()
    fcntl.fcntl(writer, F_SETPIPE_SZ, 4096)
    env = dict(os.environ, MELZO_TOKEN=TOKEN, MELZO_ACCESS_LOG="stdout")
    proc = subprocess.Popen([MELZO_BIN, "-port", str(port), "-webport", str(webport), "-backend", b.address],
                            stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.DEVNULL, env=env)
    os.close(writer)
    try:
        wait_until(lambda: listening(port) and listening(webport), what="both ports")

        def relay_some(count):
            for _ in range(count):
                with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as client:
                    assert exchange(client, b"ping") == b"ping"

        # More lines than the pipe and every loop's buffer can hold.
        deadline = time.monotonic() + 6 * DEADLINE
        while not dropped(webport):
            assert time.monotonic() < deadline, "no line was dropped"
            relay_some(200)
        os.close(reader)
        reader = None
        counted = dropped(webport)
        relay_some(50)
        wait_until(lambda: dropped(webport) > counted, what="lines dropped once the reader left")
        assert proc.poll() is None
    finally:
        if reader is not None:
            os.close(reader)
        terminate(proc)
