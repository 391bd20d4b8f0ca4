"""A client and a server in one asyncio loop: images, data, sound, the command set,
errors, all while other asyncio work goes on."""
from __future__ import annotations

import asyncio

import numpy as np
import pytest

import vinet
from vinet import Cmd, EventType, FileFormat, FrameType, Int, String, UInt, aio

from conftest import WAIT, free_port


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 50))


async def open_pair(**server_args):
    server = aio.Server(0, **server_args)
    client = await aio.connect("127.0.0.1", server.port, timeout=WAIT)
    peer = await server.accept(timeout=WAIT)
    return server, client, peer


IMAGES = [  # (height, width, format): odd sizes cut the 8 x 8 blocks at both edges
    (1, 1, FileFormat.BMP),
    (9, 7, FileFormat.BMP),
    (48, 64, FileFormat.BMP32),
    (3, 257, FileFormat.BMP_TOPDOWN),
    (31, 17, FileFormat.BMP_V3),
]


def test_images_arrive_with_identical_pixels():
    async def main():
        server, client, peer = await open_pair()
        rng = np.random.default_rng(7)
        sent = []
        for h, w, fmt in IMAGES:
            array = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
            sent.append(array)
            assert await client.send_image(array, format=fmt) > 54
        grey = rng.integers(0, 256, (5, 6), dtype=np.uint8)
        await client.send_image(grey)
        for array in sent:
            event = await peer.next_event(WAIT)
            assert event.type == EventType.IMAGE and event.ok
            assert event.data.dtype == np.uint8 and event.data.shape == array.shape
            assert np.array_equal(event.data, array)
        event = await peer.next_event(WAIT)
        assert np.array_equal(event.data, np.repeat(grey[:, :, None], 3, axis=2))
        server.close()
    run(main())


def test_data_of_every_type_and_raw_bytes():
    payloads = {
        FrameType.MMDATA: b"multimedia\x00\xff",
        FrameType.USER1: b"",
        FrameType.USER2: b"VU2FOOTER inside the body",  # the frame's own footer tag
        FrameType.USER3: bytes(range(256)),
        FrameType.USER4: b"\x00" * 3_000_000,  # more than the socket takes at once
    }

    async def main():
        server, client, peer = await open_pair()
        for ftype, data in payloads.items():
            await client.send_data(data, type=ftype)
        await client.send_raw(b"no frame")
        got = [await peer.next_event(WAIT) for _ in range(len(payloads) + 1)]
        assert [(e.type, e.data, e.raw) for e in got[:-1]] == [
            (EventType(8 + t), d, False) for t, d in payloads.items()]
        assert (got[-1].type, got[-1].data, got[-1].raw) == (EventType.USER1, b"no frame", True)
        assert await client.wait_for_greeting(WAIT) == "VORN Laboratories Server 1.0"
        server.close()
    run(main())


def test_sound_arrives_with_its_format_and_samples():
    stereo = (np.arange(2000, dtype=np.int16) * 37).reshape(-1, 2)

    async def main():
        server, client, peer = await open_pair()
        body = await client.send_sound(stereo, rate=22050)
        assert body == 18 + 32 + stereo.nbytes
        await client.send_sound(b"\x80\x7f\x00", rate=8000, channels=1, bits=8)
        await client.send_sound(vinet.Sound(b"\x01\x02\x03\x04", rate=11025, channels=2,
                                            bits=8, user=0x1234, loops=3))
        first, second, third = [(await peer.next_event(WAIT)).data for _ in range(3)]
        assert (first.rate, first.channels, first.bits) == (22050, 2, 16)
        assert np.array_equal(first.to_array(), stereo)
        assert (second.rate, second.bits, second.samples) == (8000, 8, b"\x80\x7f\x00")
        assert (third.user, third.loops, third.block_align) == (0x1234, 3, 2)
        server.close()
    run(main())


# The ten commands: the method, its arguments, the typed values the server receives.
COMMANDS = [
    ("load", ("image-1.bmp", -1, 2, 3), Cmd.LOAD,
     [String("image-1.bmp"), Int(-1), Int(2), UInt(3)]),
    ("save", ("copy.bmp", 4, 1, -2, 3, 5), Cmd.SAVE,
     [String("copy.bmp"), UInt(4), Int(1), Int(-2), Int(3), UInt(5)]),
    ("create_win", ("title", None, 5, -10, 20, 320, 240, 0), Cmd.CREATE_WIN,
     [String("title"), String(None), UInt(5), Int(-10), Int(20), Int(320), Int(240), UInt(0)]),
    ("size_win", (1, 2, 3, 4, 5), Cmd.SIZE_WIN, [UInt(1), Int(2), Int(3), Int(4), Int(5)]),
    ("close_win", (1,), Cmd.CLOSE_WIN, [UInt(1)]),
    ("show_win", (1, 0), Cmd.SHOW_WIN, [UInt(1), Int(0)]),
    ("set_rect", (1, 2, -3, 4, -5, 6), Cmd.SET_RECT,
     [UInt(1), Int(2), Int(-3), Int(4), Int(-5), Int(6)]),
    ("attach_bitmap", (1, 2), Cmd.ATTACH_BITMAP, [UInt(1), UInt(2)]),
    ("free_bitmap", (2,), Cmd.FREE_BITMAP, [UInt(2)]),
    ("get_mag_glass_data", (1, b"\x01\x02", 0, 5), Cmd.GET_MAG_GLASS_DATA,
     [UInt(1), UInt(2), vinet.Buffer(b"\x01\x02"), Int(0), Int(5)]),
]
PIXELS = bytes(range(64))


def answer(command):
    """A toy peer: windows 11 (load) and 12 (create), magnifier data of its own, and a
    failure for window 99."""
    if command.values[:1] == [99]:
        raise vinet.VinetError(vinet.Result.ERR_INVALID_PARAMETER)
    if command.code == Cmd.LOAD:
        return 11
    if command.code == Cmd.CREATE_WIN:
        return 12
    if command.code == Cmd.GET_MAG_GLASS_DATA:
        window, count, mask, first, last = command.values
        return PIXELS, mask, first, last
    return None


def test_the_ten_commands_and_their_responses():
    received = []

    def handler(command):
        received.append(command)
        return answer(command)

    async def main():
        server, client, peer = await open_pair(on_command=handler)
        results = [await getattr(client, name)(*args, timeout=WAIT) for name, args, _, _ in COMMANDS]
        assert results[0] == 11 and results[2] == 12
        assert results[-1] == vinet.MagGlassData(PIXELS, b"\x01\x02", 0, 5)
        assert list(results[-1].colours[:1]) == [0x03020100]
        assert results[1] is None and all(r is None for r in results[3:-1])
        for command, (name, _, code, values) in zip(received, COMMANDS):
            assert command.code == code, name
            assert command.params == values and [type(v) for v in command.params] == [
                type(v) for v in values], name
        assert len({c.id for c in received}) == len(COMMANDS)
        with pytest.raises(vinet.CommandError) as caught:
            await client.close_win(99, timeout=WAIT)
        assert caught.value.code == -13 and caught.value.response.code == Cmd.CLOSE_WIN
        # A raw command with the set's code gets the set's response format.
        response = await client.send_command(Cmd.LOAD, "x", 0, 0, UInt(0), timeout=WAIT)
        assert response.params == [UInt(11)] and response.ok
        server.close()
    run(main())


def test_other_asyncio_work_goes_on_while_commands_wait():
    ticks = []

    async def ticker(stop):
        while not stop.is_set():
            ticks.append(1)
            await asyncio.sleep(0.001)

    async def slow_answer(command):
        # Answered only after the ticker has run on, however slow the machine: the loop
        # must go on while the command waits.
        start = len(ticks)
        while len(ticks) < start + 11:
            await asyncio.sleep(0.001)
        command.respond(7)

    def handler(command):
        asyncio.get_running_loop().create_task(slow_answer(command))
        command.responded = True  # answered by the task

    async def main():
        server, client, peer = await open_pair(on_command=handler)
        stop = asyncio.Event()
        task = asyncio.create_task(ticker(stop))
        windows = await asyncio.gather(*[client.create_win(f"w{i}", "c", timeout=WAIT)
                                         for i in range(5)])
        stop.set()
        await task
        assert windows == [7] * 5
        assert len(ticks) > 10
        server.close()
    run(main())


def test_events_iterate_until_the_close():
    async def main():
        server, client, peer = await open_pair()
        for i in range(3):
            await client.send_data(b"%d" % i, type="user1")
        await client.close()
        got = [e async for e in peer]
        assert [e.type for e in got] == [EventType.USER1] * 3 + [EventType.CLOSE]
        assert [e.data for e in got[:3]] == [b"0", b"1", b"2"]
        assert client.closed and peer.closed
        server.close()
        assert [c async for c in server] == []  # a closed server ends its iteration
    run(main())


def test_refused_and_closed_connections_raise():
    async def main():
        with pytest.raises(vinet.ConnectionRefused) as caught:
            await aio.connect("127.0.0.1", free_port(), timeout=WAIT)
        assert caught.value.code == -276
        server, client, peer = await open_pair()
        waiting = asyncio.create_task(client.send_command(300, 1, timeout=WAIT))
        await peer.next_event(WAIT, types=[EventType.COMMAND])
        await peer.close(graceful=False)
        with pytest.raises(vinet.ConnectionClosed):
            await waiting
        with pytest.raises(vinet.ConnectionClosed):
            await client.send_data(b"late")
        server.close()
    run(main())


def test_callback_exceptions_reach_the_loop_exception_handler():
    caught = []

    def fail(event):
        if event.type == EventType.USER2:
            raise KeyError("inside on_event")

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: caught.append(ctx))
        server, client, peer = await open_pair(on_event=fail)
        await client.send_data(b"boom", type="user2")
        await client.send_data(b"", type="user3")
        await vinet._dispatch.wait_until_async(lambda: bool(caught), WAIT, "handler call")
        server.close()
    run(main())
    assert isinstance(caught[0]["exception"], KeyError)
    assert "vinet callback" in caught[0]["message"]


def test_a_cancelled_command_wait_leaves_its_response_as_an_event():
    async def main():
        server, client, peer = await open_pair()
        task = asyncio.create_task(client.send_command(400, timeout=WAIT))
        command = (await peer.next_event(WAIT, types=[EventType.COMMAND])).data
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        command.respond(UInt(1))
        event = await client.next_event(WAIT, types=[EventType.RESPONSE])
        assert event.data.code == 400 and event.data.params == [UInt(1)]
        server.close()
    run(main())


def test_a_coroutine_given_as_on_connect_runs_for_each_client():
    async def main():
        greeted = asyncio.Queue()

        async def on_connect(conn):
            await conn.send_data(b"welcome")
            await greeted.put(conn)

        server = aio.Server(0, on_connect=on_connect)
        client = await aio.connect("127.0.0.1", server.port, timeout=WAIT)
        peer = await asyncio.wait_for(greeted.get(), WAIT)
        event = await client.next_event(WAIT, types=[EventType.USER1])
        assert isinstance(peer, aio.AsyncConnection) and event.data == b"welcome"
        server.close()
    run(main())
