"""The one set of C callbacks, the table of live endpoints, pumping events and waiting.

Callback objects: the library is given three ctypes thunks, made once when the package
is imported and kept alive in this module for the life of the process, whatever
happens to the Python objects they serve. Each connection is registered with a token
of its own as the C user data; a callback looks the token up here, so no Python object
is ever referenced by an address the library holds, and a socket handle reused by the
system after a close never reaches the wrong object.

Exceptions raised by application callbacks are never lost: each is kept for the thread
it happened on and raised by the call that made the library dispatch (a blocking wait,
a send), or, when an asyncio loop dispatched, passed to that loop's exception handler.

Events of the sending side (sent, queued) are raised by the library with the
connection's send lock held, on the sending thread; their application callbacks are
run only after the library call has returned, so that a callback may send again.
"""
from __future__ import annotations

import asyncio
import ctypes
import logging
import threading
import time
import weakref
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

from . import _lib
from ._lib import COMMAND_CALLBACK, INET_CALLBACK, RESPONSE_CALLBACK, lib

log = logging.getLogger("vinet")

_endpoints: Dict[int, Any] = {}
_endpoints_lock = threading.Lock()
_next_token = 1


def register(endpoint: Any) -> int:
    """Gives `endpoint` a token (its C user data) until `unregister`."""
    global _next_token
    with _endpoints_lock:
        token = _next_token
        _next_token += 1
        _endpoints[token] = endpoint
    return token


def unregister(token: int) -> None:
    with _endpoints_lock:
        _endpoints.pop(token, None)


def endpoints() -> List[Any]:
    with _endpoints_lock:
        return list(_endpoints.values())


class _ThreadState(threading.local):
    def __init__(self) -> None:
        self.errors: List[BaseException] = []
        self.deferred: List[Tuple[Callable[..., Any], tuple]] = []
        self.depth = 0  # library calls in progress on this thread
        self.dispatching: List[int] = []  # tokens whose callbacks run on this thread


_state = _ThreadState()


def report(exc: BaseException) -> None:
    """Keeps an exception raised inside a callback for the call that dispatched it."""
    _state.errors.append(exc)


def defer(fn: Callable[..., Any], *args: Any) -> None:
    """Runs fn(*args) once the library call in progress on this thread has returned."""
    _state.deferred.append((fn, args))


def _run_deferred() -> None:
    while _state.deferred:
        fn, args = _state.deferred.pop(0)
        try:
            fn(*args)
        except BaseException as e:  # kept for the caller, like any callback's
            report(e)


def take_errors() -> List[BaseException]:
    errors, _state.errors = _state.errors, []
    return errors


def raise_errors() -> None:
    """Raises the first exception kept on this thread; later ones are logged."""
    errors = take_errors()
    if not errors:
        return
    for extra in errors[1:]:
        log.error("another exception in a vinet callback", exc_info=extra)
    raise errors[0]


class call:
    """Wraps one library call that may raise events on this thread: afterwards the
    deferred callbacks run, and the first exception of a callback is raised."""

    def __enter__(self) -> None:
        _state.depth += 1

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        _state.depth -= 1
        if _state.depth == 0:
            _run_deferred()
            if exc is None:
                raise_errors()


def dispatching(token: int) -> bool:
    """Whether this thread is inside a callback of the endpoint with ``token``."""
    return token in _state.dispatching


def _dispatch(token: Optional[int], method: str, *args: Any) -> None:
    try:
        with _endpoints_lock:
            endpoint = _endpoints.get(token or 0)
        if endpoint is not None:
            _state.dispatching.append(token or 0)
            try:
                getattr(endpoint, method)(*args)
            finally:
                _state.dispatching.pop()
    except BaseException as e:  # ctypes would print and drop it
        report(e)


@INET_CALLBACK
def _inet_thunk(socket: int, event: int, status: int, data: Optional[int], value: int,
                user: Optional[int]) -> None:
    _dispatch(user, "_on_inet", socket, event, status, data, value)


@COMMAND_CALLBACK
def _command_thunk(socket: int, code: int, cid: int, status: int, count: int,
                   params: Optional[int], extra_size: int, extra: Optional[int],
                   user: Optional[int]) -> None:
    _dispatch(user, "_on_command", socket, code, cid, status, count, params, extra_size, extra)


@RESPONSE_CALLBACK
def _response_thunk(socket: int, code: int, cid: int, status: int, result: int, count: int,
                    params: Optional[int], extra_size: int, extra: Optional[int],
                    user: Optional[int]) -> None:
    _dispatch(user, "_on_response", socket, code, cid, status, result, count, params,
              extra_size, extra)


INET_THUNK, COMMAND_THUNK, RESPONSE_THUNK = _inet_thunk, _command_thunk, _response_thunk


def user_data(token: int) -> ctypes.c_void_p:
    return ctypes.c_void_p(token)


# ---- waiting ----

_changed = threading.Condition()
# Counts the changes, under _changed: a waiter looks at what it waits for without
# holding _changed (its look takes a connection's lock, which a close holds while it
# notifies), and sleeps only when nothing has changed since it began to look.
_changes = 0
# Coroutines waiting, by what they wait for (None: anything), so that a response wakes
# only its own waiter and a thousand commands in flight cost no thousand wake-ups each.
_Entry = Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]", int]
_async_waiters: Dict[Any, Set[_Entry]] = {}
_readers: "weakref.WeakSet[asyncio.AbstractEventLoop]" = weakref.WeakSet()
# The longest a blocking wait lets the library wait at once, so that a change made by
# another thread (a send, a close) is seen soon even without an event here.
_PUMP_SLICE_MS = 50


def notify(key: Any = None) -> None:
    """Something that waiters on `key` (and waiters on anything) may wait for has
    changed."""
    _notify([key, None] if key is not None else [None])


def notify_all() -> None:
    """Something every waiter may wait for has changed (a connection has ended)."""
    _notify(list(_async_waiters))


def _notify(keys: List[Any]) -> None:
    global _changes
    with _changed:
        _changes += 1
        _changed.notify_all()
    if not _async_waiters:
        return
    me = threading.get_ident()
    for key in keys:
        for entry in list(_async_waiters.get(key, ())):
            loop, fut, thread = entry
            if loop.is_closed():  # its waiter can never run again
                _async_waiters[key].discard(entry)
            elif thread == me:
                if not fut.done():
                    fut.set_result(None)
            else:
                loop.call_soon_threadsafe(_wake, fut)


def _wake(fut: "asyncio.Future[None]") -> None:
    if not fut.done():
        fut.set_result(None)


def on_dispatch_thread() -> bool:
    return threading.get_ident() == _lib.dispatch_thread


def pump(timeout_ms: int = 0) -> int:
    """Dispatches what is pending (waiting up to timeout_ms for it) on the dispatch
    thread, and raises the first exception a callback raised meanwhile."""
    if not on_dispatch_thread():
        raise RuntimeError("vinet dispatches its events on the thread that imported it")
    with call():
        n = lib.V_InetProcessEvents(timeout_ms)
    return n


def wait_until(ready: Callable[[], bool], timeout: Optional[float], what: str,
               token: Optional[int] = None) -> None:
    """Blocks until ready() holds, dispatching events when on the dispatch thread.
    TimeoutError after `timeout` seconds (None: no limit). With `token`, what it waits
    for comes from that endpoint's events: RuntimeError inside one of its callbacks,
    where the library holds them until the callback has returned."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        with _changed:
            seen = _changes
        if ready():
            return
        if token is not None and dispatching(token):
            raise RuntimeError(f"vinet: no {what} can arrive inside a callback of the same "
                               "connection: its events wait until the callback has returned")
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            raise TimeoutError(f"vinet: no {what} within {timeout} s")
        slice_ms = _PUMP_SLICE_MS if left is None else max(0, min(_PUMP_SLICE_MS, int(left * 1000)))
        if on_dispatch_thread():
            pump(slice_ms)
        else:
            with _changed:
                if _changes == seen:
                    _changed.wait(slice_ms / 1000)


def _on_readable(loop: asyncio.AbstractEventLoop) -> None:
    with call_for_loop(loop):
        lib.V_InetProcessEvents(0)


class call_for_loop:
    """As `call`, but hands callbacks' exceptions to the loop's exception handler."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop

    def __enter__(self) -> None:
        _state.depth += 1

    def __exit__(self, *exc: Any) -> None:
        _state.depth -= 1
        if _state.depth:
            return
        _run_deferred()
        for e in take_errors():
            self.loop.call_exception_handler({
                "message": "exception in a vinet callback", "exception": e})


def ensure_reader(loop: asyncio.AbstractEventLoop) -> None:
    """Makes `loop` dispatch the library's events when its descriptor is readable."""
    if loop in _readers:
        return
    if not on_dispatch_thread():
        raise RuntimeError("vinet's asyncio support runs on the thread that imported vinet")
    fd = lib.V_InetGetEventDescriptor()
    if fd < 0:
        raise RuntimeError("the vinet library offers no event descriptor")
    loop.add_reader(fd, _on_readable, loop)
    _readers.add(loop)


async def wait_until_async(ready: Callable[[], bool], timeout: Optional[float], what: str,
                           key: Any = None) -> None:
    """As wait_until, for a coroutine: the loop dispatches the events meanwhile. It is
    woken by notify(key) and notify_all()."""
    loop = asyncio.get_running_loop()
    ensure_reader(loop)
    deadline = None if timeout is None else loop.time() + timeout
    me = threading.get_ident()
    while not ready():
        left = None if deadline is None else deadline - loop.time()
        if left is not None and left <= 0:
            raise TimeoutError(f"vinet: no {what} within {timeout} s")
        fut: "asyncio.Future[None]" = loop.create_future()
        entry = (loop, fut, me)
        group = _async_waiters.setdefault(key, set())
        group.add(entry)
        # A timer rather than asyncio.wait_for, which can swallow a cancellation that
        # meets a wake-up.
        timer = None if left is None else loop.call_later(left, _wake, fut)
        try:
            # A change that lands between ready() and here has already notified: look
            # again before sleeping.
            if ready():
                break
            await fut
        finally:
            group.discard(entry)
            if not group and _async_waiters.get(key) is group:
                del _async_waiters[key]
            if timer is not None:
                timer.cancel()
