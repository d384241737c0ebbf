"""The backends the peers relay to, each started once for the whole run, and
the backend lists a fake cluster manager hands Melzo for the figures with
many backends."""

import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

BENCH = Path(__file__).resolve().parent
OPEN_FILES = 20000
# The registry sizes of the many-backends figures, and the one the relays are
# timed with while it is listed.
BACKEND_COUNTS = (1, 10_000, 100_000)
LISTED_BACKENDS = 100_000
# Where a listener bound to every address listens, so that each of many
# loopback addresses on its port is a backend of its own.
ANY_ADDRESS = "0.0.0.0"


def bulk(lab):
    port = lab.port()
    proc = lab.start("iperf3", ["iperf3", "-s", "-p", str(port)])
    lab.wait_listening(proc, [port])
    return port


def http(lab, cpus=None, name="http"):
    """One nginx answering a few bytes: on 127.0.0.1 for the single-backend
    figures, and on every address for the many-backends ones. Its two ports.
    cpus pins it."""
    folder = lab.subfolder(name)
    ports = [lab.port(), lab.port()]
    listens = f"    listen 127.0.0.1:{ports[0]};\n    listen {ANY_ADDRESS}:{ports[1]};"
    temp_paths = "\n".join(f"  {kind}_temp_path {folder}/{kind};"
                           for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = folder / "nginx.conf"
    conf.write_text(f"""
worker_processes 2;
worker_rlimit_nofile {OPEN_FILES};
daemon off;
pid {folder}/nginx.pid;
error_log stderr;
events {{ worker_connections {OPEN_FILES // 2}; }}
http {{
  access_log off;
{temp_paths}
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  server {{
{listens}
    location / {{ default_type text/plain; return 200 "hello\\n"; }}
  }}
}}
""")
    proc = lab.start(name, ["nginx", "-p", str(folder), "-c", str(conf), "-e", "stderr"], cpus=cpus)
    lab.wait_listening(proc, ports)
    return ports


def redis(lab):
    """An in-memory redis-server that never writes to disk."""
    port = lab.port()
    proc = lab.start("redis", ["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                               "--save", "", "--appendonly", "no", "--maxclients", "1000"])
    lab.wait_listening(proc, [port])
    return port


def mixed(lab, binary):
    """HTTP keep-alive and bulk streams on one port (mixed_backend.cpp)."""
    port = lab.port()
    proc = lab.start("mixed", [binary, str(port)])
    lab.wait_listening(proc, [port])
    return port


def holding(lab, host="127.0.0.1"):
    port = lab.port()
    proc = lab.start(f"holder-{port}", [sys.executable, str(BENCH / "holding_backend.py"), str(port), host])
    lab.wait_listening(proc, [port])
    return port


def spread_addresses(port, count):
    """`count` backend addresses that all reach a listener bound to every
    address on `port`: 127.0.0.1, then other loopback addresses."""
    return [f"127.{i // 62500}.{i // 250 % 250 + 1}.{i % 250 + 1}:{port}" if i else f"127.0.0.1:{port}"
            for i in range(count)]


class BackendList:
    """A cluster manager on loopback answering Melzo's one list request with
    `addresses`, one a line, for the with-block."""

    def __init__(self, addresses):
        body = "\n".join(addresses).encode()

        class Answer(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Answer)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/list"

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *_):
        self.server.shutdown()
        self.server.server_close()
