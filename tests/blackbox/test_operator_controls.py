"""The opt-in operator controls in the environment: a connect time limit, an
idle time limit, and draining on SIGTERM; and a bad value of any of them."""
import os
import signal
import socket
import threading
import time

import pytest

from conftest import (AT_ONCE, DEADLINE, FAILED, TOKEN, BlackHole, calls_held, connect_once_it_answers,
                      exchange, failed_line,
                      far_end_inode, free_port, holds_socket, listening, recv_all, reset, states,
                      syn_sent_to, wait_until)
from exposition import metrics, value

SLACK = 5.0  # a noisy machine; without a limit of its own a connect waits two minutes


@pytest.mark.one_data_path  # read before any engine starts
@pytest.mark.parametrize("variable, bad", [
    ("MELZO_CONNECT_TIMEOUT", "5"),
    ("MELZO_IDLE_TIMEOUT", "1.5s"),
    ("MELZO_DRAIN_TIMEOUT", "0ms"),
    ("MELZO_PROXY_PROTOCOL", "2"),
    ("MELZO_ACCESS_LOG", "/tmp/melzo.log"),
])
def test_a_bad_value_ends_start_up_with_status_2_and_a_line_naming_it(melzo, variable, bad):
    wanted = {"MELZO_PROXY_PROTOCOL": "v1 or v2", "MELZO_ACCESS_LOG": "stdout or stderr"}.get(
        variable, "a duration such as 5s or 250ms")
    m = melzo(["-port", "0", "-webport", "0"], env={variable: bad})
    assert m.wait_exit() == 2
    assert m.err.text() == f'invalid value "{bad}" for {variable}: {wanted}\n'
    assert m.out.text() == ""


def relays_ended(p, reason):
    return value(metrics(p.webport, TOKEN), "melzo_relays_ended_total", reason=reason)


# Idleness is judged by bytes moved, either way: a relay that talks now and
# then is left alone however long it lasts.
def test_an_idle_relay_is_closed_at_its_limit_while_a_busy_one_goes_on(proxy, backend):
    p = proxy([backend().address], token=TOKEN, env={"MELZO_IDLE_TIMEOUT": "1s"})
    with p.connect() as idle, p.connect() as busy:
        assert exchange(idle, b"hello") == b"hello"
        started = time.monotonic()
        closed = []

        def wait_for_the_end():
            closed.append(recv_all(idle, DEADLINE))

        waiter = threading.Thread(target=wait_for_the_end)
        waiter.start()
        while time.monotonic() - started < 2.5:
            assert exchange(busy, b"ping") == b"ping"
            time.sleep(0.2)  # a relay that talks now and then: the point of the test
        waiter.join(DEADLINE)
        assert closed == [b""]
        assert exchange(busy, b"still here") == b"still here"
    wait_until(lambda: relays_ended(p, "idle") == 1, what="the idle relay counted")
    assert value(metrics(p.webport, TOKEN), "melzo_open_relays") <= 1


def send_and_stay(payload):
    def serve(conn):
        conn.sendall(payload)
        conn.recv(1)
    return serve


# The kernel holds megabytes for a slow reader and hands them on while the
# relay waits: a relay that keeps delivering is busy however long ago it
# last read its source. One whose reader takes nothing is idle.
def test_a_relay_that_keeps_delivering_to_a_slow_reader_is_not_idle(proxy, backend):
    payload = os.urandom(8 * 1024 * 1024)
    p = proxy([backend(send_and_stay(payload)).address], token=TOKEN, env={"MELZO_IDLE_TIMEOUT": "1s"})
    with p.connect() as client:
        client.settimeout(DEADLINE)
        got = bytearray()
        while len(got) < len(payload):
            chunk = client.recv(8192)
            assert chunk, f"the relay ended after {len(got)} bytes"
            got += chunk
            time.sleep(0.02)  # a slow, steady reader: the point of the test
    # Once the last byte has left the relay it may well be idle: the reader
    # still has its own buffers to drain.
    assert got == payload


def test_a_relay_whose_reader_takes_nothing_is_idle(proxy, backend):
    p = proxy([backend(send_and_stay(os.urandom(8 * 1024 * 1024))).address], token=TOKEN,
              env={"MELZO_IDLE_TIMEOUT": "1s"})
    with p.connect():
        wait_until(lambda: relays_ended(p, "idle") == 1, what="the stuck relay counted idle", interval=0.1)


def test_a_connect_over_its_limit_fails_over_to_the_next_backend(namespace, proxy):
    link = namespace.add_link()
    namespace.nft("chain input { type filter hook input priority 0; "
                  "tcp dport 7001 tcp flags & (syn | ack) == syn drop; }")
    healthy = namespace.serve("echo", link.ns_ip, 7000)
    black_hole = f"{link.ns_ip}:7001"
    p = proxy([black_hole, healthy.address], token=TOKEN, env={"MELZO_CONNECT_TIMEOUT": "500ms"})
    # Ties go either way, so clients come until one was sent to the black hole.
    for _ in range(8):
        started = time.monotonic()
        with p.connect() as client:
            assert exchange(client, b"ping") == b"ping"
        assert time.monotonic() - started < 0.5 + SLACK
        if FAILED in p.m.out.text():
            break
    assert failed_line(black_hole) in p.m.out.text()
    assert states(p) == {black_hole: 1, healthy.address: 0}


# A loop held up past the limit (each connect is held 200 ms before it
# begins) finds the connect ended meanwhile: the backend answered in time
# and is neither blamed nor left out. (On io_uring a connect is no system
# call: nothing waits.)
def test_a_connect_that_ended_while_its_loop_was_held_up_is_not_timed_out(proxy, backend):
    b = backend()
    p = proxy([b.address], token=TOKEN, env={"MELZO_CONNECT_TIMEOUT": "50ms"})
    with calls_held(p.m.proc.pid, "connect", "delay_enter=200000"):
        for _ in range(3):
            with p.connect() as client:
                assert exchange(client, b"ping") == b"ping"
    assert FAILED not in p.m.out.text()
    assert states(p) == {b.address: 0}


def draining(p):
    return value(metrics(p.webport, TOKEN), "melzo_draining") == 1


def test_a_drain_keeps_relays_running_refuses_new_clients_and_exits_0_once_they_end(proxy, backend):
    p = proxy([backend().address], token=TOKEN, env={"MELZO_DRAIN_TIMEOUT": "60s"})
    relay = p.connect()
    assert exchange(relay, b"before") == b"before"
    p.m.proc.send_signal(signal.SIGTERM)
    wait_until(lambda: not listening(p.port), what="the proxy port closed")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", p.port), timeout=DEADLINE)
    assert exchange(relay, b"during") == b"during"
    assert draining(p)  # the admin port answers meanwhile
    assert p.m.proc.poll() is None
    relay.close()
    assert p.m.wait_exit() == 0


@pytest.mark.one_data_path  # caught before any engine starts
def test_a_sigterm_as_soon_as_the_proxy_port_answers_drains_rather_than_ends_the_process(melzo, backend):
    """The first client can connect before the admin service runs."""
    port = free_port()
    m = melzo(["-backend", backend().address, "-port", str(port), "-webport", str(free_port())],
              env={"MELZO_DRAIN_TIMEOUT": "60s"})
    client = connect_once_it_answers(m, port)
    m.proc.send_signal(signal.SIGTERM)
    client.close()
    assert m.wait_exit() == 0


def test_a_drain_ends_at_its_limit_with_relays_still_open(proxy, backend):
    p = proxy([backend().address], token=TOKEN, env={"MELZO_DRAIN_TIMEOUT": "1s"})
    with p.connect() as relay:
        assert exchange(relay, b"held") == b"held"
        asked = time.monotonic()
        p.m.proc.send_signal(signal.SIGTERM)
        assert p.m.wait_exit(1 + SLACK) == 0
        assert time.monotonic() - asked >= 1.0


def test_a_second_sigterm_ends_a_drain_at_once(proxy, backend):
    p = proxy([backend().address], token=TOKEN, env={"MELZO_DRAIN_TIMEOUT": "60s"})
    with p.connect() as relay:
        assert exchange(relay, b"held") == b"held"
        p.m.proc.send_signal(signal.SIGTERM)
        wait_until(lambda: draining(p), what="the drain")
        p.m.proc.send_signal(signal.SIGTERM)
        assert p.m.wait_exit(AT_ONCE) == -signal.SIGTERM


def test_without_a_drain_limit_sigterm_ends_the_process_at_once(proxy, backend):
    p = proxy([backend().address], token=TOKEN)
    with p.connect() as relay:
        assert exchange(relay, b"held") == b"held"
        p.m.proc.send_signal(signal.SIGTERM)
        assert p.m.wait_exit(AT_ONCE) == -signal.SIGTERM


# A client that gave up on a backend that never answers leaves its connect
# going on; a drain waits for clients and relays, not for that connect.
def test_a_drain_waits_for_no_connect_whose_client_has_left(proxy):
    hole = BlackHole(free_port())
    try:
        p = proxy([f"127.0.0.1:{hole.port}"], token=TOKEN, env={"MELZO_DRAIN_TIMEOUT": "60s"})
        client = p.connect()
        wait_until(lambda: syn_sent_to(hole.port), what="the connect held at the backend")
        accepted = far_end_inode(client)
        reset(client)
        wait_until(lambda: not holds_socket(p.m.proc.pid, accepted), what="the client let go")
        assert syn_sent_to(hole.port), "the connect did not go on"
        p.m.proc.send_signal(signal.SIGTERM)
        assert p.m.wait_exit() == 0
    finally:
        hole.close()
