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

from conftest import DEADLINE, recv_all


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
