"""The backends the peers relay to, each started once for the whole run."""

import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parent
OPEN_FILES = 20000
# Ports of the HTTP backend for the many-backends figure.
BACKENDS_MANY = 1000


def bulk(lab):
    port = lab.port()
    proc = lab.start("iperf3", ["iperf3", "-s", "-p", str(port)])
    lab.wait_listening(proc, [port])
    return port


def http(lab, count):
    """One nginx answering a few bytes on count ports: the first serves the
    single-backend figures, all of them the many-backends one."""
    folder = lab.subfolder("http")
    ports = [lab.port() for _ in range(count)]
    listens = "\n".join(f"    listen 127.0.0.1:{p};" for p in ports)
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
    proc = lab.start("http", ["nginx", "-p", str(folder), "-c", str(conf), "-e", "stderr"])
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


def holding(lab):
    port = lab.port()
    proc = lab.start("holder", [sys.executable, str(BENCH / "holding_backend.py"), str(port)])
    lab.wait_listening(proc, [port])
    return port
