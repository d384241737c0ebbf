"""The relay figures: memory per idle relay, the most relays held at once,
and how long a new relay takes, each against the holding backend
(holding_backend.py)."""

import asyncio
import socket
import time

from lab import status_sum

IDLE_RELAYS = 4000
CAPACITY_STEPS = (8000, 10000)
RELAY_BATCH = 250
ECHO_TIMEOUT = 10


async def open_relay(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        await echo(reader, writer)
    except BaseException:
        writer.close()
        raise
    return reader, writer


async def echo(reader, writer):
    """A byte sent comes back only when the relay reaches the backend."""
    writer.write(b"x")
    await reader.readexactly(1)


async def add_relays(port, relays, target):
    """Opens relays in batches until there are target; returns the first
    failure, after which it stops."""
    while len(relays) < target:
        batch = min(RELAY_BATCH, target - len(relays))
        results = await asyncio.gather(
            *(asyncio.wait_for(open_relay(port), ECHO_TIMEOUT) for _ in range(batch)),
            return_exceptions=True)
        relays += [r for r in results if not isinstance(r, BaseException)]
        failures = [r for r in results if isinstance(r, BaseException)]
        if failures:
            first = failures[0]
            return f"{len(failures)} of a batch of {batch} failed, the first with {type(first).__name__} {first}".rstrip()
    return None


async def count_alive(relays):
    results = await asyncio.gather(*(asyncio.wait_for(echo(r, w), ECHO_TIMEOUT) for r, w in relays),
                                   return_exceptions=True)
    return sum(not isinstance(r, BaseException) for r in results)


def close_relays(relays):
    for _, writer in relays:
        writer.close()


def idle_memory_kb(port, proc):
    """RSS growth of the proxy per idle relay, and what went wrong if any."""
    async def measure():
        before = status_sum(proc.pid, "VmRSS")
        relays = []
        try:
            failure = await add_relays(port, relays, IDLE_RELAYS)
            await asyncio.sleep(1)
            growth = status_sum(proc.pid, "VmRSS") - before
            return growth / max(len(relays), 1), failure
        finally:
            close_relays(relays)
    return asyncio.run(measure())


def capacity(port, proc):
    """The most relays held at once, up to the last step, with the thread
    counts before and at the peak, and what stopped it if anything."""
    async def measure():
        threads_before = status_sum(proc.pid, "Threads")
        relays = []
        held, failure = 0, None
        try:
            for target in CAPACITY_STEPS:
                failure = await add_relays(port, relays, target)
                held = await count_alive(relays)
                if failure or held < target:
                    break
            return held, failure, threads_before, status_sum(proc.pid, "Threads")
        finally:
            close_relays(relays)
    return asyncio.run(measure())


def connect_echo_times(port, seconds):
    """The time each of a run of relays took, one after another for
    `seconds`, from the connect to the proxy until a byte sent came back
    through the backend, in milliseconds."""
    took = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        started = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=ECHO_TIMEOUT) as s:
            s.sendall(b"x")
            if s.recv(1) != b"x":
                raise RuntimeError("a relay ended before its echo")
        took.append((time.perf_counter() - started) * 1e3)
    return took


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]
