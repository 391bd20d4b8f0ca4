"""Finding libvinet, and the ctypes declarations of its C API.

The library is looked for, in this order:

1. ``VINET_LIBRARY``: the path of the library file itself;
2. ``VINET_BUILD_DIR``: a CMake build folder that holds ``libvinet.so``;
3. the prefix this package was installed into by ``cmake --install``
   (``<prefix>/lib/pythonX.Y/dist-packages/vinet`` next to ``<prefix>/lib/libvinet.so.0``);
4. the system's loader (``libvinet.so.0`` on the library path, ``ldconfig``'s cache).

Every function gets its argument and result types here, so that a wrong call fails
in Python (ctypes.ArgumentError, naming the argument) instead of corrupting the stack,
and pointer-sized values (socket handles, 64-bit pointers) are never cut to an int.
Integer arguments are checked against their C type: ctypes alone would cut 70000 to
the port 4464, or 2**32 to the pixel column 0.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import List, Optional

from ctypes import POINTER, c_char_p, c_int32, c_uint16, c_uint32, c_void_p

SOCKET = ctypes.c_size_t  # uintptr_t: pointer-sized and unsigned
INVALID_SOCKET = (1 << (8 * ctypes.sizeof(SOCKET))) - 1
UINTPTR = ctypes.c_size_t
SONAME = "libvinet.so.0"


class BITMAP(ctypes.Structure):
    """VINET_BITMAP: the toolkit's 164-byte bitmap descriptor."""
    _fields_ = [("width", c_int32), ("height", c_int32), ("flags", c_uint32),
                ("reserved", c_uint32 * 38)]


class PARAMETER(ctypes.Structure):
    """VINET_PARAMETER: 16 bytes on 64-bit builds (a pointer-sized value)."""
    _fields_ = [("type", c_uint32), ("size", c_uint32), ("value", UINTPTR)]


class WAVEFORMATEX(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("wFormatTag", c_uint16), ("nChannels", c_uint16),
                ("nSamplesPerSec", c_uint32), ("nAvgBytesPerSec", c_uint32),
                ("nBlockAlign", c_uint16), ("wBitsPerSample", c_uint16), ("cbSize", c_uint16)]


class WAVEHDR(ctypes.Structure):
    _fields_ = [("lpData", c_void_p), ("dwBufferLength", c_uint32),
                ("dwBytesRecorded", c_uint32), ("dwUser", UINTPTR), ("dwFlags", c_uint32),
                ("dwLoops", c_uint32), ("lpNext", c_void_p), ("reserved", UINTPTR)]


assert ctypes.sizeof(BITMAP) == 164
assert ctypes.sizeof(WAVEFORMATEX) == 18
assert ctypes.sizeof(PARAMETER) == 8 + ctypes.sizeof(c_void_p)

# The callback types; the library calls them with the C convention.
INET_CALLBACK = ctypes.CFUNCTYPE(None, SOCKET, c_int32, c_int32, c_void_p, c_int32, c_void_p)
COMMAND_CALLBACK = ctypes.CFUNCTYPE(None, SOCKET, c_int32, c_int32, c_int32, c_int32, c_void_p,
                                    c_uint32, c_void_p, c_void_p)
RESPONSE_CALLBACK = ctypes.CFUNCTYPE(None, SOCKET, c_int32, c_int32, c_int32, c_int32, c_int32,
                                     c_void_p, c_uint32, c_void_p, c_void_p)



def _checked(ctype: type, lo: int, hi: int, what: str) -> type:
    """An argument type of `ctype` that refuses a Python int it cannot hold."""
    def from_param(cls: type, value: object) -> object:
        if isinstance(value, int) and not lo <= value <= hi:
            raise OverflowError(f"{value} does not fit {what} ({lo} to {hi})")
        return ctype.from_param(value)
    return type("checked_" + ctype.__name__, (ctype,), {"from_param": classmethod(from_param)})


# Only for argument types: a subclass of a simple type as a result type would give
# ctypes instances instead of ints.
_CHECKED_ARGUMENTS = {
    c_int32: _checked(c_int32, -(1 << 31), (1 << 31) - 1, "a 32-bit signed C argument"),
    c_uint32: _checked(c_uint32, 0, (1 << 32) - 1, "a 32-bit unsigned C argument"),
    c_uint16: _checked(c_uint16, 0, (1 << 16) - 1, "a 16-bit unsigned C argument (a port)"),
    SOCKET: _checked(SOCKET, 0, INVALID_SOCKET, "a socket handle"),
}

_I, _U, _P, _S = c_int32, c_uint32, c_void_p, SOCKET
_WSTR = c_char_p  # UTF-16LE bytes with their 0 unit, or None

# name: (result type, argument types)
_PROTOTYPES = {
    "V_InetResultName": (c_char_p, [_I]),
    "V_InetResultText": (c_char_p, [_I]),
    "V_InetStartUp": (_I, []),
    "V_InetShutDown": (_I, []),
    "V_InetConnect": (_I, [c_char_p, c_uint16, POINTER(SOCKET), INET_CALLBACK, _P]),
    "V_InetServerInit": (_I, [c_uint16, POINTER(SOCKET), INET_CALLBACK, _P]),
    "V_InetAcceptConnect": (_I, [_S, POINTER(SOCKET), INET_CALLBACK, _P]),
    "V_InetAttachToSocket": (_I, [POINTER(SOCKET), _S, INET_CALLBACK, _P]),
    "V_InetDetachFromSocket": (_I, [_S, _I, POINTER(SOCKET)]),
    "V_InetClose": (_I, [_S, _I]),
    "V_InetCloseSockets": (_I, [INET_CALLBACK, _P, _I]),
    "V_InetAutoProcess": (_I, [_S, _I]),
    "V_InetSetCallback": (_I, [_S, INET_CALLBACK, _P]),
    "V_InetGetCallback": (_I, [_S, _P, _P]),
    "V_InetSetCommandCallback": (_I, [_S, COMMAND_CALLBACK, _P]),
    "V_InetSetResponseCallback": (_I, [_S, RESPONSE_CALLBACK, _P]),
    "V_InetGetQueueSize": (_I, [_S, POINTER(c_int32)]),
    "V_InetClearQueue": (_I, [_S]),
    "V_InetGetHostName": (_I, [_S, c_char_p, _I, POINTER(c_int32)]),
    "V_InetProcessEvents": (_I, [_I]),
    "V_InetGetEventDescriptor": (_I, []),
    "V_InetSendData": (_I, [_S, _P, POINTER(c_uint32), _I]),
    "V_InetSendMMData": (_I, [_S, _P, POINTER(c_uint32)]),
    "V_InetSendRawData": (_I, [_S, _P, POINTER(c_uint32)]),
    "V_InetSendSound": (_I, [_S, POINTER(WAVEFORMATEX), POINTER(WAVEHDR), POINTER(c_uint32)]),
    "V_InetSendBitmap": (_I, [_S, POINTER(BITMAP), _I, _I, _I, POINTER(c_uint32)]),
    "V_InetReadData": (_I, [_S, _P, POINTER(c_uint32)]),
    "V_InetSetMaxFrameSize": (_I, [_S, _U]),
    "V_InetCopyParameters": (_I, [POINTER(POINTER(PARAMETER)), _I, POINTER(PARAMETER)]),
    "V_InetFreeParameters": (None, [POINTER(PARAMETER), _I]),
    "V_InetCreatePacketFromParams": (_I, [POINTER(c_void_p), _U, _P, _I, POINTER(PARAMETER)]),
    "V_InetFreePacket": (None, [_P]),
    "V_InetSendCmd": (_I, [_S, _U, _U, _P]),
    "V_InetSendRsp": (_I, [_S, _U, _U, _P, _I]),
    "V_InetSendLoadCmd": (_I, [_S, _U, _WSTR, _I, _I, _U]),
    "V_InetSendSaveCmd": (_I, [_S, _U, _WSTR, _U, _I, _I, _I, _U]),
    "V_InetSendCreateWinCmd": (_I, [_S, _U, _WSTR, _WSTR, _U, _I, _I, _I, _I, _U]),
    "V_InetSendSizeWinCmd": (_I, [_S, _U, _U, _I, _I, _I, _I]),
    "V_InetSendCloseWinCmd": (_I, [_S, _U, _U]),
    "V_InetSendShowWinCmd": (_I, [_S, _U, _U, _I]),
    "V_InetSendSetRectCmd": (_I, [_S, _U, _U, _I, _I, _I, _I, _I]),
    "V_InetSendAttachBitmapCmd": (_I, [_S, _U, _U, _U]),
    "V_InetSendFreeBitmapCmd": (_I, [_S, _U, _U]),
    "V_InetSendGetMagGlassDataCmd": (_I, [_S, _U, _U, _U, _P, _I, _I]),
    "V_InetSendLoadRsp": (_I, [_S, _U, _U, _U, _P, _I]),
    "V_InetSendSaveRsp": (_I, [_S, _U, _U, _P, _I]),
    "V_InetSendCreateWinRsp": (_I, [_S, _U, _U, _U, _P, _I]),
    "V_InetSendSizeWinRsp": (_I, [_S, _U, _U, _P, _I]),
    "V_InetSendCloseWinRsp": (_I, [_S, _U, _U, _P, _I]),
    "V_InetSendShowWinRsp": (_I, [_S, _U, _U, _P, _I]),
    "V_InetSendSetRectRsp": (_I, [_S, _U, _U, _P, _I]),
    "V_InetSendAttachBitmapRsp": (_I, [_S, _U, _U, _P, _I]),
    "V_InetSendFreeBitmapRsp": (_I, [_S, _U, _U, _P, _I]),
    "V_InetSendGetMagGlassDataRsp": (_I, [_S, _U, _U, _P, _U, _P, _I, _I, _U, _P, _I]),
    "V_InetGetMagGlassData": (_I, [POINTER(BITMAP), POINTER(c_uint32), _P, _P, _I, _I]),
    "V_InetUUencode": (_I, [_WSTR, _WSTR]),
    "V_InetUUdecode": (_I, [_WSTR, _WSTR]),
    "V_InetBitmapCreate": (_I, [POINTER(BITMAP), _I, _I]),
    "V_InetBitmapFree": (_I, [POINTER(BITMAP)]),
    "V_InetBitmapSetPixel": (_I, [POINTER(BITMAP), _I, _I, _U]),
    "V_InetBitmapGetPixel": (_I, [POINTER(BITMAP), _I, _I, POINTER(c_uint32)]),
    "V_InetBitmapLoadFile": (_I, [POINTER(BITMAP), _WSTR]),
    "V_InetBitmapSaveFile": (_I, [POINTER(BITMAP), _WSTR, _I]),
}


def _candidates() -> List[str]:
    found: List[str] = []
    explicit = os.environ.get("VINET_LIBRARY")
    if explicit:
        return [explicit]
    build = os.environ.get("VINET_BUILD_DIR")
    if build:
        return [str(Path(build) / "libvinet.so")]
    # Installed with the library: <prefix>/lib/pythonX.Y/dist-packages/vinet/_lib.py.
    here = Path(__file__).resolve().parent
    if len(here.parents) >= 4 and here.parent.name in ("dist-packages", "site-packages"):
        prefix = here.parents[3]
        for libdir in ("lib", "lib64", "lib/" + _multiarch()):
            candidate = prefix / libdir / SONAME
            if candidate.exists():
                found.append(str(candidate))
    found.append(SONAME)
    system = ctypes.util.find_library("vinet")
    if system:
        found.append(system)
    return found


def _multiarch() -> str:
    return getattr(sys.implementation, "_multiarch", "") or "x86_64-linux-gnu"


def _load() -> ctypes.CDLL:
    errors = []
    for path in _candidates():
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            errors.append(f"{path}: {e}")
            continue
        missing = [name for name in _PROTOTYPES if not hasattr(lib, name)]
        if missing:
            errors.append(f"{path}: an older vinet without {', '.join(missing)}")
            continue
        for name, (restype, argtypes) in _PROTOTYPES.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = [_CHECKED_ARGUMENTS.get(t, t) for t in argtypes]
        return lib
    raise ImportError("vinet: cannot load the vinet library (set VINET_BUILD_DIR to a build "
                      "folder or VINET_LIBRARY to the library file): " + "; ".join(errors))


lib = _load()
# Notifications are dispatched on the thread that loaded the library.
dispatch_thread = threading.get_ident()


def library_path() -> Optional[str]:
    """The file the library was loaded from, as the dynamic loader resolved it."""
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                if "libvinet" in line and "/" in line:
                    return line[line.index("/"):].strip()
    except OSError:
        pass
    return getattr(lib, "_name", None)


def wstr(text: Optional[str]) -> Optional[bytes]:
    """A Python string as the library's UTF-16 text: little-endian with a 0 unit."""
    if text is None:
        return None
    return text.encode("utf-16-le", "surrogatepass") + b"\0\0"


def wpath(path: "os.PathLike[str] | str") -> bytes:
    """A file path as the library's UTF-16 text. A NUL inside it would end the path
    there and name another file: ValueError, as Python's own file calls raise."""
    text = os.fspath(path)
    if "\0" in text:
        raise ValueError(f"embedded null character in path {text!r}")
    return text.encode("utf-16-le", "surrogatepass") + b"\0\0"
