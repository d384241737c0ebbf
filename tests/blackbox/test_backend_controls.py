"""The operator's controls of backends: a drain through the admin API,
weights, and a cap on each backend's connections with a queue of the
clients that wait for one."""
import os
import socket

import pytest

from conftest import (at_scale, DEADLINE, TOKEN, Relay, admin_get, admin_reply, assert_closed_by_peer,
                      exchange, recv_all, wait_until)
from exposition import backend_figures, metrics, value

QUEUE_FULL = "Every backend is at its connection cap and the queue is full: client closed!\n"
QUEUE_TIMED_OUT = "No backend came below its connection cap in the queue's time: client closed!\n"


def held_relays(p, n):
    """`n` relays through `p`, each shown to echo, so that each is counted on
    its backend before the next is chosen."""
    relays = [Relay(p) for _ in range(n)]
    for relay in relays:
        assert relay.echoes()
    return relays


def open_on(p, address):
    return backend_figures(metrics(p.webport, TOKEN), address)["melzo_backend_open_connections"]


def test_a_drained_backend_takes_no_new_client_and_ready_returns_it(proxy, backend):
    a, b = backend(), backend()
    p = proxy([a.address, b.address], token=TOKEN)
    listed = admin_get(p, "/backend/list")
    first = held_relays(p, 4)
    assert (a.accepted, b.accepted) == (2, 2)

    assert admin_get(p, "/backend/state", backend=a.address, state="drain") == b"ok"
    p.m.wait_err(f"state backend={a.address} state=drain")
    later = held_relays(p, 4)
    assert (a.accepted, b.accepted) == (2, 6)
    # Its relays go on, byte for byte, and stay counted.
    for relay in first:
        payload = os.urandom(100_000)
        assert exchange(relay.sock, payload) == payload
    series = metrics(p.webport, TOKEN)
    assert backend_figures(series, a.address)["melzo_backend_open_connections"] == 2
    assert backend_figures(series, a.address)["melzo_backend_draining"] == 1
    assert backend_figures(series, b.address)["melzo_backend_draining"] == 0
    # The list keeps its form: the drain is no health state.
    assert admin_get(p, "/backend/list") == listed
    for relay in first:
        relay.sock.close()
    wait_until(lambda: open_on(p, a.address) == 0, what="the drained backend's relays counted off")

    assert admin_get(p, "/backend/state", backend=a.address, state="ready") == b"ok"
    held_relays(p, 4)
    assert (a.accepted, b.accepted) == (6, 6)
    for relay in later:
        relay.sock.close()


@pytest.mark.one_data_path
@pytest.mark.parametrize("path, form, status, body", [
    ("/backend/state", {"state": "maint"}, 400, b"Invalid state!"),
    ("/backend/state", {"state": ""}, 400, b"Invalid state!"),
    ("/backend/state", {"state": "Drain"}, 400, b"Invalid state!"),
    ("/backend/state", {}, 400, b"Missing state or weight!"),
    ("/backend/state", {"weight": "0"}, 400, b"Invalid weight!"),
    ("/backend/state", {"state": "drain", "weight": "257"}, 400, b"Invalid weight!"),
    ("/backend/add", {"weight": "0"}, 400, b"Invalid weight!"),
    ("/backend/add", {"weight": "-1"}, 400, b"Invalid weight!"),
    ("/backend/add", {"weight": "+2"}, 400, b"Invalid weight!"),
    ("/backend/add", {"weight": "02"}, 400, b"Invalid weight!"),
    ("/backend/add", {"weight": "1.5"}, 400, b"Invalid weight!"),
    ("/backend/add", {"weight": ""}, 400, b"Invalid weight!"),
    ("/backend/state", {"backend": "10.9.9.9:1", "state": "drain"}, 404, b"No such backend!"),
    ("/backend/state", {"backend": "", "state": "drain"}, 400, b"Missing backend address!"),
    ("/backend/state", {"token": "wrong", "state": "drain"}, 400, b"Invalid token!"),
])
def test_bad_controls_are_refused_and_change_nothing(proxy, path, form, status, body):
    present = "127.0.0.1:9"
    p = proxy([present], token=TOKEN)
    listed = admin_get(p, "/backend/list")
    assert admin_reply(p, path, **{"backend": present, **form}) == (status, body)
    assert admin_get(p, "/backend/list") == listed
    # Controls never used leave the metrics as they were.
    figures = backend_figures(metrics(p.webport, TOKEN), present)
    assert "melzo_backend_draining" not in figures and "melzo_backend_weight" not in figures


@pytest.mark.one_data_path
@at_scale
def test_weights_1_and_3_spread_held_relays_about_one_to_three(proxy, backend):
    light, heavy = backend(), backend()
    p = proxy([], token=TOKEN)
    assert admin_get(p, "/backend/add", backend=light.address) == b"ok"
    assert admin_get(p, "/backend/add", backend=heavy.address, weight="3") == b"ok"
    p.m.wait_err(f"add backend={heavy.address} weight=3")
    relays = held_relays(p, 400)
    assert abs(light.accepted - 100) <= 3 and abs(heavy.accepted - 300) <= 3
    # Weighed again on the state path: now 100 / 3 against 300 / 3.
    assert admin_get(p, "/backend/state", backend=light.address, weight="3") == b"ok"
    relays += held_relays(p, 100)
    assert abs(light.accepted - 200) <= 3
    assert backend_figures(metrics(p.webport, TOKEN), light.address)["melzo_backend_weight"] == 3
    for relay in relays:
        relay.sock.close()


# A cap of 2 on each of two backends: the fifth client waits.

@pytest.fixture
def capped(proxy, backend):
    """Factory: melzo with two echo backends capped at 2 connections each and
    the queue settings given, and four relays holding every connection."""

    def start(**queue):
        env = {"MELZO_BACKEND_MAXCONN": "2", **queue}
        p = proxy([backend().address, backend().address], token=TOKEN, env=env)
        return p, held_relays(p, 4)

    return start


def queue_figure(p, name, **labels):
    return value(metrics(p.webport, TOKEN), name, **labels)


def waiting(p, count):
    wait_until(lambda: queue_figure(p, "melzo_queue_length") == count, interval=0.05,
               what=f"{count} clients in the queue")


def test_a_client_beyond_the_cap_waits_and_is_served_when_a_relay_ends(capped):
    p, relays = capped()
    fifth = p.connect()
    fifth.sendall(b"sent while queued")
    waiting(p, 1)
    assert open_total(p) == 4
    relays[0].sock.close()
    fifth.shutdown(socket.SHUT_WR)
    assert recv_all(fifth) == b"sent while queued"
    series = metrics(p.webport, TOKEN)
    assert value(series, "melzo_queue_length") == 0
    assert value(series, "melzo_queue_wait_seconds_count") == 1
    assert value(series, "melzo_backend_max_connections") == 2
    fifth.close()


def open_total(p):
    series = metrics(p.webport, TOKEN)
    return sum(v for (name, _), v in series.items() if name == "melzo_backend_open_connections")


def test_beyond_the_bound_a_client_is_closed_and_one_that_leaves_frees_its_place(capped):
    p, relays = capped(MELZO_QUEUE_MAX="1")
    queued = p.connect()
    waiting(p, 1)
    beyond = p.connect()
    assert_closed_by_peer(beyond)
    p.m.wait_out(QUEUE_FULL)
    assert queue_figure(p, "melzo_queue_refusals_total", reason="full") == 1
    # The one that leaves gives its place to the next at once.
    queued.close()
    waiting(p, 0)
    after = p.connect()
    waiting(p, 1)
    relays[1].sock.close()
    assert exchange(after, b"ping") == b"ping"
    assert queue_figure(p, "melzo_queue_refusals_total", reason="full") == 1
    for relay in relays:
        relay.sock.close()


def test_a_client_that_waits_out_the_queue_time_is_closed(capped):
    p, relays = capped(MELZO_QUEUE_TIMEOUT="1s")
    late = p.connect()
    waiting(p, 1)
    assert_closed_by_peer(late, within=DEADLINE)
    p.m.wait_out(QUEUE_TIMED_OUT)
    series = metrics(p.webport, TOKEN)
    assert value(series, "melzo_queue_refusals_total", reason="timeout") == 1
    assert value(series, "melzo_queue_length") == 0
    # The relays held go on.
    assert all(relay.echoes() for relay in relays)


@pytest.mark.one_data_path
def test_without_a_cap_no_queue_series_are_shown(proxy, backend):
    p = proxy([backend().address], token=TOKEN)
    series = metrics(p.webport, TOKEN)
    assert not any(name.startswith("melzo_queue_") for name, _ in series)
    assert value(series, "melzo_backend_max_connections") is None
