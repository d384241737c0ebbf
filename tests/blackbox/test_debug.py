"""The debug monitor: a line with the time and the live-task count every two
seconds, the count following the relays."""
import re
import socket
import threading
import time
from datetime import datetime

import pytest

from conftest import DEADLINE, wait_until

LINE = re.compile(
    r"^(?P<date>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(?P<fraction>\.\d{0,8}[1-9])? "
    r"(?P<offset>[+-]\d{4}) (?P<zone>\S+) m=\+(?P<mono>\d+\.\d{9}) NumGoroutine (?P<count>\d+)$")


def debug_lines(m):
    return [line for line in m.out.lines() if "NumGoroutine" in line]


def counts(m):
    return [int(LINE.match(line)["count"]) for line in debug_lines(m)]


def later_lines(m, n=2):
    """Waits for `n` more monitor lines; the last of them was surely written
    after the call began."""
    seen = len(debug_lines(m))
    wait_until(lambda: len(debug_lines(m)) >= seen + n, DEADLINE + 2 * n, f"{n} more monitor lines")
    return counts(m)[seen + n - 1]


def test_two_lines_in_the_first_five_seconds(proxy):
    start = time.monotonic()
    p = proxy(extra=["-debug"])
    wait_until(lambda: len(debug_lines(p.m)) >= 2, DEADLINE, "two monitor lines")
    assert time.monotonic() - start < 5, "fewer than two lines in the first five seconds"
    wait_until(lambda: time.monotonic() - start >= 5 or len(debug_lines(p.m)) > 2, DEADLINE,
               "five seconds since start")
    assert len(debug_lines(p.m)) == 2


@pytest.mark.parametrize("tz, offset, zone", [
    ("UTC0", "+0000", "UTC"),
    ("EST5", "-0500", "EST"),
    ("<+0545>-5:45", "+0545", "+0545"),
])
def test_line_format(proxy, tz, offset, zone):
    p = proxy(extra=["-debug"], env={"TZ": tz})
    wait_until(lambda: len(debug_lines(p.m)) >= 2, DEADLINE, "two monitor lines")
    first, second = (LINE.match(line) for line in debug_lines(p.m)[:2])
    assert first and second, debug_lines(p.m)
    assert (first["offset"], first["zone"]) == (offset, zone)
    assert 2.0 <= float(first["mono"]) < 4.0
    assert float(second["mono"]) - float(first["mono"]) >= 2.0
    shown = datetime.strptime(f"{first['date']} {first['offset']}", "%Y-%m-%d %H:%M:%S %z")
    assert abs(shown.timestamp() - time.time()) < DEADLINE


def test_count_follows_an_open_relay(proxy, backend):
    b = backend()
    p = proxy([b.address], extra=["-debug"])
    idle = later_lines(p.m, 1)
    with p.connect() as c:
        c.sendall(b"ping")
        assert c.recv(4) == b"ping"
        assert later_lines(p.m) == idle + 2
    wait_until(lambda: counts(p.m)[-1] == idle, DEADLINE, "the count to fall back")


def test_count_drops_by_one_when_one_direction_ends(proxy, backend):
    release = threading.Event()

    def read_then_hold(conn):
        while conn.recv(65536):
            pass
        release.wait(DEADLINE * 3)

    b = backend(read_then_hold)
    p = proxy([b.address], extra=["-debug"])
    idle = later_lines(p.m, 1)
    try:
        with p.connect() as c:
            c.shutdown(socket.SHUT_WR)
            wait_until(lambda: b.accepted == 1, what="the relay")
            assert later_lines(p.m) == idle + 1
            release.set()
            wait_until(lambda: counts(p.m)[-1] == idle, DEADLINE, "the count to fall back")
    finally:
        release.set()
