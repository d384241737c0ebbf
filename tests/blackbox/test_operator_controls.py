"""The opt-in operator controls in the environment: a connect time limit, an
idle time limit, and draining on SIGTERM; and a bad value of any of them."""
import signal
import socket
import threading
import time

import pytest

from conftest import (AT_ONCE, DEADLINE, FAILED, TOKEN, exchange, failed_line, listening, recv_all,
                      states, wait_until)
from exposition import metrics, value

SLACK = 5.0  # a noisy machine; without a limit of its own a connect waits two minutes


@pytest.mark.one_data_path  # read before any engine starts
@pytest.mark.parametrize("variable, bad", [
    ("MELZO_CONNECT_TIMEOUT", "5"),
    ("MELZO_IDLE_TIMEOUT", "1.5s"),
    ("MELZO_DRAIN_TIMEOUT", "0ms"),
    ("MELZO_PROXY_PROTOCOL", "2"),
])
def test_a_bad_value_ends_start_up_with_status_2_and_a_line_naming_it(melzo, variable, bad):
    wanted = "v1 or v2" if variable == "MELZO_PROXY_PROTOCOL" else "a duration such as 5s or 250ms"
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
