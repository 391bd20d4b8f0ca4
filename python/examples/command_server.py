#!/usr/bin/env python3
"""A command server on asyncio: accepts clients, logs what they send and answers the
remote-window commands with a small model of windows and the images received.

    python3 command_server.py --port 5000 [--once]

It prints "listening on port N" first (--port 0 picks a free port).
"""
import argparse
import asyncio
import ctypes
import itertools
import sys

import vinet
from vinet import Cmd, EventType, Result


class Windows:
    """Windows numbered from 1; bitmaps are the images received, numbered from 1."""

    def __init__(self) -> None:
        self.windows = {}
        self.bitmaps = {}
        self.numbers = itertools.count(1)

    def on_event(self, event: vinet.Event) -> None:
        """Every event of every client; runs inside the library's dispatch, so an image
        is here before any command sent after it."""
        if event.type == EventType.IMAGE and event.ok:
            number = len(self.bitmaps) + 1
            self.bitmaps[number] = event.data
            print(f"image {event.data.shape[1]} x {event.data.shape[0]} -> bitmap {number}")
        elif event.type == EventType.CLOSE:
            print("client closed")
        elif event.type >= EventType.MMDATA and isinstance(event.data, bytes):
            print(f"{event.type.name} {len(event.data)} bytes")

    def on_command(self, command: vinet.Command):
        known = command.code in Cmd._value2member_map_
        name = Cmd(command.code).name if known else f"code {command.code}"
        try:
            if not known:
                raise vinet.VinetError(Result.ERR_INVALID_PARAMETER)
            answer = self.answer(command)
        except (IndexError, TypeError, ValueError, OverflowError, ctypes.ArgumentError):
            # values not of the command's shape or range
            print(f"{name} #{command.id}: malformed")
            raise vinet.VinetError(Result.ERR_INVALID_PARAMETER) from None
        except vinet.VinetError as e:  # sent back as the response's result
            print(f"{name} #{command.id}: {e.name}")
            raise
        print(f"{name} #{command.id} {command.values}: answered")
        return answer

    def answer(self, command: vinet.Command):
        """The response values, or VinetError for a failure result."""
        v = command.values
        window = self.windows.get(v[0]) if v and isinstance(v[0], int) else None
        if command.code == Cmd.CREATE_WIN:
            number = next(self.numbers)
            self.windows[number] = {"title": v[0], "size": (v[5], v[6]), "bitmap": None}
            return number
        if command.code == Cmd.LOAD:
            raise vinet.VinetError(Result.ERR_FILE_OPEN)  # no files by a peer's name
        if command.code == Cmd.SAVE:
            raise vinet.VinetError(Result.ERR_FILE_WRITE)
        if command.code in (Cmd.SIZE_WIN, Cmd.SHOW_WIN, Cmd.SET_RECT):
            if window is None:
                raise vinet.VinetError(Result.ERR_INVALID_PARAMETER)
            return None
        if command.code == Cmd.CLOSE_WIN:
            if self.windows.pop(v[0], None) is None:
                raise vinet.VinetError(Result.ERR_INVALID_PARAMETER)
            return None
        if command.code == Cmd.ATTACH_BITMAP:
            if window is None or v[1] not in self.bitmaps:
                raise vinet.VinetError(Result.ERR_NO_BITMAP)
            window["bitmap"] = v[1]
            return None
        if command.code == Cmd.FREE_BITMAP:
            if self.bitmaps.pop(v[0], None) is None:
                raise vinet.VinetError(Result.ERR_NO_BITMAP)
            return None
        if command.code == Cmd.GET_MAG_GLASS_DATA:
            _, _, mask, first, last = v
            image = self.bitmaps.get(window["bitmap"]) if window else None
            if image is None:
                raise vinet.VinetError(Result.ERR_NO_BITMAP)
            with vinet.Bitmap.from_array(image) as bitmap:  # the library cuts the blocks
                return bitmap.mag_glass_data(mask or b"", first, last), mask or b"", first, last
        raise vinet.VinetError(Result.ERR_INVALID_PARAMETER)


async def serve(port: int, once: bool) -> None:
    windows = Windows()
    server = vinet.aio.Server(port, on_event=windows.on_event, on_command=windows.on_command)
    print(f"listening on port {server.port}", flush=True)
    async for conn in server:
        try:
            print(f"client from {conn.peer_address}", flush=True)
        except vinet.ConnectionClosed:  # a quick client may be done before it is seen here
            print("client already gone", flush=True)
        if once:
            await conn.wait_closed()
            break
    server.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--once", action="store_true", help="serve one client, then exit")
    args = parser.parse_args()
    try:
        asyncio.run(serve(args.port, args.once))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
