"""The admin port against requests built to hurt it, over the real binary:
fields too large for the HTTP library, redirects too long to send, chunk
lines that never end, large bodies, more connections than it serves at once,
refusals while the client is still sending, redirects to unsafe paths,
targets that are not paths, a missing, doubled or invalid Host, bodies that
Transfer-Encoding cannot frame, and request lines with empty lines before
them or versions other than HTTP/1.0 and 1.1. A relay stays open through the
proxy to show that the proxy carries on."""
import socket
import threading

import pytest

from conftest import (ADMIN_SLOTS, DEADLINE, LIST, SANITIZERS, TOKEN, Relay, admin_connect,
                      assert_closed_by_peer, open_descriptors, peak_rss_kib, read_reply,
                      sockets_on, still_serving, wait_until)

# The admin service is the same whichever engine relays.
pytestmark = pytest.mark.one_data_path

# ThreadSanitizer's shadow memory multiplies whatever the process touches.
measures_memory = pytest.mark.skipif("thread" in SANITIZERS,
                                     reason="ThreadSanitizer multiplies the resident set")

FORM = "application/x-www-form-urlencoded"
# The longest field value and name the HTTP library can hold.
FIELD_MAX = 65533
MIB = 1024 * 1024


def accept_queue(port):
    return sum(queued for state, queued in sockets_on(port) if state == "0A")


def exchange(p, data):
    """Sends `data` on a new admin connection and reads the first reply."""
    with admin_connect(p) as s:
        s.sendall(data)
        return read_reply(s)


def refusal(p, data):
    """Like exchange, for a reply after which the server must end the connection."""
    with admin_connect(p) as s:
        s.sendall(data)
        reply = read_reply(s)
        assert_closed_by_peer(s)
        return reply


def header_named(lines, name):
    return next((line.split(":", 1)[1].strip() for line in lines[1:]
                 if line.lower().startswith(name.lower() + ":")), None)


def oversized_request(where, size):
    """A request whose field named by `where` is `size` bytes long."""
    big = b"a" * size
    start = b"POST /backend/list HTTP/1.1\r\nHost: x\r\n"
    if where == "value":
        return start + b"X-Big: " + big + b"\r\nContent-Length: 0\r\n\r\n"
    if where == "name":
        return start + big + b": v\r\nContent-Length: 0\r\n\r\n"
    if where == "content-type":
        return start + b"Content-Type: " + big + b"\r\nContent-Length: 0\r\n\r\n"
    assert where == "trailer"
    return start + b"Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Big: " + big + b"\r\n\r\n"


@pytest.mark.parametrize("size", [FIELD_MAX + 1, FIELD_MAX + 2, 100_000, 1_000_000])
@pytest.mark.parametrize("where", ["value", "name", "content-type", "trailer"])
def test_a_field_too_large_to_hold_gets_431_and_nothing_else_is_touched(served, where, size):
    p, relay = served
    lines, body = refusal(p, oversized_request(where, size))
    assert lines[0] == "HTTP/1.1 431 Request Header Fields Too Large"
    assert body == b"431 Request Header Fields Too Large"
    still_serving(p, relay)


@pytest.mark.parametrize("where", ["value", "name", "content-type", "trailer"])
def test_the_largest_field_that_fits_is_read(served, where):
    p, relay = served
    lines, body = exchange(p, oversized_request(where, FIELD_MAX))
    assert lines[0] == "HTTP/1.1 400 Bad Request" and body == b"Invalid token!"
    still_serving(p, relay)


@pytest.mark.parametrize("target,status,location_length", [
    ("//" + "b" * (FIELD_MAX - 1), 301, FIELD_MAX),
    ("//" + "b" * FIELD_MAX, 414, None),
    ("/./" + "b" * 200_000, 414, None),
    ("/./" + "\\" * 30_000, 414, None),
], ids=["longest", "one-more", "far-longer", "longer-once-encoded"])
def test_a_redirect_too_long_to_send_gets_414(served, target, status, location_length):
    p, relay = served
    lines, body = exchange(p, f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert int(lines[0].split()[1]) == status
    if location_length is None:
        assert body == b"414 URI Too Long"
    else:
        assert len(header_named(lines, "Location")) == location_length
    still_serving(p, relay)


def send_regardless(sock, data):
    """Sends `data` in the background; the server may stop reading and reset."""

    def send():
        try:
            sock.sendall(data)
        except OSError:
            pass

    sender = threading.Thread(target=send)
    sender.start()
    return sender


def read_to_the_end(sock):
    """Everything the server sends until it ends the connection, by a close
    or a reset."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


@pytest.mark.parametrize("body", [
    b"a" * (8 * MIB),
    b"1\r\nx\r\n0\r\nX-Big: " + b"a" * (8 * MIB),
    b"0\r\n" + b"X-Small: a\r\n" * (8 * MIB // 12),
], ids=["chunk-size-line", "trailer", "trailer-section"])
@measures_memory
def test_a_chunk_line_or_trailer_that_never_ends_is_refused_with_bounded_memory(served, body):
    p, relay = served
    before = peak_rss_kib(p.m.proc.pid)
    with admin_connect(p) as s:
        s.sendall(b"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        sender = send_regardless(s, body)
        reply = read_to_the_end(s)
        sender.join(DEADLINE)
    growth = peak_rss_kib(p.m.proc.pid) - before
    print(f"peak resident set grew by {growth} KiB")
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:300]
    assert growth < 2 * 1024
    still_serving(p, relay)


TEN_MIB_OF_PAIRS = b"a&" * (5 * MIB)


@pytest.mark.parametrize("query_token,content_type,body,status,reply_body,most_kib", [
    ("wrong", FORM, TEN_MIB_OF_PAIRS, 400, b"Invalid token!", 2 * len(TEN_MIB_OF_PAIRS) // 1024),
    ("wrong", FORM, TEN_MIB_OF_PAIRS[:-16] + f"&token={TOKEN}".encode(), 200, b"{\"",
     2 * len(TEN_MIB_OF_PAIRS) // 1024),
    (TOKEN, "text/plain", TEN_MIB_OF_PAIRS, 200, b"{\"", 2 * 1024),
], ids=["form", "form-token-last", "not-a-form"])
@measures_memory
def test_a_large_body_costs_at_most_twice_its_size_and_nothing_unless_a_form(
        served, query_token, content_type, body, status, reply_body, most_kib):
    p, relay = served
    before = peak_rss_kib(p.m.proc.pid)
    lines, got = exchange(p, f"POST /backend/list?token={query_token} HTTP/1.1\r\nHost: x\r\n"
                             f"Content-Type: {content_type}\r\n"
                             f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    growth = peak_rss_kib(p.m.proc.pid) - before
    print(f"peak resident set grew by {growth} KiB for {len(body) // 1024} KiB of body")
    assert int(lines[0].split()[1]) == status and got.startswith(reply_body), got[:100]
    assert growth < most_kib
    still_serving(p, relay)


def test_connections_beyond_the_cap_wait_unaccepted_until_earlier_ones_close(served):
    p, relay = served
    pid = p.m.proc.pid
    baseline = open_descriptors(pid)
    idle = [admin_connect(p) for _ in range(200)]
    try:
        wait_until(lambda: open_descriptors(pid) - baseline + accept_queue(p.webport) >= len(idle),
                   what="every admin connection accepted or queued")
        accepted = open_descriptors(pid) - baseline
        print(f"{accepted} of {len(idle)} admin connections accepted")
        assert accepted <= ADMIN_SLOTS
        fresh = Relay(p)
        assert fresh.echoes() and relay.echoes()
        fresh.sock.close()

        for s in idle[:100]:
            s.close()
        waiting = idle[100:]
        for s in waiting:
            s.sendall(LIST.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
        for s in waiting:
            lines, body = read_reply(s)
            assert lines[0] == "HTTP/1.1 200 OK" and body.startswith(b"{")
    finally:
        for s in idle:
            s.close()


@pytest.mark.parametrize("request_bytes,status", [
    (b"NOT HTTP AT ALL\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * MIB + b"\r\n\r\n", 431),
    (b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (FIELD_MAX + 1) + b"\r\n\r\n", 431),
], ids=["malformed", "header-too-large", "field-too-large"])
def test_a_refused_client_that_goes_on_sending_is_not_reset(served, request_bytes, status):
    p, relay = served
    pid = p.m.proc.pid
    baseline = open_descriptors(pid)
    with admin_connect(p) as s:
        s.sendall(request_bytes)
        lines, _ = read_reply(s)
        assert_closed_by_peer(s)
        for _ in range(16):
            s.sendall(b"x" * 4096)
        wait_until(lambda: open_descriptors(pid) <= baseline, what="melzo to close its end")
        assert s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0, "the connection was reset"
    assert int(lines[0].split()[1]) == status
    still_serving(p, relay)


@pytest.mark.parametrize("target,location", [
    ("/./\\evil.example", "/%5Cevil.example"),
    ("//\\evil.example/x?a=\\b", "/%5Cevil.example/x?a=%5Cb"),
    ("/a/../%2e/\xc3\xa9\"<>[]{}|^`#?q=%zz&r=\xff",
     "/%2e/%C3%A9%22%3C%3E%5B%5D%7B%7D%7C%5E%60%23?q=%25zz&r=%FF"),
])
def test_a_redirect_encodes_what_may_not_stand_in_a_path(served, target, location):
    p, relay = served
    lines, body = exchange(p, b"GET " + target.encode("latin-1") + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    assert lines[0] == "HTTP/1.1 301 Moved Permanently" and body == b"Moved Permanently.\n"
    assert header_named(lines, "Location") == location


@pytest.mark.parametrize("request_line,status,body,stays_open", [
    ("CONNECT host:443 HTTP/1.1", 404, b"404 page not found\n", True),
    ("CONNECT 127.0.0.1:8082 HTTP/1.1", 404, b"404 page not found\n", True),
    (f"CONNECT /backend//list?token={TOKEN} HTTP/1.1", 301, b"Moved Permanently.\n", True),
    (f"GET http://x/backend/list?token={TOKEN} HTTP/1.1", 200, None, True),
    ("OPTIONS * HTTP/1.1", 400, b"", False),
    ("CONNECT * HTTP/1.1", 400, b"", False),
    ("GET host:443 HTTP/1.1", 400, b"400 Bad Request", False),
    ("GET backend/list HTTP/1.1", 400, b"400 Bad Request", False),
])
def test_targets_that_are_not_paths(served, request_line, status, body, stays_open):
    p, relay = served
    with admin_connect(p) as s:
        s.sendall(request_line.encode() + b"\r\nHost: x\r\n\r\n")
        lines, got = read_reply(s)
        assert int(lines[0].split()[1]) == status
        assert body is None or got == body
        if stays_open:
            s.sendall(LIST)
            assert read_reply(s)[0][0] == "HTTP/1.1 200 OK"
        else:
            assert header_named(lines, "Connection") == "close"
            assert_closed_by_peer(s)


@pytest.mark.parametrize("path", ["/backend/list", "/backend/add", "/nowhere", "/backend//list"])
@pytest.mark.parametrize("headers", ["", "Connection: keep-alive\r\n", "Hostname: x\r\n"])
def test_http_1_1_without_host_is_refused(served, path, headers):
    p, relay = served
    target = f"{path}?token={TOKEN}&backend=10.0.0.9:80"
    lines, body = refusal(p, f"GET {target} HTTP/1.1\r\n{headers}\r\n".encode())
    assert lines[0] == "HTTP/1.1 400 Bad Request" and body == b"400 Bad Request"
    assert header_named(lines, "Connection") == "close"
    assert "backend=" not in p.m.err.text()


@pytest.mark.parametrize("version,host", [("1.1", "Host: \r\n"), ("1.1", "host: x\r\n"),
                                          ("1.0", ""), ("1.0", "Host: x\r\n")])
def test_a_host_or_http_1_0_is_served(served, version, host):
    p, relay = served
    request = f"GET /backend/list?token={TOKEN} HTTP/{version}\r\n{host}\r\n"
    lines, body = exchange(p, request.encode())
    assert lines[0] == f"HTTP/{version} 200 OK" and body.startswith(b"{")


def add_request(backend, *headers, body=b""):
    head = f"POST /backend/add?token={TOKEN}&backend={backend} HTTP/1.1\r\nHost: x\r\n"
    return head.encode() + b"".join(h + b"\r\n" for h in headers) + b"\r\n" + body


SMUGGLED = add_request("10.9.9.9:1", b"Content-Length: 0")


@pytest.mark.parametrize("codings,status", [
    ([b"gzip"], 400),
    ([b"chunked, gzip"], 400),
    ([b"xchunked"], 400),
    ([b"identity"], 400),
    ([b""], 400),
    ([b"identity\r\n chunked"], 400),
    ([b"chunked, chunked"], 400),
    ([b"chunked", b"chunked"], 400),
    ([b"gzip, chunked"], 501),
    ([b"gzip", b"chunked"], 501),
], ids=["gzip", "chunked-then-gzip", "xchunked", "identity", "empty", "folded", "chunked-twice",
        "chunked-in-two-fields", "gzip-then-chunked", "gzip-then-chunked-in-two-fields"])
def test_a_body_that_transfer_encoding_cannot_frame_is_refused_and_never_run(served, codings,
                                                                             status):
    """The body is a whole request of its own: were the coding ignored, it
    would run after the first."""
    p, relay = served
    headers = [b"Transfer-Encoding: " + coding for coding in codings]
    lines, body = refusal(p, add_request("10.8.8.8:1", *headers, body=SMUGGLED))
    assert int(lines[0].split()[1]) == status
    assert header_named(lines, "Connection") == "close"
    assert "backend=" not in p.m.err.text()
    lines, listed = exchange(p, LIST)
    assert b"10.8.8.8" not in listed and b"10.9.9.9" not in listed
    still_serving(p, relay)


def test_transfer_encoding_from_http_1_0_is_refused(served):
    p, relay = served
    request = add_request("10.8.8.8:1", b"Transfer-Encoding: chunked", body=b"0\r\n\r\n")
    lines, _ = refusal(p, request.replace(b"HTTP/1.1", b"HTTP/1.0", 1))
    assert lines[0] == "HTTP/1.1 400 Bad Request"
    assert "backend=" not in p.m.err.text()


def test_a_chunked_body_is_read_and_the_next_request_follows(served):
    p, relay = served
    form = f"token={TOKEN}&backend=10.7.7.7:1".encode()
    chunked = f"{len(form):x}\r\n".encode() + form + b"\r\n0\r\n\r\n"
    request = (b"POST /backend/add HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
               b"Content-Type: application/x-www-form-urlencoded\r\n\r\n" + chunked)
    with admin_connect(p) as s:
        s.sendall(request)
        lines, body = read_reply(s)
        assert lines[0] == "HTTP/1.1 200 OK" and body == b"ok"
        s.sendall(LIST)
        lines, listed = read_reply(s)
        assert lines[0] == "HTTP/1.1 200 OK" and b"10.7.7.7:1" in listed


@pytest.mark.parametrize("host_lines", [
    "Host: x\r\nHost: x\r\n",
    "Host: x\r\nHost: y\r\n",
    "Host: a b\r\n",
    "Host: x/y\r\n",
    "Host: user@x\r\n",
    "Host: x:80:80\r\n",
    "Host: x:http\r\n",
    "Host: [::1\r\n",
    "Host: [::g]:80\r\n",
    "Host: caf\xc3\xa9\r\n",
], ids=["twice-alike", "twice", "space", "slash", "userinfo", "two-ports", "port-name",
        "unclosed-literal", "bad-literal", "non-ascii"])
@pytest.mark.parametrize("version", ["1.1", "1.0"])
def test_a_doubled_or_invalid_host_is_refused(served, host_lines, version):
    p, relay = served
    request = f"GET /backend/add?token={TOKEN}&backend=10.6.6.6:1 HTTP/{version}\r\n{host_lines}\r\n"
    lines, body = refusal(p, request.encode("latin-1"))
    assert lines[0] == "HTTP/1.1 400 Bad Request" and body == b"400 Bad Request"
    assert "backend=" not in p.m.err.text()


@pytest.mark.parametrize("host", ["127.0.0.1:8082", "[::1]:8082", "melzo.example", "x:", "a%2Db"])
def test_a_valid_host_is_served(served, host):
    p, relay = served
    lines, body = exchange(p, LIST.replace(b"Host: x", f"Host: {host}".encode()))
    assert lines[0] == "HTTP/1.1 200 OK" and body.startswith(b"{")


@pytest.mark.parametrize("before", [b"\r\n", b"\r\n\r\n", b"\n"], ids=["crlf", "two-crlf", "lf"])
def test_empty_lines_before_a_request_line_are_passed_over(served, before):
    p, relay = served
    with admin_connect(p) as s:
        for _ in range(2):
            s.sendall(before + LIST)
            lines, body = read_reply(s)
            assert lines[0] == "HTTP/1.1 200 OK" and body.startswith(b"{")


@pytest.mark.parametrize("version", ["1.2", "1.9"])
def test_a_later_http_1_minor_version_is_served_as_http_1_1(served, version):
    p, relay = served
    with admin_connect(p) as s:
        for request in (LIST.replace(b"HTTP/1.1", f"HTTP/{version}".encode()), LIST):
            s.sendall(request)
            lines, body = read_reply(s)
            assert lines[0] == "HTTP/1.1 200 OK" and body.startswith(b"{")


@pytest.mark.parametrize("version,status", [("2.0", 505), ("3.0", 505), ("0.9", 505),
                                            ("1.10", 400), ("2", 400)])
def test_other_http_versions_are_refused(served, version, status):
    p, relay = served
    request = f"GET /backend/add?token={TOKEN}&backend=10.5.5.5:1 HTTP/{version}\r\nHost: x\r\n\r\n"
    lines, body = refusal(p, request.encode())
    assert int(lines[0].split()[1]) == status
    assert lines[0].startswith("HTTP/1.1 ")
    if status == 505:
        assert body == b"505 HTTP Version Not Supported"
    assert "backend=" not in p.m.err.text()
