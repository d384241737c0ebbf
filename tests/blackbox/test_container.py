"""The container image of packaging/Containerfile, built and run with podman:
Melzo relays as PID 1 under an unprivileged user, on epoll under the default
seccomp profile and on io_uring where the profile allows it, and `podman stop`
ends it with its SIGTERM.

The base image is Debian's debootstrap output when no debian:bookworm-slim is
at hand, since no image registry may be reachable. The base image's tar and
the built image (keyed by the source) are kept in pytest's cache directory, so
only the first run, and a run after the source changed, builds."""
import contextlib
import fcntl
import hashlib
import http.client
import json
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import uuid

import pytest

from conftest import DEADLINE, ROOT, SANITIZERS, Backend, Stream, exchange, free_port, wait_until
from exposition import metrics

# The container chooses its own data path; its build loads every core, so
# scripts/test runs it apart from the other tests.
pytestmark = [pytest.mark.one_data_path, pytest.mark.container]

BASE_IMAGE = "debian:bookworm-slim"
IMAGE = "localhost/melzo-test"
TOKEN = "container-t0ken"
BUILD_TIMEOUT = 3600  # a cold build installs a compiler and compiles on a shared machine
DEBIAN_SOURCES = """\
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""


def host_workarounds():
    """Options podman needs on hosts like the test machines: runc, since
    crun cannot use every host's cgroups, and open-file and process limits
    that runc may set (podman's defaults lie above what it may, and the
    container fails with "error setting rlimit")."""
    options = ["--runtime", "runc"]
    for name, which, most in (("nofile", resource.RLIMIT_NOFILE, 20000),
                              ("nproc", resource.RLIMIT_NPROC, 32768)):
        hard = resource.getrlimit(which)[1]
        limit = most if hard == resource.RLIM_INFINITY else min(hard, most)
        options += ["--ulimit", f"{name}={limit}:{limit}"]
    return options


def podman(*args, timeout=300, check=True):
    result = subprocess.run(["podman", *args], capture_output=True, text=True, timeout=timeout)
    if check:
        assert result.returncode == 0, f"podman {' '.join(args)}: {result.stdout}{result.stderr}"
    return result


def podman_can_run():
    """Why podman cannot run a container here, or None."""
    for tool in ("podman", "runc"):
        if shutil.which(tool) is None:
            return f"needs {tool} (Debian package {tool}; scripts/setup installs it)"
    try:
        info = podman("info", timeout=120, check=False)
    except subprocess.TimeoutExpired:
        return "podman info did not answer"
    return None if info.returncode == 0 else f"podman cannot run here: {info.stderr.strip()}"


@contextlib.contextmanager
def locked(cache):
    """Held by one pytest worker at a time, so that one of them builds and
    the others find the result."""
    with open(cache / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def make_base_image(cache):
    """debian:bookworm-slim, made with debootstrap unless podman has it."""
    if podman("image", "exists", BASE_IMAGE, check=False).returncode == 0:
        return
    tar = cache / "bookworm-minbase.tar"
    if not tar.exists():
        if shutil.which("debootstrap") is None:
            pytest.skip(f"no {BASE_IMAGE} image and no debootstrap to make one (Debian package "
                        "debootstrap; scripts/setup installs it)")
        if os.geteuid() != 0:
            pytest.skip(f"no {BASE_IMAGE} image, and debootstrap must run as root to make one")
        with tempfile.TemporaryDirectory(dir=cache) as work:
            rootfs = os.path.join(work, "rootfs")
            subprocess.run(["debootstrap", "--variant=minbase", "bookworm", rootfs,
                            "http://deb.debian.org/debian"],
                           check=True, capture_output=True, timeout=BUILD_TIMEOUT)
            # As the published slim image has it: the archive's sources,
            # no package lists and no downloaded packages.
            os.remove(os.path.join(rootfs, "etc/apt/sources.list"))
            with open(os.path.join(rootfs, "etc/apt/sources.list.d/debian.sources"), "w") as f:
                f.write(DEBIAN_SOURCES)
            subprocess.run(["sh", "-c", "rm -rf var/lib/apt/lists/* var/cache/apt/archives/*.deb "
                            "var/cache/apt/*.bin"], cwd=rootfs, check=True)
            partial = f"{tar}.partial"
            subprocess.run(["tar", "-C", rootfs, "--numeric-owner", "-cf", partial, "."],
                           check=True, timeout=BUILD_TIMEOUT)
            os.rename(partial, tar)
    podman("import", "--change", 'CMD ["bash"]', str(tar), BASE_IMAGE, timeout=BUILD_TIMEOUT)


def source_key():
    """A digest of everything the image's build reads from the source tree."""
    digest = hashlib.sha256()
    for top, dirs, files in os.walk(ROOT):
        relative = os.path.relpath(top, ROOT)
        dirs[:] = sorted(d for d in dirs if d not in (".git", ".pytest_cache", "__pycache__")
                         and not (relative == "." and d.startswith("build")))
        for name in sorted(files):
            path = os.path.join(top, name)
            if name == ".git" or not os.path.isfile(path):
                continue
            digest.update(os.path.join(relative, name).encode() + b"\0")
            with open(path, "rb") as f:
                digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()[:16]


def build_image(cache, tag):
    """The image of the source as it stands: from podman's store, from the
    cache directory, or built (and saved there)."""
    if podman("image", "exists", tag, check=False).returncode == 0:
        return
    saved = cache / f"image-{tag.rsplit(':', 1)[1]}.tar"
    if saved.exists():
        podman("load", "-i", str(saved), timeout=BUILD_TIMEOUT)
        return
    jobs = max(1, (os.cpu_count() or 2) // 2)  # the other tests run meanwhile
    podman("build", *host_workarounds(), "--pull=never", "--build-arg", f"BUILD_JOBS={jobs}",
           "-f", "packaging/Containerfile", "-t", tag, ROOT, timeout=BUILD_TIMEOUT)
    for old in cache.glob("image-*.tar"):
        old.unlink()
    partial = f"{saved}.partial"
    podman("save", "-o", partial, tag, timeout=BUILD_TIMEOUT)
    os.rename(partial, saved)


@pytest.fixture(scope="module")
def image(request):
    if SANITIZERS:
        pytest.skip("the image holds its own Release build: tested once, with the plain build")
    reason = podman_can_run()
    if reason:
        pytest.skip(reason)
    cache = request.config.cache.mkdir("melzo-container")
    tag = f"{IMAGE}:{source_key()}"
    with locked(cache):
        make_base_image(cache)
        build_image(cache, tag)
    return tag


class Container:
    """Melzo in a container on the host's network, attached: its output is
    the container's."""

    def __init__(self, image, *options):
        self.name = f"melzo-test-{uuid.uuid4().hex[:12]}"
        self.port, self.webport = free_port(), free_port()
        self.backend = Backend()
        self.proc = subprocess.Popen(
            ["podman", "run", "--rm", "--name", self.name, *host_workarounds(), "--network", "host",
             "--env", "MELZO_TOKEN", *options, image, "-port", str(self.port),
             "-webport", str(self.webport), "-backend", self.backend.address],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env={**os.environ, "MELZO_TOKEN": TOKEN})
        self.out = Stream(self.proc.stdout)
        self.err = Stream(self.proc.stderr)

    def wait_started(self):
        # Starting a container takes seconds on a loaded machine.
        wait_until(lambda: self.data_path() or self.proc.poll() is not None,
                   timeout=6 * DEADLINE, what="melzo's admin port in the container", interval=0.2)
        assert self.proc.poll() is None, self.out.text() + self.err.text()

    def data_path(self):
        try:
            series = metrics(self.webport, TOKEN)
        except (OSError, http.client.HTTPException, AssertionError):
            return None
        return {name: dict(labels) for name, labels in series}["melzo_build_info"]["data_path"]

    def relays(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
            return exchange(s, b"through the container\n") == b"through the container\n"

    def init_process(self):
        """The container's first process, seen from the host: its
        executable, real user id and process id in the container."""
        pid = podman("inspect", "--format", "{{.State.Pid}}", self.name).stdout.strip()
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f)
        return (os.readlink(f"/proc/{pid}/exe"), int(status["Uid"].split()[0]),
                int(status["NSpid"].split()[-1]))

    def stop(self):
        """`podman stop` with a grace period far above any wait here, so
        that a Melzo which ignored SIGTERM would show as killed (137)."""
        podman("stop", "--time", "60", self.name, timeout=120)
        return self.proc.wait(DEADLINE)

    def remove(self):
        podman("rm", "--force", "--ignore", self.name, timeout=120, check=False)
        self.proc.wait(DEADLINE)
        self.backend.close()


@pytest.fixture
def container(image):
    started = []

    def start(*options):
        c = Container(image, *options)
        started.append(c)
        return c

    yield start
    for c in started:
        c.remove()


def io_uring_profile(tmp_path):
    """podman's default seccomp profile with io_uring's calls allowed, as
    the README tells an operator to make it."""
    default = podman("info", "--format", "{{.Host.Security.SECCOMPProfilePath}}").stdout.strip()
    if not os.path.isfile(default):
        pytest.skip(f"podman names no seccomp profile file to extend ({default!r})")
    with open(default) as f:
        profile = json.load(f)
    profile["syscalls"].append({"names": ["io_uring_setup", "io_uring_enter", "io_uring_register"],
                                "action": "SCMP_ACT_ALLOW"})
    path = tmp_path / "melzo-seccomp.json"
    path.write_text(json.dumps(profile))
    return path


@pytest.mark.parametrize("seccomp, path, line", [
    (None, "epoll", "io_uring is unavailable (io_uring_setup: function not implemented); "
                    "relaying with epoll\n"),
    ("io_uring allowed", "io_uring", None),
    ("unconfined", "io_uring", None),
])
def test_melzo_relays_in_the_container_and_podman_stop_ends_it(container, tmp_path, seccomp,
                                                               path, line):
    options = []
    if seccomp == "unconfined":
        options = ["--security-opt", "seccomp=unconfined"]
    elif seccomp:
        options = ["--security-opt", f"seccomp={io_uring_profile(tmp_path)}"]
    c = container(*options)
    c.wait_started()
    assert c.data_path() == path, c.err.text()
    if line:
        assert line in c.err.text()
    else:
        assert "io_uring is unavailable" not in c.err.text()
    assert c.relays()
    exe, uid, pid = c.init_process()
    assert exe == "/usr/bin/melzo" and uid != 0 and pid == 1
    # PID 1 ignores a signal it has no handler for: ending on SIGTERM
    # (128 + 15) shows Melzo ended itself and was not killed.
    assert c.stop() == 143, c.out.text() + c.err.text()


def test_the_image_stops_melzo_with_sigterm_and_exposes_its_ports(image):
    config = podman("image", "inspect", "--format",
                    "{{.Config.StopSignal}} {{.Config.User}} {{json .Config.ExposedPorts}}", image)
    stop_signal, user, exposed = config.stdout.split(" ", 2)
    assert stop_signal == "SIGTERM"
    assert user.split(":")[0] not in ("", "0", "root"), user
    assert "5435/tcp" in exposed and "8082/tcp" in exposed
