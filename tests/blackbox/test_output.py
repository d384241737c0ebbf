"""Console and log output as the process meets its streams: closed at start,
a reader that stalls, a reader that has gone."""
import fcntl
import os
import signal
import socket
import subprocess
import urllib.request

import pytest

from conftest import (DEADLINE, MELZO_BIN, SANITIZER_REPORTS, Stream, exchange, free_port,
                      listening, recv_all, wait_until)

TOKEN = "s3cret"
REFUSED = "Can not find available backend host!!!"


@pytest.fixture
def launch():
    """Factory: launch(extra=(), wrap=None, **streams) starts melzo on free
    ports with the standard streams given (as for Popen), its command line
    passed through wrap, and waits for both ports. The process has .port and
    .webport, and is killed at teardown."""
    started = []

    def start(extra=(), wrap=None, **streams):
        port, webport = free_port(), free_port()
        command = [MELZO_BIN, "-port", str(port), "-webport", str(webport), *extra]
        proc = subprocess.Popen(wrap(command) if wrap else command,
                                env={**os.environ, "MELZO_TOKEN": TOKEN}, **streams)
        started.append(proc)
        proc.port, proc.webport = port, webport
        wait_until(lambda: listening(port) and listening(webport) or proc.poll() is not None,
                   what="both ports")
        assert proc.poll() is None
        return proc

    yield start
    for proc in started:
        proc.kill()
        proc.wait(DEADLINE)


def admin(webport, verb, address):
    target = f"http://127.0.0.1:{webport}/backend/{verb}?token={TOKEN}&backend={address}"
    with urllib.request.urlopen(target, timeout=DEADLINE) as reply:
        assert reply.read() == b"ok"


def refused_client(port):
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as c:
        assert recv_all(c) == b""


@pytest.mark.parametrize("closing", ["<&- >&- 2>&-", ">&- 2>&-"])
def test_closed_standard_streams_stay_apart_from_sockets(launch, backend, closing):
    proc = launch(wrap=lambda command: ["sh", "-c", f'exec "$0" "$@" {closing}', *command],
                  stdin=subprocess.DEVNULL)
    assert [os.readlink(f"/proc/{proc.pid}/fd/{fd}") for fd in range(3)] == ["/dev/null"] * 3

    # A refused client, an add that is logged, then a relay: every console
    # line goes somewhere, and none of them into a socket.
    refused_client(proc.port)
    b = backend()
    admin(proc.webport, "add", b.address)
    with socket.create_connection(("127.0.0.1", proc.port), timeout=DEADLINE) as client:
        payload = os.urandom(100_000)
        client.sendall(payload)
        client.shutdown(socket.SHUT_WR)
        assert recv_all(client) == payload
    assert proc.poll() is None


def test_stalled_standard_output_holds_up_no_client(launch, backend):
    """While nobody reads standard output, refused clients are closed and an
    open relay echoes; once it is read, every line arrives whole."""
    b = backend()
    reader, writer = os.pipe()
    fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)  # full after about a hundred lines
    out_pipe = os.fdopen(reader, "rb")
    proc = launch(["-backend", b.address], stdin=subprocess.DEVNULL, stdout=writer,
                  stderr=subprocess.PIPE)
    os.close(writer)
    err = Stream(proc.stderr)

    with socket.create_connection(("127.0.0.1", proc.port), timeout=DEADLINE) as relay:
        assert exchange(relay, b"first") == b"first"
        admin(proc.webport, "delete", b.address)  # from now on every client is refused
        for i in range(2000):
            refused_client(proc.port)
            if i % 100 == 0:
                assert exchange(relay, b"ping %d" % i) == b"ping %d" % i

    out = Stream(out_pipe)
    wait_until(lambda: out.text().count(REFUSED) == 2000, what="every refusal line")
    lines = out.lines()
    assert sorted(lines[:2]) == [f"Start web server on port {proc.webport}",
                                 f"Starting server on port  {proc.port}"]
    assert lines[2:] == [REFUSED] * 2000
    assert not any(r in err.text() for r in SANITIZER_REPORTS), err.text()


def test_standard_output_without_a_reader_ends_the_process_as_sigpipe(launch):
    proc = launch(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    assert sorted([proc.stdout.readline(), proc.stdout.readline()]) == [
        f"Start web server on port {proc.webport}\n".encode(),
        f"Starting server on port  {proc.port}\n".encode()]
    proc.stdout.close()
    refused_client(proc.port)  # its refusal line has nowhere to go
    assert proc.wait(DEADLINE) == -signal.SIGPIPE
