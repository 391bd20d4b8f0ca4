"""Bitmaps: the library's bitmap record, and conversion to and from numpy arrays.

Pixels cross between Python and the library in bulk, never one call per pixel:
reading uses the library's magnifier extraction over every block of the bitmap (one
call, 32-bit colours in 8 x 8 block order, put back in row order here); writing hands
the library a plain 24-bit BMP file of the pixels to load. Either way, the image file
that goes on the wire is encoded by the library itself.
"""
from __future__ import annotations

import ctypes
import os
import struct
import tempfile
from typing import Any, Optional, Tuple

from . import _lib
from ._lib import BITMAP, lib
from .constants import FileFormat, Result
from .errors import ImageError, error

try:
    import numpy as _np
except ImportError:  # the package works without numpy; images are Bitmaps then
    _np = None  # type: ignore[assignment]

HAS_NUMPY = _np is not None
_BMP_HEADER = struct.Struct("<2sIHHIIiiHHIIiiII")


def _bmp_file(width: int, height: int, rgb_rows_top_down: bytes) -> bytes:
    """A 24-bit bottom-up BI_RGB BMP file of tightly packed RGB rows (top row first)."""
    row = width * 3
    pad = (-row) % 4
    body = bytearray()
    for y in range(height - 1, -1, -1):
        line = bytearray(rgb_rows_top_down[y * row:(y + 1) * row])
        line[0::3], line[2::3] = line[2::3], line[0::3]  # RGB -> BGR
        body += line
        body += b"\0" * pad
    return _bmp_wrap(width, height, bytes(body))


def _bmp_wrap(width: int, height: int, pixels: bytes) -> bytes:
    header = _BMP_HEADER.pack(b"BM", 54 + len(pixels), 0, 0, 54, 40, width, height, 1, 24, 0,
                              len(pixels), 2835, 2835, 0, 0)
    return header + pixels


class Bitmap:
    """A bitmap owned by the library (a VINET_BITMAP record and its pixels).

    Colours are 0x00RRGGBB integers; (x, y) counts from the top-left corner. A Bitmap
    is released when it is garbage-collected, or at once with ``free()`` or ``with``.
    """

    def __init__(self, width: int = 0, height: int = 0) -> None:
        self._record = BITMAP()
        if width or height:
            r = lib.V_InetBitmapCreate(ctypes.byref(self._record), width, height)
            if r != Result.SUCCESS:
                raise error(r, f"cannot create a {width} x {height} bitmap")

    @property
    def width(self) -> int:
        return int(self._record.width)

    @property
    def height(self) -> int:
        return int(self._record.height)

    @property
    def shape(self) -> Tuple[int, int, int]:
        """(height, width, 3), as the numpy array of the image."""
        return (self.height, self.width, 3)

    def has_image(self) -> bool:
        return bool(self._record.flags & 1)

    def _ptr(self) -> Any:
        return ctypes.byref(self._record)

    def get_pixel(self, x: int, y: int) -> int:
        colour = ctypes.c_uint32()
        r = lib.V_InetBitmapGetPixel(self._ptr(), x, y, ctypes.byref(colour))
        if r != Result.SUCCESS:
            raise error(r, f"pixel ({x}, {y})")
        return colour.value

    def set_pixel(self, x: int, y: int, colour: int) -> None:
        r = lib.V_InetBitmapSetPixel(self._ptr(), x, y, colour & 0xFFFFFFFF)
        if r != Result.SUCCESS:
            raise error(r, f"pixel ({x}, {y})")

    def colours(self) -> bytes:
        """Every pixel as a 32-bit little-endian colour, in 8 x 8 block order (as the
        magnifier extraction gives them)."""
        if not self.has_image():
            raise error(Result.ERR_NO_BITMAP)
        return self.mag_glass_data()

    def mag_glass_data(self, mask: bytes = b"", first: int = 0,
                       last: Optional[int] = None) -> bytes:
        """The magnifier data of blocks ``first`` to ``last`` (default: the last block):
        the 32-bit little-endian colours of each 8 x 8 block not left out by ``mask``
        (bit k of the mask leaves out block k of the rectangle), as the
        GET_MAG_GLASS_DATA response carries them. A mask shorter than the rectangle
        needs counts its missing bits as 0."""
        across, down = (self.width + 7) // 8, (self.height + 7) // 8
        if last is None:
            last = across * down - 1
        blocks = 0
        if across and 0 <= first <= last < across * down and first % across <= last % across:
            blocks = (last // across - first // across + 1) * (last % across - first % across + 1)
        # The library reads a bit for every block of the rectangle: never past the mask.
        need = max((blocks + 7) // 8, len(mask), 1)
        m = (ctypes.c_uint8 * need).from_buffer_copy(bytes(mask).ljust(need, b"\0"))
        size = ctypes.c_uint32()
        r = lib.V_InetGetMagGlassData(self._ptr(), ctypes.byref(size), None, m, first, last)
        if r != Result.SUCCESS:
            raise error(r, f"magnifier data of blocks {first} to {last}")
        out = ctypes.create_string_buffer(max(size.value, 1))
        r = lib.V_InetGetMagGlassData(self._ptr(), ctypes.byref(size), out, m, first, last)
        if r != Result.SUCCESS:
            raise error(r, f"magnifier data of blocks {first} to {last}")
        return out.raw[:size.value]

    def to_rgb(self) -> bytes:
        """The pixels as packed RGB bytes, rows top to bottom."""
        if HAS_NUMPY:
            return self.to_array().tobytes()
        w, h = self.width, self.height
        data = self.colours()
        out = bytearray(w * h * 3)
        for y in range(h):
            for x in range(w):
                i = 4 * _block_index(x, y, w, h)
                o = 3 * (y * w + x)
                out[o], out[o + 1], out[o + 2] = data[i + 2], data[i + 1], data[i]
        return bytes(out)

    def to_array(self) -> Any:
        """The image as a numpy array of shape (height, width, 3), dtype uint8, RGB."""
        if not HAS_NUMPY:
            raise RuntimeError("numpy is not installed")
        w, h = self.width, self.height
        colours = _np.frombuffer(self.colours(), dtype="<u4")
        picked = colours[_block_order(w, h)]
        out = _np.empty((h, w, 3), dtype=_np.uint8)
        out[..., 0] = (picked >> 16) & 0xFF
        out[..., 1] = (picked >> 8) & 0xFF
        out[..., 2] = picked & 0xFF
        return out

    @classmethod
    def from_rgb(cls, width: int, height: int, rgb: bytes) -> "Bitmap":
        """A bitmap of packed RGB bytes, rows top to bottom."""
        if width < 1 or height < 1:
            raise ValueError(f"an image is at least 1 x 1 pixels, not {width} x {height}")
        if len(rgb) != width * height * 3:
            raise ValueError(f"{width} x {height} RGB pixels are {width * height * 3} bytes, "
                             f"not {len(rgb)}")
        return cls._from_bmp(_bmp_file(width, height, rgb))

    @classmethod
    def from_array(cls, array: Any) -> "Bitmap":
        """A bitmap of a numpy array: (height, width, 3) RGB or (height, width) grey,
        of uint8 values."""
        if not HAS_NUMPY:
            raise RuntimeError("numpy is not installed")
        a = _np.asarray(array)
        if a.dtype != _np.uint8:
            raise TypeError(f"image arrays hold uint8 values, not {a.dtype}")
        if a.ndim == 2:
            a = _np.repeat(a[:, :, None], 3, axis=2)
        if a.ndim != 3 or a.shape[2] != 3 or a.shape[0] < 1 or a.shape[1] < 1:
            raise ValueError(f"an image array has the shape (height, width, 3), not {a.shape}")
        h, w = a.shape[:2]
        rows = _np.zeros((h, (w * 3 + 3) // 4 * 4), dtype=_np.uint8)
        rows[:, :w * 3] = a[::-1, :, ::-1].reshape(h, w * 3)  # bottom-up, BGR
        return cls._from_bmp(_bmp_wrap(w, h, rows.tobytes()))

    @classmethod
    def _from_bmp(cls, data: bytes) -> "Bitmap":
        fd, path = tempfile.mkstemp(prefix="vinet-", suffix=".bmp")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            return cls.load(path)
        finally:
            os.unlink(path)

    @classmethod
    def load(cls, path: "os.PathLike[str] | str") -> "Bitmap":
        """Reads an image file the library reads."""
        bitmap = cls()
        r = lib.V_InetBitmapLoadFile(bitmap._ptr(), _lib.wpath(path))
        if r != Result.SUCCESS:
            raise error(r, f"cannot load {os.fspath(path)}")
        return bitmap

    def save(self, path: "os.PathLike[str] | str", format: int = FileFormat.BMP) -> None:
        """Writes the bitmap as an image file of ``format``."""
        r = lib.V_InetBitmapSaveFile(self._ptr(), _lib.wpath(path), int(format))
        if r != Result.SUCCESS:
            raise error(r, f"cannot save {os.fspath(path)}")

    @classmethod
    def _copy_of(cls, record_address: int) -> "Bitmap":
        """An owned copy of a bitmap the library lends to a callback, made by the
        library itself (saved and loaded again)."""
        fd, path = tempfile.mkstemp(prefix="vinet-", suffix=".bmp")
        os.close(fd)
        try:
            r = lib.V_InetBitmapSaveFile(ctypes.cast(record_address, ctypes.POINTER(BITMAP)),
                                         _lib.wpath(path), FileFormat.BMP)
            if r != Result.SUCCESS:
                raise ImageError(r, "cannot copy the received bitmap")
            return cls.load(path)
        finally:
            os.unlink(path)

    def free(self) -> None:
        """Releases the pixels now."""
        if self._record.flags & 1:
            lib.V_InetBitmapFree(ctypes.byref(self._record))

    def __enter__(self) -> "Bitmap":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.free()

    def __del__(self) -> None:
        try:
            self.free()
        except Exception:
            pass

    def __repr__(self) -> str:
        return f"Bitmap({self.width} x {self.height})"


def _block_index(x: int, y: int, w: int, h: int) -> int:
    """Where pixel (x, y) lies in the block-ordered colours: whole rows of blocks before
    its block row, then the full-width blocks before it in that row (each as tall as the
    row), then its place in its own block, which the edges may cut."""
    r, c = y // 8, x // 8
    row_height = min(8, h - 8 * r)
    block_width = min(8, w - 8 * c)
    return r * 8 * w + c * 8 * row_height + (y % 8) * block_width + x % 8


def _block_order(w: int, h: int) -> Any:
    y = _np.arange(h)[:, None]
    x = _np.arange(w)[None, :]
    r, c = y // 8, x // 8
    row_height = _np.minimum(8, h - 8 * r)
    block_width = _np.minimum(8, w - 8 * c)
    return r * 8 * w + c * 8 * row_height + (y % 8) * block_width + x % 8


def image_from_record(record_address: int, as_array: Optional[bool] = None) -> Any:
    """A received image: a numpy array when numpy is present (or ``as_array``), else an
    owned Bitmap."""
    use_array = HAS_NUMPY if as_array is None else as_array
    if use_array:
        return _Borrowed(record_address).to_array()
    return Bitmap._copy_of(record_address)


class _Borrowed(Bitmap):
    """The library's own record, lent to a callback: read, never released here."""

    def __init__(self, record_address: int) -> None:
        self._record = BITMAP.from_address(record_address)

    def free(self) -> None:
        pass
