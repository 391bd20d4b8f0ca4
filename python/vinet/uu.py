"""UU encoding and decoding of files, by the library."""
from __future__ import annotations

import os
from typing import Union

from . import _lib
from ._lib import lib
from .errors import check

PathLike = Union[str, "os.PathLike[str]"]


def uu_encode(source: PathLike, target: PathLike) -> None:
    """Writes the file at ``source`` as UU text (UTF-16) to ``target``."""
    check(lib.V_InetUUencode(_lib.wpath(source), _lib.wpath(target)),
          f"cannot UU-encode {os.fspath(source)}")


def uu_decode(source: PathLike, target: PathLike) -> None:
    """Writes the bytes the UU text at ``source`` stands for to ``target``."""
    check(lib.V_InetUUdecode(_lib.wpath(source), _lib.wpath(target)),
          f"cannot UU-decode {os.fspath(source)}")
