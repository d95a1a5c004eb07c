"""Child processes of the Python tests, tied to the test process that starts them.

A test that crashes, or that CTest kills at its timeout, must not leave its dev store,
Redis, node or Prometheus running: every child is started with a preexec_fn that asks
the kernel to send it SIGKILL when the starting thread ends. The signal follows the
*thread* that forked, not the process: start children from the main thread (or one that
outlives them), never from a short-lived worker thread."""

import ctypes
import os
import signal
import subprocess

_PR_SET_PDEATHSIG = 1
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
_prctl.restype = ctypes.c_int


def die_with_this_process():
    """A preexec_fn for subprocess: the child gets SIGKILL when the calling thread ends,
    and exits at once (status 127) when this process already ended between the fork
    and the prctl, since the signal would then never come."""
    parent = os.getpid()

    def tie():
        if _prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0) != 0:
            os._exit(127)
        if os.getppid() != parent:
            os._exit(127)

    return tie


def start(args, **kwargs):
    """subprocess.Popen(args, **kwargs) with the child tied to the calling thread."""
    return subprocess.Popen(args, preexec_fn=die_with_this_process(), **kwargs)


def run(args, **kwargs):
    """subprocess.run(args, **kwargs) with the child tied to the calling thread."""
    return subprocess.run(args, preexec_fn=die_with_this_process(), **kwargs)
