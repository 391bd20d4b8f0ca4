"""Connections and servers, with the blocking API.

A `Connection` is one socket the library manages. Its events reach the application in
one of two ways: through ``on_event`` (called for every event, on the dispatch
thread), or, when no ``on_event`` is set, through a queue that `next_event` and
`events` (and, for asyncio, `AsyncConnection`) read. The queue keeps received
messages and the close; progress events (sent, queued, receive start and progress)
reach ``on_event`` only.

Received commands go to ``on_command`` when one is set: it is called with the
`Command`, and what it returns is sent back as the response (see `Command.respond`);
otherwise they are queued as COMMAND events for the application to answer. Responses
to `send_command` and the command-set methods are matched to their command by code and
identifier; any other response is queued as a RESPONSE event.

Blocking calls dispatch the library's events while they wait when they run on the
thread that imported vinet (the dispatch thread); on another thread they wait for that
thread to dispatch. Inside one of a connection's own callbacks the library holds that
connection's events until the callback has returned: a wait there for its events,
a response or its close raises RuntimeError at once, and a graceful close returns
without waiting.
"""
from __future__ import annotations

import collections
import ctypes
import os
import socket as _socket
import threading
from dataclasses import dataclass
from typing import (Any, Callable, Deque, Dict, Iterator, List, NamedTuple, Optional,
                    Sequence, Set, Tuple, Union)

from . import _dispatch, _lib
from ._lib import SOCKET, lib
from .constants import Cmd, EventType, FileFormat, FrameType, GREETING, Result
from .errors import (CommandError, ConnectionClosed, ImageError, VinetError, check, error)
from .images import HAS_NUMPY, Bitmap, image_from_record
from .params import Int, Packet, UInt, plain, read_parameters
from .sound import Sound

DEFAULT_TIMEOUT = 30.0

# Events that are queued for next_event/events when no on_event callback is set.
_QUEUED = {EventType.CLOSE, EventType.IMAGE, EventType.MMDATA, EventType.SOUND,
           EventType.USER1, EventType.USER2, EventType.USER3, EventType.USER4,
           EventType.COMMAND, EventType.RESPONSE}


@dataclass
class Event:
    """One event of a connection.

    ``data`` depends on the type: bytes for MMDATA and USER1..USER4, an image (numpy
    array, or `Bitmap` without numpy) for IMAGE, a `Sound` for SOUND, a `Command` or
    `Response` for COMMAND and RESPONSE, None otherwise and on failures. ``status`` is
    the library's (INET_SUCCESS or a result code), ``value`` its number (a length, a
    byte count). ``raw`` marks USER1 bytes that came outside any frame.
    """
    type: EventType
    status: int
    value: int
    data: Any
    connection: "Connection"
    raw: bool = False

    @property
    def ok(self) -> bool:
        return self.status == Result.SUCCESS

    def __repr__(self) -> str:
        data = self.data
        if isinstance(data, (bytes, bytearray)) and len(data) > 32:
            shown = f"<{len(data)} bytes: {bytes(data[:16])!r}...>"
        elif hasattr(data, "shape") and hasattr(data, "dtype"):
            shown = f"<array {tuple(data.shape)} {data.dtype}>"
        else:
            shown = repr(data)
        raw = ", raw" if self.raw else ""
        return (f"Event({self.type.name}, status={self.status}, value={self.value}, "
                f"data={shown}{raw})")


class Response(NamedTuple):
    """A response from the peer: its command's code and identifier, the result word,
    the typed parameters and the extra block. ``status`` is INET_ERR_INVALID_DATA when
    its parameter list did not fit the frame."""
    code: int
    id: int
    result: int
    params: List[Any]
    extra: bytes
    status: int = Result.SUCCESS

    @property
    def ok(self) -> bool:
        return self.status == Result.SUCCESS and self.result == Result.SUCCESS

    @property
    def values(self) -> List[Any]:
        """The parameters as plain Python values (None for a record without data)."""
        return plain(self.params)

    def raise_for_result(self) -> "Response":
        """Raises CommandError unless the response reports success."""
        if self.status != Result.SUCCESS:
            raise error(self.status, f"response to command {self.code} #{self.id}")
        if self.result != Result.SUCCESS:
            raise CommandError(self)
        return self


class MagGlassData(NamedTuple):
    """A magnifier-data response: the pixel bytes (32-bit little-endian 0x00RRGGBB
    colours), the mask and the block indices it answers."""
    pixels: bytes
    mask: bytes
    first: int
    last: int

    @property
    def colours(self) -> Any:
        """The colours: a numpy uint32 array with numpy, a list of ints without."""
        if HAS_NUMPY:
            import numpy as np
            return np.frombuffer(self.pixels, dtype="<u4").astype(np.uint32)
        return [int.from_bytes(self.pixels[i:i + 4], "little")
                for i in range(0, len(self.pixels) - 3, 4)]


def _counted(data: Union[bytes, bytearray, memoryview], what: str) -> bytes:
    """The bytes of ``data``, whose length the library takes as a 32-bit count: more
    would be cut to the low 32 bits and sent as if it were all (checked before any copy)."""
    size = memoryview(data).nbytes
    if size > 0xFFFFFFFF:
        raise error(Result.ERR_INVALID_PARAMETER, f"cannot send {what} of {size} bytes: "
                    "more than a 32-bit count")
    return bytes(data)


def _wrap_bytes(data: bytes) -> Tuple[int, Optional[bytes]]:
    return len(data), (data or None)


class Command:
    """A command from the peer. ``params`` holds its typed parameters (see vinet.params),
    ``values`` the same as plain Python values. Answer it once with `respond`."""

    def __init__(self, connection: "Connection", code: int, cid: int, status: int,
                 params: List[Any], extra: bytes) -> None:
        self.connection = connection
        self.code = code
        self.id = cid
        self.status = status
        self.params = params
        self.extra = extra
        self.responded = False

    @property
    def values(self) -> List[Any]:
        return plain(self.params)

    def __repr__(self) -> str:
        name = Cmd(self.code).name if self.code in Cmd._value2member_map_ else str(self.code)
        return f"Command({name}, id={self.id}, params={self.params!r})"

    def respond(self, *values: Any, result: int = Result.SUCCESS, extra: bytes = b"") -> None:
        """Sends the response. For the remote-window command set the values follow its
        response formats, sent by the library's own response wrappers:

        - LOAD, CREATE_WIN: one unsigned integer (the window; 0 when left out);
        - GET_MAG_GLASS_DATA: pixels (bytes), mask (bytes), first, last (ints);
        - the others: no values.

        Any other command code takes typed values as `Connection.send_response` does.
        """
        self.connection._respond_set(self.code, self.id, values, result, extra)
        self.responded = True


# The command set: name -> (code, the C wrapper, kinds of its arguments). Kinds: s a
# string, d a signed and u an unsigned 32-bit integer, m bytes sent as a count and
# their data.
_COMMAND_SET = {
    Cmd.LOAD: (lib.V_InetSendLoadCmd, "sddu"),
    Cmd.SAVE: (lib.V_InetSendSaveCmd, "sudddu"),
    Cmd.CREATE_WIN: (lib.V_InetSendCreateWinCmd, "ssuddddu"),
    Cmd.SIZE_WIN: (lib.V_InetSendSizeWinCmd, "udddd"),
    Cmd.CLOSE_WIN: (lib.V_InetSendCloseWinCmd, "u"),
    Cmd.SHOW_WIN: (lib.V_InetSendShowWinCmd, "ud"),
    Cmd.SET_RECT: (lib.V_InetSendSetRectCmd, "uddddd"),
    Cmd.ATTACH_BITMAP: (lib.V_InetSendAttachBitmapCmd, "uu"),
    Cmd.FREE_BITMAP: (lib.V_InetSendFreeBitmapCmd, "u"),
    Cmd.GET_MAG_GLASS_DATA: (lib.V_InetSendGetMagGlassDataCmd, "umdd"),
}

_NO_PARAM_RESPONSES = {
    Cmd.SAVE: lib.V_InetSendSaveRsp, Cmd.SIZE_WIN: lib.V_InetSendSizeWinRsp,
    Cmd.CLOSE_WIN: lib.V_InetSendCloseWinRsp, Cmd.SHOW_WIN: lib.V_InetSendShowWinRsp,
    Cmd.SET_RECT: lib.V_InetSendSetRectRsp, Cmd.ATTACH_BITMAP: lib.V_InetSendAttachBitmapRsp,
    Cmd.FREE_BITMAP: lib.V_InetSendFreeBitmapRsp,
}


def _c_args(kinds: str, args: Sequence[Any]) -> List[Any]:
    if len(args) != len(kinds):
        raise TypeError(f"expected {len(kinds)} arguments, got {len(args)}")
    out: List[Any] = []
    for kind, a in zip(kinds, args):
        if kind == "s":
            out.append(_lib.wstr(None if a is None else os.fspath(a)))
        elif kind == "d":
            out.append(int(Int(a)))
        elif kind == "u":
            out.append(int(UInt(a)))
        else:
            data = b"" if a is None else bytes(a)
            out.extend([len(data), data or None])
    return out


def _set_result(code: int, response: Response) -> Any:
    """What a command-set method returns for its response (raising on failure)."""
    response.raise_for_result()
    v = response.values
    if code in (Cmd.LOAD, Cmd.CREATE_WIN):
        return v[0] if v else None
    if code == Cmd.GET_MAG_GLASS_DATA:
        if len(v) != 6:
            raise error(Result.ERR_INVALID_DATA, "magnifier response of unexpected shape")
        return MagGlassData(v[1] or b"", v[3] or b"", v[4], v[5])
    return None


_CONNECTING, _OPEN, _CLOSING, _CLOSED = "connecting", "open", "closing", "closed"


class _Endpoint:
    """What a Connection and a Server share: a socket the library manages, its token."""

    socket: int

    def __init__(self) -> None:
        self._token = _dispatch.register(self)
        self.socket = _lib.INVALID_SOCKET
        self._state = _CONNECTING
        self._lock = threading.RLock()
        # Library calls with the socket in progress, by thread. The system gives a
        # closed socket's number to the next socket it makes, so a call that took the
        # number before the close must be over before the close is done: otherwise its
        # bytes would go to whichever peer has the number then.
        self._in_use: Dict[int, int] = {}
        self._unused = threading.Condition(self._lock)

    @property
    def closed(self) -> bool:
        return self._state == _CLOSED

    def _answerable(self) -> bool:
        """Open: a close asked for inside a dispatch ends it only later, and a response
        sent meanwhile would fail."""
        return self._state not in (_CLOSING, _CLOSED)

    def _require_open(self) -> int:
        if self._state in (_CLOSED, _CLOSING) or self.socket == _lib.INVALID_SOCKET:
            raise ConnectionClosed(close_status=getattr(self, "close_status", None))
        return self.socket

    def _use(self) -> int:
        """The open socket, for a library call that `_done_using` ends."""
        with self._lock:
            sock = self._require_open()
            me = threading.get_ident()
            self._in_use[me] = self._in_use.get(me, 0) + 1
        return sock

    def _done_using(self) -> None:
        with self._lock:
            me = threading.get_ident()
            self._in_use[me] -= 1
            if not self._in_use[me]:
                del self._in_use[me]
                self._unused.notify_all()

    def _wait_until_unused(self) -> None:
        """Waits (holding the lock) until no other thread is in a library call with the
        socket; this thread's own calls may be the ones closing it."""
        me = threading.get_ident()
        with self._lock:
            while any(thread != me for thread in self._in_use):
                self._unused.wait()

    def _still_ours(self) -> bool:
        """Whether the library still has this socket, registered for us."""
        user = ctypes.c_void_p()
        return (lib.V_InetGetCallback(self.socket, None, ctypes.byref(user)) == Result.SUCCESS
                and user.value == self._token)

    def _close_hard(self) -> None:
        """Closes at once. Outside a dispatch of this socket that is the end and no event
        follows; inside one the library raises the close event later."""
        with self._lock:
            if self._state == _CLOSED:
                return
            if self.socket != _lib.INVALID_SOCKET:
                # No call begins meanwhile: sends overlapping on other threads would
                # hold the close off.
                self._state = _CLOSING
                self._wait_until_unused()
                if self._state == _CLOSED:
                    return  # by the library meanwhile: the number may be another's now
                with _dispatch.call():
                    lib.V_InetClose(self.socket, 0)
                if self._state != _CLOSED and self._still_ours():
                    self._state = _CLOSING  # the close event ends it
                    return
            self._finished(Result.SUCCESS)

    def _finished(self, status: int) -> None:
        self._state = _CLOSED
        _dispatch.unregister(self._token)
        _dispatch.notify_all()


class Connection(_Endpoint):
    """A connection to a peer. Make one with `connect`, or get one from `Server.accept`.

    ``on_event(event)`` receives every event when set; ``on_command(command)`` answers
    received commands. Both run on the dispatch thread, inside the library's dispatch.
    """

    def __init__(self, on_event: Optional[Callable[[Event], Any]] = None,
                 on_command: Optional[Callable[[Command], Any]] = None) -> None:
        super().__init__()
        self.on_event = on_event
        self.on_command = on_command
        self.greeting: Optional[str] = None
        self.close_status: Optional[int] = None
        self.connect_status: Optional[int] = None
        self.server: Optional[Server] = None
        self._greeting_bytes = b""
        self._no_greeting = False
        self._is_client = False
        self._events: Deque[Event] = collections.deque()
        self._responses: Dict[Tuple[int, int], Optional[Response]] = {}
        self._next_id = 1
        self._in_frame = False
        # Commands whose handler runs: a response the handler sends itself answers them.
        self._in_hand: List[Command] = []

    def __repr__(self) -> str:
        return f"<vinet.Connection socket={self.socket} {self._state}>"

    # ---- opening ----

    def _attach(self, sock: int) -> None:
        self.socket = sock
        lib.V_InetSetCommandCallback(sock, _dispatch.COMMAND_THUNK, _dispatch.user_data(self._token))
        lib.V_InetSetResponseCallback(sock, _dispatch.RESPONSE_THUNK, _dispatch.user_data(self._token))

    def _start_connect(self, host: str, port: int) -> None:
        if "\0" in host:  # the library would read the name up to it: another host
            self._finished(Result.ERR_HOST_NOT_FOUND)
            raise ValueError(f"embedded null character in host name {host!r}")
        self._is_client = True
        out = SOCKET(_lib.INVALID_SOCKET)
        with _dispatch.call():
            r = lib.V_InetConnect(host.encode(), port, ctypes.byref(out), _dispatch.INET_THUNK,
                                  _dispatch.user_data(self._token))
        if r != Result.SUCCESS:
            self.socket = out.value
            if out.value != _lib.INVALID_SOCKET and self._still_ours():
                lib.V_InetClose(out.value, 0)
            self._finished(r)
            raise error(r, f"cannot connect to {host}:{port}")
        self._attach(out.value)

    def _connected(self) -> bool:
        return self._state != _CONNECTING

    def _end_connect(self, host: str, port: int) -> None:
        if self.connect_status != Result.SUCCESS:
            status = self.connect_status if self.connect_status is not None else Result.ERR_SOCKET
            self._close_hard()
            raise error(status, f"cannot connect to {host}:{port}")

    # ---- the library's callbacks (dispatch thread, or the sender's for sent/queued) ----

    def _on_inet(self, sock: int, event: int, status: int, data: Optional[int], value: int) -> None:
        if self.socket == _lib.INVALID_SOCKET:
            self.socket = sock  # events raised inside the call that opened it
        try:
            kind = EventType(event)
        except ValueError:
            return
        payload: Any = None
        raw = False
        if kind == EventType.CONNECT:
            self.connect_status = status
            if self._state == _CONNECTING:
                self._state = _OPEN if status == Result.SUCCESS else _CLOSING
        elif kind == EventType.CLOSE:
            self.close_status = status
        elif kind == EventType.RECEIVE_START and status == Result.SUCCESS:
            self._in_frame = True
        elif EventType.IMAGE <= kind <= EventType.RESPONSE and status != Result.SUCCESS:
            # A frame that did not arrive whole: the bytes dropped with it, if any.
            payload = ctypes.string_at(data, value) if data and value > 0 else (b"" if data else None)
        elif kind == EventType.IMAGE:
            if data:
                try:
                    payload = image_from_record(data)
                except VinetError as e:
                    status, payload = e.code, None
        elif kind == EventType.SOUND:
            if data:
                payload = Sound.from_body(ctypes.string_at(data, value))
        elif kind in (EventType.MMDATA, EventType.USER1, EventType.USER2, EventType.USER3,
                      EventType.USER4, EventType.COMMAND, EventType.RESPONSE):
            payload = ctypes.string_at(data, value) if data and value > 0 else (b"" if data else None)
            raw = kind == EventType.USER1 and not self._in_frame
            if raw and self._take_greeting(payload or b""):
                return
        if EventType.IMAGE <= kind <= EventType.RESPONSE:
            self._in_frame = False
        ev = Event(kind, status, value, payload, self, raw)
        if kind == EventType.CLOSE:
            self._closed_by_library(ev)
            return
        self._deliver(ev)

    def _take_greeting(self, payload: bytes) -> bool:
        """A client's first unframed bytes are the server's greeting: kept, not queued."""
        if not self._is_client or self.greeting is not None or self._no_greeting:
            return False
        got = self._greeting_bytes + payload
        if not GREETING.startswith(got[:len(GREETING)]):
            # No greeting comes: the bytes held back so far are the peer's data too.
            self._no_greeting = True
            self._greeting_bytes = b""
            if len(got) == len(payload):
                return False
            self._deliver(Event(EventType.USER1, Result.SUCCESS, len(got), got, self, True))
            return True
        self._greeting_bytes = got[:len(GREETING)]
        if len(self._greeting_bytes) == len(GREETING):
            self.greeting = GREETING[:-2].decode("utf-16-le")
            _dispatch.notify(self._token)
            rest = got[len(GREETING):]
            if rest:
                self._deliver(Event(EventType.USER1, Result.SUCCESS, len(rest), rest, self, True))
        return True

    def _deliver(self, ev: Event) -> None:
        sending_side = ev.type in (EventType.DATA_SENT, EventType.DATA_QUEUED)
        if self.on_event is not None:
            if sending_side:
                _dispatch.defer(self.on_event, ev)
            else:
                self.on_event(ev)
        elif ev.type in _QUEUED:
            with self._lock:
                self._events.append(ev)
        _dispatch.notify(self._token)

    def _on_command(self, sock: int, code: int, cid: int, status: int, count: int,
                    params: Optional[int], extra_size: int, extra: Optional[int]) -> None:
        self._in_frame = False
        values = read_parameters(count, params)
        extra_bytes = ctypes.string_at(extra, extra_size) if extra and extra_size else b""
        command = Command(self, code & 0xFFFFFFFF, cid & 0xFFFFFFFF, status, values, extra_bytes)
        handler = self.on_command
        if handler is None:
            self._deliver(Event(EventType.COMMAND, status, 0, command, self))
            return
        self._in_hand.append(command)
        try:
            self._answer(handler, command)
        finally:
            self._in_hand.remove(command)

    def _answer(self, handler: Callable[[Command], Any], command: Command) -> None:
        """Runs the handler and sends the response its outcome gives, unless it
        answered itself."""
        try:
            answer = handler(command)
        except VinetError as e:  # a deliberate failure result
            if not command.responded and self._answerable():
                command.respond(result=e.code)
            return
        except BaseException:
            if not command.responded and self._answerable():
                command.respond(result=Result.FAILURE)
            raise
        if command.responded or not self._answerable():
            return
        try:
            if answer is None:
                command.respond()
            elif isinstance(answer, tuple):
                command.respond(*answer)
            else:
                command.respond(answer)
        except VinetError:
            raise  # the response could not be sent
        except BaseException:
            # An answer the response cannot carry: the peer is not left waiting.
            if not command.responded and self._answerable():
                command.respond(result=Result.FAILURE)
            raise

    def _on_response(self, sock: int, code: int, cid: int, status: int, result: int, count: int,
                     params: Optional[int], extra_size: int, extra: Optional[int]) -> None:
        self._in_frame = False
        values = read_parameters(count, params)
        extra_bytes = ctypes.string_at(extra, extra_size) if extra and extra_size else b""
        response = Response(code & 0xFFFFFFFF, cid & 0xFFFFFFFF, result, values, extra_bytes, status)
        key = (response.code, response.id)
        with self._lock:
            waiting = key in self._responses and self._responses[key] is None
            if waiting:
                self._responses[key] = response
        if waiting:
            _dispatch.notify(self._response_key(key))
        else:
            self._deliver(Event(EventType.RESPONSE, status, 0, response, self))

    def _closed_by_library(self, ev: Event) -> None:
        # The library has closed the socket: an accept, which this thread makes, cannot
        # give its number to another peer before the sends that took it are over (and
        # none begins meanwhile).
        with self._lock:  # a close waiting on another thread then sees it ended
            self._state = _CLOSING
            self._wait_until_unused()
            if self.on_event is None:  # queued before a waiter can see the connection closed
                self._events.append(ev)
            self._finished(ev.status)
        if self.on_event is not None:
            self.on_event(ev)

    def _finished(self, status: int) -> None:
        if self.close_status is None:
            self.close_status = status
        super()._finished(status)
        if self.server is not None:
            self.server._forget(self)

    # ---- sending ----

    def _send(self, fn: Callable[..., int], *args: Any, what: str) -> int:
        sock = self._use()
        with _dispatch.call():
            # Over before the deferred callbacks run: one of them may wait for the
            # dispatch thread, whose close may be waiting for this call.
            try:
                r = fn(sock, *args)
            finally:
                self._done_using()
        if r == Result.ERR_INVALID_PARAMETER and (self.closed or not self._still_ours()):
            raise ConnectionClosed(f"cannot send {what}", self.close_status)
        return check(r, f"cannot send {what}")

    def send_data(self, data: Union[bytes, bytearray, memoryview],
                  type: Union[FrameType, int, str] = FrameType.USER1) -> int:
        """Sends ``data`` as one frame of ``type`` (a FrameType, or a name such as
        "user2"). Returns the body bytes that went out at once; the rest is queued and
        goes out as the peer reads (see `drain`)."""
        try:
            ftype = FrameType[type.upper()] if isinstance(type, str) else FrameType(type)
        except KeyError:
            names = ", ".join(t.name.lower() for t in FrameType)
            raise ValueError(f"no frame type {type!r} (one of {names})") from None
        payload = _counted(data, f"{ftype.name.lower()} data")
        length = ctypes.c_uint32(len(payload))
        self._send(lib.V_InetSendData, payload, ctypes.byref(length), int(ftype),
                   what=f"{ftype.name.lower()} data")
        return length.value

    def send_raw(self, data: Union[bytes, bytearray, memoryview]) -> None:
        """Sends bytes without a frame (the peer gets them as raw USER1 bytes)."""
        payload = _counted(data, "raw data")
        length = ctypes.c_uint32(len(payload))
        self._send(lib.V_InetSendRawData, payload, ctypes.byref(length), what="raw data")

    def send_image(self, image: Any, format: Union[FileFormat, int] = FileFormat.BMP) -> int:
        """Sends an image: a numpy array (height x width x 3, uint8, RGB; or height x
        width grey) or a `Bitmap`, encoded by the library as a file of ``format``.
        Returns the size of the file sent."""
        bitmap = image if isinstance(image, Bitmap) else Bitmap.from_array(image)
        size = ctypes.c_uint32()
        try:
            sock = self._use()
            with _dispatch.call():
                try:
                    r = lib.V_InetSendBitmap(sock, bitmap._ptr(), int(format), 0, 0, ctypes.byref(size))
                finally:
                    self._done_using()
            if r <= -1000:
                raise ImageError(r, "cannot encode the image")
            if r == Result.ERR_INVALID_PARAMETER and (self.closed or not self._still_ours()):
                raise ConnectionClosed("cannot send the image", self.close_status)
            check(r, "cannot send the image")
        finally:
            if bitmap is not image:
                bitmap.free()
        return size.value

    def send_sound(self, sound: Any, rate: int = 44100, channels: Optional[int] = None,
                   bits: Optional[int] = None) -> int:
        """Sends a sound: a `Sound`, a numpy array of samples (frames, or frames x
        channels; uint8, int16 or int32), or sample bytes with ``rate``, ``channels``
        (1) and ``bits`` (16). Returns the body length."""
        if not isinstance(sound, Sound):
            if isinstance(sound, (bytes, bytearray, memoryview)):
                sound = Sound(_counted(sound, "sound samples"), rate=rate, channels=channels or 1,
                              bits=bits or 16)
            else:
                sound = Sound.from_array(sound, rate=rate)
        fmt, header, keep = sound.records()
        body = ctypes.c_uint32()
        self._send(lib.V_InetSendSound, ctypes.byref(fmt), ctypes.byref(header),
                   ctypes.byref(body), what="sound")
        del keep
        return body.value

    def set_max_frame_size(self, max_body: int) -> None:
        """The largest frame body accepted from the peer (0: no limit of its own). A
        larger frame is refused before it is held: its type's event comes with
        INET_ERR_INVALID_DATA, no data and ``value`` 0, and the connection ends."""
        with self._lock:
            sock = self._require_open()
            check(lib.V_InetSetMaxFrameSize(sock, int(UInt(max_body))))

    @property
    def queue_size(self) -> int:
        """Body bytes still waiting to go out (0: none; -1: only frame headers or
        footers)."""
        size = ctypes.c_int32()
        with self._lock:
            sock = self._require_open()
            check(lib.V_InetGetQueueSize(sock, ctypes.byref(size)))
        return size.value

    def _drained(self) -> bool:
        if self.closed:
            raise ConnectionClosed("the connection closed before its data went out",
                                   self.close_status)
        size = ctypes.c_int32()
        with self._lock:
            if self._state == _CLOSED or lib.V_InetGetQueueSize(self.socket, ctypes.byref(size)) != Result.SUCCESS:
                raise ConnectionClosed("the connection closed before its data went out",
                                       self.close_status)
        return size.value == 0

    def drain(self, timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """Waits until everything sent so far has gone out to the socket."""
        _dispatch.wait_until(self._drained, timeout, "room in the socket")

    # ---- commands ----

    def _new_id(self) -> int:
        with self._lock:
            cid = self._next_id
            self._next_id = cid % 0xFFFFFFFF + 1
            return cid

    def _start_command(self, code: int, send: Callable[[int, int], int], cid: Optional[int]) -> Tuple[int, int]:
        cid = self._new_id() if cid is None else int(UInt(cid))
        key = (int(UInt(code)), cid)
        with self._lock:
            if key in self._responses:
                raise ValueError(f"command {code} #{cid} is already waiting for its response")
            self._responses[key] = None
        try:
            self._send(send, cid, what=f"command {code}")
        except BaseException:
            with self._lock:
                self._responses.pop(key, None)
            raise
        return key

    def _response_ready(self, key: Tuple[int, int]) -> bool:
        with self._lock:
            if self._responses.get(key) is not None:
                return True
        if self.closed:
            raise ConnectionClosed(f"the connection closed before the response to command "
                                   f"{key[0]} #{key[1]}", self.close_status)
        return False

    def _take_response(self, key: Tuple[int, int]) -> Response:
        with self._lock:
            response = self._responses.pop(key)
        assert response is not None
        return response

    def _command_sender(self, code: int, params: Sequence[Any], extra: bytes) -> Callable[[int, int], int]:
        packet = Packet(params, extra)

        def send(sock: int, cid: int) -> int:
            try:
                return lib.V_InetSendCmd(sock, code, cid, packet.handle)
            finally:
                packet.free()
        return send

    def _set_sender(self, code: Cmd, args: Sequence[Any]) -> Callable[[int, int], int]:
        fn, kinds = _COMMAND_SET[code]
        c_args = _c_args(kinds, args)
        return lambda sock, cid: fn(sock, cid, *c_args)

    def _response_key(self, key: Tuple[int, int]) -> Tuple[Any, ...]:
        """What the waiter for one response waits on."""
        return ("response", self._token) + key

    def _abandon(self, key: Tuple[int, int]) -> None:
        """Nobody waits for this response any more: when it comes (or has come), it is
        an ordinary RESPONSE event."""
        with self._lock:
            response = self._responses.pop(key, None)
        if response is not None:
            self._deliver(Event(EventType.RESPONSE, response.status, 0, response, self))

    def _wait_response(self, key: Tuple[int, int], timeout: Optional[float]) -> Response:
        try:
            _dispatch.wait_until(lambda: self._response_ready(key), timeout,
                                 f"response to command {key[0]} #{key[1]}", self._token)
        except BaseException:
            self._abandon(key)
            raise
        return self._take_response(key)

    def send_command(self, code: int, *params: Any, extra: bytes = b"", id: Optional[int] = None,
                     timeout: Optional[float] = DEFAULT_TIMEOUT) -> Response:
        """Sends command ``code`` with ``params`` (typed values, see vinet.params) and an
        optional extra block, and returns the peer's response. The response is
        returned whatever its result; `Response.raise_for_result` turns a failure into
        an exception. ``id`` picks the command identifier (default: the next one)."""
        key = self._start_command(code, self._command_sender(code, params, extra), id)
        return self._wait_response(key, timeout)

    def send_response(self, code: int, id: int, *params: Any, result: int = Result.SUCCESS,
                      extra: bytes = b"") -> None:
        """Sends a response with typed ``params`` (any code; for the command set,
        `Command.respond` uses the library's wrappers)."""
        packet = Packet(params, extra)
        try:
            self._send(lib.V_InetSendRsp, int(UInt(code)), int(UInt(id)), packet.handle,
                       int(Int(result)), what=f"response {code}")
        finally:
            packet.free()
        for command in self._in_hand:
            if (command.code, command.id) == (int(UInt(code)), int(UInt(id))):
                command.responded = True

    def _respond_set(self, code: int, cid: int, values: Sequence[Any], result: int, extra: bytes) -> None:
        extra = bytes(extra)
        tail = (len(extra), extra or None, int(Int(result)))
        if code in (Cmd.LOAD, Cmd.CREATE_WIN):
            if len(values) > 1:
                raise TypeError(f"the response to command {code} carries one unsigned integer")
            window = int(UInt(values[0])) if values else 0
            fn = lib.V_InetSendLoadRsp if code == Cmd.LOAD else lib.V_InetSendCreateWinRsp
            self._send(fn, cid, window, *tail, what=f"response {code}")
        elif code == Cmd.GET_MAG_GLASS_DATA:
            pixels, mask, first, last = (list(values) + [b"", b"", 0, 0][len(values):])[:4]
            if len(values) > 4:
                raise TypeError("the magnifier response carries pixels, mask, first, last")
            p, m = bytes(pixels or b""), bytes(mask or b"")
            self._send(lib.V_InetSendGetMagGlassDataRsp, cid, len(p), p or None, len(m),
                       m or None, int(Int(first)), int(Int(last)), *tail,
                       what="magnifier response")
        elif code in _NO_PARAM_RESPONSES:
            if values:
                raise TypeError(f"the response to command {code} carries no values")
            self._send(_NO_PARAM_RESPONSES[Cmd(code)], cid, *tail, what=f"response {code}")
        else:
            self.send_response(code, cid, *values, result=result, extra=extra)

    def _command(self, code: Cmd, args: Sequence[Any], timeout: Optional[float]) -> Any:
        key = self._start_command(code, self._set_sender(code, args), None)
        return _set_result(code, self._wait_response(key, timeout))

    # The remote-window command set. Each sends its command with the library's wrapper,
    # waits for the response and raises CommandError when it reports a failure. What
    # the values mean is agreed between the two applications; the names follow the
    # usual one (the vinet program's).

    def load(self, path: Optional[str], x: int = 0, y: int = 0, flags: int = 0, *,
             timeout: Optional[float] = DEFAULT_TIMEOUT) -> Optional[int]:
        """LOAD: a window showing the image at ``path``; returns the window."""
        return self._command(Cmd.LOAD, (path, x, y, flags), timeout)

    def save(self, path: Optional[str], window: int, format: int = FileFormat.BMP,
             param1: int = 0, param2: int = 0, flags: int = 0, *,
             timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """SAVE: the window's bitmap saved as a file."""
        return self._command(Cmd.SAVE, (path, window, format, param1, param2, flags), timeout)

    def create_win(self, title: Optional[str], class_name: Optional[str], style: int = 0,
                   x: int = 0, y: int = 0, width: int = 0, height: int = 0, parent: int = 0, *,
                   timeout: Optional[float] = DEFAULT_TIMEOUT) -> Optional[int]:
        """CREATE_WIN: a new window; returns it."""
        return self._command(Cmd.CREATE_WIN, (title, class_name, style, x, y, width, height,
                                              parent), timeout)

    def size_win(self, window: int, x: int, y: int, width: int, height: int, *,
                 timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """SIZE_WIN: moves and sizes a window."""
        return self._command(Cmd.SIZE_WIN, (window, x, y, width, height), timeout)

    def close_win(self, window: int, *, timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """CLOSE_WIN: closes a window."""
        return self._command(Cmd.CLOSE_WIN, (window,), timeout)

    def show_win(self, window: int, show: int = 1, *,
                 timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """SHOW_WIN: shows (or hides) a window."""
        return self._command(Cmd.SHOW_WIN, (window, show), timeout)

    def set_rect(self, window: int, kind: int, left: int, top: int, right: int, bottom: int, *,
                 timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """SET_RECT: sets a rectangle of a window."""
        return self._command(Cmd.SET_RECT, (window, kind, left, top, right, bottom), timeout)

    def attach_bitmap(self, window: int, bitmap: int, *,
                      timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """ATTACH_BITMAP: shows a bitmap the peer holds in a window."""
        return self._command(Cmd.ATTACH_BITMAP, (window, bitmap), timeout)

    def free_bitmap(self, bitmap: int, *, timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """FREE_BITMAP: releases a bitmap the peer holds."""
        return self._command(Cmd.FREE_BITMAP, (bitmap,), timeout)

    def get_mag_glass_data(self, window: int, mask: bytes, first: int, last: int, *,
                           timeout: Optional[float] = DEFAULT_TIMEOUT) -> MagGlassData:
        """GET_MAG_GLASS_DATA: the pixels of blocks ``first`` to ``last`` of the window's
        bitmap, leaving out those whose bit is set in ``mask``."""
        return self._command(Cmd.GET_MAG_GLASS_DATA, (window, mask, first, last), timeout)

    # ---- receiving ----

    def _take_event(self, types: Optional[Set[EventType]]) -> Optional[Event]:
        with self._lock:
            for i, ev in enumerate(self._events):
                if types is None or ev.type in types or ev.type == EventType.CLOSE:
                    del self._events[i]
                    return ev
        if self.closed:
            raise ConnectionClosed("the connection has closed", self.close_status)
        return None

    def next_event(self, timeout: Optional[float] = DEFAULT_TIMEOUT,
                   types: Optional[Sequence[EventType]] = None) -> Event:
        """The next queued event (of ``types`` when given; others stay queued). The
        close comes as a CLOSE event; after it, ConnectionClosed."""
        wanted = None if types is None else set(types)
        got: List[Event] = []

        def ready() -> bool:
            ev = self._take_event(wanted)
            if ev is not None:
                got.append(ev)
            return bool(got)

        _dispatch.wait_until(ready, timeout, "event", self._token)
        return got[0]

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The queued events as they arrive, ending after the CLOSE event. ``timeout``
        bounds the wait for each."""
        while True:
            try:
                ev = self.next_event(timeout)
            except ConnectionClosed:
                return
            yield ev
            if ev.type == EventType.CLOSE:
                return

    def wait_for_greeting(self, timeout: Optional[float] = DEFAULT_TIMEOUT) -> str:
        """The greeting a vinet server sends each client first (``greeting``), waiting
        for it to arrive."""
        def arrived() -> bool:
            if self.greeting is None and self.closed:
                raise ConnectionClosed("the connection closed before the greeting",
                                       self.close_status)
            return self.greeting is not None
        _dispatch.wait_until(arrived, timeout, "greeting", self._token)
        assert self.greeting is not None
        return self.greeting

    # ---- the peer ----

    def _host(self, selector: int) -> str:
        size = ctypes.c_int32(0)
        with self._lock:
            sock = self._require_open()
            check(lib.V_InetGetHostName(sock, None, selector, ctypes.byref(size)))
            buf = ctypes.create_string_buffer(max(size.value, 1))
            check(lib.V_InetGetHostName(sock, buf, selector, ctypes.byref(size)))
        return buf.value.decode()

    @property
    def peer_address(self) -> str:
        """The peer's dotted IPv4 address."""
        return self._host(1)

    @property
    def peer_name(self) -> str:
        """The peer's host name (HostName-less addresses raise VinetError)."""
        return self._host(0)

    # ---- closing ----

    def close(self, graceful: bool = True, timeout: Optional[float] = 10.0) -> None:
        """Closes the connection. Graceful: what is queued goes out first, then the
        sending side is shut down and the close completes when the peer closes its
        side (waiting up to ``timeout`` s, then closing hard). Hard: at once.

        Inside one of this connection's own callbacks a graceful close does not wait:
        the library holds the peer's close until the callback has returned, and the
        close event then ends the connection."""
        if not graceful:
            self._close_hard()
            return
        self._begin_graceful_close()
        if _dispatch.dispatching(self._token):
            return
        try:
            _dispatch.wait_until(lambda: self.closed, timeout, "close from the peer")
        except TimeoutError:
            self._close_hard()

    def wait_closed(self, timeout: Optional[float] = None) -> None:
        """Waits until the connection has ended (the peer closed it, or a close here)."""
        _dispatch.wait_until(lambda: self.closed, timeout, "close", self._token)

    def _begin_graceful_close(self) -> None:
        with self._lock:
            if self._state == _CONNECTING:
                self._close_hard()
            elif self._state == _OPEN:
                self._state = _CLOSING
                self._wait_until_unused()  # the library may have to close it at once
                if self._state == _CLOSED:
                    return  # by the library meanwhile: the number may be another's now
                with _dispatch.call():
                    lib.V_InetClose(self.socket, 1)
                # A socket that cannot shut down (never connected) is closed hard, at once.
                if self._state != _CLOSED and not self._still_ours():
                    self._finished(Result.SUCCESS)

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close(graceful=exc[0] is None)


def connect(host: str, port: int, *, timeout: Optional[float] = DEFAULT_TIMEOUT,
            on_event: Optional[Callable[[Event], Any]] = None,
            on_command: Optional[Callable[[Command], Any]] = None) -> Connection:
    """Connects to a vinet server and waits for the connection (blocking). Raises
    ConnectionRefused, HostNotFound or another VinetError when it fails."""
    conn = Connection(on_event, on_command)
    conn._start_connect(host, port)
    try:
        _dispatch.wait_until(conn._connected, timeout, f"connection to {host}:{port}")
    except BaseException:
        conn._close_hard()
        raise
    conn._end_connect(host, port)
    return conn


class Server(_Endpoint):
    """A listening socket that accepts every client. Accepted connections are passed to
    ``on_connect`` when set, else queued for `accept` (closed ones too, with their
    events); each gets the server's ``on_event``, ``on_command`` and
    ``max_frame_size`` (see `Connection.set_max_frame_size`). ``port`` 0 picks a free
    port (see ``.port``)."""

    def __init__(self, port: int = 0, *, on_connect: Optional[Callable[[Connection], Any]] = None,
                 on_event: Optional[Callable[[Event], Any]] = None,
                 on_command: Optional[Callable[[Command], Any]] = None,
                 max_frame_size: int = 0) -> None:
        super().__init__()
        self.max_frame_size = max_frame_size
        self.on_connect = on_connect
        self.on_event = on_event
        self.on_command = on_command
        self.connections: Set[Connection] = set()
        self._accepted: Deque[Connection] = collections.deque()
        out = SOCKET(_lib.INVALID_SOCKET)
        with _dispatch.call():
            r = lib.V_InetServerInit(int(port), ctypes.byref(out), _dispatch.INET_THUNK,
                                     _dispatch.user_data(self._token))
        if r != Result.SUCCESS:
            self.socket = out.value
            if out.value != _lib.INVALID_SOCKET and self._still_ours():
                lib.V_InetClose(out.value, 0)
            self._finished(r)
            raise error(r, f"cannot listen on port {port}")
        self.socket = out.value
        self._state = _OPEN
        self.port = _local_port(self.socket)

    def __repr__(self) -> str:
        return f"<vinet.Server port={self.port} {self._state}>"

    def _on_inet(self, sock: int, event: int, status: int, data: Optional[int], value: int) -> None:
        if event == EventType.CLOSE:
            self._finished(status)
            return
        if event != EventType.CONNECT_REQUEST or status != Result.SUCCESS:
            return
        conn = Connection(self.on_event, self.on_command)
        conn.server = self
        out = SOCKET(_lib.INVALID_SOCKET)
        r = lib.V_InetAcceptConnect(sock, ctypes.byref(out), _dispatch.INET_THUNK,
                                    _dispatch.user_data(conn._token))
        if r != Result.SUCCESS:
            conn.server = None
            conn._finished(r)
            return
        conn._attach(out.value)
        conn._state = _OPEN
        if self.max_frame_size and not conn.closed:
            conn.set_max_frame_size(self.max_frame_size)
        if not conn.closed:
            self.connections.add(conn)
            if self.on_connect is not None:
                self.on_connect(conn)
            else:
                self._accepted.append(conn)
        _dispatch.notify(self._token)

    def _forget(self, conn: Connection) -> None:
        self.connections.discard(conn)

    def accept(self, timeout: Optional[float] = DEFAULT_TIMEOUT) -> Connection:
        """The next accepted connection (blocking)."""
        _dispatch.wait_until(self._has_accepted, timeout, "client")
        return self._accepted.popleft()

    def _has_accepted(self) -> bool:
        if self._accepted:
            return True
        if self.closed:
            raise ConnectionClosed("the server has closed")
        return False

    def serve_forever(self, until: Optional[Callable[[], bool]] = None,
                      timeout: Optional[float] = None) -> None:
        """Dispatches events (on the dispatch thread) until ``until()`` holds or the
        server closes (TimeoutError after ``timeout`` s); the first exception a callback
        raises ends it."""
        _dispatch.wait_until(lambda: self.closed or bool(until and until()), timeout,
                             "end of serving")

    def close(self, close_connections: bool = True) -> None:
        """Stops listening and closes, hard, every connection it accepted."""
        if close_connections:
            for conn in list(self.connections):
                conn.close(graceful=False)
        self._close_hard()

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _local_port(sock: int) -> int:
    """The port a socket of the library is bound to (its handle is a descriptor)."""
    s = _socket.socket(fileno=os.dup(sock))
    try:
        return int(s.getsockname()[1])
    finally:
        s.close()


def process_events(timeout: float = 0.0) -> int:
    """Dispatches pending events, waiting up to ``timeout`` seconds for one (blocking
    API; on the thread that imported vinet). Returns how many were dispatched."""
    return _dispatch.pump(int(timeout * 1000))
