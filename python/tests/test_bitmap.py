"""Bitmaps: magnifier data cut out by the library, and UU files."""
from __future__ import annotations

import ctypes

import numpy as np
import pytest

import vinet


@pytest.fixture
def bitmap():
    """20 x 10: 3 x 2 blocks, the last column 4 wide and the last row 2 high."""
    image = np.zeros((10, 20, 3), dtype=np.uint8)
    image[..., 0] = np.arange(20)[None, :]  # red: x
    image[..., 1] = np.arange(10)[:, None]  # green: y
    with vinet.Bitmap.from_array(image) as b:
        yield b


@pytest.mark.parametrize("mask, first, last, size, first_pixel", [
    (b"\x00", 0, 5, 800, (0, 0)),
    (b"", 0, 5, 800, (0, 0)),  # the bits a short mask lacks count as 0
    (b"\x01", 0, 5, 544, (8, 0)),
    (b"\x00", 2, 3, 0, None),  # the first block's column lies right of the last's
    (b"\x3e", 0, 5, 256, (0, 0)),
])
def test_magnifier_data(bitmap, mask, first, last, size, first_pixel):
    data = bitmap.mag_glass_data(mask, first, last)
    assert len(data) == size
    if first_pixel:
        x, y = first_pixel
        assert int.from_bytes(data[:4], "little") == (x << 16 | y << 8)


@pytest.mark.parametrize("first, last", [(6, 6), (4, 1), (-1, 0)])
def test_magnifier_data_outside_the_grid(bitmap, first, last):
    with pytest.raises(vinet.VinetError) as caught:
        bitmap.mag_glass_data(b"\x00", first, last)
    assert caught.value.code == vinet.Result.ERR_INVALID_PARAMETER


def test_magnifier_data_of_an_empty_record():
    with pytest.raises(vinet.VinetError) as caught:
        vinet.Bitmap().mag_glass_data(b"\x00", 0, 0)
    assert caught.value.code == vinet.Result.ERR_INVALID_PARAMETER  # no grid at all


def test_uu_files_round_trip_and_errors(tmp_path):
    data = bytes(range(256)) * 3 + b"tail"
    (tmp_path / "in.bin").write_bytes(data)
    vinet.uu_encode(tmp_path / "in.bin", tmp_path / "text.uu")
    vinet.uu_decode(tmp_path / "text.uu", tmp_path / "out.bin")
    assert (tmp_path / "out.bin").read_bytes() == data
    with pytest.raises(vinet.VinetError) as caught:
        vinet.uu_encode(tmp_path / "missing", tmp_path / "x.uu")
    assert caught.value.code == vinet.Result.ERR_FILE_OPEN
    (tmp_path / "not.uu").write_text("hello\n")
    with pytest.raises(vinet.VinetError) as caught:
        vinet.uu_decode(tmp_path / "not.uu", tmp_path / "y.bin")
    assert caught.value.code == vinet.Result.ERR_INVALID_DATA


@pytest.mark.parametrize("call", [
    pytest.param(lambda b: vinet.Server(70000), id="port"),
    pytest.param(lambda b: vinet.Bitmap(2**32 + 4, 4), id="bitmap width"),
    pytest.param(lambda b: b.get_pixel(2**32, 0), id="pixel column"),
    pytest.param(lambda b: b.set_pixel(0, 2**32 + 1, 0), id="pixel row"),
    pytest.param(lambda b: b.mag_glass_data(b"", 2**32, 2**32 + 5), id="block indices"),
])
def test_integers_beyond_their_c_type_are_refused_not_cut(bitmap, call):
    # Cut to 32 or 16 bits they would name another port, pixel or block.
    with pytest.raises(ctypes.ArgumentError, match="OverflowError"):
        call(bitmap)


@pytest.mark.parametrize("call", [
    pytest.param(lambda b, d: b.save(str(d / "cut.bmp") + "\0.png"), id="save"),
    pytest.param(lambda b, d: vinet.Bitmap.load(str(d / "in.bmp") + "\0.png"), id="load"),
    pytest.param(lambda b, d: vinet.uu_encode(str(d / "in.bmp") + "\0x", d / "cut.bmp"), id="uu"),
])
def test_paths_with_a_nul_are_refused_not_cut(bitmap, tmp_path, call):
    # Cut at the NUL, the path would name another file.
    bitmap.save(tmp_path / "in.bmp")
    with pytest.raises(ValueError, match="null"):
        call(bitmap, tmp_path)
    assert not (tmp_path / "cut.bmp").exists()


@pytest.mark.parametrize("width, height", [(0, 0), (0, 3), (-2, 3)])
def test_rgb_pixels_of_an_image_without_area_are_refused(width, height):
    with pytest.raises(ValueError, match="at least 1"):
        vinet.Bitmap.from_rgb(width, height, b"")
