"""The admin port's 64 slots against connections that anyone can open before
any token is checked: silent ones, ones that trickle a header byte by byte,
and ones that pipeline requests and never read a reply. While they go on,
reconnecting whenever melzo closes one, the operator still gets in; and
while nobody waits for a slot, no connection is ever cut, however long it
idles."""
import select
import socket
import threading
import time

import pytest

from conftest import ADMIN_SLOTS, DEADLINE, LIST, admin_connect, read_reply, still_serving, wait_until

# The admin service is the same whichever engine relays.
pytestmark = pytest.mark.one_data_path

OPERATOR_DEADLINE = 3 * DEADLINE
TRICKLE_PAUSE = 0.5
HEADER_START = b"GET /backend/list HTTP/1.1\r\nHost: x\r\nX-Slow: "
PIPELINED = LIST * 64


class Adversary:
    """Holds `count` admin connections of one shape in a thread of its own,
    opening a new one whenever melzo closes one, until stopped."""

    def __init__(self, port, shape, count):
        self.port, self.shape, self.count = port, shape, count
        self.socks = []
        self.reopened = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
        s.setblocking(False)
        if self.shape == "trickle":
            s.send(HEADER_START)
        self.socks.append(s)

    def _closed_by_melzo(self, s):
        """Whether melzo has ended `s`: for the silent and trickling shapes a
        read says so; the unread shape learns it when a send fails."""
        try:
            if self.shape == "unread":
                while s.send(PIPELINED):
                    pass
                return False
            if self.shape == "trickle" and time.monotonic() >= self.next_trickle:
                s.send(b"a")
            readable, _, _ = select.select([s], [], [], 0)
            return bool(readable) and s.recv(65536) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def _run(self):
        self.next_trickle = time.monotonic() + TRICKLE_PAUSE
        while self.running:
            while len(self.socks) < self.count:
                self._open()
            for s in list(self.socks):
                if self._closed_by_melzo(s):
                    s.close()
                    self.socks.remove(s)
                    self.reopened += 1
            if time.monotonic() >= self.next_trickle:
                self.next_trickle += TRICKLE_PAUSE
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join(DEADLINE)
        for s in self.socks:
            s.close()


@pytest.fixture
def adversary():
    """Factory: adversary(port, shape, count), stopped at teardown."""
    started = []

    def start(port, shape, count):
        a = Adversary(port, shape, count)
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()


@pytest.mark.parametrize("shape,count", [("silent", 200), ("trickle", 100), ("unread", 100)])
def test_the_operator_gets_in_while_connections_hold_every_slot(served, adversary, shape, count):
    p, relay = served
    attack = adversary(p.webport, shape, count)
    wait_until(lambda: len(attack.socks) == count, what=f"{count} {shape} connections")
    started = time.monotonic()
    with admin_connect(p) as s:
        # A few seconds as a rule; far more only on a loaded sanitizer build.
        s.settimeout(OPERATOR_DEADLINE)
        s.sendall(LIST)
        lines, body = read_reply(s)
    waited = time.monotonic() - started
    print(f"answered after {waited:.2f} s; melzo closed {attack.reopened} {shape} connections")
    assert lines[0] == "HTTP/1.1 200 OK" and body.startswith(b"{")
    wait_until(lambda: attack.reopened > 0, what="room made by closing some of them")
    still_serving(p, relay)


def test_without_pressure_a_connection_idle_for_a_minute_is_served(served):
    """Every slot is held, by idle connections, but nobody waits for one."""
    p, relay = served
    idle = [admin_connect(p) for _ in range(ADMIN_SLOTS)]
    try:
        time.sleep(60)  # the idleness is the point
        for s in idle:
            s.sendall(LIST)
            lines, body = read_reply(s)
            assert lines[0] == "HTTP/1.1 200 OK" and body.startswith(b"{")
    finally:
        for s in idle:
            s.close()
