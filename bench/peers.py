"""What is measured: a direct connection to the backend and each proxy, with
the configuration each proxy is started with."""

import os
from collections import namedtuple
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Callable, Optional

from backends import OPEN_FILES

# HAProxy keeps two descriptors per splice pipe on top of two per relay; fewer
# pipes than its default leave room for 9,500 relays within the limit, and one
# bulk stream needs only a few.
HAPROXY_MAXCONN = 9500
HAPROXY_MAXPIPES = 400

NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"

# Melzo reads these from its environment; a proxy gets only those its peer
# names, so a variable left in the operator's shell never changes what is
# measured.
MELZO_PREFIX = "MELZO_"


def melzo_command(binary, port, backends, webport):
    argv = [binary, "-port", str(port), "-webport", str(webport)]
    for b in backends:
        argv += ["-backend", f"127.0.0.1:{b}"]
    return argv


def melzo_argv(options, folder, port, backends, webport):
    return melzo_command(options.melzo, port, backends, webport)


def previous_melzo_argv(options, folder, port, backends, webport):
    """The build given by --previous, to show what a change did."""
    return melzo_command(options.previous, port, backends, webport)


def haproxy_argv(options, folder, port, backends, webport):
    servers = "\n".join(f"  server b{i} 127.0.0.1:{b}" for i, b in enumerate(backends))
    conf = folder / "haproxy.cfg"
    conf.write_text(f"""
global
  nbthread 2
  maxconn {HAPROXY_MAXCONN}
  maxpipes {HAPROXY_MAXPIPES}
defaults
  mode tcp
  option splice-auto
  maxconn {HAPROXY_MAXCONN}
  timeout connect 5s
  timeout client 10m
  timeout server 10m
frontend relay
  bind 127.0.0.1:{port}
  default_backend backends
backend backends
  balance leastconn
{servers}
""")
    return ["haproxy", "-db", "-f", str(conf)]


def nginx_argv(options, folder, port, backends, webport):
    servers = "\n".join(f"    server 127.0.0.1:{b};" for b in backends)
    conf = folder / "nginx.conf"
    conf.write_text(f"""
load_module {NGINX_STREAM_MODULE};
worker_processes 2;
worker_rlimit_nofile {OPEN_FILES};
daemon off;
pid {folder}/nginx.pid;
error_log stderr;
events {{ worker_connections {OPEN_FILES}; }}
stream {{
  upstream backends {{
    least_conn;
{servers}
  }}
  server {{
    listen 127.0.0.1:{port};
    proxy_pass backends;
  }}
}}
""")
    return ["nginx", "-p", str(folder), "-c", str(conf), "-e", "stderr"]


@dataclass(frozen=True)
class Peer:
    key: str  # as --peers names it
    name: str  # as the results name it
    argv: Optional[Callable] = None  # None: straight to the backend
    env: dict = field(default_factory=dict)

    @property
    def summary(self):
        variables = " ".join(f"{k}={v}" for k, v in self.env.items())
        return f"{self.name}, with {variables}" if variables else self.name

    @property
    def is_melzo(self):
        return self.argv is melzo_argv


DIRECT = Peer("direct", "direct")
MELZO = Peer("melzo", "Melzo (io_uring)", melzo_argv)
PEERS = [
    DIRECT,
    MELZO,
    Peer("melzo-epoll", "Melzo (epoll)", melzo_argv, {"MELZO_IO": "epoll"}),
    Peer("haproxy", "HAProxy", haproxy_argv),
    Peer("nginx", "nginx", nginx_argv),
    # Measured only when --previous names a build.
    Peer("previous", "previous Melzo (io_uring)", previous_melzo_argv),
    Peer("previous-epoll", "previous Melzo (epoll)", previous_melzo_argv, {"MELZO_IO": "epoll"}),
]
PREVIOUS_KEYS = ("previous", "previous-epoll")
BASELINES = ["HAProxy", "nginx"]

Endpoint = namedtuple("Endpoint", "port proc webport")


def proxy_env(peer, extra):
    inherited = {k: v for k, v in os.environ.items() if not k.startswith(MELZO_PREFIX)}
    return inherited | peer.env | extra


@contextmanager
def through(lab, options, peer, kind, backends, env=None, backend_list=None, cpus=None):
    """The endpoint to measure for peer in front of backends: its port, the
    proxy's process and its admin port (no process nor admin port for a
    direct connection). Melzo may take its backends from the URL of a
    backend list instead. cpus pins the proxy."""
    if peer.argv is None:
        yield Endpoint(backends[0], None, None)
        return
    port, webport = lab.port(), lab.port()
    name = f"{peer.key}-{port}"
    argv = peer.argv(options, lab.subfolder(name), port, backends, webport)
    if backend_list:
        assert peer.is_melzo, "only Melzo reads a backend list"
        argv += ["-url", backend_list]
    proc = lab.start(name, argv, open_files=OPEN_FILES, env=proxy_env(peer, env or {}), cpus=cpus)
    try:
        lab.wait_listening(proc, [port])
        yield Endpoint(port, proc, webport)
    finally:
        lab.stop(proc)
        said = [line for line in lab.log(proc).splitlines()
                if line.strip() and not line.startswith(("Starting server on port", "Start web server on port"))]
        if said:
            lab.note(f"{peer.name} in front of the {kind} backend",
                     f"printed {len(said)} line(s), the first: `{said[0][:240]}`")
