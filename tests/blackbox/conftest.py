"""Shared helpers for black-box tests: start the real binary on free loopback
ports, watch its output, and run small fake backends."""
import collections
import contextlib
import json
import os
import random
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from urllib.parse import quote

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MELZO_BIN = os.environ.get("MELZO_BIN", os.path.join(ROOT, "build", "melzo"))
DEADLINE = 10.0  # generous: the machine is shared and noisy
# For what must happen at once: far below DEADLINE, still generous on a shared machine.
AT_ONCE = DEADLINE / 4
SWEEP_DEADLINE = 25.0  # one recovery sweep period, the sweep itself and a noisy machine
TOKEN = "t0ken"  # the admin token of tests about something else than the token
# How reports of a sanitizer build begin; any of them fails the test.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")


def pytest_addoption(parser):
    parser.addoption("--data-paths", default=None,
                     help="run every test that depends on the data path once on each of these, "
                          "comma-separated: default (Melzo's own choice), io_uring, epoll; the "
                          "others on the first of them only; without it, every test on the one "
                          "that MELZO_IO in the environment names")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "one_data_path: the test's outcome is the same on every data path (the "
                   "admin service, the command line, the files of the repository), so it runs "
                   "on the first of --data-paths only")
    config.addinivalue_line(
        "markers", "container: builds and runs the container image, which loads every core "
                   "while it builds, so scripts/test runs these tests apart from the others")


# A test runs on every data path unless it is marked one_data_path, on its own
# or for its whole module (pytestmark = pytest.mark.one_data_path). Mark it
# only when neither engine can change what it sees: a test that relays,
# connects to backends or counts what relays did runs on both.
def pytest_generate_tests(metafunc):
    paths = metafunc.config.getoption("data_paths")
    if paths and "data_path" in metafunc.fixturenames:
        paths = paths.split(",")
        if metafunc.definition.get_closest_marker("one_data_path"):
            paths = paths[:1]
        metafunc.parametrize("data_path", paths, indirect=True)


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

# Tests of scale: thousands of backends, hundreds of relays or a steady
# rate of clients. ThreadSanitizer runs them several times slower beside
# seven other workers, so their deadlines would measure the machine; the
# plain and AddressSanitizer builds run them, and smaller tests take the
# same paths under ThreadSanitizer.
at_scale = pytest.mark.skipif("thread" in SANITIZERS,
                              reason="a test of scale, which ThreadSanitizer slows past its deadlines")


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

    def start(backends=(), token=None, extra=(), env=None, preexec_fn=None, binary=None,
              ready_within=DEADLINE):
        port, webport = free_port(), free_port()
        args = ["-port", str(port), "-webport", str(webport), *extra]
        for b in backends:
            args += ["-backend", b]
        m = melzo(args, env=env, token=token, preexec_fn=preexec_fn, binary=binary)
        # The admin port opens once every loop of the data path is made, so
        # from then on the descriptors melzo holds at rest are all open.
        wait_until(lambda: (listening(port) and listening(webport)) or m.proc.poll() is not None,
                   ready_within, what="both ports")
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


class BlackHole:
    """A loopback listener whose accept queue is full and never drained, so
    that the kernel drops further SYNs and a connect to it hangs."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(0)
        self.fillers = []
        self.accepted = []
        while True:
            filler = socket.socket()
            filler.settimeout(0.5)
            try:
                filler.connect(("127.0.0.1", port))
            except socket.timeout:
                filler.close()
                break
            self.fillers.append(filler)
            assert len(self.fillers) < 16, "the accept queue never filled"

    def let_in(self):
        """Makes room in the accept queue, so that the next SYN sent again to
        it (a second after the first) connects, and returns that connection
        once it is accepted."""
        self.sock.settimeout(DEADLINE)
        for _ in self.fillers:
            self.accepted.append(self.sock.accept()[0])
        conn, _ = self.sock.accept()
        self.accepted.append(conn)
        return conn

    def close(self):
        for s in [self.sock, *self.fillers, *self.accepted]:
            s.close()


def syn_sent_to(port):
    """Whether some socket of this host is waiting for an answer to its SYN
    to 127.0.0.1:port."""
    with open("/proc/net/tcp") as f:
        rows = f.read().splitlines()[1:]
    target = f"0100007F:{port:04X}"
    return any(row.split()[2] == target and row.split()[3] == "02" for row in rows)


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def silent(conn):
    """Accepts and never answers; holds the connection until the peer ends."""
    while conn.recv(65536):
        pass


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


def connect_once_it_answers(m, port):
    """A client of `port`, connected as soon as melzo's listener takes one."""
    deadline = time.monotonic() + DEADLINE
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        except ConnectionRefusedError:
            assert time.monotonic() < deadline and m.proc.poll() is None, "the port never answered"
            time.sleep(0.001)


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


def descriptor_numbers(pid):
    """The numbers of the descriptors process `pid` holds open, in order."""
    return sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))


def open_descriptors(pid):
    """How many descriptors process `pid` holds open."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def descriptor_targets(pid):
    """What each descriptor of process `pid` refers to; one closed while
    they are read is left out."""
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    return targets


def has_io_uring(pid):
    """Whether process `pid` holds an io_uring."""
    return "anon_inode:[io_uring]" in descriptor_targets(pid)


def far_end_inode(sock):
    """The inode of the socket at the other end of loopback connection
    `sock`, once a process has accepted it; 0 before."""
    near, far = sock.getsockname()[1], sock.getpeername()[1]
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                if (int(fields[1].rsplit(":", 1)[1], 16) == far and
                        int(fields[2].rsplit(":", 1)[1], 16) == near):
                    return int(fields[9])
    return 0


def holds_socket(pid, inode):
    """Whether process `pid` has a descriptor of the socket `inode`."""
    return f"socket:[{inode}]" in descriptor_targets(pid)


def peak_rss_kib(pid):
    """The largest resident set process `pid` has had so far (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for process {pid}")


def reset(sock):
    """Closes `sock` with a reset instead of an orderly end of stream."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def raw_exchange(port, data):
    """Sends `data` on a new connection to `port` and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        s.sendall(data)
        return recv_all(s)


def assert_closed_by_peer(sock, within=AT_ONCE):
    """The peer ends the connection within `within` seconds, sending nothing more."""
    sock.settimeout(within)
    try:
        rest = sock.recv(65536)
    except socket.timeout:
        raise AssertionError(f"the connection is still open after {within} s") from None
    assert rest == b"", f"more came before the end: {rest[:200]!r}"


def connect_when_open(port):
    """Connects once the port accepts; refused attempts never reach a backend,
    unlike a probe that the proxy would relay."""
    conns = []

    def attempt():
        try:
            conns.append(socket.create_connection(("127.0.0.1", port), timeout=DEADLINE))
            return True
        except ConnectionRefusedError:
            return False

    wait_until(attempt, what=f"port {port} open")
    return conns[0]


# What melzo says on standard output as backends fail and come back.
NO_BACKEND = "Can not find available backend host!!!\n"
FAILED = "set backend state to failed"


def access_lines(stream):
    """The access log's lines among a Stream's lines, parsed."""
    return [json.loads(line) for line in stream.lines() if line.startswith("{")]


def failed_line(address):
    return f'Can not connect to backend("{address}"), set backend state to failed!\n'


def online_line(address):
    return f'Backend("{address}") online!\n'


def echoes(p, payload=b"ping"):
    """Whether one new relay through `p` carries `payload` to an echo backend and back."""
    with p.connect() as c:
        c.sendall(payload)
        c.shutdown(socket.SHUT_WR)
        return recv_all(c) == payload


def fail_all(p):
    """Sends one client through a proxy whose backends all refuse, so that
    every one of them is marked failed."""
    before = p.m.out.text().count(NO_BACKEND)
    with p.connect() as c:
        assert recv_all(c) == b""
    wait_until(lambda: p.m.out.text().count(NO_BACKEND) > before, what="no-backend line")


class RelayWatch:
    """Round trips on one relay in the background, to show that it carries on
    unchanged whatever happens elsewhere."""

    def __init__(self, p):
        self.sock = p.connect()
        self.rounds = 0
        self.error = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        try:
            while not self.stop.is_set() and self.rounds < 100_000:
                payload = os.urandom(4096)
                self.sock.sendall(payload)
                got = b""
                while len(got) < len(payload):
                    chunk = self.sock.recv(len(payload) - len(got))
                    assert chunk, "relay ended"
                    got += chunk
                assert got == payload, "relay changed the bytes"
                self.rounds += 1
        except (OSError, AssertionError) as e:
            self.error = e

    def check_progress(self):
        start = self.rounds
        wait_until(lambda: self.rounds > start + 10 or self.error, what="relay round trips")
        assert self.error is None, self.error

    def close(self):
        self.stop.set()
        self.thread.join(DEADLINE)
        self.sock.close()


def admin_reply(p, path, **form):
    """(status, body) of a GET of `path` on the admin port with TOKEN and
    the form values given."""
    query = "&".join(f"{k}={quote(v, safe='')}" for k, v in {"token": TOKEN, **form}.items())
    with socket.create_connection(("127.0.0.1", p.webport), timeout=DEADLINE) as s:
        s.sendall(f"GET {path}?{query} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        head, _, body = recv_all(s).partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


def admin_get(p, path, **form):
    """The body of a GET of `path` on the admin port with TOKEN and the form
    values given, which must succeed."""
    status, body = admin_reply(p, path, **form)
    assert status == 200, (status, body)
    return body


def states(p):
    """{address: State} of every backend the registry lists."""
    return {address: entry["State"] for address, entry in json.loads(admin_get(p, "/backend/list")).items()}


# The admin port as raw bytes, with a relay through the proxy beside it.
ADMIN_SLOTS = 64  # admin connections served at once
LIST = f"GET /backend/list?token={TOKEN} HTTP/1.1\r\nHost: x\r\n\r\n".encode()


def admin_connect(p, timeout=DEADLINE):
    return socket.create_connection(("127.0.0.1", p.webport), timeout=timeout)


def read_reply(sock):
    """One reply off `sock`: its head lines and its body (by Content-Length)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, f"the connection ended before a whole head: {data[:300]!r}"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = next(int(line.split(":", 1)[1]) for line in lines
                  if line.lower().startswith("content-length:"))
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk, "the connection ended inside a body"
        body += chunk
    return lines, body


class Relay:
    """One client connection relayed through melzo to an echo backend."""

    def __init__(self, p):
        self.sock = p.connect()

    def echoes(self):
        self.sock.sendall(b"ping")
        got = b""
        while len(got) < 4:
            chunk = self.sock.recv(4 - len(got))
            assert chunk, "the relay ended"
            got += chunk
        return got == b"ping"


def still_serving(p, relay):
    """melzo runs, `relay` echoes and the admin port lists the registry."""
    assert p.m.proc.poll() is None, p.m.err.text()[-2000:]
    assert relay.echoes()
    with admin_connect(p) as s:
        s.sendall(LIST)
        lines, body = read_reply(s)
    assert lines[0] == "HTTP/1.1 200 OK" and body.startswith(b"{")


@pytest.fixture
def served(proxy, backend):
    """melzo with one echo backend and TOKEN, a relay that echoes, and an
    admin port that has answered once, so that what the first request costs
    once for all (a sanitizer's allocator most of all) is paid before a test
    measures. Gives (the proxy, the relay)."""
    p = proxy([backend().address], token=TOKEN)
    relay = Relay(p)
    still_serving(p, relay)
    wait_until(lambda: connections_on(p.webport) == 0, what="the first admin connection closed")
    yield p, relay
    relay.sock.close()


def sockets_on(port):
    """(state, receive queue) of each TCP socket whose local port is `port`;
    for a listening socket (state 0A) the queue is its unaccepted connections."""
    for table in ("/proc/net/tcp6", "/proc/net/tcp"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port:
                    yield fields[3], int(fields[4].split(":")[1], 16)


def connections_on(port):
    return sum(1 for state, _ in sockets_on(port) if state != "0A")


def list_server(backend, reply):
    """A fake cluster manager, started with the `backend` factory, whose reply
    is `reply(target)`; gives its list URL."""

    def handler(conn):
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(4096)
            if not data:
                return
            head += data
        conn.sendall(reply(head.split(b" ")[1]))

    return f"http://127.0.0.1:{backend(handler).port}/list"


# The -debug monitor's line: the time and the count of live tasks.
DEBUG_LINE = re.compile(
    r"^(?P<date>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(?P<fraction>\.\d{0,8}[1-9])? "
    r"(?P<offset>[+-]\d{4}) (?P<zone>\S+) m=\+(?P<mono>\d+\.\d{9}) NumGoroutine (?P<count>\d+)$")


def debug_lines(m):
    return [line for line in m.out.lines() if "NumGoroutine" in line]


def debug_counts(m):
    return [int(DEBUG_LINE.match(line)["count"]) for line in debug_lines(m)]


def later_debug_count(m, n=2):
    """Waits for `n` more monitor lines and gives the count of the last,
    which was surely written after the call began."""
    seen = len(debug_lines(m))
    wait_until(lambda: len(debug_lines(m)) >= seen + n, DEADLINE + 2 * n, f"{n} more monitor lines")
    return debug_counts(m)[seen + n - 1]


USAGE_BODY = (
    "  -backend value\n"
    "    \tList of backend servers, need at least one\n"
    "  -debug\n"
    "    \tEnable debug mode\n"
    "  -port int\n"
    "    \tThe port to listen for connections (default 5435)\n"
    "  -url string\n"
    "    \tGet load balance backends from url\n"
    "  -webport int\n"
    "    \tThe port to listen for admin web (default 8082)\n"
)


@pytest.fixture
def namespace():
    """A network namespace of the test's own (netns.Namespace), joined to this
    host by veth pairs. Asked for before melzo's fixtures, it outlives melzo."""
    import netns  # which itself takes helpers from here

    reason = netns.unavailable_reason()
    if reason:
        pytest.skip(reason)
    with netns.Namespace() as space:
        yield space
