"""Shared helpers for black-box tests: start the real binary on free loopback
ports, watch its output, and run small fake backends."""
import collections
import contextlib
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MELZO_BIN = os.environ.get("MELZO_BIN", os.path.join(ROOT, "build", "melzo"))
DEADLINE = 10.0  # generous: the machine is shared and noisy
# How reports of a sanitizer build begin; any of them fails the test.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")


def pytest_addoption(parser):
    parser.addoption("--data-paths", default=None,
                     help="run every test once on each of these data paths, comma-separated: "
                          "default (Melzo's own choice), io_uring, epoll; without it, on the one "
                          "that MELZO_IO in the environment names")


def pytest_generate_tests(metafunc):
    paths = metafunc.config.getoption("data_paths")
    if paths and "data_path" in metafunc.fixturenames:
        metafunc.parametrize("data_path", paths.split(","), indirect=True)


@pytest.fixture(autouse=True)
def data_path(request, monkeypatch):
    """The data path this test's Melzo processes use, as MELZO_IO in the
    environment they inherit; None when the environment already says."""
    path = getattr(request, "param", None)
    if path == "default":
        monkeypatch.delenv("MELZO_IO", raising=False)
    elif path:
        monkeypatch.setenv("MELZO_IO", path)
    return path


def sanitizers_built_in():
    """The sanitizers MELZO_BIN was built with: a set of "address" and "thread"."""
    with open(MELZO_BIN, "rb") as f:
        image = f.read()
    return {name for name, mark in (("address", b"__asan_init"), ("thread", b"__tsan_init"))
            if mark in image}


SANITIZERS = sanitizers_built_in() if os.path.exists(MELZO_BIN) else set()


def run_melzo_under(monkeypatch, tmp_path, *command):
    """The melzo fixtures start melzo under `command`, which execs it, so that
    the process they watch is melzo's own (as with `ip netns exec`, taskset)."""
    wrapper = tmp_path / f"melzo-under-{len(os.listdir(tmp_path))}"
    wrapper.write_text(f'#!/bin/sh\nexec {shlex.join([*command, MELZO_BIN])} "$@"\n')
    wrapper.chmod(0o755)
    monkeypatch.setattr(sys.modules[__name__], "MELZO_BIN", str(wrapper))


def terminate(proc):
    """Ends `proc` with SIGTERM, so that a server takes its workers with it,
    and with SIGKILL if it has not ended in time."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(DEADLINE)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(DEADLINE)


@contextlib.contextmanager
def calls_held(pid, call, injection):
    """Traces process `pid` with strace, which holds each `call` of it as
    `injection` says ("delay_exit=100000", with ":when=1" for the first
    only). Once strace is gone the process runs on as before."""
    if not shutil.which("strace"):
        pytest.skip("needs strace (Debian package strace; scripts/setup installs it)")
    tracer = subprocess.Popen(
        ["strace", "-f", "-o", "/dev/null", "-e", f"trace={call}", "-e", f"inject={call}:{injection}",
         "-p", str(pid)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    said = Stream(tracer.stderr)
    try:
        wait_until(lambda: " attached" in said.text() or tracer.poll() is not None,
                   what="strace attached to every thread")
        assert tracer.poll() is None, said.text()
        yield
    finally:
        tracer.kill()
        tracer.wait(DEADLINE)


def worker_ports():
    """Ports below the ephemeral range, a slice of them for each pytest-xdist
    worker, so that neither an outgoing connection nor another worker's test
    takes a port between free_port() and the bind it is meant for."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_low = int(f.read().split()[0])
    first = max(1024, ephemeral_low - 16384)
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    index = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0")[2:])
    span = (ephemeral_low - first) // workers
    return range(first + index * span, first + (index + 1) * span)


WORKER_PORTS = worker_ports()
recently_given = collections.deque(maxlen=256)


def free_port():
    """A port nothing is bound to, not given out lately."""
    while True:
        port = random.choice(WORKER_PORTS)
        if port in recently_given:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        recently_given.append(port)
        return port


def wait_until(predicate, timeout=DEADLINE, what="condition", interval=0.01):
    """Polls `predicate`; a longer `interval` for one that costs a request."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def listening(port):
    """Whether some socket listens on `port`, seen without connecting to it:
    a connect to the proxy port would itself be relayed."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


class Stream:
    """Collects a pipe's bytes in the background."""

    def __init__(self, pipe):
        self.data = b""
        self.lock = threading.Lock()
        self.closed = threading.Event()
        threading.Thread(target=self._pump, args=(pipe,), daemon=True).start()

    def _pump(self, pipe):
        while True:
            chunk = pipe.read1(65536) if hasattr(pipe, "read1") else pipe.read(65536)
            if not chunk:
                break
            with self.lock:
                self.data += chunk
        self.closed.set()

    def text(self):
        with self.lock:
            return self.data.decode("utf-8", "replace")

    def lines(self):
        return self.text().splitlines()


class Melzo:
    """One running melzo process."""

    def __init__(self, args, env=None, token=None, preexec_fn=None, binary=None):
        full_env = dict(os.environ)
        full_env.pop("MELZO_TOKEN", None)
        if token is not None:
            full_env["MELZO_TOKEN"] = token
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([binary or MELZO_BIN, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env, preexec_fn=preexec_fn)
        self.out = Stream(self.proc.stdout)
        self.err = Stream(self.proc.stderr)

    def wait_out(self, pattern, timeout=DEADLINE):
        wait_until(lambda: re.search(pattern, self.out.text()), timeout,
                   f"stdout matching {pattern!r}; got {self.out.text()!r}")

    def wait_err(self, pattern, timeout=DEADLINE):
        wait_until(lambda: re.search(pattern, self.err.text()), timeout,
                   f"stderr matching {pattern!r}; got {self.err.text()!r}")

    def wait_exit(self, timeout=DEADLINE):
        code = self.proc.wait(timeout)
        self.out.closed.wait(timeout)
        self.err.closed.wait(timeout)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(DEADLINE)


@pytest.fixture
def melzo():
    """Factory: melzo(args, env=None, token=None, preexec_fn=None, binary=None)
    starts a process, stopped at teardown."""
    started = []

    def start(args, env=None, token=None, preexec_fn=None, binary=None):
        m = Melzo(args, env, token, preexec_fn, binary)
        started.append(m)
        return m

    yield start
    for m in started:
        m.stop()
    for m in started:
        m.err.closed.wait(DEADLINE)
        assert not any(r in m.err.text() for r in SANITIZER_REPORTS), m.err.text()


class Proxy:
    """A melzo whose proxy port and admin port are open."""

    def __init__(self, melzo_process, port, webport):
        self.m = melzo_process
        self.port = port
        self.webport = webport

    def connect(self, timeout=DEADLINE):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)


@pytest.fixture
def proxy(melzo):
    """Factory: proxy(backends, token=None, extra=()) starts melzo on free ports
    with the given -backend values and waits until both ports accept."""

    def start(backends=(), token=None, extra=(), env=None, preexec_fn=None, binary=None):
        port, webport = free_port(), free_port()
        args = ["-port", str(port), "-webport", str(webport), *extra]
        for b in backends:
            args += ["-backend", b]
        m = melzo(args, env=env, token=token, preexec_fn=preexec_fn, binary=binary)
        # The admin port opens once every loop of the data path is made, so
        # from then on the descriptors melzo holds at rest are all open.
        wait_until(lambda: (listening(port) and listening(webport)) or m.proc.poll() is not None,
                   what="both ports")
        assert m.proc.poll() is None, m.out.text() + m.err.text()
        return Proxy(m, port, webport)

    return start


PR_SET_CHILD_SUBREAPER = 36


def replace_file(path, source):
    """Puts a copy of `source` at `path` the way a package upgrade does: a new
    file renamed over the old one, which a running process keeps."""
    fresh = f"{path}.new"
    shutil.copy2(source, fresh)
    os.replace(fresh, path)


class Lineage:
    """A melzo and the processes it handed its service to on SIGUSR2. This
    test's process reaps the ones left behind, so their exit statuses can be
    read."""

    def __init__(self, proxy):
        self.p = proxy
        self.pids = [proxy.m.proc.pid]

    @property
    def current(self):
        return self.pids[-1]

    def served_by(self):
        return [int(pid) for pid in re.findall(r"Upgrade: process (\d+) is serving", self.p.m.err.text())]

    def upgrade(self):
        """Sends SIGUSR2 and waits until the new process serves; its pid."""
        before = len(self.served_by())
        os.kill(self.current, signal.SIGUSR2)
        wait_until(lambda: len(self.served_by()) > before,
                   what=f"a new process serving; got {self.p.m.err.text()!r}")
        self.pids.append(self.served_by()[-1])
        return self.current

    def exit_status(self, pid, timeout=DEADLINE):
        if pid == self.p.m.proc.pid:
            return self.p.m.proc.wait(timeout)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                done, status = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:  # not yet handed to this process
                done = 0
            if done == pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        raise AssertionError(f"process {pid} did not exit")

    def stop(self):
        for pid in self.pids[1:]:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
            with contextlib.suppress(ChildProcessError, AssertionError):
                self.exit_status(pid)


@pytest.fixture
def lineage():
    """Factory: lineage(proxy) follows the upgrades of a started proxy; every
    process of it is ended at teardown. Request it after `proxy`."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    made = []

    def follow(proxy):
        made.append(Lineage(proxy))
        return made[-1]

    yield follow
    for line in made:
        line.stop()
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


class Backend:
    """A TCP server, on loopback unless `host` says otherwise, run by a thread
    per connection. `handler(conn)` serves one accepted connection; the
    default echoes until end of stream and then closes."""

    def __init__(self, handler=None, port=0, host="127.0.0.1"):
        self.handler = handler or echo
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.address = f"{host}:{self.port}"
        self.accepted = 0
        self.conns = []
        self._running = True
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while self._running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            self.conns.append(conn)
            threading.Thread(target=self._run_one, args=(conn,), daemon=True).start()

    def _run_one(self, conn):
        try:
            self.handler(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self._running = False
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


@pytest.fixture
def backend():
    """Factory: backend(handler=None, port=0) starts a fake backend, closed at teardown."""
    made = []

    def start(handler=None, port=0):
        b = Backend(handler, port)
        made.append(b)
        return b

    yield start
    for b in made:
        b.close()


def exchange(sock, payload):
    """Sends `payload` and reads as many bytes back."""
    sock.sendall(payload)
    got = b""
    while len(got) < len(payload):
        chunk = sock.recv(65536)
        assert chunk, "connection ended early"
        got += chunk
    return got


def recv_all(sock, timeout=DEADLINE):
    """Reads until end of stream."""
    sock.settimeout(timeout)
    chunks = []
    while True:
        data = sock.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


def open_descriptors(pid):
    """How many descriptors process `pid` holds open."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def peak_rss_kib(pid):
    """The largest resident set process `pid` has had so far (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for process {pid}")
