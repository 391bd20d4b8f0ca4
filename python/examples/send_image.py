#!/usr/bin/env python3
"""Sends an image made as a numpy array to a vinet server, then has it shown in a window.

    python3 send_image.py 127.0.0.1:5000 [--width 320 --height 240]

Against `vinet serve --port 5000 --out received/` the image lands in
received/image-1.bmp; against command_server.py it is logged.
"""
import argparse
import sys

import numpy as np

import vinet


def gradient(width: int, height: int) -> np.ndarray:
    """Red across, green down, blue in a checkerboard: easy to check by eye."""
    y, x = np.mgrid[0:height, 0:width]
    image = np.empty((height, width, 3), dtype=np.uint8)
    image[..., 0] = x * 255 // max(width - 1, 1)
    image[..., 1] = y * 255 // max(height - 1, 1)
    image[..., 2] = ((x // 16 + y // 16) % 2) * 255
    return image


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("address", help="HOST:PORT of the server")
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=240)
    args = parser.parse_args()
    host, _, port = args.address.rpartition(":")
    try:
        with vinet.connect(host, int(port), timeout=10) as conn:
            size = conn.send_image(gradient(args.width, args.height))
            print(f"sent a {args.width} x {args.height} image ({size} bytes as BMP)")
            window = conn.create_win("from Python", "view", 0, 0, 0, args.width, args.height, 0)
            print(f"the server made window {window}")
            # The image is the server's first bitmap: show it, and read its first block
            # back through the magnifier.
            conn.attach_bitmap(window, 1)
            block = conn.get_mag_glass_data(window, b"\x00", 0, 0)
            print(f"magnifier: {len(block.pixels) // 4} pixels, first 0x{block.colours[0]:06x}")
    except vinet.VinetError as e:  # refused, reset, a command that failed...
        print(f"send_image: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
