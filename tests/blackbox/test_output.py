"""Console and log output as the process meets its streams: closed at start,
or a reader that stalls."""
import os
import socket
import subprocess
import urllib.request

import pytest

from conftest import DEADLINE, MELZO_BIN, free_port, listening, recv_all, wait_until

TOKEN = "s3cret"


def admin_add(webport, address):
    target = f"http://127.0.0.1:{webport}/backend/add?token={TOKEN}&backend={address}"
    with urllib.request.urlopen(target, timeout=DEADLINE) as reply:
        assert reply.read() == b"ok"


@pytest.mark.parametrize("closing", ["<&- >&- 2>&-", ">&- 2>&-"])
def test_closed_standard_streams_stay_apart_from_sockets(backend, closing):
    port, webport = free_port(), free_port()
    env = {**os.environ, "MELZO_TOKEN": TOKEN}
    proc = subprocess.Popen(
        ["sh", "-c", f'exec "$0" "$@" {closing}', MELZO_BIN,
         "-port", str(port), "-webport", str(webport)],
        stdin=subprocess.DEVNULL, env=env)
    try:
        wait_until(lambda: listening(port) and listening(webport) or proc.poll() is not None,
                   what="both ports")
        assert proc.poll() is None
        assert [os.readlink(f"/proc/{proc.pid}/fd/{fd}") for fd in range(3)] == ["/dev/null"] * 3

        # A refused client, an add that is logged, then a relay: every console
        # line goes somewhere, and none of them into a socket.
        with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as refused:
            assert recv_all(refused) == b""
        b = backend()
        admin_add(webport, b.address)
        with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as client:
            payload = os.urandom(100_000)
            client.sendall(payload)
            client.shutdown(socket.SHUT_WR)
            assert recv_all(client) == payload
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait(DEADLINE)
