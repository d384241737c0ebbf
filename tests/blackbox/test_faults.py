"""Faults around the relay: peers that die or reset mid-transfer, a load of
concurrent clients while the registry changes and a backend flaps, running
out of descriptors, and abuse of the admin port, against the real binary."""
import asyncio
import ctypes
import glob
import os
import resource
import select
import socket
import struct
import threading
import time

import pytest

from conftest import (DEADLINE, FAILED, TOKEN, BlackHole, RelayWatch, admin_get, descriptor_numbers,
                      far_end_inode, free_port, holds_socket, open_descriptors, recv_all, reset,
                      run_melzo_under, states, syn_sent_to, wait_until)
from exposition import metrics, value

CHUNK = 64 * 1024


def cpu_seconds(p):
    with open(f"/proc/{p.m.proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Scripted:
    """Backend handler driven by the client's first line: "echo", "stream"
    (sends until the connection fails), or "close N" / "reset N" (sends N
    bytes, then dies that way). Records how each connection ended."""

    def __init__(self):
        self.ended = []  # one entry per finished connection: "eof" or "error"

    def __call__(self, conn):
        line = b""
        while not line.endswith(b"\n"):
            data = conn.recv(1)
            if not data:
                return
            line += data
        command, *size = line.decode().split()
        try:
            if command == "echo":
                while data := conn.recv(CHUNK):
                    conn.sendall(data)
                self.ended.append("eof")
            elif command == "stream":
                for _ in range(100_000):  # bounded: 6 GiB, far beyond any test
                    conn.sendall(b"s" * CHUNK)
            else:
                conn.sendall(b"d" * int(size[0]))
                if command == "reset":
                    reset(conn)
        except OSError:
            self.ended.append("error")


@pytest.fixture
def pair(proxy, backend):
    """Two scripted backends behind melzo, with one relay held on one of them
    so that every new client lands on the other while counts are right."""
    script = Scripted()
    a, b = backend(script), backend(script)
    p = proxy([a.address, b.address], token=TOKEN)
    held = p.connect()
    held.sendall(b"echo\n")
    wait_until(lambda: a.accepted + b.accepted == 1, what="held relay")
    free = b if a.accepted else a
    baseline = open_descriptors(p.m.proc.pid)
    yield p, free, script, baseline
    held.close()


def landed_on(backend, p, client):
    """Runs `client(sock)` on a new relay, asserts it went to `backend`, and
    waits until the relay is gone (its descriptors are closed, its count given
    back in the same step)."""
    before = backend.accepted
    baseline = open_descriptors(p.m.proc.pid)
    with p.connect() as sock:
        client(sock)
    assert backend.accepted == before + 1, "a count was not given back"
    wait_until(lambda: open_descriptors(p.m.proc.pid) <= baseline, what="relay clean-up")


def relays_a_ping(p):
    try:
        with p.connect() as sock:
            sock.sendall(b"ping")
            sock.shutdown(socket.SHUT_WR)
            return recv_all(sock) == b"ping"
    except OSError:  # turned away while the backlog drains, in whatever way
        return False


def check_still_serving(p, command=b""):
    """One relay works, and its descriptors are closed after it."""
    baseline = open_descriptors(p.m.proc.pid)
    with p.connect() as sock:
        sock.sendall(command + b"ping")
        sock.shutdown(socket.SHUT_WR)
        assert recv_all(sock) == b"ping"
    wait_until(lambda: open_descriptors(p.m.proc.pid) <= baseline, what="relay clean-up")


@pytest.mark.parametrize("death", ["close", "reset"])
def test_backend_dying_mid_transfer_ends_the_client_and_gives_the_count_back(pair, death):
    p, free, _, baseline = pair
    size = 4 * CHUNK
    endings = []

    def client(sock):
        sock.sendall(f"{death} {size}\n".encode())
        try:
            endings.append(len(recv_all(sock)))
        except ConnectionResetError:
            endings.append("reset")
        sock.sendall(b"x")  # the client may still talk; nothing may break

    for _ in range(3):  # a leaked count would send the next client elsewhere
        landed_on(free, p, client)
    if death == "close":
        assert endings == [size] * 3
    else:
        assert all(e == "reset" or e <= size for e in endings)
    check_still_serving(p, b"echo\n")
    assert p.m.proc.poll() is None
    assert open_descriptors(p.m.proc.pid) == baseline


def test_client_reset_mid_transfer_closes_the_backend_and_gives_the_count_back(pair):
    p, free, script, baseline = pair

    def client(sock):
        sock.sendall(b"stream\n")
        got = 0
        while got < 8 * CHUNK:
            got += len(sock.recv(CHUNK))
        reset(sock)

    for round_ in range(1, 4):
        landed_on(free, p, client)
        wait_until(lambda: script.ended.count("error") == round_, what="backend side closed")
    check_still_serving(p, b"echo\n")
    assert open_descriptors(p.m.proc.pid) == baseline


HALF_CLOSERS = 20
PATIENCE = 0.2  # seconds a client waits for its backend before what it does counts


# A client that sent a byte and ended its stream waits to be relayed, as any
# half-close does; once it resets it is let go at once, while its connect
# goes on for the backend's sake.
def test_a_client_that_half_closed_and_then_resets_is_let_go_while_its_connect_hangs(proxy):
    hole = BlackHole(free_port())
    try:
        p = proxy([f"127.0.0.1:{hole.port}"])
        pid = p.m.proc.pid
        clients = [p.connect() for _ in range(HALF_CLOSERS)]
        for client in clients:
            client.sendall(b"x")
            client.shutdown(socket.SHUT_WR)
        wait_until(lambda: all(map(far_end_inode, clients)), what="every client accepted")
        accepted = [far_end_inode(client) for client in clients]
        wait_until(lambda: syn_sent_to(hole.port), what="the connects held at the backend")
        answered, _, _ = select.select(clients, [], [], 3 * PATIENCE)
        assert answered == [], "a client that sent a byte was not kept for its backend"
        for client in clients:
            reset(client)
        wait_until(lambda: not any(holds_socket(pid, inode) for inode in accepted),
                   what="the clients let go")
        assert syn_sent_to(hole.port), "the connects did not go on"
    finally:
        hole.close()


class Flapper:
    """A backend that goes down and comes back on the same port, cutting the
    relays it carries, and is deleted and added again so that it is online."""

    def __init__(self, backend, p):
        self.make, self.p = backend, p
        self.current = backend()
        self.address = self.current.address
        self.port = self.current.port
        self.flaps = 0

    def flap(self):
        self.current.close()
        self.current = self.make(port=self.port)
        admin_get(self.p, "/backend/delete", backend=self.address)
        admin_get(self.p, "/backend/add", backend=self.address)
        self.flaps += 1


class Recorder:
    """Echo handler that also notes each whole stream it received and echoed
    before a clean end: bytes this backend acknowledged."""

    def __init__(self):
        self.echoed = set()
        self.lock = threading.Lock()

    def __call__(self, conn):
        got = b""
        while data := conn.recv(CHUNK):
            conn.sendall(data)
            got += data
        with self.lock:
            self.echoed.add(got)


async def exchange(connection, payload):
    """Sends `payload`, half-closes and reads the echo; returns what came back."""
    reader, writer = connection
    try:
        writer.write(payload)
        await writer.drain()
        writer.write_eof()
        return await reader.read()
    except OSError:  # reset, or cut before the half-close
        return b""
    finally:
        writer.close()


async def run_clients(port, payloads):
    """Opens every connection before any sends, so that all are relayed at once."""
    connections = []
    for start in range(0, len(payloads), 100):  # in steps, within listen backlogs
        connections += await asyncio.gather(*[asyncio.open_connection("127.0.0.1", port)
                                              for _ in payloads[start:start + 100]])
    return await asyncio.wait_for(
        asyncio.gather(*[exchange(c, payload) for c, payload in zip(connections, payloads)]),
        DEADLINE * 12)


def test_thousand_clients_while_the_registry_changes_and_a_backend_flaps(proxy, backend):
    recorder = Recorder()
    stable = [backend(recorder), backend(recorder)]
    p = proxy([b.address for b in stable], token=TOKEN)
    flapper = Flapper(backend, p)
    admin_get(p, "/backend/add", backend=flapper.address)
    extra, dead = backend(recorder), f"127.0.0.1:{free_port()}"
    baseline = open_descriptors(p.m.proc.pid)
    done = threading.Event()

    def churn():
        for rounds in range(1000):
            if done.is_set():
                return
            for address in (extra.address, dead):
                admin_get(p, "/backend/add", backend=address)
                admin_get(p, "/backend/delete", backend=address)
            if rounds % 10 == 0:
                flapper.flap()

    churner = threading.Thread(target=churn)
    churner.start()
    # Each payload names its client, so no two can be confused.
    payloads = [(b"%06d" % i) * 2000 for i in range(1000)]
    try:
        replies = asyncio.run(run_clients(p.port, payloads))
    finally:
        done.set()
        churner.join(DEADLINE * 3)

    # A relay that the flapping backend cut ends early, but what arrived is
    # the client's own bytes in order; a stream a backend echoed whole arrives whole.
    assert all(payload.startswith(reply) for reply, payload in zip(replies, payloads))
    acknowledged = [reply == payload for payload, reply in zip(payloads, replies)
                    if payload in recorder.echoed]
    assert all(acknowledged)
    assert len(acknowledged) >= 100 and flapper.flaps > 0
    assert p.m.proc.poll() is None
    wait_until(lambda: open_descriptors(p.m.proc.pid) <= baseline, timeout=DEADLINE * 3,
               what=f"descriptors back to {baseline}")
    check_still_serving(p)
    print(f"{len(acknowledged)} of {len(payloads)} echoed whole by stable backends, "
          f"{sum(r == q for r, q in zip(replies, payloads))} whole in all, "
          f"{sum(len(r) for r in replies)} bytes back, {flapper.flaps} flaps, "
          f"descriptors {baseline} before and {open_descriptors(p.m.proc.pid)} after")


# What Debian's libnss-mdns writes: a name that the hosts file could not be
# opened for is then "not found" by mdns, which stops the lookup there.
MDNS_HOSTS = "hosts: files mdns4_minimal [NOTFOUND=return] dns"


def lookups_through_mdns(monkeypatch, tmp_path):
    """Runs melzo in a mount namespace of its own whose nsswitch.conf looks
    names up as MDNS_HOSTS says, whatever this host's says."""
    if not glob.glob("/usr/lib/*/libnss_mdns4_minimal.so.2"):
        pytest.skip("needs libnss-mdns (scripts/setup installs it)")
    if os.geteuid() != 0:
        pytest.skip("a mount namespace of its own needs root")
    with open("/etc/nsswitch.conf") as f:
        lines = [MDNS_HOSTS if line.startswith("hosts:") else line for line in f.read().splitlines()]
    conf = tmp_path / "nsswitch.conf"
    conf.write_text("\n".join(lines) + "\n")
    run_melzo_under(monkeypatch, tmp_path, "unshare", "--mount", "--propagation", "private",
                    "sh", "-c", f'mount --bind {conf} /etc/nsswitch.conf && exec "$@"', "sh")


# A host name is looked up at every connect, and under a descriptor shortage
# the lookup may fail with a resolver error rather than EMFILE.
@pytest.mark.parametrize("host, nsswitch", [("127.0.0.1", None), ("localhost", None),
                                            ("localhost", "mdns")],
                         ids=["127.0.0.1", "localhost", "localhost-mdns"])
def test_running_out_of_descriptors_blames_no_backend_and_backs_off(monkeypatch, tmp_path, proxy,
                                                                   backend, host, nsswitch):
    if nsswitch:
        lookups_through_mdns(monkeypatch, tmp_path)
    b = backend()
    p = proxy([f"{host}:{b.port}"], token=TOKEN)
    baseline = open_descriptors(p.m.proc.pid)
    limit = baseline + 20  # room for about ten relays
    resource.prlimit(p.m.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))

    held = []
    try:
        for _ in range(40):
            try:
                held.append(p.connect())
            except OSError as e:  # seen once under ASan; say what melzo did
                pytest.fail(f"client {len(held)}: {e}; melzo exit status {p.m.proc.poll()}; "
                            f"{p.m.out.text()[-2000:]!r} {p.m.err.text()[-2000:]!r}")
        p.m.wait_out("Error occured accepting a connection")
        before = cpu_seconds(p)
        time.sleep(2)  # measuring a rate: this one pause is the point
        busy = cpu_seconds(p) - before
        assert busy < 0.5, f"{busy:.2f} s of CPU in 2 s while out of descriptors"
    finally:
        for s in held:
            s.close()
    # Clients that waited in the accept queue are let in now and see their
    # peer gone; while that backlog drains, descriptors can run out again for
    # a moment and a new client may be turned away. Service has resumed once
    # a relay works.
    wait_until(lambda: relays_a_ping(p), what="a relay once descriptors are free")
    wait_until(lambda: open_descriptors(p.m.proc.pid) <= baseline, what=f"descriptors back to {baseline}")
    assert FAILED not in p.m.out.text()
    assert set(states(p).values()) == {0}
    accept_errors = p.m.out.text().count("Error occured accepting")
    assert value(metrics(p.webport, TOKEN), "melzo_accept_errors_total") == accept_errors
    print(f"{len(held)} clients against {limit} descriptors, CPU {busy:.2f} s in 2 s, "
          f"{p.m.out.text().count('Error occured accepting')} accept errors")


EPOLL_CTL = {"x86_64": 233, "aarch64": 21}.get(os.uname().machine)
EPOLL_CTL_ADD = 1
ENOSPC = 28


def refuse_epoll_watches_from(first):
    """A seccomp filter under which epoll_ctl refuses to add any descriptor
    numbered `first` or above with ENOSPC, as once fs.epoll.max_user_watches
    is reached; run in the child before exec."""
    load_number, load_op, load_fd = (0x20, 0, 0, 0), (0x20, 0, 0, 24), (0x20, 0, 0, 32)
    program = [
        load_number, (0x15, 0, 4, EPOLL_CTL),  # another call: allowed
        load_op, (0x15, 0, 2, EPOLL_CTL_ADD),
        load_fd, (0x35, 1, 0, first),  # at or above `first`: refused
        (0x06, 0, 0, 0x7FFF0000),  # allow
        (0x06, 0, 0, 0x00050000 | ENOSPC),
    ]
    code = b"".join(struct.pack("HBBI", *op) for op in program)
    filters = ctypes.create_string_buffer(code)

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    fprog = Program(len(program), ctypes.cast(filters, ctypes.c_void_p))
    if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(fprog)) != 0:
        raise OSError(ctypes.get_errno(), "seccomp")


def started_epoll_proxy(proxy, backends, preexec_fn=None):
    p = proxy(backends, env={"MELZO_IO": "epoll"}, preexec_fn=preexec_fn)
    return p


# The kernel may refuse to watch one more socket; the client is then turned
# away for a local reason, as when descriptors run out, and nothing is left
# behind. (The epoll path: io_uring watches nothing.)
@pytest.mark.one_data_path  # it chooses epoll itself
def test_a_socket_epoll_cannot_watch_turns_the_client_away_for_a_local_reason(proxy, backend):
    if EPOLL_CTL is None:
        pytest.skip(f"no epoll_ctl number known for {os.uname().machine}")
    b = backend()
    trial = started_epoll_proxy(proxy, [b.address])
    first_free = descriptor_numbers(trial.m.proc.pid)[-1] + 1
    trial.m.stop()
    p = started_epoll_proxy(proxy, [b.address], lambda: refuse_epoll_watches_from(first_free))
    baseline = open_descriptors(p.m.proc.pid)
    for turned_away in range(1, 4):
        with p.connect() as client:
            assert recv_all(client) == b""
        wait_until(lambda: p.m.out.text().count(
            f'Can not connect to backend("{b.address}") for a local reason, backend state '
            f'unchanged: no space left on device\n') == turned_away, what="the refusal")
    wait_until(lambda: open_descriptors(p.m.proc.pid) <= baseline, what=f"descriptors back to {baseline}")
    assert FAILED not in p.m.out.text()


@pytest.fixture
def watched(proxy, backend):
    p = proxy([backend().address], token=TOKEN)
    watch = RelayWatch(p)
    watch.check_progress()
    yield p, watch
    watch.close()


def admin_exchange(p, data, hold_for):
    """Sends `data` to the admin port and returns the reply, or None when the
    server holds the connection open without answering for `hold_for` s."""
    with socket.create_connection(("127.0.0.1", p.webport), timeout=DEADLINE) as s:
        s.sendall(data)
        s.settimeout(hold_for)
        try:
            first = s.recv(65536)
        except socket.timeout:
            return None
        return first + recv_all(s)


BIG = 10 * 1024 * 1024 + 1
FORM = b"Content-Type: application/x-www-form-urlencoded\r\n"


# The admin service is the same whichever engine relays.
@pytest.mark.one_data_path
@pytest.mark.parametrize("data,status,body", [
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(256)) + b"\r\n\r\n", 400,
     b"400 Bad Request"),
    (b"GET /backend/list HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400,
     b"400 Bad Request"),
    (b"GET /backend/list HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
     b"400 Bad Request"),
    (b"GET /backend/list HTTP/1.1\r\nX-Big: " + b"a" * (1024 * 1024) + b"\r\n\r\n", 431,
     b"431 Request Header Fields Too Large"),
    # A form body over the limit gives no values, so its token does not count.
    (b"POST /backend/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + FORM +
     b"Content-Length: %d\r\n\r\ntoken=%s&pad=" % (BIG, TOKEN.encode()) +
     b"x" * (BIG - 11 - len(TOKEN)), 400, b"Invalid token!"),
    (b"POST /backend/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n" + FORM +
     b"\r\n" + b"%x\r\ntoken=%s&pad=" % (11 + len(TOKEN), TOKEN.encode()) + b"\r\n" +
     (b"100000\r\n" + b"x" * 0x100000 + b"\r\n") * 10 + b"0\r\n\r\n", 400, b"Invalid token!"),
    (b"POST /backend/list HTTP/1.1\r\nHost: x\r\n" + FORM + b"Content-Length: 99999999999\r\n\r\nto",
     None, None),
    (b"GET /backend/list HTTP/1.1\r\nHost: x", None, None),
], ids=["binary", "two-lengths", "bad-chunk", "huge-header", "long-body", "long-chunked",
        "body-never-sent", "header-never-ends"])
def test_admin_abuse_gets_an_error_reply_or_is_held_while_relays_go_on(watched, data, status, body):
    p, watch = watched
    reply = admin_exchange(p, data, hold_for=1.0 if status is None else DEADLINE)
    if status is None:
        assert reply is None, reply[:200]
    else:
        assert reply is not None, "no reply"
        assert reply.startswith(b"HTTP/1.1 %d " % status) and reply.endswith(body), reply[:300]
    watch.check_progress()
    assert p.m.proc.poll() is None
    assert states(p)  # the admin service still answers


@pytest.mark.one_data_path
def test_many_idle_admin_connections_leave_relays_alone(watched):
    p, watch = watched
    baseline = open_descriptors(p.m.proc.pid)
    idle = [socket.create_connection(("127.0.0.1", p.webport), timeout=DEADLINE)
            for _ in range(500)]
    try:
        # At most 64 are served at once; the rest wait in the listen backlog.
        wait_until(lambda: open_descriptors(p.m.proc.pid) >= baseline + 64, what="idle connections accepted")
        watch.check_progress()
        assert open_descriptors(p.m.proc.pid) <= baseline + 64
    finally:
        for s in idle:
            s.close()
    wait_until(lambda: open_descriptors(p.m.proc.pid) <= baseline, what=f"descriptors back to {baseline}")
    assert states(p)
    print(f"{len(idle)} idle admin connections, descriptors {baseline} before and after")
