"""The package against the vinet program: a Python client of `vinet serve`, and a
Python server for `vinet send`."""
from __future__ import annotations

import subprocess

import numpy as np
import pytest

import vinet
from vinet import Cmd, EventType, Int, String, UInt

from conftest import WAIT


@pytest.fixture
def serve(cli, tmp_path):
    out = tmp_path / "received"
    out.mkdir()
    proc = subprocess.Popen([cli, "serve", "--port", "0", "--out", str(out), "--once"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        first = proc.stdout.readline()
        assert first.startswith("listening on port "), first
        yield int(first.split()[-1]), out, proc
    finally:
        if proc.poll() is None:
            proc.terminate()
        proc.communicate(timeout=WAIT)


def test_python_client_against_vinet_serve(serve):
    port, out, proc = serve
    image = np.random.default_rng(3).integers(0, 256, (21, 30, 3), dtype=np.uint8)
    with vinet.connect("127.0.0.1", port, timeout=WAIT) as conn:
        assert conn.wait_for_greeting(WAIT) == "VORN Laboratories Server 1.0"
        conn.send_image(image)
        conn.send_data(b"user data \x00\x01", type="user2")
        conn.send_data(b"multimedia", type=vinet.FrameType.MMDATA)
        window = conn.load("image-1.bmp", 5, 6, 0, timeout=WAIT)
        assert isinstance(window, int) and window >= 1
        # The server's magnifier reads the image it received: block 0 is our top-left
        # 8 x 8, and the block right of it, left out by the mask, is missing.
        data = conn.get_mag_glass_data(window, b"\x02", 0, 1, timeout=WAIT)
        assert (data.first, data.last, data.mask) == (0, 1, b"\x02")
        colours = data.colours.reshape(8, 8)
        expected = (image[:8, :8, 0].astype(np.uint32) << 16 |
                    image[:8, :8, 1].astype(np.uint32) << 8 | image[:8, :8, 2])
        assert np.array_equal(colours, expected)
        conn.save("ignored/name.bmp", window, vinet.FileFormat.BMP, timeout=WAIT)
        second = conn.create_win("title", "class", 0, 1, 2, 64, 32, 0, timeout=WAIT)
        assert second not in (None, window)
        conn.size_win(second, 0, 0, 10, 10, timeout=WAIT)
        conn.show_win(second, 1, timeout=WAIT)
        conn.set_rect(second, 0, 1, 2, 3, 4, timeout=WAIT)
        conn.attach_bitmap(second, 1, timeout=WAIT)
        conn.close_win(second, timeout=WAIT)
        conn.free_bitmap(1, timeout=WAIT)
        with pytest.raises(vinet.CommandError) as caught:
            conn.attach_bitmap(window, 1, timeout=WAIT)
        assert caught.value.code == vinet.Result.ERR_NO_BITMAP
        assert caught.value.text == "the bitmap holds no image"
    proc.wait(WAIT)  # --once: it ends when its client has gone
    assert proc.returncode == 0
    assert (out / "user2-1.bin").read_bytes() == b"user data \x00\x01"
    assert (out / "mmdata-1.bin").read_bytes() == b"multimedia"
    for name in ("image-1.bmp", "saved-1.bmp"):
        assert np.array_equal(vinet.Bitmap.load(out / name).to_array(), image), name


def test_python_server_for_vinet_send(cli, tmp_path):
    image = np.random.default_rng(4).integers(0, 256, (12, 19, 3), dtype=np.uint8)
    with vinet.Bitmap.from_array(image) as bitmap:
        bitmap.save(tmp_path / "photo.bmp")
    (tmp_path / "notes.txt").write_bytes(b"some notes\n")
    commands = []

    def answer(command):
        commands.append(command)
        if command.code == Cmd.CREATE_WIN:
            return 12
        if command.code == Cmd.GET_MAG_GLASS_DATA:
            _, _, mask, first, last = command.values
            return bytes(range(16)), mask, first, last
        return None

    accepted = []
    with vinet.Server(0, on_command=answer, on_connect=accepted.append) as server:
        proc = subprocess.Popen(
            [cli, "send", f"127.0.0.1:{server.port}", "--image", str(tmp_path / "photo.bmp"),
             "--data", str(tmp_path / "notes.txt"), "--type", "user4",
             "--data", str(tmp_path / "notes.txt"), "--raw", "raw bytes",
             "--cmd", "create-win", "T", "C", "1", "2", "3", "4", "5", "6",
             "--cmd", "get-mag-glass-data", "12", "0f", "0", "3",
             "--cmd", "close-win", "12"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            server.serve_forever(until=lambda: proc.poll() is not None and all(
                c.closed for c in accepted), timeout=WAIT * 3)
        finally:
            output = proc.communicate(timeout=WAIT)[0]
        assert proc.returncode == 0, output
    assert "result 1 (success): window 12" in output
    (conn,) = accepted
    events = list(conn.events(timeout=WAIT))
    kinds = [(e.type, e.raw) for e in events]
    assert kinds == [(EventType.IMAGE, False), (EventType.USER1, False),
                     (EventType.USER4, False), (EventType.USER1, True), (EventType.CLOSE, False)]
    assert np.array_equal(events[0].data, image)
    assert events[1].data == events[2].data == b"some notes\n"
    assert events[3].data == b"raw bytes"
    assert [c.code for c in commands] == [Cmd.CREATE_WIN, Cmd.GET_MAG_GLASS_DATA, Cmd.CLOSE_WIN]
    assert commands[0].params == [String("T"), String("C"), UInt(1), Int(2), Int(3), Int(4),
                                  Int(5), UInt(6)]
    assert commands[1].values == [12, 1, b"\x0f", 0, 3]
    assert commands[2].params == [UInt(12)]
