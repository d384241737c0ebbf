"""The admin HTTP service on the web port: token check, form values from the
query string and URL-encoded bodies, the three handlers, the server's own
replies and the listener's failure, over real HTTP against the real binary."""
import http.client
import json
import re
import resource
import socket
from urllib.parse import quote

import pytest

from conftest import (DEADLINE, admin_connect, assert_closed_by_peer, free_port, open_descriptors,
                      raw_exchange, read_reply, recv_all, wait_until)

# The admin service is the same whichever engine relays.
pytestmark = pytest.mark.one_data_path

TOKEN = "s3cret"
FORM = "application/x-www-form-urlencoded"
DATE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
HTTP_DATE = r"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT"


class Reply:
    def __init__(self, response):
        self.status = response.status
        self.headers = response.headers
        self.body = response.read()


def request(port, method, target, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        return Reply(conn.getresponse())
    finally:
        conn.close()


def reply_then_close(p, data):
    """Sends `data` on a new admin connection; gives the one reply (head
    lines, body), after which the server must end the connection at once."""
    with admin_connect(p) as s:
        s.sendall(data)
        reply = read_reply(s)
        assert_closed_by_peer(s)
    return reply


def head_and_body(response):
    head, _, body = response.partition(b"\r\n\r\n")
    return head.decode().split("\r\n"), body


def listing(p):
    reply = request(p.webport, "GET", "/backend/list?token=" + TOKEN)
    assert reply.status == 200
    return reply.body.decode()


def change_lines(p):
    return [line for line in p.m.err.lines() if " backend=" in line]


def assert_text_reply(reply, status, body):
    assert (reply.status, reply.body) == (status, body)
    assert reply.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert re.fullmatch(HTTP_DATE, reply.headers["Date"])


def assert_invalid_token(reply):
    assert_text_reply(reply, 400, b"Invalid token!")


def assert_listed_or_invalid_token(reply, status):
    """A list of the empty registry when the token was taken (200), the
    token's refusal when not (400)."""
    assert_text_reply(reply, status, {200: b"{}", 400: b"Invalid token!"}[status])


def test_list_of_an_empty_registry(proxy):
    p = proxy(token=TOKEN)
    assert_text_reply(request(p.webport, "GET", "/backend/list?token=" + TOKEN), 200, b"{}")


# Same length as the token and one byte off, at the end or in the middle:
# a comparison that skips a byte lets one of them in.
@pytest.mark.parametrize("query", ["", "?token=", "?token=wrong", "?token=S3CRET", "?token=s3cre",
                                   "?token=s3crets", "?token=+s3cret", "?Token=s3cret",
                                   "?token=s3creu", "?token=s3Xret"])
@pytest.mark.parametrize("path", ["/backend/list", "/backend/add", "/backend/delete"])
def test_wrong_or_missing_token_is_refused_without_a_trace(proxy, path, query):
    p = proxy(["10.0.0.1:80"], token=TOKEN)
    before = listing(p)
    backend = ("&" if query else "?") + "backend=10.0.0.1:80"
    assert_invalid_token(request(p.webport, "GET", path + query + backend))
    assert listing(p) == before
    assert change_lines(p) == []


@pytest.mark.parametrize("configured", [None, ""])
@pytest.mark.parametrize("query", ["", "?token=", "?token=anything"])
@pytest.mark.parametrize("path", ["/backend/list", "/backend/add", "/backend/delete"])
def test_no_admin_token_lets_nothing_pass(proxy, configured, path, query):
    p = proxy(["10.0.0.1:80"], token=configured)
    backend = ("&" if query else "?") + "backend=10.0.0.2:80"
    assert_invalid_token(request(p.webport, "GET", path + query + backend))
    assert change_lines(p) == []


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE", "OPTIONS", "BREW"])
def test_every_method_reaches_the_handler(proxy, method):
    p = proxy(token=TOKEN)
    reply = request(p.webport, method, f"/backend/add?token={TOKEN}&backend=10.0.0.9:80")
    assert_text_reply(reply, 200, b"ok")
    assert "10.0.0.9:80" in json.loads(listing(p))


def test_add_and_delete_round_trip_matches_the_registry_document(proxy):
    p = proxy(token=TOKEN)
    for address in ["10.0.0.3:80", "10.0.0.1:80", "10.0.0.2:80"]:
        reply = request(p.webport, "GET", f"/backend/add?token={TOKEN}&backend={address}")
        assert_text_reply(reply, 200, b"ok")
    assert listing(p) == (
        '{"10.0.0.1:80":{"State":0,"NextAddress":"10.0.0.2:80","PreAddress":"10.0.0.3:80"},'
        '"10.0.0.2:80":{"State":0,"NextAddress":"10.0.0.3:80","PreAddress":"10.0.0.1:80"},'
        '"10.0.0.3:80":{"State":0,"NextAddress":"10.0.0.1:80","PreAddress":"10.0.0.2:80"}}')

    reply = request(p.webport, "POST", "/backend/delete",
                    body=f"token={TOKEN}&backend=10.0.0.1:80", headers={"Content-Type": FORM})
    assert_text_reply(reply, 200, b"ok")
    assert listing(p) == (
        '{"10.0.0.2:80":{"State":0,"NextAddress":"10.0.0.3:80","PreAddress":"10.0.0.3:80"},'
        '"10.0.0.3:80":{"State":0,"NextAddress":"10.0.0.2:80","PreAddress":"10.0.0.2:80"}}')

    for address in ["10.0.0.2:80", "10.0.0.3:80"]:
        request(p.webport, "GET", f"/backend/delete?token={TOKEN}&backend={address}")
    assert listing(p) == "{}"
    p.m.wait_err("delete backend=10.0.0.3:80\n")
    assert [line[20:] for line in change_lines(p)] == [
        "add backend=10.0.0.3:80", "add backend=10.0.0.1:80", "add backend=10.0.0.2:80",
        "delete backend=10.0.0.1:80", "delete backend=10.0.0.2:80", "delete backend=10.0.0.3:80"]
    assert all(re.match(DATE, line) for line in change_lines(p))


@pytest.mark.parametrize("path,address", [("/backend/add", "10.0.0.1:80"),
                                          ("/backend/delete", "10.0.0.7:80")])
def test_change_that_changes_nothing_still_logs_and_says_ok(proxy, path, address):
    p = proxy(["10.0.0.1:80"], token=TOKEN)
    before = listing(p)
    reply = request(p.webport, "GET", f"{path}?token={TOKEN}&backend={address}")
    assert_text_reply(reply, 200, b"ok")
    assert listing(p) == before
    verb = path.rsplit("/", 1)[1]
    p.m.wait_err(f"{verb} backend={address}\n")
    assert [line[20:] for line in change_lines(p)] == [f"{verb} backend={address}"]


def test_backend_value_goes_to_the_registry_unchanged(proxy):
    p = proxy(token=TOKEN)
    address = " web<1>&co:80 "
    reply = request(p.webport, "GET", f"/backend/add?token={TOKEN}&backend={quote(address)}")
    assert_text_reply(reply, 200, b"ok")
    escaped = '" web\\u003c1\\u003e\\u0026co:80 "'
    assert listing(p) == f'{{{escaped}:{{"State":0,"NextAddress":{escaped},"PreAddress":{escaped}}}}}'
    p.m.wait_err("add backend=")
    assert change_lines(p)[0].endswith(f"add backend={address}")


@pytest.mark.parametrize("path", ["/backend/add", "/backend/delete"])
@pytest.mark.parametrize("backend", ["", "&backend=", "&backend"])
def test_change_without_a_backend_is_refused(proxy, path, backend):
    p = proxy(["10.0.0.1:80"], token=TOKEN)
    before = listing(p)
    reply = request(p.webport, "GET", f"{path}?token={TOKEN}{backend}")
    assert_text_reply(reply, 400, b"Missing backend address!")
    assert listing(p) == before
    assert change_lines(p) == []


@pytest.mark.parametrize("body_token,query_token,status", [
    (TOKEN, "wrong", 200),
    ("wrong", TOKEN, 400),
    (TOKEN, None, 200),
])
def test_form_body_comes_before_the_query(proxy, body_token, query_token, status):
    p = proxy(token=TOKEN)
    target = "/backend/list" + (f"?token={query_token}" if query_token else "")
    reply = request(p.webport, "POST", target, body=f"token={body_token}",
                    headers={"Content-Type": FORM})
    assert_listed_or_invalid_token(reply, status)


@pytest.mark.parametrize("method,content_type,read", [
    ("POST", FORM, True),
    ("PUT", FORM, True),
    ("PATCH", FORM, True),
    ("POST", "Application/X-WWW-Form-URLEncoded ; charset=UTF-8", True),
    ("DELETE", FORM, False),
    ("GET", FORM, False),
    ("POST", None, False),
    ("POST", "application/json", False),
    ("POST", "text/plain", False),
])
def test_which_bodies_carry_form_values(proxy, method, content_type, read):
    p = proxy(token=TOKEN)
    headers = {"Content-Type": content_type} if content_type else {}
    reply = request(p.webport, method, "/backend/delete",
                    body=f"token={TOKEN}&backend=10.0.0.1:80", headers=headers)
    if read:
        assert_text_reply(reply, 200, b"ok")
    else:
        assert_invalid_token(reply)


def test_multipart_and_json_bodies_are_not_read(proxy):
    p = proxy(token=TOKEN)
    boundary = "xYzZy"
    multipart = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n"
                 f"{TOKEN}\r\n--{boundary}--\r\n")
    for body, content_type in [(multipart, f"multipart/form-data; boundary={boundary}"),
                               (json.dumps({"token": TOKEN}), "application/json")]:
        assert_invalid_token(request(p.webport, "POST", "/backend/list", body=body,
                                     headers={"Content-Type": content_type}))
        reply = request(p.webport, "POST", "/backend/list?token=" + TOKEN, body=body,
                        headers={"Content-Type": content_type})
        assert_text_reply(reply, 200, b"{}")


@pytest.mark.parametrize("configured,sent,status", [
    ("a+b", "a+b", 400),
    ("a+b", "a%2Bb", 200),
    ("a b", "a+b", 200),
    ("a;b", "a;b", 400),
    ("a;b", "a%3Bb", 200),
    ("a;b", "a%3bb", 200),
    ("a&b", "a%26b", 200),
    ("a%b", "a%25b", 200),
])
def test_token_encodings(proxy, configured, sent, status):
    p = proxy(token=configured)
    assert_listed_or_invalid_token(request(p.webport, "GET", "/backend/list?token=" + sent), status)


@pytest.mark.parametrize("query,status", [
    (f"token={TOKEN}&token=wrong", 200),
    (f"token=wrong&token={TOKEN}", 400),
    (f"token={TOKEN};token=wrong", 200),
    (f"token={TOKEN}%zz", 400),
    (f"token={TOKEN}%", 400),
    (f"token=%zz&token={TOKEN}", 200),
    (f"to%zzken=x&token={TOKEN}", 200),
    (f"&&;token={TOKEN}&", 200),
])
def test_query_pieces(proxy, query, status):
    p = proxy(token=TOKEN)
    assert_listed_or_invalid_token(request(p.webport, "GET", "/backend/list?" + query), status)


@pytest.mark.parametrize("size,status", [(10 * 1024 * 1024, 200), (10 * 1024 * 1024 + 1, 400)])
def test_form_body_limit(proxy, size, status):
    p = proxy(token=TOKEN)
    start = f"token={TOKEN}&pad="
    body = start + "x" * (size - len(start))
    reply = request(p.webport, "POST", "/backend/list", body=body, headers={"Content-Type": FORM})
    assert_listed_or_invalid_token(reply, status)


def test_query_still_counts_after_an_overlong_body(proxy):
    p = proxy(token=TOKEN)
    body = "pad=" + "x" * (10 * 1024 * 1024)
    reply = request(p.webport, "POST", "/backend/list?token=" + TOKEN, body=body,
                    headers={"Content-Type": FORM})
    assert_text_reply(reply, 200, b"{}")


@pytest.mark.parametrize("target", ["/backend/list/", "/Backend/list", "/backend", "/",
                                    "/backend/lis", "/backend/list%2F"])
def test_other_paths_are_not_found(proxy, target):
    p = proxy(token=TOKEN)
    reply = request(p.webport, "GET", target + "?token=" + TOKEN)
    assert_text_reply(reply, 404, b"404 page not found\n")
    assert reply.headers["X-Content-Type-Options"] == "nosniff"


@pytest.mark.parametrize("target,location", [
    (f"/backend//list?token={TOKEN}", f"/backend/list?token={TOKEN}"),
    (f"//backend/list?token={TOKEN}&x=//", f"/backend/list?token={TOKEN}&x=//"),
    (f"/backend/./list?token={TOKEN}", f"/backend/list?token={TOKEN}"),
    (f"/backend/x/../add?token={TOKEN}&backend=10.0.0.1:80",
     f"/backend/add?token={TOKEN}&backend=10.0.0.1:80"),
    ("/backend//list", "/backend/list"),
])
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_unclean_paths_are_redirected_without_running_a_handler(proxy, target, location, method):
    p = proxy(token=TOKEN)
    reply = request(p.webport, method, target)
    assert reply.status == 301
    assert reply.headers["Location"] == location
    assert listing(p) == "{}"
    assert change_lines(p) == []


def test_head_gives_the_headers_of_the_list_reply_without_a_body(proxy):
    p = proxy(["10.0.0.1:80", "10.0.0.2:80"], token=TOKEN)
    document = listing(p).encode()
    response = raw_exchange(p.webport, b"HEAD /backend/list?token=" + TOKEN.encode() +
                            b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, body = head_and_body(response)
    assert head[0] == "HTTP/1.1 200 OK"
    assert f"Content-Length: {len(document)}" in head
    assert "Content-Type: text/plain; charset=utf-8" in head
    assert body == b""


def test_asterisk_target_is_refused_and_the_connection_closed(proxy):
    p = proxy(token=TOKEN)
    head, body = reply_then_close(p, b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
    assert head[0] == "HTTP/1.1 400 Bad Request"
    assert "Connection: close" in head
    assert "Content-Length: 0" in head
    assert body == b""


@pytest.mark.parametrize("request_bytes", [
    b"NOT HTTP AT ALL\r\n\r\n",
    b"GET /backend/list HTTP/1.1\r\nHost x\r\n\r\n",
    b"POST /backend/list HTTP/1.1\r\nHost: x\r\nContent-Length: nine\r\n\r\n",
])
def test_malformed_http_gets_bad_request_and_close(proxy, request_bytes):
    p = proxy(token=TOKEN)
    head, body = reply_then_close(p, request_bytes)
    assert head[0] == "HTTP/1.1 400 Bad Request"
    assert "Connection: close" in head
    assert body == b"400 Bad Request"


def test_requests_follow_one_another_on_a_persistent_connection(proxy):
    p = proxy(token=TOKEN)
    conn = http.client.HTTPConnection("127.0.0.1", p.webport, timeout=DEADLINE)
    try:
        replies = []
        for target in [f"/backend/add?token={TOKEN}&backend=10.0.0.1:80", "/nowhere",
                       f"/backend//list?token={TOKEN}", f"/backend/list?token={TOKEN}"]:
            conn.request("POST", target, body="ignored", headers={"Content-Type": "text/plain"})
            response = conn.getresponse()
            replies.append((response.status, response.read()))
            assert not response.will_close
    finally:
        conn.close()
    assert [status for status, _ in replies] == [200, 404, 301, 200]
    assert "10.0.0.1:80" in json.loads(replies[-1][1])


def test_http_1_0_connection_closes_after_the_reply(proxy):
    p = proxy(token=TOKEN)
    head, body = reply_then_close(p, b"GET /backend/list?token=" + TOKEN.encode() +
                                  b" HTTP/1.0\r\n\r\n")
    assert head[0].endswith("200 OK")
    assert body == b"{}"


def test_large_body_waits_for_continue(proxy):
    p = proxy(token=TOKEN)
    body = f"token={TOKEN}&backend=10.0.0.5:80".encode()
    with socket.create_connection(("127.0.0.1", p.webport), timeout=DEADLINE) as s:
        s.sendall(b"POST /backend/add HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  b"Content-Type: " + FORM.encode() + b"\r\nExpect: 100-continue\r\n"
                  b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(body)
        head, reply_body = head_and_body(recv_all(s))
    assert head[0] == "HTTP/1.1 200 OK"
    assert reply_body == b"ok"


def test_web_port_in_use_ends_the_process(melzo):
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as busy:
        busy.bind(("::", 0))
        busy.listen()
        webport = busy.getsockname()[1]
        m = melzo(["-port", str(free_port()), "-webport", str(webport)], token=TOKEN)
        assert m.wait_exit() == 1
    assert f"Start web server on port {webport}\n" in m.out.text()
    assert re.search("^" + DATE + "Web Listen error: .+", m.err.text(), re.M)


def run_out_of_descriptors(p, rounds_seen):
    """Holds admin connections while melzo may open only two more descriptors,
    until its accept has failed twice in a row for the `rounds_seen`-th time."""
    pid = p.m.proc.pid
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    in_use = open_descriptors(pid)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + 2, hard))
    held = [socket.create_connection(("127.0.0.1", p.webport), timeout=DEADLINE) for _ in range(8)]
    try:
        wait_until(lambda: p.m.err.text().count("; retrying in 10ms\n") == rounds_seen,
                   what=f"back-off round {rounds_seen}")
    finally:
        for s in held:
            s.close()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))


def test_accept_backs_off_while_descriptors_run_out(proxy):
    p = proxy(token=TOKEN)
    for rounds_seen in (1, 2):
        run_out_of_descriptors(p, rounds_seen)
        assert listing(p) == "{}"
    waits = re.findall("^" + DATE + r"http: Accept error: .+; retrying in (\d+m?s)$",
                       p.m.err.text(), re.M)
    second_round = waits.index("5ms", 1)
    assert waits[:2] == ["5ms", "10ms"]
    assert waits[second_round:second_round + 2] == ["5ms", "10ms"]
