"""asyncio support: the same connections, with coroutines that wait without blocking.

The running loop watches the library's event descriptor (``loop.add_reader`` on
V_InetGetEventDescriptor()) and dispatches the library's events when it becomes
readable, so vinet connections live beside any other asyncio code in one loop::

    server = vinet.aio.Server(0)
    conn = await vinet.aio.connect("127.0.0.1", server.port)
    peer = await server.accept()
    await conn.send_image(array)
    event = await peer.next_event(types=[vinet.EventType.IMAGE])
    window = await conn.create_win("title", "class", 0, 0, 0, 320, 240, 0)

The loop must run on the thread that imported vinet. Exceptions raised by callbacks
while the loop dispatches go to the loop's exception handler (logged by default).
"""
from __future__ import annotations

import asyncio
import inspect
from typing import Any, AsyncIterator, Awaitable, Callable, Optional, Sequence, Set, Union

from . import _dispatch
from .connection import (DEFAULT_TIMEOUT, Command, Connection, Event, MagGlassData, Response,
                         Server as _SyncServer, _set_result)
from .constants import Cmd, EventType, FileFormat, FrameType
from .errors import ConnectionClosed


class AsyncConnection:
    """A `Connection` whose waiting calls are coroutines. Sends return once their
    bytes have gone out to the socket (so a fast sender cannot fill memory); the
    wrapped blocking connection is ``.sync``. Async-iterate it for its events."""

    def __init__(self, conn: Connection) -> None:
        self.sync = conn

    def __getattr__(self, name: str) -> Any:
        # The rest of what does not wait (on_event, on_command, send_response,
        # set_max_frame_size, peer_name...) is the connection's.
        return getattr(self.sync, name)

    def __setattr__(self, name: str, value: Any) -> None:
        if name in ("on_event", "on_command"):
            setattr(self.sync, name, value)
        else:
            object.__setattr__(self, name, value)

    def __repr__(self) -> str:
        return f"<vinet.aio.AsyncConnection socket={self.sync.socket}>"

    @property
    def socket(self) -> int:
        return self.sync.socket

    @property
    def closed(self) -> bool:
        return self.sync.closed

    @property
    def close_status(self) -> Optional[int]:
        return self.sync.close_status

    @property
    def greeting(self) -> Optional[str]:
        return self.sync.greeting

    @property
    def peer_address(self) -> str:
        return self.sync.peer_address

    @property
    def queue_size(self) -> int:
        return self.sync.queue_size

    async def wait_for_greeting(self, timeout: Optional[float] = DEFAULT_TIMEOUT) -> str:
        """The greeting a vinet server sends each client first, once it has arrived."""
        def arrived() -> bool:
            if self.sync.greeting is None and self.sync.closed:
                raise ConnectionClosed("the connection closed before the greeting",
                                       self.sync.close_status)
            return self.sync.greeting is not None
        await _dispatch.wait_until_async(arrived, timeout, "greeting", self.sync._token)
        assert self.sync.greeting is not None
        return self.sync.greeting

    async def drain(self, timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """Waits until everything sent so far has gone out to the socket."""
        await _dispatch.wait_until_async(self.sync._drained, timeout, "room in the socket",
                                         self.sync._token)

    async def send_data(self, data: bytes, type: Union[FrameType, int, str] = FrameType.USER1,
                        timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """Sends one data frame and waits until it has gone out."""
        self.sync.send_data(data, type)
        await self.drain(timeout)

    async def send_raw(self, data: bytes, timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        self.sync.send_raw(data)
        await self.drain(timeout)

    async def send_image(self, image: Any, format: Union[FileFormat, int] = FileFormat.BMP,
                         timeout: Optional[float] = DEFAULT_TIMEOUT) -> int:
        """Sends an image (numpy array or Bitmap); returns the file size."""
        size = self.sync.send_image(image, format)
        await self.drain(timeout)
        return size

    async def send_sound(self, sound: Any, rate: int = 44100, channels: Optional[int] = None,
                         bits: Optional[int] = None,
                         timeout: Optional[float] = DEFAULT_TIMEOUT) -> int:
        size = self.sync.send_sound(sound, rate, channels, bits)
        await self.drain(timeout)
        return size

    async def _wait_response(self, key: Any, timeout: Optional[float]) -> Response:
        try:
            await _dispatch.wait_until_async(lambda: self.sync._response_ready(key), timeout,
                                             f"response to command {key[0]} #{key[1]}",
                                             self.sync._response_key(key))
        except BaseException:  # cancelled too: a late response becomes an event
            self.sync._abandon(key)
            raise
        return self.sync._take_response(key)

    async def send_command(self, code: int, *params: Any, extra: bytes = b"",
                           id: Optional[int] = None,
                           timeout: Optional[float] = DEFAULT_TIMEOUT) -> Response:
        """Sends a command and returns the peer's response (see
        `Connection.send_command`)."""
        key = self.sync._start_command(code, self.sync._command_sender(code, params, extra), id)
        return await self._wait_response(key, timeout)

    async def _command(self, code: Cmd, args: Sequence[Any], timeout: Optional[float]) -> Any:
        key = self.sync._start_command(code, self.sync._set_sender(code, args), None)
        return _set_result(code, await self._wait_response(key, timeout))

    # The remote-window command set, as on Connection.

    async def load(self, path: Optional[str], x: int = 0, y: int = 0, flags: int = 0, *,
                   timeout: Optional[float] = DEFAULT_TIMEOUT) -> Optional[int]:
        """LOAD: a window showing the image at ``path``; returns the window."""
        return await self._command(Cmd.LOAD, (path, x, y, flags), timeout)

    async def save(self, path: Optional[str], window: int, format: int = FileFormat.BMP,
                   param1: int = 0, param2: int = 0, flags: int = 0, *,
                   timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """SAVE: the window's bitmap saved as a file."""
        return await self._command(Cmd.SAVE, (path, window, format, param1, param2, flags),
                                   timeout)

    async def create_win(self, title: Optional[str], class_name: Optional[str], style: int = 0,
                         x: int = 0, y: int = 0, width: int = 0, height: int = 0,
                         parent: int = 0, *,
                         timeout: Optional[float] = DEFAULT_TIMEOUT) -> Optional[int]:
        """CREATE_WIN: a new window; returns it."""
        return await self._command(Cmd.CREATE_WIN, (title, class_name, style, x, y, width,
                                                    height, parent), timeout)

    async def size_win(self, window: int, x: int, y: int, width: int, height: int, *,
                       timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """SIZE_WIN: moves and sizes a window."""
        return await self._command(Cmd.SIZE_WIN, (window, x, y, width, height), timeout)

    async def close_win(self, window: int, *,
                        timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """CLOSE_WIN: closes a window."""
        return await self._command(Cmd.CLOSE_WIN, (window,), timeout)

    async def show_win(self, window: int, show: int = 1, *,
                       timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """SHOW_WIN: shows (or hides) a window."""
        return await self._command(Cmd.SHOW_WIN, (window, show), timeout)

    async def set_rect(self, window: int, kind: int, left: int, top: int, right: int,
                       bottom: int, *, timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """SET_RECT: sets a rectangle of a window."""
        return await self._command(Cmd.SET_RECT, (window, kind, left, top, right, bottom),
                                   timeout)

    async def attach_bitmap(self, window: int, bitmap: int, *,
                            timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """ATTACH_BITMAP: shows a bitmap the peer holds in a window."""
        return await self._command(Cmd.ATTACH_BITMAP, (window, bitmap), timeout)

    async def free_bitmap(self, bitmap: int, *,
                          timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """FREE_BITMAP: releases a bitmap the peer holds."""
        return await self._command(Cmd.FREE_BITMAP, (bitmap,), timeout)

    async def get_mag_glass_data(self, window: int, mask: bytes, first: int, last: int, *,
                                 timeout: Optional[float] = DEFAULT_TIMEOUT) -> MagGlassData:
        """GET_MAG_GLASS_DATA: magnifier pixels of the window's bitmap."""
        return await self._command(Cmd.GET_MAG_GLASS_DATA, (window, mask, first, last), timeout)

    async def next_event(self, timeout: Optional[float] = DEFAULT_TIMEOUT,
                         types: Optional[Sequence[EventType]] = None) -> Event:
        """The next queued event (see `Connection.next_event`)."""
        wanted = None if types is None else set(types)
        got: list = []

        def ready() -> bool:
            ev = self.sync._take_event(wanted)
            if ev is not None:
                got.append(ev)
            return bool(got)

        await _dispatch.wait_until_async(ready, timeout, "event", self.sync._token)
        return got[0]

    def __aiter__(self) -> AsyncIterator[Event]:
        return self._iterate()

    async def _iterate(self) -> AsyncIterator[Event]:
        while True:
            try:
                ev = await self.next_event(None)
            except ConnectionClosed:
                return
            yield ev
            if ev.type == EventType.CLOSE:
                return

    async def close(self, graceful: bool = True, timeout: Optional[float] = 10.0) -> None:
        """Closes the connection (see `Connection.close`), waiting without blocking."""
        conn = self.sync
        if not graceful or conn.closed:
            conn.close(graceful=False)
            return
        conn._begin_graceful_close()
        try:
            await _dispatch.wait_until_async(lambda: conn.closed, timeout, "close from the peer",
                                             conn._token)
        except TimeoutError:
            conn.close(graceful=False)

    async def wait_closed(self, timeout: Optional[float] = None) -> None:
        """Waits until the connection has ended."""
        await _dispatch.wait_until_async(lambda: self.sync.closed, timeout, "close",
                                         self.sync._token)

    async def __aenter__(self) -> "AsyncConnection":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close(graceful=exc[0] is None)


async def connect(host: str, port: int, *, timeout: Optional[float] = DEFAULT_TIMEOUT,
                  on_event: Optional[Callable[[Event], Any]] = None,
                  on_command: Optional[Callable[[Command], Any]] = None) -> AsyncConnection:
    """Connects to a vinet server; raises ConnectionRefused and the like on failure."""
    conn = Connection(on_event, on_command)
    conn._start_connect(host, port)
    try:
        await _dispatch.wait_until_async(conn._connected, timeout, f"connection to {host}:{port}",
                                         conn._token)
    except BaseException:
        conn._close_hard()
        raise
    conn._end_connect(host, port)
    return AsyncConnection(conn)


class Server:
    """A listening server whose `accept` is a coroutine; async-iterate it for its
    clients. Takes the arguments of `vinet.Server`; ``on_connect`` receives
    AsyncConnections, and may be a coroutine function: it then runs as a task."""

    def __init__(self, port: int = 0, *,
                 on_connect: Optional[Callable[[AsyncConnection], Any]] = None,
                 on_event: Optional[Callable[[Event], Any]] = None,
                 on_command: Optional[Callable[[Command], Any]] = None,
                 max_frame_size: int = 0) -> None:
        self._tasks: Set["asyncio.Task[Any]"] = set()

        def wrapped(conn: Connection) -> None:
            assert on_connect is not None
            result = on_connect(AsyncConnection(conn))
            if inspect.isawaitable(result):
                self._run(result)

        self.sync = _SyncServer(port, on_connect=None if on_connect is None else wrapped,
                                on_event=on_event, on_command=on_command,
                                max_frame_size=max_frame_size)
        self.port = self.sync.port

    def _run(self, awaitable: Awaitable[Any]) -> None:
        """Runs an on_connect coroutine as a task of the loop that dispatches; kept
        referenced until it ends (the loop holds tasks only weakly)."""
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            if inspect.iscoroutine(awaitable):
                awaitable.close()
            raise RuntimeError("an on_connect coroutine needs the asyncio loop to dispatch "
                               "vinet's events (await the server, not a blocking call)") from None
        task = loop.create_task(awaitable)  # type: ignore[arg-type]
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    @property
    def closed(self) -> bool:
        return self.sync.closed

    async def accept(self, timeout: Optional[float] = DEFAULT_TIMEOUT) -> AsyncConnection:
        await _dispatch.wait_until_async(self.sync._has_accepted, timeout, "client",
                                         self.sync._token)
        return AsyncConnection(self.sync._accepted.popleft())

    def __aiter__(self) -> AsyncIterator[AsyncConnection]:
        return self._iterate()

    async def _iterate(self) -> AsyncIterator[AsyncConnection]:
        while True:
            try:
                yield await self.accept(None)
            except ConnectionClosed:
                return

    async def serve_forever(self) -> None:
        """Lets the loop dispatch until the server closes."""
        await _dispatch.wait_until_async(lambda: self.sync.closed, None, "end", self.sync._token)

    def close(self, close_connections: bool = True) -> None:
        self.sync.close(close_connections)

    async def __aenter__(self) -> "Server":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        self.close()
