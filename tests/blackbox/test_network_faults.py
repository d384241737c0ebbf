"""Real network faults between melzo and its backends, made on veth pairs
into a namespace of the test's own: SYNs that are never answered, a lossy
link, a slow link. Melzo runs on this host; its backends run in the namespace."""
import contextlib
import fcntl
import hashlib
import os
import random
import re
import resource
import socket
import termios
import threading
import time

import netns
from conftest import (DEADLINE, FAILED, TOKEN, RelayWatch, admin_get, debug_counts, echoes, fail_all,
                      later_debug_count, online_line, open_descriptors, reset, states, wait_until)

SWEEP_PERIOD = 10.0
PROBE_LIMIT = 1.0
SLACK = 5.0  # a noisy machine; without the probe's limit the kernel waits two minutes
# A round trip takes milliseconds. A blocking write into a full socket to the
# slow backend waits over ten seconds, and would hold the one event loop and
# every trip on it as long.
TRIP_DEADLINE = 5.0
MIB = 1024 * 1024


def test_sweep_gives_up_on_unanswered_syns_within_its_second_and_never_holds_clients(
        namespace, proxy):
    link = namespace.add_link()
    dropped, returning = f"{link.ns_ip}:7001", f"{link.ns_ip}:7002"
    p = proxy([dropped, returning], token=TOKEN)
    fail_all(p)  # both refuse with a reset: nothing listens yet
    healthy = namespace.serve("echo", link.ns_ip, 7000)
    admin_get(p, "/backend/add", backend=healthy.address)
    namespace.nft("counter syn_drops {}\n"
                  "chain input { type filter hook input priority 0; "
                  "tcp dport 7001 tcp flags & (syn | ack) == syn counter name syn_drops drop; }")
    # Both listen now; only the SYNs of one are dropped on the way.
    namespace.serve("echo", link.ns_ip, 7001)
    namespace.serve("echo", link.ns_ip, 7002)
    back_since = time.monotonic()
    wait_until(lambda: link.syn_pending(7001), SWEEP_PERIOD + SLACK,
               "the next sweep's probe of the backend whose SYNs are dropped")
    assert echoes(p)  # a new client, relayed from start to end
    watch = RelayWatch(p)  # and one that stays
    try:
        watch.check_progress()
        assert link.syn_pending(7001), "the probe ended before the clients were served"
        wait_until(lambda: not link.syn_pending(7001), PROBE_LIMIT + SLACK,
                   "the probe's time limit")
        p.m.wait_out(re.escape(online_line(returning)),
                     timeout=back_since + SWEEP_PERIOD + PROBE_LIMIT + SLACK - time.monotonic())
        watch.check_progress()
    finally:
        watch.close()
    assert online_line(dropped) not in p.m.out.text()
    assert states(p) == {dropped: 1, returning: 0, healthy.address: 0}
    assert namespace.counter("syn_drops") > 0
    assert all(echoes(p) for _ in range(4))


def send_then_half_close(sock, payload):
    sock.sendall(payload)
    sock.shutdown(socket.SHUT_WR)


def echo_digest(p, payload):
    """Sends `payload` while reading the echo; returns the echo's digest and size."""
    with p.connect() as sock:
        sender = threading.Thread(target=send_then_half_close, args=(sock, payload))
        sender.start()
        digest, size = hashlib.sha256(), 0
        while data := sock.recv(65536):
            digest.update(data)
            size += len(data)
        sender.join(DEADLINE)
    return digest.hexdigest(), size


def test_lossy_link_carries_every_byte_and_every_count_comes_back(namespace, proxy):
    link = namespace.add_link()
    backends = [namespace.serve("echo", link.ns_ip, port) for port in (7000, 7001)]
    p = proxy([b.address for b in backends], extra=["-debug"], token=TOKEN)
    idle = later_debug_count(p.m, 1)
    namespace.nft("counter lost {}\n"
                  f'chain input {{ type filter hook input priority 0; iifname "{link.ns_dev}" '
                  "numgen random mod 100 < 5 counter name lost drop; }\n"
                  f'chain output {{ type filter hook output priority 0; oifname "{link.ns_dev}" '
                  "numgen random mod 100 < 5 counter name lost drop; }")
    payloads = [random.Random(i).randbytes(4 * MIB) for i in range(20)]
    results = [None] * len(payloads)

    def relay(i):
        results[i] = echo_digest(p, payloads[i])

    threads = [threading.Thread(target=relay, args=(i,)) for i in range(len(payloads))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE * 6)
    assert results == [(hashlib.sha256(x).hexdigest(), len(x)) for x in payloads]
    assert namespace.counter("lost") > 0
    assert sum(b.accepted() for b in backends) == len(payloads)
    assert FAILED not in p.m.out.text()
    wait_until(lambda: debug_counts(p.m)[-1] == idle, DEADLINE, f"the live-task count back to {idle}")

    before = [b.accepted() for b in backends]
    held = [p.connect() for _ in range(4)]
    try:
        # Each handshake loses a packet one time in ten here, and the kernel
        # tries a connect again 1, 3, 7 and 15 s after it began: a relay that
        # sends nothing waits out each loss.
        wait_until(lambda: sum(b.accepted() for b in backends) == sum(before) + 4, 2 * DEADLINE,
                   what="four held relays")
        assert [b.accepted() - n for b, n in zip(backends, before)] == [2, 2]
    finally:
        for s in held:
            s.close()
    assert set(states(p).values()) == {0}
    print(f"{namespace.counter('lost')} packets dropped; live tasks {idle} before and after")


@contextlib.contextmanager
def one_cpu():
    """Pins this thread to one CPU, so that a process started meanwhile
    inherits it (as under taskset -c) and runs one event loop."""
    allowed = os.sched_getaffinity(0)
    cpu = min(allowed)
    os.sched_setaffinity(0, {cpu})
    try:
        yield cpu
    finally:
        os.sched_setaffinity(0, allowed)


def unsent(sock):
    """Bytes still in the socket's send queue."""
    return int.from_bytes(fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, bytes(4)), "little")


class Flood:
    """Sends without end on `sock` in the background, as fast as it is let."""

    def __init__(self, sock):
        self.sock = sock
        self.stop = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(0.2)  # to see `stop` while the peer reads nothing
        chunk = bytes(64 * 1024)
        while not self.stop.is_set():
            try:
                self.sock.send(chunk)
            except socket.timeout:
                pass
            except OSError as e:
                self.error = e
                return

    def close(self):
        self.stop.set()
        self.thread.join(DEADLINE)
        reset(self.sock)


def test_bulk_relay_backed_up_on_a_slow_link_leaves_the_one_event_loop_free(
        namespace, proxy):
    slow_link, fast_link = namespace.add_link(), namespace.add_link()
    slow_link.qdisc("tbf", "rate", "64kbit", "burst", "16kb", "latency", "100ms")
    slow = namespace.serve("silent", slow_link.ns_ip, 7000)
    fast = namespace.serve("echo", fast_link.ns_ip, 7001)
    with one_cpu() as cpu:
        p = proxy([slow.address], token=TOKEN)
    assert os.sched_getaffinity(p.m.proc.pid) == {cpu}

    flood = Flood(p.connect())
    try:
        wait_until(lambda: slow.accepted() == 1, what="the bulk relay")
        # Melzo reads no more from a client than its backend takes: the rest
        # waits in the client's socket.
        wait_until(lambda: unsent(flood.sock) >= MIB, what="the bulk relay's data backed up")
        admin_get(p, "/backend/add", backend=fast.address)  # fewer relays: it gets the next
        with p.connect(timeout=TRIP_DEADLINE) as quick:
            for trip in range(200):
                payload = b"%04d" % trip * 256
                quick.sendall(payload)
                got = b""
                while len(got) < len(payload):
                    data = quick.recv(len(payload) - len(got))
                    assert data, f"relay ended at trip {trip}"
                    got += data
                assert got == payload
        assert fast.accepted() == 1
        assert flood.error is None, flood.error
        assert unsent(flood.sock) >= MIB, "the bulk relay drained before the trips ended"
    finally:
        flood.close()
    assert p.m.proc.poll() is None


def syn_sent(link, port):
    return len(netns.run("ss", "-Htn", "state", "syn-sent", "dst", f"{link.ns_ip}:{port}").splitlines())


class ImpatientClients:
    """Clients that connect, send nothing and give up after `patience`
    seconds, `rate` a second, in the background until stopped."""

    def __init__(self, p, rate, patience):
        self.p, self.rate, self.patience = p, rate, patience
        self.waiting = []  # (when it gives up, socket)
        self.started = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        next_one = time.monotonic()
        while not self.stopped.is_set():
            now = time.monotonic()
            while self.waiting and self.waiting[0][0] <= now:
                self.waiting.pop(0)[1].close()
            if now >= next_one:
                self.waiting.append((now + self.patience, self.p.connect()))
                self.started += 1
                next_one += 1 / self.rate
            time.sleep(0.002)
        for _, sock in self.waiting:
            sock.close()

    def stop(self):
        self.stopped.set()
        self.thread.join(DEADLINE)


# A client that gives up while its connect hangs lets go of its descriptor at
# once, and the connects left behind for such clients are bounded: however
# many come, the descriptors last for the clients that can be served. The
# backend is not blamed for clients that left, and least-connections still
# counts its hanging connects, so new clients go elsewhere.
def test_clients_that_give_up_on_a_black_holed_backend_use_up_nothing(namespace, proxy):
    link = namespace.add_link()
    namespace.nft("counter syn_drops {}\n"
                  "chain input { type filter hook input priority 0; "
                  "tcp dport 7003 tcp flags & (syn | ack) == syn counter name syn_drops drop; }")
    black_hole = f"{link.ns_ip}:7003"
    p = proxy([black_hole], token=TOKEN)
    limit = 1024
    resource.prlimit(p.m.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
    orphans = max(16, limit // 16)
    baseline = open_descriptors(p.m.proc.pid)
    impatient = ImpatientClients(p, rate=100, patience=0.3)
    try:
        wait_until(lambda: impatient.started >= 500, what="five seconds of impatient clients")
        # Clients still waiting hold a descriptor each, and their connects one more.
        in_flight = 2 * int(100 * 0.3 + 10)
        assert open_descriptors(p.m.proc.pid) <= baseline + orphans + in_flight
        assert syn_sent(link, 7003) <= orphans + in_flight
        healthy = namespace.serve("echo", link.ns_ip, 7004)
        admin_get(p, "/backend/add", backend=healthy.address)
        assert all(echoes(p) for _ in range(50))
    finally:
        impatient.stop()
    wait_until(lambda: open_descriptors(p.m.proc.pid) <= baseline + orphans, what="only the bounded connects left")
    assert syn_sent(link, 7003) <= orphans
    assert namespace.counter("syn_drops") > 0
    assert FAILED not in p.m.out.text()
    assert "for a local reason" not in p.m.out.text()
    assert states(p) == {black_hole: 0, healthy.address: 0}
