"""Sound: PCM samples with their wave format, as sound frames carry them."""
from __future__ import annotations

import ctypes
import struct
from dataclasses import dataclass, field
from typing import Any, Tuple

from ._lib import WAVEFORMATEX, WAVEHDR
from .constants import Result
from .errors import error

_FORMAT = struct.Struct("<HHIIHHH")  # WAVEFORMATEX, 18 bytes
_HEADER = struct.Struct("<8I")  # the 32-bit WAVEHDR a sound body carries
WAVE_FORMAT_PCM = 1


def _fit(value: int, bits: int, what: str) -> int:
    """``value`` for a record field of ``bits`` bits, which ctypes would cut silently."""
    if not 0 <= value < 1 << bits:
        raise OverflowError(f"{what} {value} does not fit the wave format's {bits}-bit field")
    return value


@dataclass
class Sound:
    """A sound: sample bytes and the wave format that describes them.

    ``samples`` are the raw sample bytes (little-endian for 16-bit PCM); ``rate`` the
    samples per second, ``channels`` and ``bits`` per sample. ``format_tag`` 1 is PCM;
    other formats carry ``extra`` format bytes. ``user`` and ``loops`` are the wave
    header's dwUser and dwLoops, carried unchanged.
    """
    samples: bytes
    rate: int = 44100
    channels: int = 1
    bits: int = 16
    format_tag: int = WAVE_FORMAT_PCM
    extra: bytes = b""
    user: int = 0
    loops: int = 0
    block_align: int = field(default=0)
    avg_bytes_per_sec: int = field(default=0)

    def __post_init__(self) -> None:
        self.samples = bytes(self.samples)
        if not self.block_align:
            self.block_align = self.channels * self.bits // 8
        if not self.avg_bytes_per_sec:
            self.avg_bytes_per_sec = self.rate * self.block_align

    def to_array(self) -> Any:
        """The samples as a numpy array: (frames, channels) of int16 for 16-bit PCM,
        uint8 for 8-bit, int32 for 32-bit."""
        import numpy as np
        dtype = {8: np.uint8, 16: "<i2", 32: "<i4"}.get(self.bits)
        if dtype is None or self.channels < 1:
            raise ValueError(f"no array form for {self.channels} channel(s) of "
                             f"{self.bits}-bit samples (1 or more of 8, 16 or 32 bits)")
        return np.frombuffer(self.samples, dtype=dtype).reshape(-1, self.channels)

    @classmethod
    def from_array(cls, array: Any, rate: int = 44100) -> "Sound":
        """A sound of a numpy array of samples, (frames,) or (frames, channels), of
        int16, uint8 or int32."""
        import numpy as np
        a = np.asarray(array)
        bits = {np.dtype(np.uint8): 8, np.dtype(np.int16): 16, np.dtype(np.int32): 32}.get(a.dtype)
        if bits is None:
            raise TypeError(f"sound samples are uint8, int16 or int32, not {a.dtype}")
        channels = 1 if a.ndim == 1 else a.shape[1]
        data = a.astype(a.dtype.newbyteorder("<"), copy=False).tobytes()
        return cls(data, rate=rate, channels=channels, bits=bits)

    def records(self) -> Tuple[WAVEFORMATEX, WAVEHDR, Any]:
        """The native records V_InetSendSound takes, and the buffer they point at."""
        if len(self.samples) > 0xFFFFFFFF:
            raise error(Result.ERR_INVALID_PARAMETER, f"cannot send {len(self.samples)} bytes "
                        "of samples: more than a 32-bit count")
        extra = 0 if self.format_tag == WAVE_FORMAT_PCM else len(self.extra)
        block = ctypes.create_string_buffer(ctypes.sizeof(WAVEFORMATEX) + extra)
        fmt = WAVEFORMATEX.from_buffer(block)
        fmt.wFormatTag = _fit(self.format_tag, 16, "format tag")
        fmt.nChannels = _fit(self.channels, 16, "channel count")
        fmt.nSamplesPerSec = _fit(self.rate, 32, "sample rate")
        fmt.nAvgBytesPerSec = _fit(self.avg_bytes_per_sec, 32, "byte rate")
        fmt.nBlockAlign = _fit(self.block_align, 16, "block alignment")
        fmt.wBitsPerSample = _fit(self.bits, 16, "sample size")
        fmt.cbSize = _fit(extra, 16, "length of the extra format bytes")
        if fmt.cbSize:
            ctypes.memmove(ctypes.addressof(block) + ctypes.sizeof(WAVEFORMATEX), self.extra,
                           len(self.extra))
        samples = ctypes.create_string_buffer(self.samples, len(self.samples) or 1)
        header = WAVEHDR()
        header.lpData = ctypes.addressof(samples)
        header.dwBufferLength = len(self.samples)
        header.dwBytesRecorded = len(self.samples)
        header.dwUser = self.user
        header.dwLoops = _fit(self.loops, 32, "loop count")
        return fmt, header, (block, samples)

    @classmethod
    def from_body(cls, body: bytes) -> "Sound":
        """A received sound body: the format block, the 32-byte header (completed by the
        library), the samples."""
        tag, channels, rate, avg, align, bits, cb = _FORMAT.unpack_from(body, 0)
        extra_len = 0 if tag == WAVE_FORMAT_PCM else cb
        start = _FORMAT.size + extra_len
        header = _HEADER.unpack_from(body, start)
        count = header[2]  # dwBytesRecorded
        samples = body[start + _HEADER.size:start + _HEADER.size + count]
        return cls(samples, rate=rate, channels=channels, bits=bits, format_tag=tag,
                   extra=bytes(body[_FORMAT.size:start]), user=header[3], loops=header[5],
                   block_align=align, avg_bytes_per_sec=avg)
