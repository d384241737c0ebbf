"""Recovery of failed backends: the sweep every ten seconds brings back each
one that accepts TCP again, and never stalls the proxy while it probes."""
import re

import pytest

from conftest import (DEADLINE, SWEEP_DEADLINE, BlackHole, echoes, fail_all, free_port, online_line,
                      silent, syn_sent_to, wait_until)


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


def relayed_while_probed(p, holes):
    """Whether a client that comes once a sweep probes `holes` is relayed
    before those probes end; returns once they have."""
    wait_until(lambda: any(syn_sent_to(port) for port in holes), SWEEP_DEADLINE, "a sweep's probes")
    assert echoes(p)
    probing = any(syn_sent_to(port) for port in holes)
    wait_until(lambda: not any(syn_sent_to(port) for port in holes), DEADLINE,
               "the probes' time limit")
    return probing


# The probes hang up to a second each. A sweep that held clients while it
# probes would hold every client past its probes; on a loaded machine one
# relay may end after them by chance, so a few sweeps are tried.
def test_clients_are_relayed_at_once_while_a_sweep_probes_unanswering_backends(proxy, backend):
    good = free_port()
    holes = [free_port() for _ in range(3)]
    p = proxy([f"127.0.0.1:{port}" for port in [good, *holes]])
    fail_all(p)
    backend(port=good)
    black_holes = [BlackHole(port) for port in holes]
    try:
        p.m.wait_out(re.escape(online_line(f"127.0.0.1:{good}")), timeout=SWEEP_DEADLINE)
        assert any(relayed_while_probed(p, holes) for _ in range(3)), \
            "every relay ended after the sweep's probes"
        assert "online!" not in p.m.out.text().replace(online_line(f"127.0.0.1:{good}"), "")
    finally:
        for hole in black_holes:
            hole.close()
