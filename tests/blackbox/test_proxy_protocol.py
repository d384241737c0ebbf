"""MELZO_PROXY_PROTOCOL read by real consumers: nginx with `listen ...
proxy_protocol` and HAProxy with `accept-proxy`, each answering with the
client address and port it took from the header, for both versions and for
clients of both address families."""
import shutil
import socket
import subprocess

import pytest

from conftest import DEADLINE, free_port, listening, recv_all, terminate, wait_until

NGINX_CONF = """
daemon off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log stderr;
events {{ worker_connections 64; }}
http {{
  log_format told '$proxy_protocol_addr:$proxy_protocol_port $proxy_protocol_server_addr:$proxy_protocol_server_port';
  access_log {folder}/told.log told;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  server {{
    listen 127.0.0.1:{port} proxy_protocol;
    location / {{
      default_type text/plain;
      return 200 "$proxy_protocol_addr:$proxy_protocol_port $proxy_protocol_server_addr:$proxy_protocol_server_port";
    }}
  }}
}}
"""

HAPROXY_CONF = """
global
  log stderr format raw local0
defaults
  mode http
  timeout connect 5s
  timeout client 10s
  timeout server 10s
frontend told
  bind 127.0.0.1:{port} accept-proxy
  http-request return status 200 content-type text/plain lf-string "%[src]:%[src_port] %[dst]:%[dst_port]"
"""


class Consumer:
    """nginx or HAProxy on a free loopback port, taking PROXY headers."""

    def __init__(self, kind, folder):
        self.kind, self.folder = kind, folder
        self.port = free_port()
        if kind == "nginx":
            conf = folder / "nginx.conf"
            conf.write_text(NGINX_CONF.format(folder=folder, port=self.port))
            argv = ["nginx", "-p", str(folder), "-c", str(conf), "-e", "stderr"]
        else:
            conf = folder / "haproxy.cfg"
            conf.write_text(HAPROXY_CONF.format(port=self.port))
            argv = ["haproxy", "-db", "-f", str(conf)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        wait_until(lambda: listening(self.port) or self.proc.poll() is not None, what=f"{kind} listening")
        assert self.proc.poll() is None, self.proc.stderr.read().decode()

    def logged(self):
        """What nginx logged of each request's header."""
        path = self.folder / "told.log"
        return path.read_text().splitlines() if path.exists() else []

    def stop(self):
        # A killed nginx master would leave its worker listening, orphaned.
        terminate(self.proc)


@pytest.fixture
def consumer(tmp_path):
    started = []

    def start(kind):
        if not shutil.which(kind):
            pytest.skip(f"needs {kind} (scripts/setup installs it)")
        c = Consumer(kind, tmp_path)
        started.append(c)
        return c

    yield start
    for c in started:
        c.stop()


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("family, host", [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")],
                         ids=["ipv4", "ipv6"])
@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("kind", ["nginx", "haproxy"])
def test_the_backend_learns_the_client_and_the_address_it_reached(proxy, consumer, kind, version,
                                                                  family, host):
    if family == socket.AF_INET6 and not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback here")
    backend = consumer(kind)
    p = proxy([f"127.0.0.1:{backend.port}"], env={"MELZO_PROXY_PROTOCOL": version})
    with socket.create_connection((host, p.port), timeout=DEADLINE) as client:
        own_host, own_port = client.getsockname()[:2]
        client.sendall(b"GET / HTTP/1.0\r\nHost: melzo\r\n\r\n")
        head, _, body = recv_all(client).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") or head.startswith(b"HTTP/1.0 200"), head
    told = f"{own_host}:{own_port} {host}:{p.port}"
    assert body.decode() == told
    if kind == "nginx":
        wait_until(lambda: backend.logged() == [told], what="nginx's access log line")
