"""A registry of 100,000 backends, as a large deployment has, over the real
binary: failing over through all of them dead while the registry is listed
in a loop, scraping their metrics, and deleting them all."""
import json
import socket
import threading
import time

import pytest

from conftest import at_scale, DEADLINE, FAILED, SANITIZERS, admin_connect, list_server, peak_rss_kib, wait_until

TOKEN = "s3cret"
COUNT = 100_000
# Listing 100,000 backends takes a while on a sanitizer build that shares
# its one admin thread with a sweep probing them.
LIST_DEADLINE = 6 * DEADLINE
# A sanitizer's allocator keeps freed memory back, so that what the process
# holds says nothing of what it still uses.
measures_freed_memory = pytest.mark.skipif(bool(SANITIZERS),
                                           reason="a sanitizer's allocator keeps freed memory")


def dead_addresses(count):
    """Distinct loopback addresses on port 1, where nothing listens, so that
    every connect is refused at once."""
    return [f"127.{i // 62500 + 1}.{i // 250 % 250 + 1}.{i % 250 + 1}:1" for i in range(count)]


@pytest.fixture
def registry_of(proxy, backend):
    """Factory: registry_of(addresses) starts melzo with `addresses` fetched
    from a fake cluster manager, and waits until both its ports listen."""
    def start(addresses):
        body = "\n".join(addresses).encode()
        answer = b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body
        # 100,000 backends fetched and added take a sanitizer build on a
        # loaded machine well past the usual start.
        p = proxy(token=TOKEN, extra=["-url", list_server(backend, lambda target: answer)],
                  ready_within=3 * DEADLINE)
        return p
    return start


class Replies:
    """Reads replies off one connection, by Content-Length or in chunks."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        assert chunk, "the connection ended inside a reply"
        self.data += chunk

    def _take_until(self, mark):
        while (end := self.data.find(mark)) < 0:
            self._fill()
        taken, self.data = self.data[:end], self.data[end + len(mark):]
        return taken

    def _take(self, size):
        while len(self.data) < size:
            self._fill()
        taken, self.data = self.data[:size], self.data[size:]
        return taken

    def head(self):
        lines = self._take_until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        fields = {line.split(":", 1)[0].lower(): line.split(":", 1)[1].strip() for line in lines[1:]}
        return lines[0], fields

    def body(self, fields):
        """The body, and how many chunks it came in (0 when by length)."""
        if "content-length" in fields:
            return self._take(int(fields["content-length"])), 0
        assert fields.get("transfer-encoding") == "chunked", fields
        pieces = []
        while size := int(self._take_until(b"\r\n"), 16):
            pieces.append(self._take(size))
            assert self._take(2) == b"\r\n"
        assert self._take(2) == b"\r\n", "no trailers"
        return b"".join(pieces), len(pieces)

    def reply(self):
        status, fields = self.head()
        body, _ = self.body(fields)
        return status, body


def pipelined(p, requests):
    """Sends `requests` on one connection while reading back their replies;
    the status lines, in order."""
    with admin_connect(p) as s:
        sender = threading.Thread(target=s.sendall, args=(b"".join(requests),))
        sender.start()
        replies = Replies(s)
        statuses = [replies.reply()[0] for _ in requests]
        sender.join(DEADLINE)
    return statuses


def get(p, target, timeout=DEADLINE):
    with admin_connect(p, timeout) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        return Replies(s).reply()


def relay_echoes(p, timeout):
    with socket.create_connection(("127.0.0.1", p.port), timeout=timeout) as s:
        s.sendall(b"ping")
        return s.recv(4) == b"ping"


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


@at_scale
def test_relays_fail_over_through_every_dead_backend_and_go_on_while_all_are_listed(
        registry_of, backend):
    live = backend()
    p = registry_of(dead_addresses(COUNT) + [live.address])
    started = time.monotonic()
    # Each client tries dead backends, each refused at once and marked failed,
    # until it reaches the live one.
    assert relay_echoes(p, timeout=60)
    print(f"first relay after {time.monotonic() - started:.1f} s")
    wait_until(lambda: relay_echoes(p, timeout=60) and p.m.out.data.count(FAILED.encode()) == COUNT,
               timeout=120, what="every dead backend marked failed", interval=0)
    print(f"every dead backend failed after {time.monotonic() - started:.1f} s")

    listed = []
    listing = True

    def list_in_a_loop():
        while listing:
            status, body = get(p, f"/backend/list?token={TOKEN}", LIST_DEADLINE)
            assert status == "HTTP/1.1 200 OK"
            listed.append(len(body))

    lister = threading.Thread(target=list_in_a_loop)
    lister.start()
    try:
        took = []
        while len(listed) < 3 and lister.is_alive():
            begun = time.monotonic()
            assert relay_echoes(p, timeout=DEADLINE)
            took.append(time.monotonic() - begun)
        took.sort()
        print(f"{len(took)} relays while listing {len(listed)} times: "
              f"median {took[len(took) // 2] * 1000:.1f} ms, slowest {took[-1] * 1000:.1f} ms")
    finally:
        listing = False
        lister.join(LIST_DEADLINE)
    assert len(listed) >= 3, "the lists stopped"
    document = json.loads(get(p, f"/backend/list?token={TOKEN}", LIST_DEADLINE)[1])
    assert len(document) == COUNT + 1
    assert document[live.address]["State"] == 0


# The admin service's work on a large registry is the same on either data path.
@pytest.mark.one_data_path
@measures_freed_memory
def test_a_scrape_of_many_backends_comes_in_chunks_and_holds_little_memory(registry_of):
    p = registry_of(dead_addresses(COUNT))
    before = peak_rss_kib(p.m.proc.pid)
    with admin_connect(p) as s:
        s.sendall(f"GET /metrics?token={TOKEN} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        replies = Replies(s)
        status, fields = replies.head()
        # Left unread, the scrape holds up no other request.
        assert get(p, "/nowhere")[0] == "HTTP/1.1 404 Not Found"
        text, chunks = replies.body(fields)
    growth = peak_rss_kib(p.m.proc.pid) - before
    print(f"{len(text) / 1e6:.1f} MB in {chunks} chunks; peak resident set grew by {growth} KiB")
    assert status == "HTTP/1.1 200 OK"
    assert text.count(b"\nmelzo_backend_up{") == COUNT
    assert text.count(b"# TYPE melzo_backend_up gauge\n") == 1
    assert text.endswith(b"\n") and b"\nprocess_max_fds " in text
    assert chunks > 100
    assert growth < 16 * 1024


@pytest.mark.one_data_path
@measures_freed_memory
def test_memory_is_given_back_after_every_backend_is_deleted(registry_of):
    addresses = dead_addresses(COUNT)
    p = registry_of(addresses)
    full = vm_rss_kib(p.m.proc.pid)
    deletes = [f"GET /backend/delete?token={TOKEN}&backend={a} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
               for a in addresses]
    assert set(pipelined(p, deletes)) == {"HTTP/1.1 200 OK"}
    assert get(p, f"/backend/list?token={TOKEN}")[1] == b"{}"
    emptied = vm_rss_kib(p.m.proc.pid)
    print(f"resident set {full} KiB with {COUNT:,} backends, {emptied} KiB once all are deleted")
    assert emptied < full / 2
