"""Slow start (MELZO_SLOW_START): a backend back from a failure takes a share
of new clients that grows over its window, rather than every new client until
it has caught up with the others."""
import re
import socket
import threading
import time

import pytest

from conftest import at_scale, SWEEP_DEADLINE, TOKEN, free_port, online_line, states, wait_until
from exposition import metrics, value

pytestmark = pytest.mark.one_data_path  # the choice is the registry's, whatever the engine

HELD = 100  # long relays on each of the four steady backends
RATE = 50  # new long clients a second once the fifth is back
SECONDS = 12


class Holding:
    """A backend that accepts connections and holds them, noting when each
    came; one thread for all of them. Melzo's recovery probe is accepted
    too, so relays are told by their staying open."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(1024)
        self.address = f"127.0.0.1:{self.sock.getsockname()[1]}"
        self.accepted_at = []
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted_at.append(time.monotonic())
            self.conns.append(conn)

    def relays_accepted_at(self):
        """When each connection still open from the other end came."""
        return [at for at, conn in zip(list(self.accepted_at), list(self.conns)) if still_open(conn)]

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def still_open(conn):
    try:
        return conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


@pytest.fixture
def holding():
    made = []

    def start(port=0):
        made.append(Holding(port))
        return made[-1]

    yield start
    for b in made:
        b.close()


@pytest.fixture
def clients():
    held = []
    yield held
    for c in held:
        c.close()


def new_clients_on_the_returning_backend(proxy, holding, clients, env):
    """Four backends holding HELD relays each and a fifth failed, which then
    comes back: RATE new long clients a second for SECONDS. Gives, per second
    from its return, the new clients the fifth took, and every backend's
    connections at the end."""
    steady = [holding() for _ in range(4)]
    returning_port = free_port()
    returning = f"127.0.0.1:{returning_port}"
    p = proxy([b.address for b in steady] + [returning], token=TOKEN, env=env)
    for _ in range(4 * HELD):
        clients.append(p.connect())
    wait_until(lambda: all(len(b.relays_accepted_at()) == HELD for b in steady), what="the held relays",
               interval=0.1)
    assert states(p)[returning] == 1

    back = holding(returning_port)
    p.m.wait_out(re.escape(online_line(returning)), SWEEP_DEADLINE)
    start = time.monotonic()
    in_window = None
    for i in range(RATE * SECONDS):
        time.sleep(max(0.0, start + i / RATE - time.monotonic()))
        clients.append(p.connect())
        if i == 3 * RATE:
            in_window = value(metrics(p.webport, TOKEN), "melzo_backend_slow_start", backend=returning)
    total = 4 * HELD + RATE * SECONDS
    wait_until(lambda: sum(len(b.relays_accepted_at()) for b in steady + [back]) == total, what="every relay",
               interval=0.1)
    per_second = [0] * SECONDS
    for at in back.relays_accepted_at():
        per_second[min(int((at - start)), SECONDS - 1)] += 1
    series = metrics(p.webport, TOKEN)
    held = [value(series, "melzo_backend_open_connections", backend=b.address) for b in steady + [back]]
    return per_second, held, series, in_window


@at_scale
def test_without_slow_start_the_returning_backend_takes_every_client_until_it_catches_up(
        proxy, holding, clients):
    per_second, held, series, in_window = new_clients_on_the_returning_backend(proxy, holding, clients, {})
    print(f"without slow start, new clients on the returning backend per second: {per_second}")
    # It catches up with HELD after two seconds of RATE.
    assert sum(per_second[:2]) >= 0.9 * HELD
    assert in_window is None and not any(name == "melzo_backend_slow_start" for name, _ in series)


@at_scale
def test_with_slow_start_the_returning_backend_ramps_up_over_its_window(proxy, holding, clients):
    per_second, held, series, in_window = new_clients_on_the_returning_backend(
        proxy, holding, clients, {"MELZO_SLOW_START": "10s"})
    assert in_window == 1
    print(f"with a 10s slow start, new clients on the returning backend per second: {per_second}")
    assert per_second[0] <= RATE // 4
    assert max(per_second[2:10]) > per_second[0] + RATE // 5
    mean = sum(held) / len(held)
    assert all(abs(h - mean) <= 0.25 * mean for h in held), held
    # Its window has ended by now.
    assert all(v == 0 for (name, _), v in series.items() if name == "melzo_backend_slow_start")
