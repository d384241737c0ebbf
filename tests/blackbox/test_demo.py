"""examples/demo.sh runs end to end: the spread, the failover and recovery
lines, the admin API, and nothing it started is left listening."""
import os
import re
import subprocess

import pytest

from conftest import MELZO_BIN, ROOT, listening

# The demo script as a newcomer runs it; the relays it makes are tested on
# each data path elsewhere.
pytestmark = pytest.mark.one_data_path


def test_demo_shows_spread_failover_recovery_and_admin_then_stops_everything():
    result = subprocess.run([os.path.join(ROOT, "examples/demo.sh")], capture_output=True,
                            text=True, timeout=120, env={**os.environ, "MELZO_BIN": MELZO_BIN})
    out = result.stdout
    assert result.returncode == 0, out + result.stderr

    held = re.findall(r"^held connection \d -> (\w)$", out, re.M)
    assert sorted(held) == ["A", "A", "B", "B"]
    port_b = re.search(r"B on port (\d+)", out).group(1)
    assert f'melzo: Can not connect to backend("127.0.0.1:{port_b}"), set backend state to failed!' in out
    assert "client -> A, echoed back: 'hello during the outage'" in out
    assert f'melzo: Backend("127.0.0.1:{port_b}") online!' in out
    assert "client -> B, echoed back: 'hello after recovery'" in out
    assert re.search(r"melzo: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d add backend=127\.0\.0\.1:9$", out, re.M)
    assert "Invalid token! (status 400)" in out

    ports = re.search(r"A on port (\d+), B on port (\d+)", out).groups()
    ports += re.search(r"proxy port (\d+), admin port (\d+)", out).groups()
    assert not [p for p in ports if listening(int(p))]
