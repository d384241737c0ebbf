"""Melzo starts, relays and stops on the hosts operators run it on: as the
first process of a PID namespace, as a container runs it without an init,
and as an unprivileged service user on every CPU, however little memory the
kernel lets that user lock."""
import glob
import os
import shutil
import signal
import socket
import subprocess

import pytest

from conftest import DEADLINE, exchange, listening, run_melzo_under, wait_until


def need(tool):
    if shutil.which(tool) is None:
        pytest.skip(f"needs {tool} (Debian package util-linux)")


def children(pid):
    """The processes whose parent is `pid`, gathered over its threads."""
    found = []
    for path in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            with open(path) as f:
                found += [int(child) for child in f.read().split()]
        except OSError:
            pass
    return found


@pytest.fixture
def first_process(proxy, backend, monkeypatch, tmp_path):
    """Factory: starts melzo as the first process of a PID namespace of its
    own, relaying to an echo backend; returns (proxy, melzo's pid as this
    namespace sees it). The proxy's process is unshare, which waits for melzo
    and exits with its status."""
    need("unshare")
    probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                           capture_output=True, text=True, timeout=DEADLINE)
    if probe.returncode != 0:
        pytest.skip(f"cannot make a PID namespace here: {probe.stderr.strip()}")
    run_melzo_under(monkeypatch, tmp_path, "unshare", "--pid", "--fork", "--mount-proc")

    def start(env=None):
        p = proxy([backend().address], env=env)
        wait_until(lambda: len(children(p.m.proc.pid)) == 1, what="melzo under unshare")
        [pid] = children(p.m.proc.pid)
        with open(f"/proc/{pid}/status") as f:
            [ids] = [line.split()[1:] for line in f if line.startswith("NSpid:")]
        assert ids[-1] == "1", ids
        return p, pid

    return start


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_as_the_first_process_a_stop_signal_ends_melzo_at_once_with_128_plus_its_number(
        first_process, stop):
    p, pid = first_process()
    with p.connect() as relay:
        assert exchange(relay, b"held") == b"held"
        os.kill(pid, stop)
        assert p.m.wait_exit() == 128 + stop


def test_as_the_first_process_sigterm_still_drains_and_a_second_one_ends_the_drain(first_process):
    p, pid = first_process(env={"MELZO_DRAIN_TIMEOUT": "60s"})
    relay = p.connect()
    assert exchange(relay, b"before") == b"before"
    os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not listening(p.port), what="the proxy port closed")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", p.port), timeout=DEADLINE)
    assert exchange(relay, b"during") == b"during"
    assert p.m.proc.poll() is None
    os.kill(pid, signal.SIGTERM)
    assert p.m.wait_exit() == 128 + signal.SIGTERM
    relay.close()


def test_as_the_first_process_the_drain_ends_with_status_0_once_relays_end(first_process):
    p, pid = first_process(env={"MELZO_DRAIN_TIMEOUT": "60s"})
    relay = p.connect()
    assert exchange(relay, b"before") == b"before"
    os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not listening(p.port), what="the proxy port closed")
    relay.close()
    assert p.m.wait_exit() == 0


def test_as_the_first_process_melzo_reaps_the_processes_left_to_it(first_process):
    """A process whose parent ends is handed to the first process of its
    namespace, as one left behind by `podman exec` is."""
    need("nsenter")
    p, pid = first_process()
    subprocess.run(["nsenter", "--target", str(pid), "--pid", "--", "sh", "-c", "sleep 2 & exit 0"],
                   check=True, timeout=DEADLINE)
    wait_until(lambda: children(pid), what="the orphan handed to melzo")
    wait_until(lambda: not children(pid), what="the orphan reaped once it ended")
    assert p.m.proc.poll() is None
