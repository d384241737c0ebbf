"""Clients spread over the event loops: a loop holding clearly more
connections than another hands it the clients it accepts, and a handed
client is served exactly as an accepted one, through a drain too. 40 long
connections through two loops make handing over all but certain."""
import collections
import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import (DEADLINE, Stream, access_lines, exchange, listening, run_melzo_under,
                      wait_until)

CLIENTS = 40


@pytest.fixture
def two_loops(monkeypatch, tmp_path):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs two usable CPUs, for two event loops")
    run_melzo_under(monkeypatch, tmp_path, "taskset", "-c", f"{cpus[0]},{cpus[1]}")


def backend_connects_per_thread(pid, port, act, trace_file):
    """How many connects to `port` each thread of process `pid` makes while
    `act()` runs, as strace sees them: on epoll a loop connects each of its
    clients' backends itself, so this is how the clients spread over loops."""
    if not shutil.which("strace"):
        pytest.skip("needs strace (Debian package strace; scripts/setup installs it)")
    tracer = subprocess.Popen(["strace", "-f", "-o", str(trace_file), "-e", "trace=connect", "-p", str(pid)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    said = Stream(tracer.stderr)
    try:
        wait_until(lambda: " attached" in said.text() or tracer.poll() is not None,
                   what="strace attached to every thread")
        assert tracer.poll() is None, said.text()
        act()
    finally:
        tracer.terminate()  # it detaches and writes out what it saw
        tracer.wait(DEADLINE)
    counts = collections.Counter(line.split()[0] for line in trace_file.read_text().splitlines()
                                 if re.search(rf"connect\(.*htons\({port}\)", line))
    return sorted(counts.values())


def v1_header(i):
    return f"PROXY TCP4 10.1.0.{i} 192.0.2.1 {40000 + i} 443\r\n".encode()


def test_every_client_is_relayed_with_its_header_and_log_line_wherever_it_runs(two_loops, proxy, backend):
    p = proxy([backend().address], env={"MELZO_ACCEPT_PROXY": "v1", "MELZO_ACCESS_LOG": "stdout"})
    clients = [p.connect() for _ in range(CLIENTS)]
    for i, c in enumerate(clients):
        c.sendall(v1_header(i))
    for round_ in range(3):  # interleaved, so that every relay is held open meanwhile
        for i, c in enumerate(clients):
            payload = f"client {i} round {round_}".encode() * (i + 1)
            assert exchange(c, payload) == payload
    for c in clients:
        c.close()
    wait_until(lambda: len(access_lines(p.m.out)) == CLIENTS, what="a log line per client")
    lines = access_lines(p.m.out)
    assert sorted(line["client_port"] for line in lines) == [40000 + i for i in range(CLIENTS)]
    for line in lines:
        i = line["client_port"] - 40000
        assert line["client"] == f"10.1.0.{i}" and line["end"] == "client_ended"
        assert line["bytes_from_client"] == line["bytes_to_client"] == \
            sum(len(f"client {i} round {r}".encode()) * (i + 1) for r in range(3))


def test_a_drain_waits_for_every_client_whichever_loop_runs_it(two_loops, proxy, backend):
    b = backend()
    p = proxy([b.address], env={"MELZO_DRAIN_TIMEOUT": "60s"})
    clients = [p.connect() for _ in range(CLIENTS)]
    # Every client has reached the backend, so none is left in a listen backlog.
    wait_until(lambda: b.accepted == CLIENTS, what="every client's backend connection")
    p.m.proc.send_signal(signal.SIGTERM)
    wait_until(lambda: not listening(p.port), what="the proxy port closed")
    for i, c in enumerate(clients):
        assert exchange(c, f"during {i}".encode()) == f"during {i}".encode()
    for c in clients[:-1]:
        c.close()
    assert p.m.proc.poll() is None  # one client still relayed
    assert exchange(clients[-1], b"last") == b"last"
    clients[-1].close()
    assert p.m.wait_exit() == 0


@pytest.mark.one_data_path
def test_long_connections_end_up_spread_within_the_margin(two_loops, proxy, backend, tmp_path):
    b = backend()
    p = proxy([b.address], env={"MELZO_IO": "epoll"})
    clients = []

    def connect_all():
        for i in range(CLIENTS):
            clients.append(p.connect())
            assert exchange(clients[-1], b"ping %d" % i) == b"ping %d" % i

    fewer, more = backend_connects_per_thread(p.m.proc.pid, b.port, connect_all, tmp_path / "trace")
    assert fewer + more == CLIENTS
    # The kernel's hash alone leaves two loops 4 or more apart two times in three.
    assert more - fewer <= max(2, (more - 1) // 8) + 1, (fewer, more)
    for c in clients:
        c.close()
