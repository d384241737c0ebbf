"""MELZO_ACCEPT_PROXY: every client begins with a PROXY header, which Melzo
reads before it chooses a backend. The client it names is the client for
the access log and for the header Melzo sends on, as a real HAProxy in
front and a real nginx behind see it; a client without a good header in
time is closed and counted, and no backend hears of it."""
import os
import shutil
import socket
import struct
import subprocess

import pytest

from conftest import (DEADLINE, TOKEN, access_lines, exchange, free_port, listening, recv_all, terminate,
                      wait_until)
from exposition import metrics, value

NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"

# nginx behind Melzo: it takes Melzo's header, logs the client it names and
# relays to an echo backend.
NGINX_CONF = """
daemon off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log stderr;
load_module {module};
events {{ worker_connections 64; }}
stream {{
  log_format told '$proxy_protocol_addr:$proxy_protocol_port';
  access_log {folder}/told.log told;
  server {{
    listen 127.0.0.1:{port} proxy_protocol;
    proxy_pass 127.0.0.1:{echo};
    proxy_half_close on;
  }}
}}
"""

# HAProxy in front of Melzo, as an edge balancer is.
HAPROXY_CONF = """
defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend edge
  bind 127.0.0.1:{port}
  default_backend melzo
backend melzo
  server melzo 127.0.0.1:{melzo} {send}
"""

# The client's own address, apart from the 127.0.0.1 that HAProxy and Melzo
# connect from, so that only a header can have told it.
CLIENT_HOST = "127.0.0.2"


def run_peer(argv, port, what):
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    wait_until(lambda: listening(port) or proc.poll() is not None, what=f"{what} listening")
    assert proc.poll() is None, proc.stderr.read().decode()
    return proc


@pytest.fixture
def peers(tmp_path):
    """Factory of HAProxy and nginx processes, stopped at teardown."""
    started = []

    def start(kind, conf, **values):
        if not shutil.which(kind):
            pytest.skip(f"needs {kind} (scripts/setup installs it)")
        if kind == "nginx" and not os.path.exists(NGINX_STREAM_MODULE):
            pytest.skip("needs nginx's stream module (libnginx-mod-stream)")
        port = free_port()
        path = tmp_path / f"{kind}.conf"
        path.write_text(conf.format(folder=tmp_path, port=port, module=NGINX_STREAM_MODULE, **values))
        argv = (["nginx", "-p", str(tmp_path), "-c", str(path), "-e", "stderr"] if kind == "nginx"
                else ["haproxy", "-db", "-f", str(path)])
        started.append(run_peer(argv, port, kind))
        return port

    yield start
    for proc in started:
        terminate(proc)


def client_from(host, port):
    c = socket.socket()
    c.bind((host, 0))
    c.settimeout(DEADLINE)
    c.connect(("127.0.0.1", port))
    return c


@pytest.mark.parametrize("send, accept, melzo_sends", [
    ("send-proxy", "v1", "v2"),
    ("send-proxy-v2", "v2", "v1"),
    ("send-proxy-v2", "any", "v2"),
    ("send-proxy", "any", "v1"),
])
def test_the_client_behind_haproxy_is_the_client_for_nginx_and_the_access_log(proxy, backend, peers, tmp_path,
                                                                             send, accept, melzo_sends):
    echo = backend()
    nginx = peers("nginx", NGINX_CONF, echo=echo.port)
    p = proxy([f"127.0.0.1:{nginx}"], token=TOKEN,
              env={"MELZO_ACCEPT_PROXY": accept, "MELZO_PROXY_PROTOCOL": melzo_sends, "MELZO_ACCESS_LOG": "stdout"})
    edge = peers("haproxy", HAPROXY_CONF, melzo=p.port, send=send)
    payload = os.urandom(300_000)
    with client_from(CLIENT_HOST, edge) as c:
        client_port = c.getsockname()[1]
        assert exchange(c, payload) == payload
    told = f"{CLIENT_HOST}:{client_port}"
    log = tmp_path / "told.log"
    wait_until(lambda: log.exists() and log.read_text().splitlines() == [told], what=f"nginx logging {told}")
    wait_until(lambda: access_lines(p.m.out), what="the access log line")
    [line] = access_lines(p.m.out)
    assert (line["client"], line["client_port"]) == (CLIENT_HOST, client_port)
    assert (line["bytes_from_client"], line["bytes_to_client"]) == (len(payload), len(payload))


def v2_header(command=0x21, family=0x11, body=None):
    body = body if body is not None else socket.inet_aton("10.9.8.7") + socket.inet_aton("192.0.2.1") + \
        struct.pack("!HH", 40000, 443)
    return b"\r\n\r\n\0\r\nQUIT\n" + bytes([command, family]) + struct.pack("!H", len(body)) + body


V1 = b"PROXY TCP4 10.9.8.7 192.0.2.1 40000 443\r\n"
TLVS = b"\x04\x00\x05hello" + b"\x05\x00\x02id"  # a NOOP and a unique id, to be skipped


# Header pieces sent one after another, then "ping". The client the log names.
GOOD = {
    "v1_with_the_first_bytes": (["v1"], [V1 + b"ping"], "10.9.8.7"),
    "v1_a_few_bytes_at_a_time": (["any"], [V1[:3], V1[3:20], V1[20:-1], V1[-1:] + b"pi", b"ng"], "10.9.8.7"),
    "v2_with_the_first_bytes": (["v2"], [v2_header() + b"ping"], "10.9.8.7"),
    "v2_with_tlvs_in_pieces": (["any"], [v2_header()[:10], v2_header(body=v2_header()[16:] + TLVS)[10:] + b"p",
                                         b"ing"], "10.9.8.7"),
    "v2_local_command": (["v2"], [v2_header(command=0x20, family=0, body=b"") + b"ping"], "127.0.0.1"),
}


@pytest.mark.parametrize("case", GOOD)
def test_bytes_after_the_header_are_relayed_and_the_header_names_the_client(proxy, backend, case):
    (accept,), pieces, client = GOOD[case]
    p = proxy([backend().address], env={"MELZO_ACCEPT_PROXY": accept, "MELZO_ACCESS_LOG": "stdout"})
    with p.connect() as c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # each piece a segment of its own
        for piece in pieces:
            c.sendall(piece)
        c.shutdown(socket.SHUT_WR)
        assert recv_all(c) == b"ping"
    wait_until(lambda: access_lines(p.m.out), what="the access log line")
    [line] = access_lines(p.m.out)
    assert line["client"] == client and line["end"] == "client_ended"
    assert line["bytes_from_client"] == 4


# What a client sends (then None: it ends its stream; "wait": it waits), and
# the reason it is counted under.
BAD = {
    "no_header": (b"GET / HTTP/1.0\r\n\r\n", "wait", "proxy_header_invalid"),
    "bytes_before_it": (b"\r\n" + V1, "wait", "proxy_header_invalid"),
    "v1_oversized": (b"PROXY TCP4 " + b"1" * 120 + b"\r\n", "wait", "proxy_header_invalid"),
    "v2_oversized": (v2_header(body=b"\0" * 12 + b"\x04\x10\x00" + b"\0" * 4096), "wait", "proxy_header_invalid"),
    "v2_a_datagram": (v2_header(family=0x12), "wait", "proxy_header_invalid"),
    "truncated": (v2_header()[:20], None, "proxy_header_missing"),
    "nothing": (b"", None, "proxy_header_missing"),
    "slow": (v2_header()[:20], "wait", "proxy_header_timeout"),
}


def test_a_client_without_a_good_header_in_time_is_closed_counted_and_reaches_no_backend(proxy, backend):
    b = backend()
    p = proxy([b.address], token=TOKEN, env={"MELZO_ACCEPT_PROXY": "any", "MELZO_ACCESS_LOG": "stdout"})
    clients = []
    for case, (sent, then, _) in BAD.items():
        c = p.connect()
        c.sendall(sent)
        if then is None:
            c.shutdown(socket.SHUT_WR)
        clients.append((case, c))
    # The slow one is closed at the header's time limit, 5 s after its accept.
    for case, c in clients:
        try:
            assert recv_all(c, timeout=DEADLINE) == b"", case
        except ConnectionResetError:
            pass  # closed with bytes unread
        c.close()
    series = metrics(p.webport, TOKEN)
    for reason in ("proxy_header_invalid", "proxy_header_missing", "proxy_header_timeout"):
        wanted = sum(1 for _, _, counted in BAD.values() if counted == reason)
        assert value(series, "melzo_clients_refused_total", reason=reason) == wanted, reason
    assert b.accepted == 0
    assert value(series, "melzo_backend_up", backend=b.address) == 1
    wait_until(lambda: len(access_lines(p.m.out)) == len(BAD), what="an access log line for each")
    assert sorted(line["refusal"] for line in access_lines(p.m.out)) == sorted(r for _, _, r in BAD.values())
    assert [line for line in p.m.out.lines() if not line.startswith(("{", "Start"))] == [], "no message"


def test_unset_nothing_is_read_ahead_of_the_client_and_nothing_is_counted(proxy, backend):
    p = proxy([backend().address], token=TOKEN)
    with p.connect() as c:
        c.sendall(V1 + b"ping")
        c.shutdown(socket.SHUT_WR)
        assert recv_all(c) == V1 + b"ping"
    assert "proxy_header" not in str(metrics(p.webport, TOKEN))
