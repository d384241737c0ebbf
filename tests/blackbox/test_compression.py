"""/metrics compressed with gzip for a client that asks for it: the same
text, in far fewer bytes, to HTTP/1.1 in chunks and to HTTP/1.0 until the
close; a client that does not ask, or refuses gzip, gets the text as it is.
Either way the reply says that it varies by Accept-Encoding."""
import gzip
import http.client
import socket

import pytest

from conftest import DEADLINE, recv_all
from exposition import parse

pytestmark = pytest.mark.one_data_path

TOKEN = "gz"
BACKENDS = [f"127.0.0.1:{20000 + i}" for i in range(300)]


def scrape(port, accept_encoding=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    headers = {"Authorization": f"Bearer {TOKEN}"}
    if accept_encoding is not None:
        headers["Accept-Encoding"] = accept_encoding
    try:
        conn.request("GET", "/metrics", headers=headers)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def backend_series(body):
    return {key: v for key, v in parse(body).items() if key[0].startswith("melzo_backend_")}


@pytest.fixture
def served(proxy):
    return proxy(BACKENDS, token=TOKEN)


def test_metrics_come_gzipped_when_asked_for(served):
    status, headers, plain = scrape(served.webport)
    assert status == 200 and "Content-Encoding" not in headers
    assert headers["Vary"] == "Accept-Encoding"
    status, headers, packed = scrape(served.webport, "gzip, deflate, br")
    assert status == 200
    assert headers["Content-Encoding"] == "gzip" and headers["Vary"] == "Accept-Encoding"
    assert headers["Transfer-Encoding"] == "chunked"
    assert backend_series(gzip.decompress(packed)) == backend_series(plain)
    assert len(packed) * 5 < len(plain)


@pytest.mark.parametrize("accept_encoding", ["gzip;q=0", "identity", "br"])
def test_a_client_that_does_not_take_gzip_gets_the_text(served, accept_encoding):
    status, headers, body = scrape(served.webport, accept_encoding)
    assert status == 200 and "Content-Encoding" not in headers
    assert body.startswith(b"# HELP ")


def test_http_1_0_gets_the_gzip_stream_until_the_close(served):
    with socket.create_connection(("127.0.0.1", served.webport), timeout=DEADLINE) as s:
        s.sendall(f"GET /metrics HTTP/1.0\r\nAuthorization: Bearer {TOKEN}\r\n"
                  "Accept-Encoding: gzip\r\n\r\n".encode())
        reply = recv_all(s)
    head, body = reply.split(b"\r\n\r\n", 1)
    assert b"\r\nContent-Encoding: gzip" in head and b"chunked" not in head
    assert backend_series(gzip.decompress(body)) == backend_series(scrape(served.webport)[2])
