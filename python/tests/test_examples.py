"""The two example scripts work, against each other and against `vinet serve`."""
from __future__ import annotations

import os
import subprocess
import sys

import numpy as np

import vinet

from conftest import PACKAGE_DIR, WAIT

EXAMPLES = PACKAGE_DIR / "examples"
ENV = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR))


def start_server(command):
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, env=ENV)
    first = proc.stdout.readline()
    assert first.startswith("listening on port "), first
    return proc, int(first.split()[-1])


def send_image(port, *size):
    return subprocess.run([sys.executable, str(EXAMPLES / "send_image.py"), f"127.0.0.1:{port}",
                           *size], capture_output=True, text=True, env=ENV, timeout=WAIT * 3)


def test_send_image_to_the_command_server():
    proc, port = start_server([sys.executable, str(EXAMPLES / "command_server.py"),
                               "--port", "0", "--once"])
    try:
        sent = send_image(port, "--width", "33", "--height", "17")
        assert sent.returncode == 0, sent.stderr
        assert "the server made window 1" in sent.stdout
        assert "magnifier: 64 pixels, first 0x000000" in sent.stdout
        log = proc.communicate(timeout=WAIT)[0]
    finally:
        proc.kill()
    assert proc.returncode == 0, log
    assert "image 33 x 17 -> bitmap 1" in log and "CREATE_WIN #1" in log
    assert "GET_MAG_GLASS_DATA #3" in log


def test_send_image_to_vinet_serve(cli, tmp_path):
    proc, port = start_server([cli, "serve", "--port", "0", "--out", str(tmp_path), "--once"])
    try:
        sent = send_image(port, "--width", "16", "--height", "9")
        assert sent.returncode == 0, sent.stderr
        assert "magnifier: 64 pixels" in sent.stdout
        proc.communicate(timeout=WAIT)
    finally:
        proc.kill()
    received = vinet.Bitmap.load(tmp_path / "image-1.bmp").to_array()
    sys.path.insert(0, str(EXAMPLES))
    try:
        from send_image import gradient
    finally:
        sys.path.remove(str(EXAMPLES))
    assert np.array_equal(received, gradient(16, 9))


def test_send_image_reports_a_refused_connection():
    from conftest import free_port
    sent = send_image(free_port())
    assert sent.returncode == 1
    assert "INET_ERR_CONNECTION_REFUSED" in sent.stderr


def test_the_command_server_refuses_what_a_peer_should_not_send():
    proc, port = start_server([sys.executable, str(EXAMPLES / "command_server.py"),
                               "--port", "0", "--once"])
    try:
        with vinet.connect("127.0.0.1", port, timeout=WAIT) as conn:
            unknown = conn.send_command(7, 1, timeout=WAIT)  # no command of the set
            short = conn.send_command(vinet.Cmd.CREATE_WIN, "title", timeout=WAIT)
        log = proc.communicate(timeout=WAIT)[0]
    finally:
        proc.kill()
    assert unknown.result == short.result == vinet.Result.ERR_INVALID_PARAMETER, log
    assert "Traceback" not in log, log


def test_the_command_server_outlives_clients_that_leave_at_once():
    import socket
    import struct
    proc, port = start_server([sys.executable, str(EXAMPLES / "command_server.py"),
                               "--port", "0"])
    try:
        for _ in range(20):  # gone before the server looks at them
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        with vinet.connect("127.0.0.1", port, timeout=WAIT) as conn:
            window = conn.create_win("title", "class", timeout=WAIT)
    finally:
        proc.kill()
        log = proc.communicate(timeout=WAIT)[0]
    assert window == 1, log
