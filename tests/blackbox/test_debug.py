"""The debug monitor: a line with the time and the live-task count every two
seconds, the count following the relays."""
import socket
import threading
import time
from datetime import datetime

import pytest

from conftest import DEADLINE, DEBUG_LINE, debug_counts, debug_lines, later_debug_count, wait_until


# When the monitor writes and how its line reads are the same on either data
# path; the count it gives follows each engine's relays.
# Read on melzo's own clock, which each line shows, so that a slow start
# on a loaded machine is not taken for a slow monitor.
@pytest.mark.one_data_path
def test_two_lines_in_the_first_five_seconds(proxy):
    p = proxy(extra=["-debug"])
    wait_until(lambda: len(debug_lines(p.m)) >= 3, DEADLINE, "three monitor lines")
    since_start = [float(DEBUG_LINE.match(line)["mono"]) for line in debug_lines(p.m)[:3]]
    assert since_start[1] < 5 <= since_start[2], since_start


@pytest.mark.one_data_path
@pytest.mark.parametrize("tz, offset, zone", [
    ("UTC0", "+0000", "UTC"),
    ("EST5", "-0500", "EST"),
    ("<+0545>-5:45", "+0545", "+0545"),
])
def test_line_format(proxy, tz, offset, zone):
    p = proxy(extra=["-debug"], env={"TZ": tz})
    wait_until(lambda: len(debug_lines(p.m)) >= 2, DEADLINE, "two monitor lines")
    first, second = (DEBUG_LINE.match(line) for line in debug_lines(p.m)[:2])
    assert first and second, debug_lines(p.m)
    assert (first["offset"], first["zone"]) == (offset, zone)
    assert 2.0 <= float(first["mono"]) < 4.0
    assert float(second["mono"]) - float(first["mono"]) >= 2.0
    shown = datetime.strptime(f"{first['date']} {first['offset']}", "%Y-%m-%d %H:%M:%S %z")
    assert abs(shown.timestamp() - time.time()) < DEADLINE


def test_count_follows_an_open_relay(proxy, backend):
    b = backend()
    p = proxy([b.address], extra=["-debug"])
    idle = later_debug_count(p.m, 1)
    with p.connect() as c:
        c.sendall(b"ping")
        assert c.recv(4) == b"ping"
        assert later_debug_count(p.m) == idle + 2
    wait_until(lambda: debug_counts(p.m)[-1] == idle, DEADLINE, "the count to fall back")


def test_count_drops_by_one_when_one_direction_ends(proxy, backend):
    release = threading.Event()

    def read_then_hold(conn):
        while conn.recv(65536):
            pass
        release.wait(DEADLINE * 3)

    b = backend(read_then_hold)
    p = proxy([b.address], extra=["-debug"])
    idle = later_debug_count(p.m, 1)
    try:
        with p.connect() as c:
            c.shutdown(socket.SHUT_WR)
            wait_until(lambda: b.accepted == 1, what="the relay")
            assert later_debug_count(p.m) == idle + 1
            release.set()
            wait_until(lambda: debug_counts(p.m)[-1] == idle, DEADLINE, "the count to fall back")
    finally:
        release.set()
