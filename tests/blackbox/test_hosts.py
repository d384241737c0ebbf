"""Melzo starts, relays and stops on the hosts operators run it on: as the
first process of a PID namespace, as a container runs it without an init,
and as an unprivileged service user on every CPU, however little memory the
kernel lets that user lock."""
import contextlib
import glob
import os
import re
import shutil
import signal
import socket
import subprocess

import pytest

from conftest import DEADLINE, exchange, has_io_uring, listening, run_melzo_under, wait_until

pytestmark = pytest.mark.one_data_path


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
    started = []

    def start(env=None):
        p = proxy([backend().address], env=env)
        wait_until(lambda: len(children(p.m.proc.pid)) == 1, what="melzo under unshare")
        [pid] = children(p.m.proc.pid)
        started.append((p, pid))
        with open(f"/proc/{pid}/status") as f:
            [ids] = [line.split()[1:] for line in f if line.startswith("NSpid:")]
        assert ids[-1] == "1", ids
        return p, pid

    yield start
    # Killing unshare, as the proxy's teardown does, would leave melzo
    # running in its namespace; ended, it takes the namespace with it.
    for p, pid in started:
        if pid in children(p.m.proc.pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_as_the_first_process_a_stop_signal_ends_melzo_at_once_with_128_plus_its_number(
        first_process, stop):
    p, pid = first_process()
    with p.connect() as relay:
        assert exchange(relay, b"held") == b"held"
        os.kill(pid, stop)
        assert p.m.wait_exit() == 128 + stop


@pytest.mark.parametrize("second_sigterm, status", [(True, 128 + signal.SIGTERM), (False, 0)],
                         ids=["a second SIGTERM", "the last relay ending"])
def test_as_the_first_process_sigterm_drains_until_a_second_one_or_the_last_relay_ends(
        first_process, second_sigterm, status):
    p, pid = first_process(env={"MELZO_DRAIN_TIMEOUT": "60s"})
    relay = p.connect()
    assert exchange(relay, b"before") == b"before"
    os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not listening(p.port), what="the proxy port closed")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", p.port), timeout=DEADLINE)
    assert exchange(relay, b"during") == b"during"
    assert p.m.proc.poll() is None
    if second_sigterm:
        os.kill(pid, signal.SIGTERM)
    else:
        relay.close()
    assert p.m.wait_exit() == status
    relay.close()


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


# A service user: no capabilities (CAP_IPC_LOCK would lift the locked-memory
# limit), no groups.
AS_SERVICE_USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                   "--bounding-set=-all"]
SHORT_OF_LOCKED_MEMORY = (r"io_uring_setup: cannot allocate memory; \d+ rings need \d+ KiB of locked memory, "
                          r"RLIMIT_MEMLOCK is 64 KiB: raise LimitMEMLOCK=, grant CAP_IPC_LOCK, run on "
                          r"fewer CPUs or set MELZO_IO=epoll")


def relays(p):
    with p.connect() as client:
        return exchange(client, b"through") == b"through"


@pytest.fixture
def service_user(monkeypatch, tmp_path):
    """Factory: melzo is started as a service user on every CPU, with the
    locked-memory limit `memlock` (bytes) when given."""
    need("setpriv")
    need("taskset")
    every_cpu = f"0-{os.cpu_count() - 1}"

    def under(memlock=None):
        limit = ["prlimit", f"--memlock={memlock}:{memlock}"] if memlock is not None else []
        run_melzo_under(monkeypatch, tmp_path, "taskset", "-c", every_cpu, *limit, *AS_SERVICE_USER)

    return under


def test_a_service_user_on_every_cpu_relays_on_io_uring_where_its_limit_allows(service_user, proxy, backend):
    service_user()
    p = proxy([backend().address], env={"MELZO_IO": ""})
    assert relays(p)
    if "io_uring is unavailable" in p.m.err.text():
        assert not has_io_uring(p.m.proc.pid)
    else:
        assert has_io_uring(p.m.proc.pid), p.m.err.text()


def test_under_a_small_locked_memory_limit_melzo_relays_on_epoll_and_says_why(service_user, proxy, backend):
    service_user(memlock=64 * 1024)
    p = proxy([backend().address], env={"MELZO_IO": ""})
    p.m.wait_err(rf"io_uring is unavailable \({SHORT_OF_LOCKED_MEMORY}\); relaying with epoll\n")
    assert relays(p)
    assert not has_io_uring(p.m.proc.pid)


def test_io_uring_asked_for_under_a_small_locked_memory_limit_ends_with_the_reason(service_user, melzo):
    service_user(memlock=64 * 1024)
    m = melzo(["-port", "0", "-webport", "0"], env={"MELZO_IO": "io_uring"})
    assert m.wait_exit() == 1
    assert re.search(rf"MELZO_IO=io_uring, but {SHORT_OF_LOCKED_MEMORY}\n$", m.err.text()), m.err.text()
