"""The codes of the C API as Python enumerations."""
from __future__ import annotations

import enum


class Result(enum.IntEnum):
    """Result codes of the library (the C names without their ``INET_`` prefix)."""
    SUCCESS = 1
    FAILURE = 0
    ERR_NO_MEMORY = -1
    ERR_NO_BITMAP = -2
    ERR_FILE_WRITE = -5
    ERR_FILE_OPEN = -7
    ERR_INVALID_PARAMETER = -13
    ERR_HOST_NOT_FOUND = -270
    ERR_NO_EVENT_WINDOW = -271
    ERR_NOT_CONNECTED = -272
    ERR_NO_HOST_NAME = -273
    ERR_NOT_LISTENING = -274
    ERR_NO_PENDING_CONNECTION = -275
    ERR_CONNECTION_REFUSED = -276
    ERR_ALREADY_CONNECTED = -277
    ERR_NETWORK_UNREACHABLE = -278
    ERR_TIMED_OUT = -279
    ERR_NETWORK_DOWN = -280
    ERR_NO_BUFFERS = -281
    ERR_TOO_MANY_SOCKETS = -282
    ERR_WOULD_BLOCK = -283
    ERR_SOCKET = -284
    ERR_CONNECTION_RESET = -285
    ERR_INVALID_DATA = -286


class FrameType(enum.IntEnum):
    """Frame types: each has its own header and footer tag on the wire."""
    IMAGE = 0
    MMDATA = 1
    SOUND = 2
    USER1 = 3
    USER2 = 4
    USER3 = 5
    USER4 = 6
    COMMAND = 7
    RESPONSE = 8


class EventType(enum.IntEnum):
    """Events of a connection (``INET_EVENT_...``)."""
    CONNECT = 0
    DATA_AVAILABLE = 1
    CLOSE = 2
    CONNECT_REQUEST = 3
    DATA_SENT = 4
    DATA_QUEUED = 5
    RECEIVE_START = 6
    RECEIVE_PROGRESS = 7
    IMAGE = 8
    MMDATA = 9
    SOUND = 10
    USER1 = 11
    USER2 = 12
    USER3 = 13
    USER4 = 14
    COMMAND = 15
    RESPONSE = 16


class ParamType(enum.IntEnum):
    """Types of command and response parameters."""
    INT = 0
    UINT = 1
    CHAR = 2
    UCHAR = 3
    STRING = 4
    USHORT = 6
    SHORT = 7
    BUFFER = 8


class Cmd(enum.IntEnum):
    """Command codes of the remote-window command set."""
    LOAD = 0
    SAVE = 1
    CREATE_WIN = 2
    SIZE_WIN = 3
    CLOSE_WIN = 4
    SHOW_WIN = 5
    SET_RECT = 6
    ATTACH_BITMAP = 8
    FREE_BITMAP = 9
    GET_MAG_GLASS_DATA = 10


class FileFormat(enum.IntEnum):
    """Image file formats for sending and saving bitmaps (``VINET_FILE_...``)."""
    BMP = 1
    BMP32 = 2
    BMP_V3 = 163
    BMP32_V3 = 164
    BMP_TOPDOWN = 165


# The image file library's own failure codes, outside the range of the result codes.
FILE_ERRORS = {
    -1000: ("VINET_FILE_ERR_NOT_IMAGE", "not an image file the library reads"),
    -1001: ("VINET_FILE_ERR_UNSUPPORTED", "an image file kind the library does not read"),
    -1002: ("VINET_FILE_ERR_TRUNCATED", "the image file ends before its image does"),
    -1003: ("VINET_FILE_ERR_TOO_LARGE", "the image is larger than the library's limits"),
    -1004: ("VINET_FILE_ERR_NO_MEMORY", "an allocation failed"),
    -1005: ("VINET_FILE_ERR_INVALID_PARAMETER", "invalid parameter to the image file library"),
    -1006: ("VINET_FILE_ERR_NO_IMAGE", "the bitmap to save holds no image"),
}

# The greeting a server sends each client it accepts, outside any frame.
GREETING = "VORN Laboratories Server 1.0\0".encode("utf-16-le")
