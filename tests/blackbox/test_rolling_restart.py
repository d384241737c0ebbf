"""A rolling restart of two instances behind ECMP, in namespaces the test
makes: a client, a router that spreads one virtual address over two next
hops, and two instances, each in a namespace of its own that holds the
virtual address, both fed by the same echo backends on the router. While a
load of short connections and long relays runs, each instance in turn is
withdrawn from the route, drained with SIGTERM, started again and announced
again. No client may see a connect fail, and no relay may lose a byte.

A plain multipath route hashes every packet's addresses and ports over the
next hops there are now. Withdrawing one sends its established flows to
another instance, and announcing one again moves part of every other
instance's flows to it; the instance that gets a flow it never saw answers
with a reset. So the router pins each flow to the instance its first packet
went to: that packet's output device is written into the flow's conntrack
mark, every later packet of the flow gets the mark back before routing, and
an `ip rule fwmark` sends marked packets through a table of their own that
routes the virtual address to that one instance. Only new flows follow the
multipath route.

Run as a script (`test_rolling_restart.py HOST PORT`), this file is the
client load. It prints a line for every long relay it opens and ends and for
every connection that fails, and ends when its standard input does."""
import contextlib
import hashlib
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import netns
from conftest import DEADLINE, Stream, exchange, recv_all, wait_until
from exposition import metrics, value

TOKEN = "r0lling"
PORT, WEBPORT = 5435, 8082  # each instance has a namespace to itself
BACKEND_PORTS = (7000, 7001)
DRAIN_LIMIT = "60s"  # far past a relay's life: a drain ends because its relays do
LIFE = (4.0, 6.0)  # seconds a long relay lasts, chosen at random between
# A relay taken as held by an instance lasts at least this much longer: time
# enough, on a loaded machine, to withdraw the instance, signal it and see its
# drain before the relays that hold it open end.
TO_GO = 3.0
SHORT_WORKERS, LONG_WORKERS = 2, 4
PAUSE = 0.02  # between one worker's connections, or a relay's rounds: a load, not a flood
SERVED = 20  # clients an instance must have accepted to count as carrying load
PINNED_TABLE = 100  # plus the instance's mark


class Instance:
    """A namespace that holds the virtual address, wired to the router, with
    the router's table that routes flows pinned to it; melzo runs in it."""

    def __init__(self, network, space, mark):
        self.space, self.mark = space, mark
        self.wire = network.router.wire(space)
        self.melzo = None
        space.ip("addr", "add", f"{network.vip}/32", "dev", "lo")
        for destination in (network.client_ip, network.backend_ip):
            space.ip("route", "add", f"{destination}/32", "via", self.wire.near_ip)
        table = str(PINNED_TABLE + mark)
        network.router.ip("route", "add", f"{network.vip}/32", "via", self.wire.far_ip,
                          "table", table)
        network.router.ip("rule", "add", "fwmark", str(mark), "table", table)

    def start(self, melzo_in, backends):
        args = ["-port", str(PORT), "-webport", str(WEBPORT)]
        for b in backends:
            args += ["-backend", b.address]
        self.melzo = melzo_in(self.space, args, {"MELZO_DRAIN_TIMEOUT": DRAIN_LIMIT})
        wait_until(lambda: self.space.listening(PORT) and self.space.listening(WEBPORT)
                   or self.melzo.proc.poll() is not None, interval=0.05,
                   what=f"melzo in {self.space.name}")
        assert self.melzo.proc.poll() is None, self.melzo.out.text() + self.melzo.err.text()

    def metric(self, name):
        return value(self.space.call(metrics, WEBPORT, TOKEN), name)

    def accepted(self):
        return self.metric("melzo_clients_accepted_total")

    def draining(self):
        """What the operator sees: the proxy port closed, the drain under way."""
        return not self.space.listening(PORT) and self.metric("melzo_draining") == 1

    def client_ports(self):
        """The client ports of the connections established to the proxy port."""
        rows = self.space.exec("ss", "-Htn", "state", "established", f"sport = :{PORT}")
        return {int(row.split()[-1].rsplit(":", 1)[1]) for row in rows.splitlines()}

    def held(self, load, to_go=0.0):
        """Ids of the long relays open through this instance that are meant
        to last `to_go` seconds more at least."""
        ports = self.client_ports()
        now = time.monotonic()
        return {relay_id for relay_id, (port, until) in load.open_relays().items()
                if port in ports and until - now >= to_go}

    def settled(self):
        """Whether no handshake is half done and no connection waits to be
        accepted: once withdrawn, nothing more is on its way in."""
        queues = self.space.exec("ss", "-Htn", "state", "listening", f"sport = :{PORT}")
        handshakes = self.space.exec("ss", "-Htn", "state", "syn-recv", f"sport = :{PORT}")
        return all(row.split()[0] == "0" for row in queues.splitlines()) and not handshakes.strip()


class Network:
    """The router, the client and the instances, wired; the backends on an
    address of the router's own."""

    def __init__(self, router, client, spaces):
        self.router, self.client = router, client
        self.vip, self.backend_ip = map(str, netns.free_subnet().hosts())
        router.sysctl("net.ipv4.ip_forward=1", "net.ipv4.fib_multipath_hash_policy=1",
                      # Loose: the replies of a withdrawn instance come in where
                      # the route to the virtual address no longer leads.
                      "net.ipv4.conf.all.rp_filter=2")
        router.ip("addr", "add", f"{self.backend_ip}/32", "dev", "lo")
        to_client = router.wire(client)
        self.client_ip = to_client.far_ip
        client.ip("route", "add", f"{self.vip}/32", "via", to_client.near_ip)
        self.instances = [Instance(self, space, mark) for mark, space in enumerate(spaces, 1)]
        self.pin_flows()
        self.announce(self.instances)
        self.backends = [router.serve("echo", self.backend_ip, port) for port in BACKEND_PORTS]

    def pin_flows(self):
        marks = "\n".join(f'ip daddr {self.vip} ct mark 0 oifname "{i.wire.near_dev}" '
                          f"ct mark set {i.mark}" for i in self.instances)
        self.router.nft(
            "chain prerouting { type filter hook prerouting priority mangle; "
            f"ip daddr {self.vip} ct mark != 0 meta mark set ct mark; }}\n"
            f"chain postrouting {{ type filter hook postrouting priority mangle;\n{marks}\n}}")

    def announce(self, instances):
        """The multipath route to the virtual address over `instances`, as a
        routing daemon leaves it when they announce it and the others do not."""
        hops = [word for i in instances
                for word in ("nexthop", "via", i.wire.far_ip, "dev", i.wire.near_dev)]
        self.router.ip("route", "replace", f"{self.vip}/32", *hops)


@pytest.fixture
def network():
    reason = netns.unavailable_reason()
    if reason:
        pytest.skip(reason)
    with contextlib.ExitStack() as made:
        router, client, a, b = (made.enter_context(netns.Namespace()) for _ in range(4))
        yield Network(router, client, [a, b])


@pytest.fixture
def melzo_in(melzo):
    """Factory: melzo_in(space, args, env) starts melzo in namespace `space`,
    with TOKEN."""
    return lambda space, args, env: melzo(args, env=env, token=TOKEN, preexec_fn=space.enter)


class Load:
    """The client load (this file run as a script) in the client namespace."""

    def __init__(self, network):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", network.client.name, sys.executable, os.path.abspath(__file__),
             network.vip, str(PORT)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.out = Stream(self.proc.stdout)

    def events(self):
        return [line.split() for line in self.out.lines() if line.strip()]

    def open_relays(self):
        """{id: (client port, when it is meant to end)} of the relays not yet ended."""
        opened, ended = {}, set()
        for event in self.events():
            if event[0] == "open":
                opened[event[1]] = (int(event[2]), float(event[3]))
            elif event[0] in ("whole", "broken"):
                ended.add(event[1])
        return {relay_id: o for relay_id, o in opened.items() if relay_id not in ended}

    def until(self, relay_id):
        """When the relay was meant to end."""
        return next(float(e[3]) for e in self.events() if e[0] == "open" and e[1] == relay_id)

    def ends(self):
        return {event[1]: event[0] for event in self.events() if event[0] in ("whole", "broken")}

    def stop(self):
        """Lets every worker finish what it does; the load's whole output."""
        self.proc.stdin.close()
        try:
            self.proc.wait(DEADLINE + LIFE[1])
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(DEADLINE)
        self.out.closed.wait(DEADLINE)
        return self.out.text()


def held_relays(instances, load):
    """Waits until `instances` hold long relays with TO_GO seconds to go; their ids."""
    found = set()
    wait_until(lambda: found.update(*(i.held(load, TO_GO) for i in instances)) or found,
               what=f"long relays held by {', '.join(i.space.name for i in instances)}")
    return found


def restart(network, instance, load, melzo_in):
    """What an operator does to one instance: withdraw its route, drain it,
    start it again and announce it again."""
    others = [i for i in network.instances if i is not instance]
    held = held_relays([instance], load)
    network.announce(others)
    wait_until(instance.settled, what=f"the last clients on their way to {instance.space.name}")
    signalled = time.monotonic()
    instance.melzo.proc.send_signal(signal.SIGTERM)
    wait_until(instance.draining, interval=0.05, what=f"the drain of {instance.space.name}")
    wait_until(lambda: held <= load.ends().keys(), LIFE[1] + DEADLINE, "the drained relays' ends")
    assert {load.ends()[i] for i in held} == {"whole"}, load.out.text()
    assert max(load.until(i) for i in held) > signalled, "no held relay was left to drain"
    assert instance.melzo.wait_exit() == 0, instance.melzo.err.text()

    instance.start(melzo_in, network.backends)
    # The flows the others hold would move in part to it, were they not pinned.
    held_relays(others, load)
    network.announce(network.instances)
    wait_until(lambda: instance.accepted() >= SERVED, interval=0.05,
               what=f"new clients at the restarted {instance.space.name}")


def test_a_rolling_restart_behind_ecmp_fails_no_connect_and_loses_no_byte(network, melzo_in):
    for instance in network.instances:
        instance.start(melzo_in, network.backends)
    load = Load(network)
    try:
        for instance in network.instances:
            wait_until(lambda: instance.accepted() >= SERVED, interval=0.05,
                       what=f"clients at {instance.space.name} before the restart")
        for instance in network.instances:
            restart(network, instance, load, melzo_in)
        since = [instance.accepted() for instance in network.instances]
        wait_until(lambda: all(i.accepted() >= n + SERVED for i, n in zip(network.instances, since)),
                   interval=0.05, what="clients at both instances after the restart")
    finally:
        output = load.stop()
    assert load.proc.returncode == 0, output
    assert not [e for e in load.events() if e[0] in ("failed", "broken")], output
    opened = [e[1] for e in load.events() if e[0] == "open"]
    assert sorted(opened) == sorted(load.ends()), output
    shorts = int(output.split("shorts ", 1)[1].split()[0])
    print(f"{shorts} short connections and {len(opened)} long relays, all whole")


def short_connections(address, stop, say, done):
    while not stop.is_set():
        payload = os.urandom(32)
        try:
            with socket.create_connection(address, timeout=DEADLINE) as sock:
                assert exchange(sock, payload) == payload, "a different echo"
        except (OSError, AssertionError) as e:
            say(f"failed short connection: {e!r}")
        else:
            done.append(1)
        stop.wait(PAUSE)


def long_relay(address, relay_id, stop, say):
    """One relay that sends rounds of random bytes until its time is up and
    then ends its stream: whole when the echo's digest is the sent bytes'."""
    until = time.monotonic() + random.uniform(*LIFE)
    sent, echoed = hashlib.sha256(), hashlib.sha256()
    with socket.create_connection(address, timeout=DEADLINE) as sock:
        say(f"open {relay_id} {sock.getsockname()[1]} {until}")
        while time.monotonic() < until and not stop.is_set():
            chunk = random.randbytes(random.randint(1, 16) * 1024)
            sent.update(chunk)
            echoed.update(exchange(sock, chunk))
            stop.wait(PAUSE)
        sock.shutdown(socket.SHUT_WR)
        echoed.update(recv_all(sock))
    return sent.digest() == echoed.digest()


def long_relays(address, worker, stop, say):
    n = 0
    while not stop.is_set():
        relay_id = f"{worker}.{n}"
        n += 1
        try:
            verdict = "whole" if long_relay(address, relay_id, stop, say) else "broken"
            say(f"{verdict} {relay_id}")
        except (OSError, AssertionError) as e:
            say(f"broken {relay_id} {e!r}")


def run_load(host, port):
    address = (host, port)
    stop = threading.Event()
    lock = threading.Lock()
    done = []

    def say(line):
        with lock:
            print(line, flush=True)

    workers = [threading.Thread(target=short_connections, args=(address, stop, say, done))
               for _ in range(SHORT_WORKERS)]
    workers += [threading.Thread(target=long_relays, args=(address, w, stop, say))
                for w in range(LONG_WORKERS)]
    for w in workers:
        w.start()
    sys.stdin.read()
    stop.set()
    for w in workers:
        w.join()
    say(f"shorts {len(done)}")


if __name__ == "__main__":
    run_load(sys.argv[1], int(sys.argv[2]))
