"""Starting the library's socket layer once, and ending cleanly at exit."""
from __future__ import annotations

import atexit

from . import _dispatch
from ._lib import lib
from .constants import Result
from .errors import VinetError

_started = False


def start() -> None:
    global _started
    if _started:
        return
    if lib.V_InetStartUp() != Result.SUCCESS:
        raise VinetError(Result.FAILURE, "the socket layer cannot start")
    _started = True
    atexit.register(_stop)


def _stop() -> None:
    # Hard closes: peers see the connections end instead of hanging on them.
    for endpoint in _dispatch.endpoints():
        try:
            endpoint._close_hard()
        except Exception:
            pass
    lib.V_InetShutDown()
