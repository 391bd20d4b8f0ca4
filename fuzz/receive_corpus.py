#!/usr/bin/env python3
"""Writes the receive engine's seed corpus (fuzz/corpus/receive) from the wire cases the
tests use. Each seed: flags, limit byte, cut count and 16-bit cuts, then the stream."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "receive")
TAGS = ["IM", "MM", "SO", "U1", "U2", "U3", "U4", "CM", "RS"]


def frame(t, body):
    return b"V%sHEADER%010dVORN_HEADER_STOP" % (TAGS[t].encode(), len(body)) + body + b"V%sFOOTER" % TAGS[t].encode()


def sound(recorded, samples):
    fmt = struct.pack("<HHIIHHH", 1, 1, 8000, 8000, 1, 8, 22)
    hdr = struct.pack("<IIIIIIII", 0, 7, recorded, 0x55, 9, 0, 3, 0)
    return fmt + hdr + b"s" * samples


def packet(code, ident, records, extra, result=None):
    words = [code, ident, len(records), 0, len(extra), 0]
    if result is not None:
        words.append(result)
    out = struct.pack("<%dI" % len(words), *words)
    data = b""
    for kind, value in records:
        if kind in (4, 8):
            out += struct.pack("<III", kind, len(value), 0)
            data += value
        else:
            out += struct.pack("<III", kind, 4, value)
    return out + data + extra


def seed(name, stream, cuts=(), flags=0, limit=0):
    head = bytes([flags, limit, len(cuts)]) + b"".join(struct.pack("<H", c) for c in cuts)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(head + stream)


def main():
    os.makedirs(OUT, exist_ok=True)
    greeting = "VORN Laboratories Server 1.0\0".encode("utf-16-le")
    with open(os.path.join(HERE, "corpus", "filelib", "bmp24.bmp"), "rb") as f:
        bmp = f.read()
    command = packet(3, 7, [(8, b"abcde")], b"xyz")
    string = "name\0".encode("utf-16-le")
    seed("user2", frame(4, b"abc"), [20])
    seed("empty", frame(6, b""), [40], flags=4)
    seed("two-frames", frame(3, b"first") + frame(5, b"second"), [30, 50])
    seed("mmdata", frame(1, b"m" * 300), [100, 200])
    seed("body-tags", frame(3, b"xxVU2HEADERyy") + frame(6, b"aVU4FOOTERb"), [40])
    seed("unframed", b"junk" + frame(4, b"x") + b"hello, world", [6])
    seed("greeting", greeting + frame(4, b"after"), [58, 60])
    seed("sound", frame(2, sound(100, 100)) + frame(2, b"\1" * 17) + frame(2, sound(101, 100)), [90])
    seed("image", frame(0, bmp) + frame(0, b"not an image file"), [1000])
    seed("command", frame(7, command) + frame(8, packet(3, 7, [(4, string), (1, 5)], b"", 1)), [50], flags=1)
    seed("command-event", frame(7, command) + frame(7, b"\0" * 20), [50])
    seed("cut-short", frame(3, b"partial body")[:42] + frame(7, b"cmd"), [42])
    seed("announces-more", b"VU1HEADER0001000000VORN_HEADER_STOPabcVU1FOOTER" + frame(4, b"later") * 3, [10])
    seed("short-length", b"VU1HEADER000004VORN_HEADER_STOPabcdVU1FOOTER", [12])
    seed("tag-no-marker", b"VU1HEADER" + b"q" * 300 + frame(5, b"next"), [100])
    seed("limit", frame(3, b"b" * 100) + frame(4, b"small"), [50], flags=2, limit=1)


if __name__ == "__main__":
    main()
