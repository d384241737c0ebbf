"""How relays end: a backend that speaks first and closes at once, a reset on
either side while the other stays silent, and the reasons the metrics count
for each way of ending."""
import socket
import struct
import threading

import pytest

from conftest import DEADLINE, FAILED, TOKEN, calls_held, exchange, recv_all, reset, wait_until
from exposition import metrics, value

BANNER = b"220 banner\r\n"
REASONS = ("client_ended", "backend_ended", "client_reset", "backend_reset", "send_failed",
           "local_failure")


def greet_and_close(conn):
    conn.sendall(BANNER)


def greet_and_reset(conn):
    conn.sendall(BANNER)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def read_what_comes(client):
    got = b""
    client.settimeout(DEADLINE)
    try:
        while chunk := client.recv(65536):
            got += chunk
    except ConnectionResetError:
        pass
    return got


# Whatever a backend did before its connect's outcome was taken up (sent a
# greeting, then closed or even reset), it connected: its bytes go to the
# client and it is not marked failed.
@pytest.mark.parametrize("greet", [greet_and_close, greet_and_reset], ids=["close", "reset"])
def test_a_backend_that_greets_and_ends_before_its_connect_is_seen_is_relayed_whole(proxy, backend, greet):
    b = backend(greet)
    p = proxy([b.address], token=TOKEN)
    # Each connect is held 100 ms after it returns, so that the loop takes up
    # its outcome only after whatever the backend did meanwhile. (On io_uring
    # a connect is no system call: nothing waits.)
    with calls_held(p.m.proc.pid, "connect", "delay_exit=100000"):
        for _ in range(10):
            with p.connect() as client:
                assert read_what_comes(client) == BANNER
    assert FAILED not in p.m.out.text()
    assert value(metrics(p.webport, TOKEN), "melzo_backend_up", backend=b.address) == 1


class GreetThenReset:
    """Sends 1000 bytes, then resets once the client has them."""

    def __init__(self):
        self.received = threading.Event()

    def __call__(self, conn):
        conn.sendall(b"x" * 1000)
        self.received.wait(DEADLINE)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def say_bye(conn):
    conn.sendall(b"bye")


def echo_once(conn):
    conn.sendall(conn.recv(65536))
    while conn.recv(65536):
        pass


def read_to_the_end_and_reset(conn):
    while conn.recv(65536):
        pass
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def client_half_closes_and_waits(client, _):
    client.sendall(b"ping")
    client.shutdown(socket.SHUT_WR)
    assert read_what_comes(client) == b""


def client_ends(client, _):
    assert exchange(client, b"ping") == b"ping"
    client.shutdown(socket.SHUT_WR)
    assert recv_all(client) == b""


def client_resets(client, _):
    assert exchange(client, b"ping") == b"ping"
    reset(client)


def client_reads_to_the_end_and_closes(client, _):
    assert recv_all(client) == b"bye"
    client.close()


def client_stays_silent_and_open(client, backend):
    got = b""
    client.settimeout(DEADLINE)
    try:
        while chunk := client.recv(65536):
            got += chunk
            if len(got) == 1000:
                backend.received.set()
    except ConnectionResetError:
        pass
    assert got == b"x" * 1000


# Whatever ends it, a relay gives its count back and is counted once under
# what ended it; a backend that resets while its client sends nothing ends
# the relay too, rather than leaving it open on the silent client.
@pytest.mark.parametrize("serve, client_does, reason", [
    (lambda: echo_once, client_ends, "client_ended"),
    (lambda: say_bye, client_reads_to_the_end_and_closes, "backend_ended"),
    (lambda: echo_once, client_resets, "client_reset"),
    (GreetThenReset, client_stays_silent_and_open, "backend_reset"),
    (lambda: read_to_the_end_and_reset, client_half_closes_and_waits, "backend_reset"),
])
def test_a_relay_ends_and_is_counted_by_what_ended_it(proxy, backend, serve, client_does, reason):
    handler = serve()
    b = backend(handler)
    p = proxy([b.address], token=TOKEN)
    client = p.connect()
    try:
        client_does(client, handler)

        def ended():
            series = metrics(p.webport, TOKEN)
            return (value(series, "melzo_open_relays") == 0 and
                    value(series, "melzo_relays_ended_total", reason=reason) == 1)

        wait_until(ended, what=f"the relay to end, counted as {reason}", interval=0.05)
    finally:
        client.close()
    series = metrics(p.webport, TOKEN)
    assert {r: value(series, "melzo_relays_ended_total", reason=r) for r in REASONS} == \
        {r: int(r == reason) for r in REASONS}
    assert value(series, "melzo_backend_open_connections", backend=b.address) == 0


def stream_until_broken(sock):
    chunk = b"s" * 65536
    try:
        while True:
            sock.sendall(chunk)
    except OSError:
        pass


def read_at_least(sock, count):
    got = 0
    sock.settimeout(DEADLINE)
    while got < count:
        chunk = sock.recv(65536)
        assert chunk, "the stream ended early"
        got += len(chunk)


class EndThenResetWhileSentTo:
    """One side ends its stream at once, then resets once the other side's
    stream to it is well under way; the relay finds the reset only by
    sending to it."""
    STREAMED = 512 * 1024

    def __init__(self, side):
        self.side = side

    def backend(self, conn):
        if self.side == "client":
            conn.recv(1)
            stream_until_broken(conn)
        else:
            conn.shutdown(socket.SHUT_WR)
            read_at_least(conn, self.STREAMED)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def client(self, client):
        if self.side == "client":
            client.sendall(b"!")
            client.shutdown(socket.SHUT_WR)
            read_at_least(client, self.STREAMED)
            reset(client)
        else:
            stream_until_broken(client)


@pytest.mark.parametrize("side", ["client", "backend"])
def test_a_reset_that_a_send_finds_is_counted_as_that_sides_reset(proxy, backend, side):
    script = EndThenResetWhileSentTo(side)
    b = backend(script.backend)
    p = proxy([b.address], token=TOKEN)
    reason = f"{side}_reset"
    with p.connect() as client:
        script.client(client)

        def ended():
            series = metrics(p.webport, TOKEN)
            return value(series, "melzo_open_relays") == 0 and sum(
                value(series, "melzo_relays_ended_total", reason=r) for r in REASONS) == 1

        wait_until(ended, what="the relay to end", interval=0.05)
    series = metrics(p.webport, TOKEN)
    assert {r: value(series, "melzo_relays_ended_total", reason=r) for r in REASONS} == \
        {r: int(r == reason) for r in REASONS}
