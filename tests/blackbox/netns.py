"""Real network faults for black-box tests: a network namespace of the test's
own, joined to this host by veth pairs on private addresses nothing else
here uses, with backends run inside it and nftables rules and tc qdiscs that
break its links on purpose. Melzo and the test stay in this host's namespace,
so traffic only goes to loopback and to the namespace's own addresses.
Namespaces can also be wired to one another, for a network that lies wholly
inside the test's own namespaces, with melzo run in one of them.

Run as a script (`netns.py MODE HOST PORT`), it is such a backend: it says
"listening" once bound and "accepted" for every connection, and ends when its
standard input does, so that it cannot outlive the test."""
import ctypes
import functools
import ipaddress
import json
import os
import random
import secrets
import shutil
import subprocess
import sys
import threading

from conftest import DEADLINE, Backend, Stream, echo, silent, wait_until

ADDRESS_POOL = ipaddress.ip_network("10.213.0.0/16")
TABLE = "melzo_test"
CAP_NET_ADMIN = 12
CLONE_NEWNET = 0x40000000
LIBC = ctypes.CDLL(None, use_errno=True)
TOOLS = {"ip": "iproute2", "tc": "iproute2", "ss": "iproute2", "nft": "nftables"}


def run(*command, stdin=None):
    result = subprocess.run(command, input=stdin, capture_output=True, text=True,
                            timeout=DEADLINE)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {result.stderr.strip()}")
    return result.stdout


def set_net_namespace(fd):
    """Moves this thread into the network namespace `fd` refers to. Sockets
    made there stay there, whichever thread uses them."""
    if LIBC.setns(fd, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def has_net_admin():
    with open("/proc/self/status") as f:
        effective = next(line for line in f if line.startswith("CapEff:")).split()[1]
    return bool(int(effective, 16) >> CAP_NET_ADMIN & 1)


@functools.lru_cache(maxsize=None)
def unavailable_reason():
    """Why this host cannot give a test a namespace, or None when it can: tried
    once with everything the tests use."""
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        packages = sorted({TOOLS[tool] for tool in missing})
        return (f"network namespace tests need {', '.join(missing)} on PATH (Debian packages "
                f"{', '.join(packages)}; scripts/setup installs them)")
    if not has_net_admin():
        return "network namespace tests need CAP_NET_ADMIN (run them as root)"
    try:
        with Namespace() as trial:
            link = trial.add_link()
            trial.nft("chain input { type filter hook input priority 0; }")
            link.qdisc("tbf", "rate", "1mbit", "burst", "16kb", "latency", "100ms")
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        return f"cannot make a network namespace with veth, nftables and tc here: {e}"
    return None


def networks_in_use():
    """Every IPv4 network this host's namespace has an address in or a route to."""
    found = [ipaddress.ip_interface(f"{a['local']}/{a['prefixlen']}").network
             for link in json.loads(run("ip", "-j", "-4", "addr", "show"))
             for a in link.get("addr_info", [])]
    found += [ipaddress.ip_network(r["dst"], strict=False)
              for r in json.loads(run("ip", "-j", "-4", "route", "show", "table", "all"))
              if r.get("dst", "default") != "default"]
    return found


def free_subnet():
    used = networks_in_use()
    subnets = list(ADDRESS_POOL.subnets(new_prefix=30))
    for subnet in random.sample(subnets, 64):
        if not any(subnet.overlaps(network) for network in used):
            return subnet
    raise RuntimeError(f"no free /30 left in {ADDRESS_POOL}")


class Link:
    """One veth pair: `host_dev` here, `ns_dev` in the namespace, a /30 between."""

    def __init__(self, namespace, tag):
        self.namespace = namespace
        self.host_dev, self.ns_dev = f"{tag}h", f"{tag}n"
        host, peer = list(free_subnet().hosts())
        self.host_ip, self.ns_ip = str(host), str(peer)
        run("ip", "link", "add", self.host_dev, "type", "veth",
            "peer", "name", self.ns_dev, "netns", namespace.name)
        run("ip", "addr", "add", f"{host}/30", "dev", self.host_dev)
        run("ip", "link", "set", self.host_dev, "up")
        namespace.ip("addr", "add", f"{peer}/30", "dev", self.ns_dev)
        namespace.ip("link", "set", self.ns_dev, "up")

    def qdisc(self, *qdisc):
        """Gives both ends the same root qdisc: the link is shaped both ways."""
        run("tc", "qdisc", "add", "dev", self.host_dev, "root", *qdisc)
        self.namespace.exec("tc", "qdisc", "add", "dev", self.ns_dev, "root", *qdisc)

    def syn_pending(self, port):
        """Whether a socket of this host waits for an answer to its SYN to the
        namespace's `port`."""
        return bool(run("ss", "-Htn", "state", "syn-sent", "dst", f"{self.ns_ip}:{port}").strip())

    def close(self):
        # Sockets of this host still talking to the namespace (a killed
        # process's unsent data, say) would otherwise retry for minutes.
        subprocess.run(["ss", "-HtnK", "dst", self.ns_ip], capture_output=True)
        subprocess.run(["ip", "link", "del", self.host_dev], capture_output=True)


class Wire:
    """One veth pair between two namespaces, a /30 between. Each end is named
    after the namespace it leads to; the pair goes with either namespace."""

    def __init__(self, near, far):
        self.near_dev, self.far_dev = far.tag, near.tag
        near_ip, far_ip = list(free_subnet().hosts())
        self.near_ip, self.far_ip = str(near_ip), str(far_ip)
        near.ip("link", "add", self.near_dev, "type", "veth",
                "peer", "name", self.far_dev, "netns", far.name)
        for space, dev, address in ((near, self.near_dev, near_ip), (far, self.far_dev, far_ip)):
            space.ip("addr", "add", f"{address}/30", "dev", dev)
            space.ip("link", "set", dev, "up")


class Server:
    """A backend inside the namespace (this file run as a script)."""

    def __init__(self, namespace, mode, host, port):
        self.address = f"{host}:{port}"
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", namespace.name, sys.executable, os.path.abspath(__file__),
             mode, host, str(port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.out = Stream(self.proc.stdout)

    def wait_listening(self):
        wait_until(lambda: "listening" in self.out.lines() or self.proc.poll() is not None,
                   what=f"backend {self.address} in the namespace")
        assert self.proc.poll() is None, self.out.text()

    def accepted(self):
        return self.out.lines().count("accepted")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(DEADLINE)
        self.proc.stdin.close()


class Namespace:
    """A network namespace with a unique name; `close` (or leaving the `with`)
    removes it with its links, rules, qdiscs and the backends run in it."""

    def __init__(self):
        self.tag = "mz" + secrets.token_hex(3)
        self.name = f"melzo-{self.tag}"
        self.links = []
        self.servers = []
        run("ip", "netns", "add", self.name)
        try:
            self.ip("link", "set", "lo", "up")
        except RuntimeError:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def exec(self, *command, stdin=None):
        return run("ip", "netns", "exec", self.name, *command, stdin=stdin)

    def ip(self, *args):
        return run("ip", "-n", self.name, *args)

    def sysctl(self, *settings):
        """Sets settings of the namespace's own, each `name=value` as
        sysctl(8) takes them: "net.ipv4.ip_forward=1"."""

        def write():
            for setting in settings:
                name, value = setting.split("=", 1)
                with open("/proc/sys/" + name.replace(".", "/"), "w") as f:
                    f.write(value)

        self.call(write)

    def wire(self, far):
        """A Wire from this namespace to namespace `far`."""
        return Wire(self, far)

    def listening(self, port):
        """Whether some socket in the namespace listens on TCP `port`."""
        return bool(self.exec("ss", "-Hltn", f"sport = :{port}").strip())

    def enter(self):
        """Moves the calling thread into the namespace; as the preexec_fn of
        a process, starts that process in it."""
        fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            set_net_namespace(fd)
        finally:
            os.close(fd)

    def call(self, function, *args):
        """`function(*args)` run on a thread of its own moved into the
        namespace, so that the sockets it makes are the namespace's."""
        outcome = {}

        def inside():
            try:
                self.enter()
                outcome["value"] = function(*args)
            except BaseException as e:  # handed to the caller
                outcome["error"] = e

        thread = threading.Thread(target=inside)
        thread.start()
        thread.join()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    def add_link(self):
        link = Link(self, f"{self.tag}{len(self.links)}")
        self.links.append(link)
        return link

    def nft(self, rules):
        """Adds `rules` (chains, counters) to the namespace's own table."""
        self.exec("nft", "-f", "-", stdin=f"table inet {TABLE} {{\n{rules}\n}}\n")

    def counter(self, name):
        listing = json.loads(self.exec("nft", "-j", "list", "counter", "inet", TABLE, name))
        return next(o["counter"]["packets"] for o in listing["nftables"] if "counter" in o)

    def serve(self, mode, host, port):
        """Starts a backend ("echo" or "silent") on host:port in the namespace."""
        server = Server(self, mode, host, port)
        self.servers.append(server)
        server.wait_listening()
        return server

    def close(self):
        for server in self.servers:
            server.stop()
        for link in self.links:
            link.close()
        # Its rules and qdiscs go with the namespace.
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


def serve(mode, host, port):
    handler = {"echo": echo, "silent": silent}[mode]
    lock = threading.Lock()

    def announced(conn):
        with lock:
            print("accepted", flush=True)
        handler(conn)

    Backend(announced, port, host)
    print("listening", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2], int(sys.argv[3]))
