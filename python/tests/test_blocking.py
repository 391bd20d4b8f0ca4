"""The blocking API on loopback, in one process: parameters, errors, ordering, the
lifetime of callbacks and what happens to their exceptions."""
from __future__ import annotations

import gc
import threading

import pytest

import vinet
from vinet import (Buffer, Char, EventType, Int, Short, String, UChar, UInt, UShort)
from vinet import images as vimages

from conftest import WAIT, Pair, free_port

ECHO = 200  # a command code outside the command set: the peer sends its values back


def echo(command):
    command.connection.send_response(command.code, command.id, *command.params,
                                     extra=command.extra)


@pytest.mark.parametrize("answer", [
    lambda command: command.respond(Int(5)),
    lambda command: command.connection.send_response(command.code, command.id, Int(5)),
    echo,
])
def test_a_handler_that_answers_itself_is_not_answered_again(pair, answer):
    pair.peer.on_command = answer
    first = pair.client.send_command(ECHO, Int(5), timeout=WAIT)
    assert first.result == vinet.Result.SUCCESS and first.params == [Int(5)]
    # Responses arrive in order: a second answer to the first command comes before this.
    pair.peer.on_command = lambda command: 1
    pair.client.send_command(ECHO, timeout=WAIT)
    with pytest.raises(TimeoutError):
        pair.client.next_event(timeout=0, types=[EventType.RESPONSE])


def test_result_codes_match_the_library():
    for code in vinet.Result:
        assert vinet.result_name(code) == "INET_" + code.name
        assert vinet.result_text(code) and vinet.result_text(code) != "unknown result code"


# Each value sent, and what the peer receives for it.
ROUND_TRIP = [
    (Int(-2**31), Int(-2**31)),
    (Int(2**31 - 1), Int(2**31 - 1)),
    (UInt(0), UInt(0)),
    (UInt(2**32 - 1), UInt(2**32 - 1)),
    (Char(-128), Char(-128)),
    (Char(127), Char(127)),
    (UChar(255), UChar(255)),
    (Short(-32768), Short(-32768)),
    (UShort(65535), UShort(65535)),
    (-7, Int(-7)),
    (2**31, UInt(2**31)),
    ("", String("")),
    ("héllo \U0001D11E", String("héllo \U0001D11E")),  # a surrogate pair in UTF-16
    (String(None), String(None)),
    (bytes(range(256)) * 40, Buffer(bytes(range(256)) * 40)),
    (b"", Buffer(None)),  # a buffer of no bytes carries no data
    (Buffer(None), Buffer(None)),
]


def test_parameters_keep_their_type_and_value_both_ways(pair):
    pair.peer.on_command = echo
    sent = [v for v, _ in ROUND_TRIP]
    response = pair.client.send_command(ECHO, *sent, extra=b"\x00extra\xff", timeout=WAIT)
    assert response.status == vinet.Result.SUCCESS and response.result == vinet.Result.SUCCESS
    assert response.extra == b"\x00extra\xff"
    expected = [r for _, r in ROUND_TRIP]
    assert [type(v) for v in response.params] == [type(v) for v in expected]
    assert response.params == expected
    assert response.values[13] is None and response.values[1] == 2**31 - 1


@pytest.mark.parametrize("make, value", [
    (Int, 2**31), (Int, -2**31 - 1), (UInt, -1), (UInt, 2**32), (Char, 128), (Char, -129),
    (UChar, 256), (UChar, -1), (Short, 2**15), (UShort, -1), (UShort, 2**16)])
def test_out_of_range_integers_are_refused(make, value):
    with pytest.raises(OverflowError):
        make(value)


def test_values_without_a_parameter_type_are_refused(pair):
    with pytest.raises(OverflowError):
        pair.client.send_command(ECHO, 2**32, timeout=WAIT)
    with pytest.raises(TypeError):
        pair.client.send_command(ECHO, None, timeout=WAIT)
    with pytest.raises(TypeError):
        pair.client.send_command(ECHO, 1.5, timeout=WAIT)


@pytest.mark.parametrize("frame_type", ["bogus", 99])
def test_unknown_frame_types_are_refused(pair, frame_type):
    with pytest.raises(ValueError):
        pair.client.send_data(b"x", frame_type)


@pytest.mark.parametrize("sound", [
    vinet.Sound(b"\0" * 6, channels=1, bits=24),  # no numpy type holds a 24-bit sample
    vinet.Sound(b"\0" * 4, channels=0, bits=16, block_align=2),  # a peer's format may say 0
])
def test_sounds_without_an_array_form_say_so(sound):
    with pytest.raises(ValueError, match="no array"):
        sound.to_array()


def test_a_host_name_with_a_nul_is_refused_not_cut(pair):
    # Cut at the NUL, it would name another host: here the server's.
    with pytest.raises(ValueError, match="null"):
        vinet.connect("127.0.0.1\0.example", pair.server.port, timeout=WAIT)


def test_refused_connection_raises_connection_refused():
    with pytest.raises(vinet.ConnectionRefused) as caught:
        vinet.connect("127.0.0.1", free_port(), timeout=WAIT)
    e = caught.value
    assert isinstance(e, ConnectionRefusedError) and isinstance(e, vinet.VinetError)
    assert e.code == vinet.Result.ERR_CONNECTION_REFUSED == -276
    assert e.text == "the connection was refused" == vinet.result_text(-276)
    assert "INET_ERR_CONNECTION_REFUSED" in str(e)
    assert not vinet._dispatch.endpoints()  # the failed connection was closed


def test_peer_closing_ends_waits_and_sends_with_connection_closed(pair):
    # The peer closes instead of answering.
    pair.peer.on_command = lambda command: command.connection.close(graceful=False)
    with pytest.raises(vinet.ConnectionClosed) as caught:
        pair.client.send_command(ECHO, 1, timeout=WAIT)
    assert caught.value.code == vinet.Result.ERR_NOT_CONNECTED
    # The client's own close ended the wait: the handler that closed is not answered.
    assert "before the response" in str(caught.value)
    assert pair.client.closed and pair.peer.closed
    with pytest.raises(vinet.ConnectionClosed):
        pair.client.send_data(b"late")
    with pytest.raises(vinet.ConnectionClosed):
        pair.client.create_win("t", "c", timeout=WAIT)
    # The close is the last event; after it the queue says closed.
    assert pair.client.next_event(timeout=WAIT).type == EventType.CLOSE
    with pytest.raises(vinet.ConnectionClosed):
        pair.client.next_event(timeout=WAIT)
    assert list(pair.client.events()) == []


def test_a_sent_event_that_waits_for_the_close_on_the_sending_thread_sees_it(pair):
    # The sent event's callback runs on the sending thread after the send; the close
    # that arrives meanwhile must not wait for it (it waits only for library calls).
    import time
    in_callback, saw = threading.Event(), []

    def on_event(event):
        if event.type == EventType.DATA_SENT and threading.current_thread() is not threading.main_thread():
            in_callback.set()
            deadline = time.monotonic() + 3
            while not pair.client.closed and time.monotonic() < deadline:
                time.sleep(0.01)
            saw.append(pair.client.closed)

    pair.client.on_event = on_event
    worker = threading.Thread(target=lambda: pair.client.send_data(b"x"))
    worker.start()
    assert in_callback.wait(WAIT)
    pair.peer.close(graceful=False)
    pair.client.wait_closed(WAIT)
    worker.join(WAIT)
    assert saw == [True]


def test_data_beyond_a_32_bit_count_is_refused_before_anything_is_sent(pair):
    import mmap
    huge = mmap.mmap(-1, 2 ** 32 + 3)  # never touched, so never in memory
    try:
        for send in (pair.client.send_data, pair.client.send_raw):
            with pytest.raises(vinet.VinetError) as caught:
                send(huge)  # its length cut to 32 bits would be 3
            assert caught.value.code == vinet.Result.ERR_INVALID_PARAMETER
    finally:
        huge.close()
    pair.client.send_data(b"next")
    assert pair.peer.next_event(timeout=WAIT).data == b"next"


@pytest.mark.parametrize("send", [
    lambda c, huge: c.send_sound(huge, rate=8000),
    lambda c, huge: c.send_command(ECHO, huge, timeout=WAIT),
], ids=["sound samples", "buffer parameter"])
def test_other_sends_beyond_a_32_bit_count_are_refused(pair, send):
    import mmap
    pair.peer.on_command = echo
    # Never touched, so never in memory; unmapped once collected (the error's traceback
    # holds views of it).
    huge = mmap.mmap(-1, 2 ** 32 + 3)
    with pytest.raises(vinet.VinetError) as caught:
        send(pair.client, memoryview(huge))  # cut to 32 bits it would be 3 bytes
    assert caught.value.code == vinet.Result.ERR_INVALID_PARAMETER
    pair.client.send_data(b"next")
    assert pair.peer.next_event(timeout=WAIT).data == b"next"


@pytest.mark.parametrize("fields", [
    dict(channels=1 << 16), dict(bits=1 << 16), dict(rate=1 << 32), dict(block_align=1 << 16),
    dict(avg_bytes_per_sec=1 << 32), dict(format_tag=1 << 16), dict(loops=1 << 32),
    dict(format_tag=2, extra=b"e" * (1 << 16)),  # its length is the format's 16-bit cbSize
])
def test_sound_fields_beyond_their_wave_format_fields_are_refused(pair, fields):
    # Cut to the field's width they would go out as another sound, reported as sent.
    with pytest.raises(OverflowError):
        pair.client.send_sound(vinet.Sound(b"\1\2\3\4", **fields))
    pair.client.send_data(b"next")
    assert pair.peer.next_event(timeout=WAIT).data == b"next"


def test_graceful_close_delivers_what_was_queued_first(pair):
    big = bytes(range(256)) * 40000  # 10 MB: more than the socket takes at once
    pair.client.send_data(big, type="user4")
    pair.client.close(graceful=True, timeout=WAIT)
    events = list(pair.peer.events(timeout=WAIT))
    assert [e.type for e in events] == [EventType.USER4, EventType.CLOSE]
    assert events[0].data == big
    assert pair.client.closed and not vinet._dispatch.endpoints()[1:]  # only the server left


def test_a_thousand_small_frames_arrive_in_order_from_another_thread(pair):
    def send():
        for i in range(1000):
            pair.client.send_data(b"frame %04d" % i, type=vinet.FrameType.USER2)

    sender = threading.Thread(target=send)
    sender.start()
    got = [pair.peer.next_event(timeout=WAIT) for _ in range(1000)]
    sender.join(WAIT)
    assert all(e.type == EventType.USER2 and e.ok and not e.raw for e in got)
    assert [e.data for e in got] == [b"frame %04d" % i for i in range(1000)]


@pytest.mark.parametrize("closer", ["peer", "here"])
def test_a_send_from_another_thread_never_reaches_the_client_that_takes_over_its_socket(
        monkeypatch, closer):
    # A worker takes the connection's socket for a send and is held just before the
    # library call, while this thread sees the connection close and accepts a new
    # client, which the system gives the same descriptor number.
    import socket
    from vinet.constants import GREETING
    server = vinet.Server(0)
    old_client = socket.create_connection(("127.0.0.1", server.port))
    old = server.accept(timeout=WAIT)
    real = vinet.connection.lib.V_InetSendData
    about_to_send, took_over = threading.Event(), threading.Event()

    def held_send(*args):
        about_to_send.set()
        took_over.wait(2)  # a close that waits for this send has given up on it by then
        return real(*args)

    monkeypatch.setattr(vinet.connection.lib, "V_InetSendData", held_send)
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(_try(lambda: old.send_data(b"for the old client"))))
    worker.start()
    assert about_to_send.wait(WAIT)
    if closer == "peer":
        old_client.close()
        old.wait_closed(WAIT)
    else:
        old.close(graceful=False)
        old_client.close()  # its number goes to the new client's end, not the library's
    new_client = socket.create_connection(("127.0.0.1", server.port))
    new = server.accept(timeout=WAIT)
    took_over.set()
    worker.join(WAIT)
    new_client.settimeout(0.5)
    received = b""
    try:
        while len(received) < 200:
            chunk = new_client.recv(4096)
            if not chunk:
                break
            received += chunk
    except socket.timeout:
        pass
    number_reused = new.socket == old.socket
    new_client.close()
    old_client.close()
    server.close()
    if not number_reused:
        pytest.skip(f"the new client got descriptor {new.socket}, not {old.socket}")
    assert received == GREETING  # and nothing meant for the old client
    if closer == "peer":  # the library had closed the socket before the send came
        assert isinstance(outcome[0], vinet.ConnectionClosed)
    else:  # the close waited for the send, which went to the old client
        assert str(outcome[0]) == "no exception"


def test_a_send_begun_while_a_close_waits_for_another_is_refused(monkeypatch, pair):
    # A hard close waits for a worker's send in progress; a send begun meanwhile must
    # not be let in, or sends that overlap on a few threads hold the close off for
    # seconds.
    import time
    real = vinet.connection.lib.V_InetSendData
    in_send, release = threading.Event(), threading.Event()

    def held_send(*args):
        if threading.current_thread() is not threading.main_thread() and not in_send.is_set():
            in_send.set()
            release.wait(WAIT)
        return real(*args)

    monkeypatch.setattr(vinet.connection.lib, "V_InetSendData", held_send)
    worker = threading.Thread(target=lambda: pair.client.send_data(b"held"))
    worker.start()
    assert in_send.wait(WAIT)
    closer = threading.Thread(target=lambda: pair.client.close(graceful=False))
    closer.start()
    deadline = time.monotonic() + WAIT
    while not pair.client._unused._waiters and time.monotonic() < deadline:
        time.sleep(0.001)  # until the close waits for the held send
    assert pair.client._unused._waiters
    outcome = _try(lambda: pair.client.send_data(b"late"))
    release.set()
    worker.join(WAIT)
    closer.join(WAIT)
    assert isinstance(outcome, vinet.ConnectionClosed), outcome
    assert pair.client.closed


def test_a_close_while_another_thread_waits_for_an_event_does_not_deadlock(pair):
    # The waiter looks at the queue (under the connection's lock) as it is about to
    # sleep, while a close on a third thread holds that lock and wakes the waiters.
    import time
    conn = pair.client
    real_take = conn._take_event
    looking, go_on, calls = threading.Event(), threading.Event(), []

    def take(types):
        if threading.current_thread() is waiter:
            calls.append(1)
            if len(calls) == 2:  # the look just before it sleeps
                looking.set()
                go_on.wait(WAIT)
        return real_take(types)

    conn._take_event = take
    outcome = []
    waiter = threading.Thread(target=lambda: outcome.append(_try(lambda: conn.next_event(timeout=WAIT))),
                              daemon=True)
    waiter.start()
    assert looking.wait(WAIT)
    closer = threading.Thread(target=lambda: conn.close(graceful=False), daemon=True)
    closer.start()
    deadline = time.monotonic() + WAIT
    while not conn.closed and time.monotonic() < deadline:
        time.sleep(0.001)  # the close holds the lock and wakes the waiters now
    go_on.set()
    closer.join(WAIT)
    waiter.join(WAIT)
    assert not closer.is_alive() and not waiter.is_alive(), "deadlocked"
    assert isinstance(outcome[0], vinet.ConnectionClosed), outcome


def test_a_close_that_waited_for_a_call_leaves_the_next_socket_with_the_number_alone(monkeypatch):
    # While a close on another thread waits for a call of this (the dispatch) thread,
    # the peer's close is dispatched and a new client accepted, which the system gives
    # the same descriptor number. The waiting close must then end, not close that one.
    import socket
    import time
    server = vinet.Server(0)
    old_client = socket.create_connection(("127.0.0.1", server.port))
    old = server.accept(timeout=WAIT)
    accepted = {}

    def send_while_dispatching(*args):
        closer.start()
        deadline = time.monotonic() + WAIT
        while not old._unused._waiters and time.monotonic() < deadline:
            time.sleep(0.001)
        old_client.close()
        old.wait_closed(WAIT)
        accepted["client"] = socket.create_connection(("127.0.0.1", server.port))
        accepted["conn"] = server.accept(timeout=WAIT)
        return vinet.Result.SUCCESS  # sends nothing: the number is another socket's now

    closer = threading.Thread(target=lambda: old.close(graceful=False))
    monkeypatch.setattr(vinet.connection.lib, "V_InetSendData", send_while_dispatching)
    old.send_data(b"x")
    closer.join(WAIT)
    new = accepted["conn"]
    try:
        if new.socket != old.socket:
            pytest.skip(f"the new client got descriptor {new.socket}, not {old.socket}")
        assert new._still_ours(), "the waiting close closed the new client's socket"
    finally:
        accepted["client"].close()
        server.close()


def test_a_graceful_close_inside_its_own_callback_does_not_wait_for_the_peer(pair):
    # Inside a dispatch of the connection the library holds the peer's close until the
    # dispatch ends: a close that waited for it there could only time out and close
    # hard (or, without a timeout, hang).
    timed_out, returned = [], []
    real_hard = pair.peer._close_hard
    pair.peer._close_hard = lambda: (timed_out.append(True), real_hard())

    def on_event(event):
        if event.type == EventType.USER1:
            event.connection.send_data(b"last words", type="user2")
            event.connection.close(timeout=WAIT)
            returned.append(event.connection.closed)

    pair.peer.on_event = on_event
    pair.client.send_data(b"x")
    assert pair.client.next_event(timeout=WAIT).data == b"last words"
    assert pair.client.next_event(timeout=WAIT).type == EventType.CLOSE
    pair.peer.wait_closed(WAIT)
    assert returned == [False]  # the close event ends it, after the callback
    assert not timed_out
    assert pair.peer.close_status == vinet.Result.SUCCESS


@pytest.mark.parametrize("wait", [
    lambda conn: conn.send_command(ECHO, 1, timeout=WAIT / 4),
    lambda conn: conn.next_event(timeout=WAIT / 4),
    lambda conn: conn.wait_closed(timeout=WAIT / 4),
], ids=["response", "event", "close"])
def test_a_wait_for_its_own_connection_inside_its_callback_is_refused_at_once(pair, wait):
    # The connection's events wait for its callback to return: a wait for them there
    # could only time out (or, without a timeout, hang).
    pair.client.on_command = echo
    outcome = []

    def on_command(command):
        outcome.append(_try(lambda: wait(command.connection)))
        command.respond()

    pair.peer.on_command = on_command
    assert pair.client.send_command(ECHO, 7, timeout=WAIT).ok
    assert isinstance(outcome[0], RuntimeError), outcome


def test_exception_in_a_callback_is_raised_by_the_call_that_dispatched(pair):
    def fail(event):
        if event.type == EventType.USER3:
            raise ValueError("from the callback")

    pair.peer.on_event = fail
    pair.client.send_data(b"x", type="user3")
    with pytest.raises(ValueError, match="from the callback"):
        vinet.process_events(0)
        for _ in range(100):
            vinet.process_events(0.05)


def _broken_handler(command):
    raise RuntimeError("handler broke")


@pytest.mark.parametrize("handler, code, error", [
    (_broken_handler, ECHO, RuntimeError),
    # An answer the response cannot carry: the peer still gets a response.
    (lambda command: "not a window", vinet.Cmd.LOAD, ValueError),
])
def test_exception_in_a_command_handler_fails_the_command_and_reaches_the_server(pair, handler, code,
                                                                                 error):
    pair.peer.on_command = handler
    # The client's wait dispatches the server's side too, in this one thread.
    with pytest.raises(error):
        pair.client.send_command(code, 1, timeout=WAIT)
    response = pair.client.next_event(timeout=WAIT, types=[EventType.RESPONSE]).data
    assert response.result == vinet.Result.FAILURE


def test_callbacks_outlive_every_reference_to_them():
    received = []
    server = vinet.Server(0, on_event=lambda e: received.append(e.type))
    port = server.port
    client = vinet.connect("127.0.0.1", port, timeout=WAIT)
    del server
    gc.collect()
    client.send_data(b"after gc", type="user1")
    client.send_data(b"", type="user2")
    vinet._dispatch.wait_until(lambda: EventType.USER2 in received, WAIT, "frames")
    assert EventType.USER1 in received
    client.close(graceful=False)


def test_images_without_numpy_arrive_as_bitmaps(pair, monkeypatch):
    monkeypatch.setattr(vimages, "HAS_NUMPY", False)
    rgb = bytes(range(256))[: 5 * 4 * 3]
    with vinet.Bitmap.from_rgb(5, 4, rgb) as bitmap:
        pair.client.send_image(bitmap)
    got = pair.peer.next_event(timeout=WAIT).data
    assert isinstance(got, vinet.Bitmap) and (got.width, got.height) == (5, 4)
    assert got.to_rgb() == rgb
    assert got.get_pixel(4, 3) == int.from_bytes(rgb[-3:], "big")


def test_images_the_library_cannot_decode_report_its_code(pair):
    pair.client.send_data(b"BM not really an image", type=vinet.FrameType.IMAGE)
    event = pair.peer.next_event(timeout=WAIT)
    assert event.type == EventType.IMAGE and event.data is None
    assert event.status <= -1000 and vinet.result_text(event.status)


def test_commands_without_a_handler_are_queued_and_answered_later(pair):
    key = pair.client._start_command(ECHO, pair.client._command_sender(ECHO, [UShort(9)], b""), None)
    command = pair.peer.next_event(timeout=WAIT, types=[EventType.COMMAND]).data
    assert command.params == [UShort(9)]
    command.respond(UShort(10), result=-5)
    response = pair.client._wait_response(key, WAIT)
    assert response.params == [UShort(10)] and response.result == -5
    with pytest.raises(vinet.CommandError) as caught:
        response.raise_for_result()
    assert caught.value.code == -5 and caught.value.response is response


def test_a_frame_beyond_the_largest_accepted_ends_the_connection():
    pair = Pair(max_frame_size=100)
    try:
        pair.client.send_data(b"x" * 100, type="user3")
        pair.client.send_data(b"y" * 101, type="user4")
        first, refused, close = (pair.peer.next_event(timeout=WAIT) for _ in range(3))
        assert (first.type, first.data) == (EventType.USER3, b"x" * 100)
        assert (refused.type, refused.status, refused.data, refused.value) == (
            EventType.USER4, vinet.Result.ERR_INVALID_DATA, None, 0)
        assert (close.type, close.status) == (EventType.CLOSE, vinet.Result.ERR_INVALID_DATA)
        pair.client.wait_closed(WAIT)
    finally:
        pair.close()


def test_clients_that_closed_before_accept_still_hand_over_their_events():
    server = vinet.Server(0)
    with vinet.connect("127.0.0.1", server.port, timeout=WAIT) as client:
        client.send_data(b"before closing", type="user2")
    peer = server.accept(timeout=WAIT)
    assert peer.closed
    assert [e.type for e in peer.events()] == [EventType.USER2, EventType.CLOSE]
    server.close()



def test_sending_from_the_queued_and_sent_events_keeps_frames_whole(pair):
    # Both are raised while the library still holds the frame (a queued one before its
    # footer is handed over); the callback runs once the send has returned, so a send
    # from it cannot cut into that frame.
    big = bytes(range(256)) * 40000  # 10 MB: the socket queues most of it
    replies = []

    def chain(event):
        if event.type in (EventType.DATA_QUEUED, EventType.DATA_SENT) and len(replies) < 5:
            replies.append(b"after %s %d" % (event.type.name.encode(), len(replies)))
            pair.client.send_data(replies[-1], type="user2")

    pair.client.on_event = chain
    pair.client.send_data(big, type="user1")
    got = [pair.peer.next_event(timeout=WAIT) for _ in range(6)]
    assert all(e.ok for e in got)
    assert (got[0].type, got[0].data == big) == (EventType.USER1, True)
    assert [e.data for e in got[1:]] == replies
    assert replies[0].startswith(b"after DATA_QUEUED")


def test_blocking_calls_from_another_thread_wait_for_the_dispatch_thread(pair):
    pair.peer.on_command = lambda command: 40 + command.values[2]
    results, errors = [], []

    def worker():
        try:
            for i in range(20):
                results.append(pair.client.create_win("t", "c", i, timeout=WAIT))
        except BaseException as e:
            errors.append(e)

    thread = threading.Thread(target=worker)
    thread.start()
    # Only this thread dispatches: the worker's waits see its responses through it.
    pair.server.serve_forever(until=lambda: not thread.is_alive(), timeout=WAIT * 2)
    thread.join(WAIT)
    assert not errors and results == [40 + i for i in range(20)]
    with pytest.raises(RuntimeError, match="thread that imported"):
        failure = []
        t = threading.Thread(target=lambda: failure.append(_try(vinet.process_events)))
        t.start()
        t.join(WAIT)
        raise failure[0]


def _try(fn):
    try:
        fn()
    except BaseException as e:
        return e
    return AssertionError("no exception")


def test_bytes_that_only_begin_like_the_greeting_all_arrive():
    import socket
    from vinet import _dispatch
    from vinet.constants import GREETING
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        client = vinet.connect("127.0.0.1", listener.getsockname()[1], timeout=WAIT)
        plain, _ = listener.accept()
        with plain:
            plain.sendall(GREETING[:10])
            # Held back while they may still be the greeting...
            _dispatch.wait_until(lambda: client._greeting_bytes, WAIT, "the first bytes")
            plain.sendall(b"-not a vinet server")
            event = client.next_event(WAIT)
        client.close(graceful=False)
    # ...and handed over with the rest once they are not.
    assert event.raw and event.data == GREETING[:10] + b"-not a vinet server"
    assert client.greeting is None
