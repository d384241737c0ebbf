"""Recovery of failed backends: the sweep every ten seconds brings back each
one that accepts TCP again, and never stalls the proxy while it probes."""
import re
import socket
import time

import pytest

from conftest import (DEADLINE, SWEEP_DEADLINE, echoes, fail_all, free_port, online_line, silent,
                      wait_until)


@pytest.mark.parametrize("handler", [None, silent], ids=["echo", "accepts-but-never-serves"])
def test_failed_backend_that_listens_again_comes_back(proxy, backend, handler):
    port = free_port()
    p = proxy([f"127.0.0.1:{port}"])
    fail_all(p)
    b = backend(handler, port=port)
    p.m.wait_out(re.escape(online_line(f"127.0.0.1:{port}")), timeout=SWEEP_DEADLINE)
    assert p.m.out.text().count(online_line(f"127.0.0.1:{port}")) == 1
    if handler is None:
        assert echoes(p)
    else:
        with p.connect():
            wait_until(lambda: b.accepted == 2, what="relay to the returned backend")


def test_several_returning_backends_give_one_message_each(proxy, backend):
    ports = [free_port() for _ in range(3)]
    p = proxy([f"127.0.0.1:{port}" for port in ports])
    fail_all(p)
    for port in ports:
        backend(port=port)
    wait_until(lambda: all(online_line(f"127.0.0.1:{port}") in p.m.out.text() for port in ports),
               SWEEP_DEADLINE, "three online lines")
    out = p.m.out.text()
    assert [out.count(online_line(f"127.0.0.1:{port}")) for port in ports] == [1, 1, 1]
    assert all(echoes(p) for _ in range(3))


def test_backend_still_down_stays_failed_and_silent(proxy, backend):
    up, down = free_port(), free_port()
    p = proxy([f"127.0.0.1:{up}", f"127.0.0.1:{down}"])
    fail_all(p)
    backend(port=up)
    p.m.wait_out(re.escape(online_line(f"127.0.0.1:{up}")), timeout=SWEEP_DEADLINE)
    assert "online!" not in p.m.out.text().replace(online_line(f"127.0.0.1:{up}"), "")
    before = p.m.out.text().count("Can not connect")
    assert all(echoes(p) for _ in range(4))
    assert p.m.out.text().count("Can not connect") == before


class BlackHole:
    """A loopback listener whose accept queue is full and never drained, so
    that the kernel drops further SYNs and a connect to it hangs."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(0)
        self.fillers = []
        while True:
            filler = socket.socket()
            filler.settimeout(0.5)
            try:
                filler.connect(("127.0.0.1", port))
            except socket.timeout:
                filler.close()
                break
            self.fillers.append(filler)
            assert len(self.fillers) < 16, "the accept queue never filled"

    def close(self):
        for s in [self.sock, *self.fillers]:
            s.close()


def syn_sent_to(port):
    """Whether some socket of this host is waiting for an answer to its SYN
    to 127.0.0.1:port."""
    with open("/proc/net/tcp") as f:
        rows = f.read().splitlines()[1:]
    target = f"0100007F:{port:04X}"
    return any(row.split()[2] == target and row.split()[3] == "02" for row in rows)


def test_clients_are_relayed_at_once_while_a_sweep_probes_unanswering_backends(proxy, backend):
    good = free_port()
    holes = [free_port() for _ in range(3)]
    p = proxy([f"127.0.0.1:{port}" for port in [good, *holes]])
    fail_all(p)
    backend(port=good)
    black_holes = [BlackHole(port) for port in holes]
    try:
        p.m.wait_out(re.escape(online_line(f"127.0.0.1:{good}")), timeout=SWEEP_DEADLINE)
        # The next sweep probes the three holes, up to a second each if the
        # sweep held the registry meanwhile.
        wait_until(lambda: any(syn_sent_to(port) for port in holes), SWEEP_DEADLINE,
                   "the next sweep's probes")
        start = time.monotonic()
        assert echoes(p)
        assert time.monotonic() - start < 0.5
        assert any(syn_sent_to(port) for port in holes), "the sweep ended before the relay"
        wait_until(lambda: not any(syn_sent_to(port) for port in holes), DEADLINE,
                   "the probes' time limit")
        assert "online!" not in p.m.out.text().replace(online_line(f"127.0.0.1:{good}"), "")
    finally:
        for hole in black_holes:
            hole.close()
