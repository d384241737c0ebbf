"""Backend addresses as the resolver sees them: ports it would wrap, names
whose lookups never end, probes that hang, and lookups that fail for want of
descriptors. Each test runs melzo in a network namespace of its own, with a
resolv.conf naming a name server on the namespace's own loopback."""
import os
import re
import resource
import select
import shutil
import socket
import subprocess
import sys
import time

import pytest

from conftest import (AT_ONCE, DEADLINE, DEBUG_LINE, FAILED, NO_BACKEND, SWEEP_DEADLINE, TOKEN, Backend,
                      admin_get, debug_lines, descriptor_numbers, echoes, fail_all, failed_line,
                      free_port, online_line, recv_all, run_melzo_under, states, wait_until)
from exposition import parse, scrape
from netns import set_net_namespace

# One attempt that waits long: a lookup sent to a server that never answers
# outlasts several recovery sweeps.
RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"


@pytest.fixture
def namespace(monkeypatch, tmp_path):
    """A network namespace with loopback up (this module's own, in place of
    conftest's); melzo runs in it through `ip netns exec`, which mounts the
    namespace's resolv.conf, and so does the test's own thread until
    teardown. Ask for it before the fixtures that make sockets."""
    name = f"melzo-names-{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no network namespace can be made here: {made.stderr.strip()}")
    config = f"/etc/netns/{name}"
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        os.makedirs(config, exist_ok=True)
        with open(f"{config}/resolv.conf", "w") as f:
            f.write(RESOLV_CONF)
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        run_melzo_under(monkeypatch, tmp_path, "ip", "netns", "exec", name)
        inside = os.open(f"/run/netns/{name}", os.O_RDONLY)
        try:
            set_net_namespace(inside)
        finally:
            os.close(inside)
        yield name
    finally:
        set_net_namespace(home)
        os.close(home)
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
        shutil.rmtree(config, ignore_errors=True)


def silent_client(p):
    """One client that sends nothing and reads until its relay, or melzo,
    ends it."""
    with p.connect() as c:
        c.shutdown(socket.SHUT_WR)
        recv_all(c)


def addresses_of(namespace, name):
    """The addresses `name` has in `namespace`, in the order melzo's lookup
    gets them."""
    look_up = f"import socket; print(*(a[4][0] for a in socket.getaddrinfo({name!r}, 1, type=socket.SOCK_STREAM)))"
    listed = subprocess.run(["ip", "netns", "exec", namespace, sys.executable, "-c", look_up],
                            capture_output=True, text=True, check=True)
    return listed.stdout.split()


# Each address of a name is tried in turn: when all but the last refuse,
# the client is relayed by the last, and the backend is not blamed.
def test_a_name_is_connected_at_its_last_address_when_the_ones_before_refuse(namespace, proxy):
    with open(f"/etc/netns/{namespace}/hosts", "w") as f:
        f.write("127.0.0.2 twice\n127.0.0.3 twice\n")
    assert addresses_of(namespace, "twice") == ["127.0.0.2", "127.0.0.3"]
    last = Backend(host="127.0.0.3")
    try:
        address = f"twice:{last.port}"
        p = proxy([address], token=TOKEN)
        assert echoes(p)
        assert last.accepted == 1
        assert FAILED not in p.m.out.text()
        assert states(p) == {address: 0}
    finally:
        last.close()


WRAPPED = 4464  # 70000 modulo 65536, and 2**32 + 4464 too


@pytest.mark.parametrize("address", [
    "127.0.0.1:70000", "localhost:70000", "127.0.0.1:+70000", "localhost:4294971760",
], ids=["ip-literal", "host-name", "plus-sign", "past-32-bits"])
def test_a_port_past_65535_connects_nowhere_for_relays_and_probes(namespace, proxy, backend,
                                                                  address):
    trap = backend(port=WRAPPED)
    returning = free_port()
    p = proxy([address, f"127.0.0.1:{returning}"])
    silent_client(p)
    wait_until(lambda: NO_BACKEND in p.m.out.text() or trap.accepted, what="the client's end")
    assert trap.accepted == 0, f"a relay to {address} reached port {WRAPPED}"
    assert failed_line(address) in p.m.out.text()

    # The sweep that brings the other backend back has probed this one too.
    backend(port=returning)
    p.m.wait_out(re.escape(online_line(f"127.0.0.1:{returning}")), timeout=SWEEP_DEADLINE)
    assert trap.accepted == 0, f"a probe of {address} reached port {WRAPPED}"
    assert "online!" not in p.m.out.text().replace(online_line(f"127.0.0.1:{returning}"), "")


def live_tasks(p):
    """(seconds since start, live tasks) of each debug monitor line so far."""
    return [(float(m["mono"]), int(m["count"])) for m in map(DEBUG_LINE.match, debug_lines(p.m))]


def open_connections(p):
    series = parse(scrape(p.webport, TOKEN).body)
    return sum(value for (name, _), value in series.items()
               if name == "melzo_backend_open_connections")


def round_trip(sock):
    """Seconds for one ping through a relay, or None when it never comes back."""
    start = time.monotonic()
    try:
        sock.sendall(b"ping")
        if sock.recv(4) == b"ping":
            return time.monotonic() - start
    except OSError:
        pass
    return None


NAMES = 200
SWEEP_PERIOD = 12  # seconds: the pause of 10 and a sweep, rounded up


def test_names_that_never_resolve_hold_up_no_client_and_leave_no_probes_behind(
        namespace, proxy, backend, monkeypatch, tmp_path):
    # One event loop: the one that sweeps carries every client.
    run_melzo_under(monkeypatch, tmp_path, "taskset", "-c", str(min(os.sched_getaffinity(0))))
    p = proxy([f"b{i}.melzo.test:80" for i in range(NAMES)], token=TOKEN, extra=["-debug"])
    fail_all(p)  # no name server listens yet: every lookup fails at once
    numeric, named = backend(), backend()
    for address in (numeric.address, f"localhost:{named.port}"):
        admin_get(p, "/backend/add", backend=address)
    wait_until(lambda: live_tasks(p), what="a monitor line")
    idle = min(count for _, count in live_tasks(p))

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server:
        server.bind(("127.0.0.1", 53))  # never read, never answers
        wait_until(lambda: select.select([server], [], [], 0)[0], SWEEP_DEADLINE,
                   "a sweep's lookups to reach the name server")

        # (a) Clients of an address and of a name in /etc/hosts are relayed at
        # once, while lookups of the failed names hang.
        for _ in range(4):
            with p.connect() as first, p.connect() as second:
                times = [round_trip(first), round_trip(second)]
                assert all(t is not None and t < AT_ONCE for t in times), times
            # The counts spread the next pair, so this pair's relays end first.
            wait_until(lambda: open_connections(p) == 0, what="the pair's relays to end")
        assert (numeric.accepted, named.accepted) == (4, 4)
        # The pairs' relays and scrapes were tasks too: the lines from the
        # second after this one on are taken once they have all ended.
        pairs_at = live_tasks(p)[-1][0]

        # (b) Across three sweeps, probes never outnumber the failed backends,
        # and between sweeps only those whose lookups are under way remain:
        # the later half of the lines holds some taken between sweeps.
        wait_until(lambda: live_tasks(p)[-1][0] > pairs_at + 3 * SWEEP_PERIOD,
                   3 * SWEEP_PERIOD + DEADLINE, "three sweeps")
        window = [count for at, count in live_tasks(p) if at > pairs_at][1:]
        assert max(window) <= idle + NAMES, window
        assert min(window[len(window) // 2:]) <= idle + 10, window
    print(f"live tasks while {NAMES} names hang: {window}, {idle} idle")


HANGING = 400
HOLE = "10.77.0.2"  # on a link of the namespace, where nothing answers
DESCRIPTOR_LIMIT = 256


def make_hole(name):
    """SYNs to HOLE from now on leave on a veth whose far end drops them: the
    neighbour entry is fixed, so not even ARP can fail the connect."""
    run = ["ip", "-n", name]
    subprocess.run([*run, "link", "add", "hole", "type", "veth", "peer", "name", "sink"], check=True)
    subprocess.run([*run, "addr", "add", "10.77.0.1/16", "dev", "hole"], check=True)
    for link in ("hole", "sink"):
        subprocess.run([*run, "link", "set", link, "up"], check=True)
    shown = subprocess.run([*run, "-br", "link", "show", "sink"], check=True, capture_output=True,
                           text=True)
    mac = shown.stdout.split()[2]
    subprocess.run([*run, "neigh", "add", HOLE, "lladdr", mac, "dev", "hole", "nud", "permanent"],
                   check=True)


def connects_to_hole():
    """Sockets of this namespace waiting for an answer to their SYN to HOLE."""
    target = socket.inet_aton(HOLE)[::-1].hex().upper()
    with open("/proc/net/tcp") as f:
        rows = [row.split() for row in f.read().splitlines()[1:]]
    return sum(1 for row in rows if row[2].startswith(target + ":") and row[3] == "02")


def test_probes_that_hang_never_take_the_descriptors_clients_need(namespace, proxy, backend):
    p = proxy([f"{HOLE}:{1000 + i}" for i in range(HANGING)], token=TOKEN)
    fail_all(p)  # no route to HOLE yet: every connect fails at once
    admin_get(p, "/backend/add", backend=backend().address)
    make_hole(namespace)
    resource.prlimit(p.m.proc.pid, resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))

    wait_until(connects_to_hole, SWEEP_DEADLINE, "a sweep's probes")
    clients, most = 0, 0
    end = time.monotonic() + SWEEP_DEADLINE
    while (probes := connects_to_hole()) and time.monotonic() < end:
        most = max(most, probes)
        assert echoes(p), f"client {clients} while {probes} probes hang"
        clients += 1
    assert not connects_to_hole(), "the sweep never ended"
    out = p.m.out.text()
    assert "Error occured accepting" not in out and "for a local reason" not in out, out[-2000:]
    assert most < DESCRIPTOR_LIMIT // 2
    assert clients >= 10
    print(f"{clients} clients relayed during one sweep of {HANGING} hanging probes, "
          f"at most {most} probes at once under {DESCRIPTOR_LIMIT} descriptors")


def settled_descriptor_numbers(pid):
    """The descriptors `pid` holds once two looks 50 ms apart agree: one held
    for a moment as they are counted (a sanitizer's runtime reading /proc,
    a close still under way) would leave a second one free later."""
    seen = [None]

    def same_as_before():
        now = descriptor_numbers(pid)
        settled, seen[0] = now == seen[0], now
        return settled

    wait_until(same_as_before, what="the process's descriptors settled", interval=0.05)
    return seen[0]


def one_descriptor_left(pid):
    """The descriptor limit under which `pid` can open exactly one more."""
    numbers = settled_descriptor_numbers(pid)
    limit = 1
    while limit - sum(1 for n in numbers if n < limit) != 1:
        limit += 1
    return limit


def test_a_lookup_short_of_descriptors_blames_no_backend(namespace, proxy, backend):
    named = backend()
    address = f"localhost:{named.port}"
    p = proxy([address], token=TOKEN)
    pid = p.m.proc.pid
    saved = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    # The accepted client takes the last descriptor, so the process's first
    # lookup finds none to open /etc/hosts with: glibc then says the name is
    # unknown (later lookups say EMFILE).
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (one_descriptor_left(pid), saved[1]))
    try:
        silent_client(p)
        wait_until(lambda: "Can not connect" in p.m.out.text(), what="the connect's outcome")
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, saved)
    assert (f'Can not connect to backend("{address}") for a local reason, backend state '
            f'unchanged: too many open files\n') in p.m.out.text()
    assert FAILED not in p.m.out.text()
    assert states(p) == {address: 0}
    assert echoes(p)
