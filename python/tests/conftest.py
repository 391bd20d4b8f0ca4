"""Fixtures of the Python package's tests: the library from a build folder, the vinet
program, a time bound for every test, and a loopback client/server pair."""
from __future__ import annotations

import os
import signal
import sys
from pathlib import Path

import pytest

PACKAGE_DIR = Path(__file__).resolve().parents[1]
REPO = PACKAGE_DIR.parent
sys.path.insert(0, str(PACKAGE_DIR))
if "VINET_BUILD_DIR" not in os.environ and "VINET_LIBRARY" not in os.environ:
    os.environ["VINET_BUILD_DIR"] = str(REPO / "build")

import vinet  # noqa: E402
from vinet import _dispatch  # noqa: E402

# No test may run longer than this, whatever it waits for.
TEST_LIMIT_S = 60
WAIT = 10.0  # the longest a test waits for one thing


def _overrun(signum, frame):
    raise TimeoutError(f"test ran longer than {TEST_LIMIT_S} s")


@pytest.fixture(autouse=True)
def time_bound():
    previous = signal.signal(signal.SIGALRM, _overrun)
    signal.setitimer(signal.ITIMER_REAL, TEST_LIMIT_S)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        # Nothing a test left open may reach the next one.
        for endpoint in _dispatch.endpoints():
            endpoint._close_hard()
        _dispatch.take_errors()


@pytest.fixture
def cli() -> str:
    path = os.environ.get("VINET_CLI") or str(Path(os.environ["VINET_BUILD_DIR"]) / "tools" / "vinet")
    if not os.access(path, os.X_OK):
        pytest.skip(f"the vinet program is not built ({path})")
    return path


class Pair:
    """A server, a client connected to it and the server's side of that connection."""

    def __init__(self, **server_args):
        self.server = vinet.Server(0, **server_args)
        self.client = vinet.connect("127.0.0.1", self.server.port, timeout=WAIT)
        self.peer = self.server.accept(timeout=WAIT)

    def close(self):
        self.client.close(graceful=False)
        self.server.close()


@pytest.fixture
def pair():
    p = Pair()
    yield p
    p.close()


def free_port() -> int:
    """A port nothing listens on."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
