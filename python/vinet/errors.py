"""Exceptions: every failure of the library surfaces as a VinetError carrying the result
code and the library's own text for it."""
from __future__ import annotations

from typing import Any, Dict, Optional, Type

from ._lib import lib
from .constants import FILE_ERRORS, Result


def result_name(code: int) -> str:
    """The C name of a result code (``INET_ERR_SOCKET``), or ``"result N"``."""
    name = lib.V_InetResultName(code)
    if name:
        return name.decode()
    if code in FILE_ERRORS:
        return FILE_ERRORS[code][0]
    return f"result {code}"


def result_text(code: int) -> str:
    """The library's description of a result code (V_InetResultText)."""
    if code in FILE_ERRORS and not lib.V_InetResultName(code):
        return FILE_ERRORS[code][1]
    return lib.V_InetResultText(code).decode()


class VinetError(Exception):
    """A failure reported by the library. ``code`` is the result code, ``name`` its C
    name and ``text`` the library's description of it."""

    code: int

    def __init__(self, code: int, message: Optional[str] = None) -> None:
        self.code = int(code)
        self.name = result_name(self.code)
        self.text = result_text(self.code)
        detail = f"{self.name} ({self.code}): {self.text}"
        super().__init__(f"{message}: {detail}" if message else detail)


class ConnectionRefused(VinetError, ConnectionRefusedError):
    """The peer refused the connection (INET_ERR_CONNECTION_REFUSED)."""


class ConnectionReset(VinetError, ConnectionResetError):
    """The peer reset the connection (INET_ERR_CONNECTION_RESET)."""


class ConnectionClosed(VinetError, ConnectionError):
    """The connection has ended: the peer closed it, or it was closed here. ``code`` is
    INET_ERR_NOT_CONNECTED; ``close_status`` the status its close event carried."""

    def __init__(self, message: Optional[str] = None, close_status: Optional[int] = None) -> None:
        super().__init__(Result.ERR_NOT_CONNECTED, message or "the connection is closed")
        self.close_status = close_status


class HostNotFound(VinetError):
    """The host name cannot be resolved (INET_ERR_HOST_NOT_FOUND)."""


class ImageError(VinetError):
    """A bitmap could not be made, encoded or decoded; ``code`` may be one of the image
    file library's own codes (-1000 and below)."""


class CommandError(VinetError):
    """A response reported a failure: ``code`` is its result word, ``response`` the
    whole response."""

    def __init__(self, response: Any) -> None:
        self.response = response
        super().__init__(response.result, f"command {response.code} #{response.id} failed")


_BY_CODE: Dict[int, Type[VinetError]] = {
    Result.ERR_CONNECTION_REFUSED: ConnectionRefused,
    Result.ERR_CONNECTION_RESET: ConnectionReset,
    Result.ERR_HOST_NOT_FOUND: HostNotFound,
}


def error(code: int, message: Optional[str] = None) -> VinetError:
    """The exception for a result code."""
    if code <= -1000:
        return ImageError(code, message)
    return _BY_CODE.get(code, VinetError)(code, message)


def check(code: int, message: Optional[str] = None) -> int:
    """Returns a successful result (INET_SUCCESS, or INET_ERR_WOULD_BLOCK, which means
    queued) and raises the matching exception for any other."""
    if code == Result.SUCCESS or code == Result.ERR_WOULD_BLOCK:
        return code
    raise error(code, message)
