"""Health checks of the online backends (MELZO_HEALTH_CHECK): a backend that
accepts but hangs or answers errors is taken out after its failures in a row
and brought back by the recovery sweep after its passes in a row; a plain
TCP check of a closed port; and many backends checked at once."""
import re
import resource
import socket
import threading

import pytest

from conftest import (at_scale, DEADLINE, SWEEP_DEADLINE, TOKEN, echoes, online_line, open_descriptors, recv_all,
                      states, wait_until)
from exposition import metrics, value

CHECKS = "melzo_backend_health_checks_total"
# A fake backend on a noisy machine answers well within this.
TIMEOUT = "1s"
REDIS_CHECK = {"MELZO_HEALTH_CHECK": "1s", "MELZO_HEALTH_TIMEOUT": TIMEOUT,
               "MELZO_HEALTH_SEND": "PING\\r\\n", "MELZO_HEALTH_EXPECT": "+PONG"}


def health_line(address, reason):
    return f'Backend("{address}") failed its health check ({reason}), set backend state to failed!\n'


def checks(p, address, result):
    return value(metrics(p.webport, TOKEN), CHECKS, backend=address, result=result) or 0


class Redisish:
    """Answers PING as its mode says, and echoes anything else: the relayed
    clients, which it counts."""

    def __init__(self):
        self.mode = "answer"
        self.relayed = 0

    def serve(self, conn):
        counted = False
        while data := conn.recv(65536):
            if not data.startswith(b"PING"):
                if not counted:
                    self.relayed += 1
                    counted = True
                conn.sendall(data)
            elif self.mode == "answer":
                conn.sendall(b"+PONG\r\n")
            elif self.mode == "error":
                conn.sendall(b"-ERR loading the dataset in memory\r\n")
            # "hang" says nothing


@pytest.mark.parametrize("mode, reason", [
    ("hang", f"no reply within {TIMEOUT}"),
    ("error", "the reply did not begin with the expected bytes"),
])
def test_a_backend_that_fails_its_checks_is_taken_out_and_rises_back(proxy, backend, mode, reason):
    good, bad = Redisish(), Redisish()
    a, b = backend(good.serve), backend(bad.serve)
    p = proxy([a.address, b.address], token=TOKEN, env=REDIS_CHECK)
    wait_until(lambda: checks(p, b.address, "passed") >= 1, what="a passing check", interval=0.1)

    bad.mode = mode
    p.m.wait_out(re.escape(health_line(b.address, reason)))
    assert checks(p, b.address, "failed") >= 3  # MELZO_HEALTH_FALL's default
    assert checks(p, a.address, "failed") == 0
    assert states(p) == {a.address: 0, b.address: 1}
    relayed = bad.relayed
    for _ in range(6):
        assert echoes(p, b"hello")
    assert bad.relayed == relayed and good.relayed >= 6

    # A plain connect would bring it back at once; its check has to pass
    # twice in a row, a sweep apart.
    bad.mode = "answer"
    passed = checks(p, b.address, "passed")
    wait_until(lambda: checks(p, b.address, "passed") > passed, SWEEP_DEADLINE, "a passing sweep check",
               interval=0.1)
    assert states(p)[b.address] == 1
    p.m.wait_out(re.escape(online_line(b.address)), SWEEP_DEADLINE)
    assert p.m.out.text().count(health_line(b.address, reason)) == 1
    wait_until(lambda: echoes(p, b"hello") and bad.relayed > relayed, what="a client on the risen backend")


@pytest.mark.one_data_path  # no client is relayed
def test_a_plain_check_marks_a_closed_port_failed(proxy, backend):
    a, b = backend(), backend()
    p = proxy([a.address, b.address], token=TOKEN,
              env={"MELZO_HEALTH_CHECK": "200ms", "MELZO_HEALTH_FALL": "2"})
    wait_until(lambda: checks(p, b.address, "passed") >= 1, what="a passing check", interval=0.1)
    b.close()
    p.m.wait_out(re.escape(health_line(b.address, "connection refused")))
    assert states(p) == {a.address: 0, b.address: 1}
    assert "Can not connect" not in p.m.out.text()


@pytest.mark.one_data_path  # read before any engine starts
@pytest.mark.parametrize("env, bad, wanted", [
    ({"MELZO_HEALTH_CHECK": "1s", "MELZO_HEALTH_SEND": "PING\\r\\q"}, ("MELZO_HEALTH_SEND", "PING\\\\r\\\\q"),
     "bytes, with the escapes \\r \\n \\t \\0 \\\\ \\xHH"),
    ({"MELZO_HEALTH_CHECK": "1s", "MELZO_HEALTH_TIMEOUT": "2s"}, ("MELZO_HEALTH_TIMEOUT", "2s"),
     "a duration no longer than MELZO_HEALTH_CHECK"),
    ({"MELZO_HEALTH_FALL": "3"}, ("MELZO_HEALTH_FALL", "3"), "set MELZO_HEALTH_CHECK too"),
])
def test_a_bad_health_setting_ends_start_up_with_status_2(melzo, env, bad, wanted):
    m = melzo(["-port", "0", "-webport", "0"], env=env)
    assert m.wait_exit() == 2
    assert m.err.text() == f'invalid value "{bad[1]}" for {bad[0]}: {wanted}\n'
    assert m.out.text() == ""


MANY = 10_000
LIMIT = 4096  # melzo's descriptors; checks and probes take a quarter each
AT_ONCE_BOUND = 2 * (LIMIT // 4) + 256  # both quarters, the listeners, the loops and the relays


@pytest.fixture
def black_holes():
    """MANY loopback listeners that never accept: once their small queues
    are full, a connect to them hangs."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < MANY + 2048:
        pytest.skip(f"the descriptor limit {hard} is too low for {MANY} listeners")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, MANY + 2048), hard))
    made = []
    try:
        for _ in range(MANY):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen(0)
            made.append(s)
        yield [f"127.0.0.1:{s.getsockname()[1]}" for s in made]
    finally:
        for s in made:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@at_scale
def test_many_hanging_backends_keep_descriptors_bounded_and_relays_served(proxy, backend, black_holes):
    echo = backend()
    p = proxy([echo.address, *black_holes], token=TOKEN, ready_within=3 * DEADLINE,
              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT)),
              env={"MELZO_HEALTH_CHECK": "1s", "MELZO_HEALTH_TIMEOUT": "1s", "MELZO_HEALTH_FALL": "1"})
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.wait(0.05):
            peak[0] = max(peak[0], open_descriptors(p.m.proc.pid))

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        wait_until(lambda: list(states(p).values()).count(1) == MANY, 6 * DEADLINE,
                   "every hanging backend failed", interval=1.0)
        # The sweeps now probe them all, a quarter of the limit at a time.
        for _ in range(20):
            with p.connect() as c:
                c.sendall(b"ping")
                c.shutdown(socket.SHUT_WR)
                assert recv_all(c) == b"ping"
    finally:
        done.set()
        sampler.join()
    assert 0 < peak[0] <= AT_ONCE_BOUND
    assert p.m.proc.poll() is None
