"""Command and response parameters as Python values.

Each parameter type has a class: the integer types are ``int`` subclasses checked
against their range, a string is a ``str`` (sent as UTF-16), a buffer is ``bytes``.
Received parameters come back as these classes, so their type is kept and they can be
sent on again unchanged. Plain Python values are taken as: ``int`` an Int (or a UInt
beyond 2**31 - 1), ``str`` a String, bytes-like a Buffer; ``None`` is not accepted
(give ``String(None)`` or ``Buffer(None)`` for a record without data).
"""
from __future__ import annotations

import ctypes
from typing import Any, Iterable, List, Optional, Sequence, Union

from . import _lib
from ._lib import PARAMETER, lib
from .constants import ParamType, Result
from .errors import VinetError, error


class _Integer(int):
    ptype: ParamType
    lo: int
    hi: int

    def __new__(cls, value: int = 0) -> "_Integer":
        v = int(value)
        if not cls.lo <= v <= cls.hi:
            raise OverflowError(f"{cls.__name__} holds {cls.lo} to {cls.hi}, not {v}")
        return super().__new__(cls, v)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({int(self)})"


class Int(_Integer):
    """A signed 32-bit integer ("%d")."""
    ptype, lo, hi = ParamType.INT, -(1 << 31), (1 << 31) - 1


class UInt(_Integer):
    """An unsigned 32-bit integer ("%ud")."""
    ptype, lo, hi = ParamType.UINT, 0, (1 << 32) - 1


class Char(_Integer):
    """A signed 8-bit integer ("%c")."""
    ptype, lo, hi = ParamType.CHAR, -128, 127


class UChar(_Integer):
    """An unsigned 8-bit integer ("%uc")."""
    ptype, lo, hi = ParamType.UCHAR, 0, 255


class Short(_Integer):
    """A signed 16-bit integer ("%ss")."""
    ptype, lo, hi = ParamType.SHORT, -(1 << 15), (1 << 15) - 1


class UShort(_Integer):
    """An unsigned 16-bit integer ("%us")."""
    ptype, lo, hi = ParamType.USHORT, 0, (1 << 16) - 1


class String(str):
    """A UTF-16 string ("%s"). ``String(None)`` is a string record without data, which
    a peer reads back as ``None``."""
    ptype = ParamType.STRING

    def __new__(cls, value: Optional[str] = "") -> Any:
        if value is None:
            return _NoData(ParamType.STRING)
        return super().__new__(cls, value)


def _check_size(size: int) -> None:
    """A record's data is counted in 32 bits: more would be cut to its low 32 bits."""
    if size > 0xFFFFFFFF:
        raise error(Result.ERR_INVALID_PARAMETER,
                    f"cannot send a parameter of {size} bytes: more than a 32-bit count")


class Buffer(bytes):
    """A run of bytes ("%bs"). ``Buffer(None)`` is a buffer record without data."""
    ptype = ParamType.BUFFER

    def __new__(cls, value: Any = b"") -> Any:
        if value is None:
            return _NoData(ParamType.BUFFER)
        try:
            _check_size(memoryview(value).nbytes)  # before the copy
        except TypeError:  # not bytes-like (ints, say): sized once made
            pass
        return super().__new__(cls, value)


class _NoData:
    """A string or buffer record without data (size 0)."""

    def __init__(self, ptype: ParamType) -> None:
        self.ptype = ptype

    def __repr__(self) -> str:
        return f"{'String' if self.ptype == ParamType.STRING else 'Buffer'}(None)"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, _NoData) and other.ptype == self.ptype

    def __hash__(self) -> int:
        return hash(self.ptype)


Value = Union[int, str, bytes, bytearray, memoryview, _NoData]
_BY_TYPE = {c.ptype: c for c in (Int, UInt, Char, UChar, Short, UShort)}


def typed(value: Any) -> Any:
    """The typed parameter for a Python value (see the module's documentation)."""
    if isinstance(value, (_Integer, String, Buffer, _NoData)):
        return value
    if isinstance(value, bool):
        return Int(int(value))
    if isinstance(value, int):
        return Int(value) if value <= Int.hi else UInt(value)
    if isinstance(value, str):
        return String(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return Buffer(value)
    raise TypeError(f"no parameter type for {type(value).__name__} value {value!r}")


class Packet:
    """A packet built by the library from typed values and an extra block; a context
    manager that releases it."""

    def __init__(self, values: Sequence[Any], extra: bytes = b"") -> None:
        self.handle: Optional[int] = None
        items = [typed(v) for v in values]
        records = (PARAMETER * max(len(items), 1))()
        keep: List[Any] = []  # the data the records point at, alive until the copy is made
        for record, item in zip(records, items):
            record.type = int(item.ptype)
            if isinstance(item, _Integer):
                # The low 32 bits carry the value; narrower types keep their low bits.
                record.value = int(item) & 0xFFFFFFFF
            elif isinstance(item, _NoData):
                record.value = 0
            else:
                data = _lib.wstr(item) if isinstance(item, str) else bytes(item)
                _check_size(len(data))
                buf = ctypes.create_string_buffer(data, len(data)) if data else None
                keep.append(buf)
                record.size = len(data)
                record.value = ctypes.addressof(buf) if buf is not None else 0
        handle = ctypes.c_void_p()
        extra = bytes(extra)
        r = lib.V_InetCreatePacketFromParams(ctypes.byref(handle), len(extra), extra or None,
                                             len(items), records if items else None)
        if r != Result.SUCCESS:
            raise VinetError(r, "cannot build the packet")
        self.handle = handle.value

    def __enter__(self) -> "Packet":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.free()

    def __del__(self) -> None:
        self.free()

    def free(self) -> None:
        if self.handle:
            lib.V_InetFreePacket(self.handle)
            self.handle = None


def read_parameters(count: int, address: Optional[int]) -> List[Any]:
    """Copies a received list of ``count`` native records at ``address`` into typed
    Python values. Records and data may lie at any alignment, so both are copied out
    as bytes first."""
    if not address or count <= 0:
        return []
    raw = ctypes.string_at(address, count * ctypes.sizeof(PARAMETER))
    values: List[Any] = []
    for i in range(count):
        p = PARAMETER.from_buffer_copy(raw, i * ctypes.sizeof(PARAMETER))
        low = p.value & 0xFFFFFFFF
        if p.type in (ParamType.STRING, ParamType.BUFFER):
            if p.size == 0 or not p.value:
                values.append(_NoData(ParamType(p.type)))
                continue
            data = ctypes.string_at(p.value, p.size)
            if p.type == ParamType.BUFFER:
                values.append(Buffer(data))
            else:
                text = data.decode("utf-16-le", "surrogatepass")
                values.append(String(text.split("\0", 1)[0]))
        elif p.type in _BY_TYPE:
            cls = _BY_TYPE[ParamType(p.type)]
            bits = {Int: 32, UInt: 32, Char: 8, UChar: 8, Short: 16, UShort: 16}[cls]
            v = low & ((1 << bits) - 1)
            if cls.lo < 0 and v >= 1 << (bits - 1):
                v -= 1 << bits
            values.append(cls(v))
        else:
            values.append(UnknownParameter(p.type, low))
    return values


class UnknownParameter:
    """A received record of a type this package does not know; kept so that indices of
    the records after it stay right."""

    def __init__(self, ptype: int, value: int) -> None:
        self.ptype, self.value = ptype, value

    def __repr__(self) -> str:
        return f"UnknownParameter(type={self.ptype}, value={self.value})"


def plain(values: Iterable[Any]) -> List[Any]:
    """The values as plain Python types: int, str, bytes, or None for no data."""
    out: List[Any] = []
    for v in values:
        if isinstance(v, _NoData):
            out.append(None)
        elif isinstance(v, bool):
            out.append(v)
        elif isinstance(v, int):
            out.append(int(v))
        elif isinstance(v, str):
            out.append(str(v))
        elif isinstance(v, bytes):
            out.append(bytes(v))
        else:
            out.append(v)
    return out

