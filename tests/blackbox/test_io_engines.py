"""The data path runs on io_uring where the kernel offers it and on epoll
elsewhere; MELZO_IO chooses. Whichever runs, a client is relayed alike, and
the metrics name it."""
import ctypes
import struct

import pytest

from conftest import has_io_uring
from exposition import metrics
from test_recovery import echoes

IO_URING_SETUP = 425  # the same number on every architecture Linux has
PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
TOKEN = "t0ken"
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
ENOSYS = 38


def refuse_io_uring():
    """A seccomp filter, as container runtimes install, under which
    io_uring_setup fails with ENOSYS; run in the child before exec."""
    load_number = (0x20, 0, 0, 0)  # the system call's number
    is_setup = (0x15, 0, 1, IO_URING_SETUP)
    refuse = (0x06, 0, 0, SECCOMP_RET_ERRNO | ENOSYS)
    allow = (0x06, 0, 0, SECCOMP_RET_ALLOW)
    program = b"".join(struct.pack("HBBI", *op) for op in (load_number, is_setup, refuse, allow))
    filters = ctypes.create_string_buffer(program)

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    fprog = Program(len(program) // 8, ctypes.cast(filters, ctypes.c_void_p))
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog)) != 0:
        raise OSError(ctypes.get_errno(), "seccomp")


def data_path_shown(p):
    [labels] = [dict(labels) for (name, labels) in metrics(p.webport, TOKEN)
                if name == "melzo_build_info"]
    return labels["data_path"]


@pytest.mark.parametrize("choice, uring", [(None, True), ("io_uring", True), ("epoll", False)])
def test_the_engine_runs_as_chosen(proxy, backend, choice, uring):
    env = {"MELZO_IO": choice} if choice else {"MELZO_IO": ""}
    p = proxy([backend().address], env=env, token=TOKEN)
    assert echoes(p)
    assert has_io_uring(p.m.proc.pid) == uring
    assert data_path_shown(p) == ("io_uring" if uring else "epoll")


def test_without_io_uring_the_data_path_falls_back_to_epoll(proxy, backend):
    p = proxy([backend().address], env={"MELZO_IO": ""}, preexec_fn=refuse_io_uring, token=TOKEN)
    p.m.wait_err(r"io_uring is unavailable \(io_uring_setup: function not implemented\); "
                 r"relaying with epoll\n")
    assert echoes(p)
    assert not has_io_uring(p.m.proc.pid)
    assert data_path_shown(p) == "epoll"


def test_io_uring_asked_for_but_unavailable_ends_the_process(melzo):
    m = melzo(["-port", "0", "-webport", "0"], env={"MELZO_IO": "io_uring"},
              preexec_fn=refuse_io_uring)
    assert m.wait_exit() == 1
    assert m.err.text().endswith("MELZO_IO=io_uring, but io_uring_setup: function not implemented\n")


def test_an_unknown_engine_is_refused(melzo):
    m = melzo(["-port", "0", "-webport", "0"], env={"MELZO_IO": "kqueue"})
    assert m.wait_exit() == 2
    assert m.err.text() == 'invalid value "kqueue" for MELZO_IO: io_uring or epoll\n'
    assert m.out.text() == ""
