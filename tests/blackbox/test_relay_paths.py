"""The ways bytes move through a relay: messages sent on at once, what a
slow reader leaves waiting, bulk streams spliced through a pipe, and bursts
of many relays at once. Whatever the way, every byte arrives once and in
order."""
import asyncio
import hashlib
import os
import random
import socket
import threading
import time

import pytest

from conftest import DEADLINE, TOKEN, BlackHole, free_port, recv_all, syn_sent_to, wait_until
from exposition import metrics, value


def digest(data):
    return hashlib.sha256(data).hexdigest()


def test_a_reader_that_keeps_pausing_gets_every_byte_both_ways(proxy, backend):
    """The destination of each direction fills up again and again, so what
    it cannot take waits in the relay, for messages and bulk alike."""
    p = proxy([backend().address])
    payload = os.urandom(8 * 1024 * 1024)
    client = socket.socket()
    # A small window, set before connecting, so the reader's pauses back up.
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    client.settimeout(DEADLINE)
    client.connect(("127.0.0.1", p.port))
    with client:
        sender = threading.Thread(target=lambda: (client.sendall(payload), client.shutdown(socket.SHUT_WR)))
        sender.start()
        chunks = []
        rng = random.Random(3)
        while data := client.recv(rng.choice((100, 4096, 65536))):
            chunks.append(data)
            if len(chunks) % 40 == 0:
                time.sleep(0.005)  # a reader that stalls now and then: the point of the test
        sender.join(DEADLINE)
    assert digest(b"".join(chunks)) == digest(payload)


def test_messages_of_every_size_in_flight_at_once_keep_their_order(proxy, backend):
    """Sizes from a byte to beyond the buffers, many in flight, so a
    direction moves between messages and bulk while data is queued."""
    p = proxy([backend().address])
    rng = random.Random(7)
    sizes = [rng.choice((1, 150, 1500, 16 * 1024, 16 * 1024 + 1, 70000, 300000)) for _ in range(400)]
    payload = b"".join(os.urandom(size) for size in sizes)
    with p.connect() as client:
        received = []
        reader = threading.Thread(target=lambda: received.append(recv_all(client)))
        reader.start()
        offset = 0
        for size in sizes:
            client.sendall(payload[offset:offset + size])
            offset += size
        client.shutdown(socket.SHUT_WR)
        reader.join(DEADLINE * 3)
    assert received and digest(received[0]) == digest(payload)


def test_hundreds_of_relays_bursting_at_once_all_arrive_whole(proxy):
    """More relays receive at the same moment than a loop has buffers to
    begin with, so receives wait for buffers to come back."""
    payloads = [os.urandom(48 * 1024) for _ in range(400)]

    async def echo(reader, writer):
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
        writer.close()

    async def one(port, payload, connected, start):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        connected.release()
        await start.wait()
        writer.write(payload)
        await writer.drain()
        writer.write_eof()
        reply = await asyncio.wait_for(reader.read(), DEADLINE * 3)
        writer.close()
        return reply

    async def all_at_once():
        # A backlog for every client at once: the test's own backend must not
        # be what turns connects away.
        server = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=len(payloads))
        backend_port = server.sockets[0].getsockname()[1]
        p = await asyncio.to_thread(proxy, [f"127.0.0.1:{backend_port}"])
        connected, start = asyncio.Semaphore(0), asyncio.Event()
        tasks = [asyncio.create_task(one(p.port, payload, connected, start)) for payload in payloads]
        for _ in payloads:
            await asyncio.wait_for(connected.acquire(), DEADLINE)
        start.set()
        replies = await asyncio.gather(*tasks)
        server.close()
        return replies

    replies = asyncio.run(all_at_once())
    assert [digest(r) for r in replies] == [digest(q) for q in payloads]


class Collector:
    """A backend handler that keeps every byte a connection brings, once
    `may_read` is set."""

    def __init__(self):
        self.data = bytearray()
        self.lock = threading.Lock()
        self.may_read = threading.Event()
        self.may_read.set()
        self.ended = threading.Event()

    def __call__(self, conn):
        self.may_read.wait(DEADLINE)
        while chunk := conn.recv(65536):
            with self.lock:
                self.data += chunk
        self.ended.set()

    def received(self):
        with self.lock:
            return bytes(self.data)


# A read stops short of an urgent mark, and a splice stops at it, with the
# bytes behind it already queued and no new event to come: they must still
# go on while the client waits. The urgent byte itself is not relayed.
@pytest.mark.parametrize("lead", [1000, 2 * 1024 * 1024], ids=["messages", "bulk"])
def test_bytes_behind_urgent_data_go_on_while_the_client_waits(proxy, backend, lead):
    collector = Collector()
    p = proxy([backend(collector).address])
    payload = os.urandom(lead)
    with p.connect() as client:
        client.sendall(payload)
        client.send(b"!", socket.MSG_OOB)
        client.sendall(b"after")
        wait_until(lambda: len(collector.received()) >= lead + len(b"after"),
                   what="the bytes behind the urgent mark")
        assert collector.received() == payload + b"after"


FIN_WAIT2 = 5  # Linux's number for the state


def end_is_queued_at_the_relay(client):
    """Whether the relay's host has taken every byte of `client`, its end of
    stream included."""
    return client.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == FIN_WAIT2


# The backend reads nothing until the client's bytes after the mark and its
# end of stream are all queued at the relay, so the relay reaches the mark
# with nothing but the end behind the data past it. Those bytes still go on,
# then the end.
@pytest.mark.parametrize("lead", [1000, 3 * 1024 * 1024], ids=["messages", "bulk"])
def test_bytes_behind_urgent_data_go_on_before_an_end_queued_behind_them(proxy, backend, lead):
    collector = Collector()
    collector.may_read.clear()
    p = proxy([backend(collector).address])
    payload, after = os.urandom(lead), os.urandom(100_000)
    with p.connect() as client:
        client.sendall(payload)
        client.send(b"!", socket.MSG_OOB)
        client.sendall(after)
        client.shutdown(socket.SHUT_WR)
        wait_until(lambda: end_is_queued_at_the_relay(client), what="the client's end queued at the relay")
        collector.may_read.set()
        assert collector.ended.wait(DEADLINE), "the backend never saw the end of stream"
    got = collector.received()
    assert (len(got), digest(got)) == (lead + len(after), digest(payload + after))


# The same with everything queued before the relay's first read: its
# connect is held (the backend's accept queue is full) until the client has
# sent its bytes, the urgent one and more, so one read stops at the mark and
# nothing but the reads that follow can find the rest.
def test_bytes_queued_around_an_urgent_mark_before_the_first_read_all_go_on(proxy):
    hole = BlackHole(free_port())
    try:
        p = proxy([f"127.0.0.1:{hole.port}"])
        with p.connect() as client:
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            wait_until(lambda: syn_sent_to(hole.port), what="the connect held at the backend")
            client.sendall(b"before")
            client.send(b"!", socket.MSG_OOB)
            client.sendall(b"after")
            conn = hole.let_in()
            conn.settimeout(DEADLINE)
            got = b""
            while len(got) < len(b"beforeafter"):
                chunk = conn.recv(65536)
                assert chunk, "the relay ended early"
                got += chunk
            assert got == b"beforeafter"
    finally:
        hole.close()


MESSAGES = 2000
MESSAGE = 12000  # below one receive, so the stream stays messages while it can


def test_messages_to_a_backend_that_keeps_pausing_arrive_whole_and_are_counted_once(proxy, backend):
    """Sends come back short and the rest waits in the relay, again and
    again, on the way that copies: every byte arrives once, and is counted
    once."""
    total = MESSAGES * MESSAGE
    received = hashlib.sha256()
    count = [0]
    done = threading.Event()

    def pause_and_read(conn):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
        conn.settimeout(0.05)
        while count[0] < total:
            time.sleep(0.5)  # a backend that stops reading: the point of the test
            until = time.monotonic() + 0.15
            while time.monotonic() < until and count[0] < total:
                try:
                    data = conn.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    return
                received.update(data)
                count[0] += len(data)
        done.set()

    b = backend(pause_and_read)
    p = proxy([b.address], token=TOKEN)
    rng = random.Random(11)
    sent = hashlib.sha256()
    with p.connect() as client:
        for _ in range(MESSAGES):
            message = rng.randbytes(MESSAGE)
            sent.update(message)
            client.sendall(message)
            time.sleep(0.001)  # messages, not a stream: the point of the test
        assert done.wait(DEADLINE * 3), f"{count[0]} of {total} bytes arrived"
    assert (count[0], received.hexdigest()) == (total, sent.hexdigest())
    series = metrics(p.webport, TOKEN)
    assert value(series, "melzo_backend_relayed_bytes_total", backend=b.address,
                 direction="to_backend") == total
