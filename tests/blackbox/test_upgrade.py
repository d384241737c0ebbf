"""The upgrade in place on SIGUSR2 with MELZO_UPGRADE=on: the listeners and
the registry handed to a new process started from the same path, under load,
and the handovers that fail."""
import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import DEADLINE, MELZO_BIN, Proxy, connect_once_it_answers, free_port, replace_file, wait_until
from exposition import metrics, value

TOKEN = "s3cret"
UPGRADE = {"MELZO_UPGRADE": "on"}


def admin_get(port, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        conn.request("GET", target)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def listing(webport):
    status, body = admin_get(webport, "/backend/list?token=" + TOKEN)
    assert status == 200, body
    return json.loads(body)


def one_echo(port, payload):
    """A short connection: `payload` out, the same bytes back, then the end."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    if got != payload:
        raise AssertionError(f"{len(got)} of {len(payload)} bytes came back")


class ShortLoad:
    """Short echo connections at about `rate` a second, every failure kept."""

    def __init__(self, port, rate=300, threads=4):
        self.port = port
        self.pause = threads / rate
        self.stopping = threading.Event()
        self.done = 0
        self.failures = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._run, args=(i,), daemon=True)
                        for i in range(threads)]
        for t in self.threads:
            t.start()

    def _run(self, worker):
        n = 0
        while not self.stopping.is_set():
            n += 1
            try:
                one_echo(self.port, f"short {worker} {n}\n".encode() * 4)
                with self.lock:
                    self.done += 1
            except (OSError, AssertionError) as failure:
                with self.lock:
                    self.failures.append(repr(failure))
            time.sleep(self.pause)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(DEADLINE)
        return self.done, self.failures


class LongRelay:
    """One connection that pings its echo backend until told to stop, then
    ends its stream and checks that every byte came back in order."""

    def __init__(self, port, index):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.index = index
        self.sent = b""
        self.received = b""
        self.error = None
        self.stopping = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.writer = threading.Thread(target=self._write, daemon=True)
        self.reader.start()
        self.writer.start()

    def _write(self):
        n = 0
        try:
            while not self.stopping.is_set():
                n += 1
                ping = f"relay {self.index} ping {n}\n".encode()
                self.sock.sendall(ping)
                self.sent += ping
                time.sleep(0.02)
            self.sock.shutdown(socket.SHUT_WR)
        except OSError as failure:
            self.error = repr(failure)

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                self.received += chunk
        except OSError as failure:
            self.error = repr(failure)

    def finish(self):
        self.stopping.set()
        self.writer.join(DEADLINE)
        self.reader.join(DEADLINE)
        self.sock.close()
        assert self.error is None, self.error
        assert self.received == self.sent, f"relay {self.index}: {len(self.received)} of {len(self.sent)} bytes"
        assert len(self.sent) > 0


@pytest.fixture
def copy_of_melzo(tmp_path):
    """The path of a copy of the binary, which the tests replace."""
    path = tmp_path / "melzo"
    replace_file(path, MELZO_BIN)
    return str(path)


def fake_binary(tmp_path, script):
    path = tmp_path / "fake-melzo"
    path.write_text("#!/bin/sh\n" + script + "\n")
    path.chmod(0o755)
    return str(path)


def test_three_upgrades_under_load_refuse_no_client_and_keep_the_registry(
        proxy, backend, lineage, copy_of_melzo):
    echo_a, echo_b, added = backend(), backend(), backend()
    dead = backend()
    dead.close()  # nothing listens there: the first connect to it marks it failed
    p = proxy([echo_a.address, echo_b.address, dead.address], token=TOKEN,
              env={**UPGRADE, "MELZO_DRAIN_TIMEOUT": "60s"}, binary=copy_of_melzo)
    line = lineage(p)

    def dead_marked():
        one_echo(p.port, b"x")  # fails over when it meets the dead backend
        return listing(p.webport)[dead.address]["State"] == 1

    wait_until(dead_marked, what="the dead backend marked failed", interval=0.05)
    status, body = admin_get(p.webport, f"/backend/add?token={TOKEN}&backend={added.address}")
    assert status == 200, body

    load = ShortLoad(p.port)
    relays = [LongRelay(p.port, i) for i in range(4)]
    for _ in range(3):
        wait_until(lambda: load.done > 50, what="some load before the upgrade")
        replace_file(copy_of_melzo, MELZO_BIN)
        line.upgrade()
        served_before = load.done
        wait_until(lambda: load.done > served_before + 100, what="load through the new process")
    more = [LongRelay(p.port, 10 + i) for i in range(2)]
    done, failures = load.stop()
    for relay in relays + more:
        relay.finish()

    assert failures == [], f"{len(failures)} of {done + len(failures)} failed: {failures[:5]}"
    for pid in line.pids[:-1]:
        assert line.exit_status(pid) == 0
    final = listing(p.webport)
    assert [final[a]["State"] for a in (echo_a.address, echo_b.address, dead.address, added.address)] \
        == [0, 0, 1, 0]
    series = metrics(p.webport, TOKEN)
    assert value(series, "melzo_handovers_total", result="succeeded") == 3
    assert value(series, "melzo_handovers_total", result="failed") == 0
    assert value(series, "process_start_time_seconds") > 0


def test_every_client_right_after_an_upgrade_is_served(proxy, backend, lineage):
    """One at a time, so that none is picked up because another came."""
    p = proxy([backend().address for _ in range(3)], token=TOKEN, env=UPGRADE)
    lineage(p).upgrade()
    for i in range(16):
        one_echo(p.port, f"after {i}\n".encode())


def test_an_upgrade_keeps_the_backends_drained_and_their_weights(proxy, backend, lineage):
    drained, heavy, plain = backend(), backend(), backend()
    p = proxy([drained.address, heavy.address, plain.address], token=TOKEN, env=UPGRADE)
    line = lineage(p)
    for control in (f"backend={drained.address}&state=drain", f"backend={heavy.address}&weight=3"):
        status, body = admin_get(p.webport, f"/backend/state?token={TOKEN}&{control}")
        assert status == 200, body
    line.upgrade()
    series = metrics(p.webport, TOKEN)
    assert [value(series, "melzo_backend_draining", backend=b.address) for b in (drained, heavy, plain)] \
        == [1, 0, 0]
    assert [value(series, "melzo_backend_weight", backend=b.address) for b in (drained, heavy, plain)] \
        == [1, 3, 1]
    for i in range(8):
        one_echo(p.port, f"after {i}\n".encode())
    assert drained.accepted == 0


@pytest.mark.parametrize("script,why", [
    ("exit 3", r"process \d+ exited with status 3"),
    ("exec sleep 60", r"process \d+ did not say it was serving within 10s and was stopped"),
], ids=["exits", "never_serving"])
def test_a_failed_upgrade_leaves_the_old_process_serving(
        proxy, backend, lineage, copy_of_melzo, tmp_path, script, why):
    echo = backend()
    p = proxy([echo.address], token=TOKEN, env=UPGRADE, binary=copy_of_melzo)
    line = lineage(p)
    load = ShortLoad(p.port, rate=100, threads=2)
    replace_file(copy_of_melzo, fake_binary(tmp_path, script))
    os.kill(line.current, signal.SIGUSR2)
    if script.startswith("exec sleep"):
        p.m.wait_err(r"Upgrade: started .* as process \d+")
        os.kill(line.current, signal.SIGUSR2)
        p.m.wait_err(r"Upgrade already under way: SIGUSR2 ignored")
    p.m.wait_err(r"Upgrade failed: " + why + "; this process goes on serving", timeout=3 * DEADLINE)
    # The admin requests held meanwhile are answered again.
    assert listing(p.webport) == listing(p.webport)
    served = load.done
    wait_until(lambda: load.done > served + 20, what="load after the failure")
    done, failures = load.stop()
    assert failures == [], failures[:5]
    assert p.m.proc.poll() is None
    assert p.m.err.text().count("Upgrade failed") == 1
    series = metrics(p.webport, TOKEN)
    assert value(series, "melzo_handovers_total", result="failed") == 1
    assert value(series, "melzo_handovers_total", result="succeeded") == 0

    # The next upgrade, with a sound binary, goes through.
    replace_file(copy_of_melzo, MELZO_BIN)
    line.upgrade()
    assert line.exit_status(line.pids[0]) == 0
    assert value(metrics(p.webport, TOKEN), "melzo_handovers_total", result="failed") == 1


def test_clients_queued_in_the_backlog_during_the_handover_are_all_served(proxy, backend, lineage):
    echo = backend()
    # The old process may take some of them as it resumes: it lets those end.
    p = proxy([echo.address], token=TOKEN, env={**UPGRADE, "MELZO_DRAIN_TIMEOUT": "30s"})
    line = lineage(p)
    os.kill(line.current, signal.SIGSTOP)
    try:
        queued = [socket.create_connection(("127.0.0.1", p.port), timeout=DEADLINE) for _ in range(64)]
        for i, s in enumerate(queued):
            s.sendall(f"queued {i}\n".encode())
        os.kill(line.current, signal.SIGUSR2)
    finally:
        os.kill(line.current, signal.SIGCONT)
    p.m.wait_err(r"Upgrade: process \d+ is serving")
    line.pids.append(line.served_by()[-1])
    for i, s in enumerate(queued):
        expected = f"queued {i}\n".encode()
        got = b""
        while len(got) < len(expected):
            chunk = s.recv(64)
            assert chunk, f"client {i} was cut"
            got += chunk
        assert got == expected
        s.close()
    assert line.exit_status(line.pids[0]) == 0


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs three CPUs")
def test_a_new_process_with_another_loop_count_accepts_on_every_listener(proxy, backend, lineage):
    echo = backend()
    cpus = sorted(os.sched_getaffinity(0))
    p = proxy([echo.address], token=TOKEN, env=UPGRADE,
              preexec_fn=lambda: os.sched_setaffinity(0, cpus[:2]))
    line = lineage(p)
    for allowed in (cpus[:1], cpus[:3]):
        # The new process inherits the affinity of the thread that starts it.
        os.sched_setaffinity(line.current, allowed)
        old = line.current
        line.upgrade()
        assert line.exit_status(old) == 0
        # A listener left without a loop would hold some of these unanswered.
        for i in range(60):
            one_echo(p.port, f"after {i}\n".encode())


def test_a_handover_of_another_version_is_refused_before_anything_is_bound():
    ours, theirs = socket.socketpair()
    ours.sendall(b"MLZH" + (3).to_bytes(4, "little") + (0).to_bytes(8, "little"))
    env = {**os.environ, **UPGRADE, "MELZO_HANDOVER_FD": str(theirs.fileno())}
    # Port 1 cannot be bound here: a process that tried would say so.
    done = subprocess.run([MELZO_BIN, "-port", "1", "-webport", "2"], env=env, pass_fds=[theirs.fileno()],
                          capture_output=True, timeout=DEADLINE)
    assert done.returncode == 1
    assert done.stderr == (b"Could not take over from the running process: handover version 3 is not "
                           b"understood by this binary, which speaks versions 1 to 2\n")
    assert done.stdout == b""


@pytest.mark.one_data_path  # caught before any engine starts
def test_a_sigusr2_as_soon_as_the_proxy_port_answers_hands_over_rather_than_ends_the_process(
        melzo, backend, lineage):
    """The first client can connect before the admin service runs."""
    port, webport = free_port(), free_port()
    m = melzo(["-backend", backend().address, "-port", str(port), "-webport", str(webport)], env=UPGRADE)
    line = lineage(Proxy(m, port, webport))
    with connect_once_it_answers(m, port):
        line.upgrade()
    assert line.exit_status(line.pids[0]) == 0
    one_echo(port, b"through the new process")


def test_without_the_opt_in_sigusr2_keeps_its_default_action(proxy, backend):
    p = proxy([backend().address])
    os.kill(p.m.proc.pid, signal.SIGUSR2)
    assert p.m.wait_exit() == -signal.SIGUSR2


def test_the_service_manager_is_told_each_new_main_process(proxy, backend, lineage, tmp_path):
    path = str(tmp_path / "notify")
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(path)
    manager.settimeout(DEADLINE)
    states = []

    def receive_one():
        data, fds, _, _ = socket.recv_fds(manager, 4096, 4)
        for fd in fds:
            os.close(fd)  # a barrier: every message before it is read
        states.append(data.decode())

    p = proxy([backend().address], token=TOKEN, env={**UPGRADE, "NOTIFY_SOCKET": path})
    line = lineage(p)
    receive_one()
    receive_one()
    assert states == [f"READY=1\nMAINPID={p.m.proc.pid}", "BARRIER=1"]
    os.kill(line.current, signal.SIGUSR2)
    receive_one()
    receive_one()
    p.m.wait_err(r"Upgrade: process \d+ is serving")
    new = line.served_by()[-1]
    line.pids.append(new)
    assert states[2:] == [f"READY=1\nMAINPID={new}", "BARRIER=1"]
