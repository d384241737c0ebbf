"""The bench's workplace: a temporary folder, free ports, every process
started (so all of it goes away however the run ends), and what /proc says
about a process and its children."""

import glob
import os
import resource
import signal
import socket
import subprocess
import time
from pathlib import Path

START_TIMEOUT = 10
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Lab:
    def __init__(self, folder, port_count):
        self.folder = Path(folder)
        self.procs = []
        self.notes = {}
        self._ports = iter(free_ports(port_count))

    def note(self, subject, detail):
        """Keeps the first detail of each subject and how often it came up."""
        count, first = self.notes.get(subject, (0, detail))
        self.notes[subject] = (count + 1, first)

    def port(self):
        return next(self._ports)

    def subfolder(self, name):
        path = self.folder / name
        path.mkdir()
        return path

    def start(self, name, argv, open_files=None, env=None, cpus=None):
        """cpus, such as "0,1", pins the process and all it starts."""
        if cpus:
            argv = ["taskset", "-c", cpus, *argv]
        if open_files:
            argv = ["prlimit", f"--nofile={open_files}:{open_files}", "--", *argv]
        with open(self.folder / f"{name}.log", "w") as log:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True, cwd=self.folder, env=env)
        proc.name = name
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            signal_group(proc, signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                signal_group(proc, signal.SIGKILL)
                proc.wait(5)
        # Workers left behind by a master that died first.
        signal_group(proc, signal.SIGKILL)
        self.procs.remove(proc)

    def stop_all(self):
        for proc in list(self.procs):
            self.stop(proc)

    def log(self, proc):
        return (self.folder / f"{proc.name}.log").read_text(errors="replace")

    def wait_listening(self, proc, ports):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise RuntimeError(f"{proc.name} exited with {proc.returncode}: {self.log(proc)[-2000:]}")
            if set(ports) <= listening_ports():
                return
            time.sleep(0.1)
        raise RuntimeError(f"{proc.name} did not listen within {START_TIMEOUT} s")


def signal_group(proc, sig):
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:
        pass


def free_ports(count):
    """Ports below the ephemeral range, so that no client connection takes
    one of them while a server needs it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_low = int(f.read().split()[0])
    held = []
    try:
        for port in range(ephemeral_low - 15000, ephemeral_low):
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                s.close()
                continue
            held.append(s)
            if len(held) == count:
                return [s.getsockname()[1] for s in held]
        raise RuntimeError(f"fewer than {count} free ports below {ephemeral_low}")
    finally:
        for s in held:
            s.close()


def listening_ports():
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A":
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name, which may hold
    spaces and parentheses itself."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def process_tree(pid):
    children = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        p = int(stat.split("/")[2])
        try:
            ppid = int(stat_fields(p)[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(p)
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo += children.get(p, [])
    return tree


def cpu_seconds(pid):
    """User plus system time of a process and its children. A process's
    stat line already adds up all its threads, live and ended, so HAProxy's
    threads, nginx's workers and Melzo's event loops are all counted."""
    ticks = 0
    for p in process_tree(pid):
        try:
            fields = stat_fields(p)
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])
    return ticks / CLOCK_TICKS


def status_sum(pid, field):
    """A /proc status field (VmRSS in KB, Threads) summed over a process and
    its children, since nginx does its work in worker processes."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def raise_open_files():
    """The relay figures hold up to 10,000 connections, on both the client's
    side and the holding backend's."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(hard, 65536)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
