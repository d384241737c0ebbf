"""The recent past Melzo keeps for the status page's graphs, at
/status/history: behind the token, the process and every backend sampled
every ten seconds, a deleted backend's past gone with it."""
import json
import socket
import time

import pytest

from conftest import DEADLINE, TOKEN, admin_get, exchange, recv_all, wait_until

# Sampling reads the registry and counters, which no data path changes.
pytestmark = pytest.mark.one_data_path

INTERVAL = 10
# A sample is taken at the start of each interval: two intervals and a
# noisy machine.
SAMPLE_DEADLINE = 2 * INTERVAL + DEADLINE


def history(p):
    # HTTP/1.0: the body comes whole until the close, without chunks.
    head, body = get(p, f"/status/history?token={TOKEN}", version="1.0")
    assert head.startswith(b"HTTP/1.0 200 "), head
    return json.loads(body)


def backend_pasts(p):
    return {past["backend"]: past for past in history(p)["backends"]}


def get(p, target, version="1.1"):
    """The head and the body of a GET of `target` on the admin port, read until the close."""
    with socket.create_connection(("127.0.0.1", p.webport), timeout=DEADLINE) as s:
        s.sendall(f"GET {target} HTTP/{version}\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        head, _, body = recv_all(s).partition(b"\r\n\r\n")
    return head, body


def now_slot():
    return int(time.time()) // INTERVAL


@pytest.mark.parametrize("query", ["", "?token=wrong"], ids=["no-token", "wrong-token"])
def test_the_history_needs_the_token(proxy, query):
    p = proxy(["127.0.0.1:1"], token=TOKEN)
    head, body = get(p, f"/status/history{query}")
    assert head.startswith(b"HTTP/1.1 400 "), head
    assert body == b"Invalid token!"


def test_the_history_holds_open_connections_and_failures_of_each_backend(proxy, backend):
    carrying = backend()
    refusing = socket.socket()
    refusing.bind(("127.0.0.1", 0))  # bound, never listening: connects are refused
    refused_address = f"127.0.0.1:{refusing.getsockname()[1]}"
    p = proxy([carrying.address, refused_address], token=TOKEN)
    head = get(p, f"/status/history?token={TOKEN}")[0].decode("latin-1").lower().split("\r\n")
    assert head[0].startswith("http/1.1 200 ")
    assert "content-type: application/json" in head
    assert "x-content-type-options: nosniff" in head
    held = p.connect()
    try:
        assert exchange(held, b"held") == b"held"
        # Least connections sends the next client to the refusing backend,
        # which fails it; the client goes on to the other.
        with p.connect() as c:
            assert exchange(c, b"over") == b"over"

        def sampled():
            pasts = backend_pasts(p)
            carried, failed = pasts[carrying.address], pasts[refused_address]
            return carried["open"] and carried["open"][-1] == 1 and failed["failed"]

        wait_until(sampled, timeout=SAMPLE_DEADLINE, what="a sample of the relay and the failure",
                   interval=0.5)
    finally:
        held.close()
        refusing.close()
    document = history(p)
    assert document["interval_seconds"] == INTERVAL
    slot = now_slot()
    process = document["process"]
    assert len(process["open_relays"]) == len(process["clients_accepted"]) >= 1
    assert slot - 180 < process["first_slot"] <= slot
    assert max(v for v in process["open_relays"] if v is not None) >= 1
    assert sum(v for v in process["clients_accepted"] if v is not None) >= 1
    pasts = {past["backend"]: past for past in document["backends"]}
    assert set(pasts) == {carrying.address, refused_address}
    for past in pasts.values():
        assert slot - 180 < past["first_slot"] <= slot
        assert len(past["open"]) <= 180
    (first, count), = pasts[refused_address]["failed"]
    failed = pasts[refused_address]
    assert failed["first_slot"] <= first and first + count == failed["first_slot"] + len(failed["open"])


def test_a_deleted_backend_takes_its_history_with_it(proxy):
    kept, deleted = "127.0.0.1:1", "127.0.0.1:2"
    p = proxy([kept, deleted], token=TOKEN)
    wait_until(lambda: all(past["open"] for past in backend_pasts(p).values()),
               timeout=SAMPLE_DEADLINE, what="a first sample", interval=0.5)
    admin_get(p, "/backend/delete", backend=deleted)
    assert set(backend_pasts(p)) == {kept}
    # Added again, it begins a past of its own.
    added_at = now_slot()
    admin_get(p, "/backend/add", backend=deleted)
    again = backend_pasts(p)[deleted]
    assert again["open"] == [] or again["first_slot"] >= added_at


def test_the_page_figures_are_behind_the_token_and_hold_every_backend(proxy, backend):
    b = backend()
    p = proxy([b.address, "127.0.0.1:1"], token=TOKEN)
    head, body = get(p, "/status/figures")
    assert head.startswith(b"HTTP/1.1 400 ") and body == b"Invalid token!"
    with p.connect() as c:
        assert exchange(c, b"held") == b"held"
        head, body = get(p, f"/status/figures?token={TOKEN}", version="1.0")
    assert head.startswith(b"HTTP/1.0 200 ")
    assert b"Content-Type: application/json" in head
    figures = json.loads(body)
    assert figures["process"]["openRelays"] == 1
    assert figures["process"]["accepted"] == 1
    rows = {row[0]: row[1:] for row in figures["backends"]}
    assert set(rows) == {b.address, "127.0.0.1:1"}
    hex_name, up, open_connections, connections = rows[b.address][:4]
    assert (hex_name, up, open_connections, connections) == (None, 1, 1, 1)
    *_, state_since, draining, weight, last_connect_error = rows[b.address]
    assert (draining, weight) == (0, 1)
    assert abs(state_since - time.time()) < 3600 and last_connect_error is None


def test_the_page_figures_since_a_snapshot_hold_only_the_backends_that_changed(proxy, backend):
    addresses = {backend().address for _ in range(3)}
    p = proxy(sorted(addresses), token=TOKEN)

    def figures(since):
        head, body = get(p, f"/status/figures?token={TOKEN}&since={since}", version="1.0")
        assert head.startswith(b"HTTP/1.0 200 "), head
        return json.loads(body)

    def names(read):
        return {row[0] for row in read["backends"]}

    first = figures(0)
    assert "since" not in first and first["count"] == 3 and names(first) == addresses
    with p.connect() as c:
        assert exchange(c, b"held") == b"held"
        changed = figures(first["snapshot"])
    assert changed["since"] == first["snapshot"] and changed["snapshot"] != first["snapshot"]
    # Only the backend the relay went to.
    [(carrying, _, _, open_connections, *_)] = changed["backends"]
    assert open_connections == 1
    # Each read is compared with the snapshot it names, not the newest.
    assert names(figures(first["snapshot"])) == {carrying}
    deleted = min(addresses - {carrying})
    admin_get(p, "/backend/delete", backend=deleted)
    after_delete = figures(changed["snapshot"])
    assert after_delete["count"] == 2 and deleted not in names(after_delete)
    # A number this process never gave, or none, reads every backend.
    for since in (first["snapshot"] + 10**6, 0):
        assert names(figures(since)) == addresses - {deleted}
    for since in ("x", "-1", "1.5", ""):
        head, body = get(p, f"/status/figures?token={TOKEN}&since={since}")
        assert head.startswith(b"HTTP/1.1 400 ") and body == b"Invalid since!", since
