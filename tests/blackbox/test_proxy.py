"""The proxy port: relaying, least-connections choice, failover, half-close
and the listener's failures, against the real binary and fake backends."""
import os
import re
import resource
import signal
import socket
import threading
import time

import pytest

from conftest import (AT_ONCE, DEADLINE, NO_BACKEND, calls_held, connect_when_open, exchange,
                      failed_line, free_port, recv_all, run_melzo_under, wait_until)


def closed_port():
    """A loopback port with no listener: connects to it are refused."""
    return free_port()


# Start-up and the command line are the same whichever engine relays.
@pytest.mark.one_data_path
def test_start_line_has_two_spaces_before_the_port(proxy):
    p = proxy()
    p.m.wait_out(r"Starting server on port  %d\n" % p.port)


def test_relays_megabytes_unchanged_in_both_directions(proxy, backend):
    b = backend()
    p = proxy([b.address])
    payload = os.urandom(6 * 1024 * 1024)
    with p.connect() as c:
        received = []
        reader = threading.Thread(target=lambda: received.append(recv_all(c)))
        reader.start()
        c.sendall(payload)
        c.shutdown(socket.SHUT_WR)
        reader.join(DEADLINE)
    assert received and received[0] == payload


def test_least_connections_spreads_held_connections(proxy, backend):
    a, b = backend(), backend()
    p = proxy([a.address, b.address])
    held = [p.connect() for _ in range(4)]
    for c in held:
        assert exchange(c, b"ping") == b"ping"
    assert (a.accepted, b.accepted) == (2, 2)
    for c in held:
        c.close()


def test_released_connections_are_counted_back(proxy, backend):
    a, b = backend(), backend()
    p = proxy([a.address, b.address])
    for _ in range(6):
        with p.connect() as c:
            exchange(c, b"x")
            c.shutdown(socket.SHUT_WR)
            recv_all(c)
    # Every earlier relay has ended, so two held ones land on different backends.
    before = (a.accepted, b.accepted)
    held = [p.connect() for _ in range(2)]
    for c in held:
        exchange(c, b"y")
    assert (a.accepted - before[0], b.accepted - before[1]) == (1, 1)
    for c in held:
        c.close()


def test_failover_keeps_early_client_bytes(proxy, backend):
    good = backend()
    dead = f"127.0.0.1:{closed_port()}"
    p = proxy([good.address, dead])
    first = p.connect()
    first.sendall(b"early bytes before any backend is up")
    second = p.connect()
    second.sendall(b"second client")
    assert recv_exactly(first, 36) == b"early bytes before any backend is up"
    assert recv_exactly(second, 13) == b"second client"
    p.m.wait_out(re.escape(failed_line(dead)))
    assert p.m.out.text().count(failed_line(dead)) == 1
    # Later clients no longer try the failed backend.
    for _ in range(3):
        with p.connect() as c:
            assert exchange(c, b"again") == b"again"
    assert p.m.out.text().count("Can not connect") == 1
    first.close()
    second.close()


def recv_exactly(sock, n):
    sock.settimeout(DEADLINE)
    got = b""
    while len(got) < n:
        chunk = sock.recv(n - len(got))
        assert chunk, f"connection ended after {got!r}"
        got += chunk
    return got


@pytest.mark.parametrize("backends", [[], ["127.0.0.1:{dead}"]])
def test_without_online_backend_clients_are_closed_at_once(proxy, backends):
    dead = closed_port()
    p = proxy([b.format(dead=dead) for b in backends])
    for _ in range(2):
        with p.connect() as c:
            started = time.monotonic()
            assert recv_all(c) == b""
            assert time.monotonic() - started < AT_ONCE
    wait_until(lambda: p.m.out.text().count(NO_BACKEND) == 2, what="two no-backend lines")


def test_client_half_close_still_receives_the_whole_reply(proxy, backend):
    reply = os.urandom(3 * 1024 * 1024)

    def answer_after_request(conn):
        request = recv_all(conn)
        conn.sendall(request + reply)

    b = backend(answer_after_request)
    p = proxy([b.address])
    with p.connect() as c:
        c.sendall(b"GET")
        c.shutdown(socket.SHUT_WR)
        assert recv_all(c) == b"GET" + reply


def test_backend_closing_first_gives_the_client_end_of_stream(proxy, backend):
    def greet_and_close(conn):
        conn.sendall(b"bye")

    b = backend(greet_and_close)
    p = proxy([b.address])
    with p.connect() as c:
        assert recv_all(c) == b"bye"


def test_idle_relays_cost_no_threads(proxy):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 5000
    if hard < wanted:
        pytest.skip("open-files limit too low")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))

    held_by_backend = []
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)

    def accept_all():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            held_by_backend.append(conn)

    threading.Thread(target=accept_all, daemon=True).start()
    p = proxy([f"127.0.0.1:{listener.getsockname()[1]}"])
    # The first relays come after every event loop (and a sanitizer's own
    # helper thread) has started.
    clients = [p.connect() for _ in range(10)]
    wait_until(lambda: len(held_by_backend) == 10, what="10 backend connections")
    threads_before = thread_count(p.m.proc.pid)
    try:
        for _ in range(2000):
            clients.append(p.connect())
        wait_until(lambda: len(held_by_backend) == 2010, what="2010 backend connections")
        assert thread_count(p.m.proc.pid) == threads_before
        # Event loops accept side by side, so backend connections need not
        # come in the clients' order: every client sends the same bytes.
        for c in clients:
            c.sendall(b"still relaying")
        assert recv_exactly(held_by_backend[0], 14) == b"still relaying"
    finally:
        for c in clients + held_by_backend:
            c.close()
        listener.close()


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


@pytest.mark.one_data_path
@pytest.mark.parametrize("port_arg, reason", [
    ("in-use", "address already in use"),
    ("70000", "invalid port"),
    ("-1", "invalid port"),
])
def test_listen_failure_exits_with_status_1(melzo, port_arg, reason):
    taken = socket.socket()
    taken.bind(("0.0.0.0", 0))
    taken.listen()
    port = str(taken.getsockname()[1]) if port_arg == "in-use" else port_arg
    m = melzo(["-port", port, "-webport", str(free_port())])
    assert m.wait_exit() == 1
    out = m.out.text()
    assert out.startswith(f"Starting server on port  {port}\n")
    assert re.search(r"^Could not listen on port: .*%s\n" % reason, out, re.M), out
    taken.close()


def test_a_client_that_connects_while_melzo_starts_is_relayed(melzo, backend, monkeypatch, tmp_path):
    # Stopped before melzo runs, so that a tracer can attach first.
    run_melzo_under(monkeypatch, tmp_path, "sh", "-c", 'kill -STOP $$; exec "$0" "$@"')
    b = backend()
    port = free_port()
    m = melzo(["-port", str(port), "-webport", str(free_port()), "-backend", b.address])
    wait_until(lambda: process_state(m.proc.pid) == "T", what="melzo's shell stopped")
    # The first socket to listen on the proxy port is held a second after it
    # does, with no other listening yet.
    with calls_held(m.proc.pid, "listen", "delay_exit=1000000:when=1"):
        os.kill(m.proc.pid, signal.SIGCONT)
        client = connect_when_open(port)
        with client:
            assert exchange(client, b"early") == b"early"


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


@pytest.mark.one_data_path
def test_both_backend_sources_are_a_command_line_error(melzo):
    m = melzo(["-url", "http://127.0.0.1:1/", "-backend", "127.0.0.1:1"])
    assert m.wait_exit() == 2
    assert m.out.text() == "The parameter '-backend' and '-url' can not be specified together!!!\n"
