"""vinet for Python: images, data, sound and remote-control commands between two
programs over TCP, over the vinet shared library (libvinet.so, through ctypes).

Blocking use::

    import vinet
    with vinet.connect("127.0.0.1", 5000) as conn:
        conn.send_image(array)                  # numpy (height, width, 3) uint8
        window = conn.create_win("view", "class", 0, 0, 0, 320, 240, 0)

asyncio use: see vinet.aio. A server: vinet.Server(port, on_command=...).
"""
from ._lib import library_path
from .constants import Cmd, EventType, FileFormat, FrameType, ParamType, Result
from .errors import (CommandError, ConnectionClosed, ConnectionRefused, ConnectionReset,
                     HostNotFound, ImageError, VinetError, result_name, result_text)
from .images import HAS_NUMPY, Bitmap
from .params import Buffer, Char, Int, Short, String, UChar, UInt, UShort
from .sound import Sound
from .uu import uu_decode, uu_encode
from .connection import (Command, Connection, Event, MagGlassData, Response, Server, connect,
                         process_events)
from . import aio
from ._startup import start as _start

_start()

__version__ = "0.1.0"

__all__ = [
    "Bitmap", "Buffer", "Char", "Cmd", "Command", "CommandError", "Connection",
    "ConnectionClosed", "ConnectionRefused", "ConnectionReset", "Event", "EventType",
    "FileFormat", "FrameType", "HAS_NUMPY", "HostNotFound", "ImageError", "Int",
    "MagGlassData", "ParamType", "Response", "Result", "Server", "Short", "Sound", "String",
    "UChar", "UInt", "UShort", "VinetError", "aio", "connect", "library_path",
    "process_events", "result_name", "result_text", "uu_decode", "uu_encode",
]
