#!/usr/bin/env python3
"""Random streams for the Wireshark dissector (wireshark/vinet.lua): frames of every type
with bodies that lie (image headers cut anywhere, sound format blocks with any cbSize,
command and response lists whose counts and sizes say too much), lengths that are wrong,
huge or no number, wrong footers, raw bytes and tag beginnings between them, a byte or
two changed, and the stream cut into segments at random places. Every stream becomes a
TCP connection of its own in one capture, which tshark reads with the dissector; any
Lua error fails the run and leaves the capture behind.

    fuzz/dissector_fuzz.py [ROUNDS] [STREAMS]   (defaults 10 and 400; seeds 1..ROUNDS)

VINET_DISSECTOR names another copy of the dissector to read with.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LUA = os.environ.get("VINET_DISSECTOR", os.path.join(ROOT, "wireshark", "vinet.lua"))
SEEDS = os.path.join(ROOT, "fuzz", "corpus", "filelib")
TYPES = [b"IM", b"MM", b"SO", b"U1", b"U2", b"U3", b"U4", b"CM", b"RS"]
GREETING = "VORN Laboratories Server 1.0".encode("utf-16-le") + b"\0\0"


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def packet(src, dst, sport, dport, seq, ack, flags, payload):
    """An Ethernet frame holding one IPv4 TCP segment."""
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0)
    pseudo = struct.pack("!4s4sBBH", src, dst, 0, 6, len(tcp) + len(payload))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp + payload)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 1, 0, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return b"\0" * 12 + b"\x08\x00" + ip + tcp + payload


def header(t, length, body=b""):
    return b"V" + t + b"HEADER" + length + b"VORN_HEADER_STOP" + body


def packet_body(rnd, response):
    """A command or response body whose records may lie about counts and sizes."""
    n = rnd.choice([0, 1, 2, 3, 5])
    records, data = b"", b""
    for _ in range(n):
        ptype = rnd.choice([0, 1, 2, 3, 4, 6, 7, 8, 9, 255])
        size = rnd.choice([0, 1, 2, 3, 4, 7, 8, 0xFFFFFFFF, rnd.randrange(40)])
        records += struct.pack("<III", ptype, size, rnd.randrange(2 ** 32))
        if ptype in (4, 8) and size < 100:
            data += bytes(rnd.randrange(256) for _ in range(size))
    extra = rnd.choice([0, 0, 3, 0xFFFFFFFF])
    count = rnd.choice([n, n, -1, n + 1, 2 ** 31 - 1])
    body = struct.pack("<IIiIII", rnd.randrange(12), rnd.randrange(2 ** 32), count, 0, extra, 0)
    if response:
        body += struct.pack("<i", rnd.choice([1, -13, -286, 5]))
    return body + records + data + (b"xyz" if extra == 3 else b"")


def any_body(rnd, seeds):
    kind = rnd.randrange(5)
    if kind == 0 and seeds:
        return rnd.choice(seeds)[:rnd.choice([0, 2, 10, 26, 30, 54, 80, 4000])]
    if kind == 1:
        fmt = struct.pack("<HHIIHHH", rnd.choice([1, 2, 0xFFFE]), 1, 8000, 16000, 2, 16,
                          rnd.choice([0, 2, 22, 0xFFFF]))
        return fmt + bytes(rnd.randrange(60))
    if kind in (2, 3):
        return packet_body(rnd, kind == 3)
    return bytes(rnd.randrange(256) for _ in range(rnd.randrange(50)))


def frame(rnd, seeds):
    t = rnd.choice(TYPES)
    body = packet_body(rnd, t == b"RS") if t in (b"CM", b"RS") else any_body(rnd, seeds)
    length = rnd.choice([len(body)] * 6 + [0, len(body) + 5, max(0, len(body) - 2), 9999999999, 2147483648])
    field = b"%010d" % length if rnd.random() < 0.9 else rnd.choice([b"abcdefghij", b"   1234567", b"-000000001"])
    footer = t if rnd.random() < 0.9 else rnd.choice(TYPES)
    return header(t, field[:10], body) + (b"V" + footer + b"FOOTER" if rnd.random() < 0.95 else b"")


def stream(rnd, seeds):
    data = bytearray(GREETING if rnd.random() < 0.3 else b"")
    for _ in range(rnd.randrange(1, 6)):
        if rnd.random() < 0.85:
            data += frame(rnd, seeds)
        else:
            data += bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 30)))
            data += rnd.choice([b"", b"V", b"VU", b"VIMHEA"])
    for _ in range(rnd.choice([0, 0, 1, 2])):
        data[rnd.randrange(len(data))] = rnd.randrange(256)
    cuts = sorted(rnd.sample(range(1, len(data)), min(len(data) - 1, rnd.randrange(5)))) if len(data) > 1 else []
    segments, start = [], 0
    for end in cuts + [len(data)]:
        segments.append(bytes(data[start:end]))
        start = end
    return [s for s in segments if s]


def capture(path, rnd, streams, seeds):
    client, server = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])
    packets = []
    for i in range(streams):
        port = 20000 + i
        packets += [packet(client, server, port, 5000, 0, 0, 0x02, b""),
                    packet(server, client, 5000, port, 0, 1, 0x12, b""),
                    packet(client, server, port, 5000, 1, 1, 0x10, b"")]
        seq = 1
        for segment in stream(rnd, seeds):
            packets.append(packet(client, server, port, 5000, seq, 1, 0x18, segment))
            seq += len(segment)
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        for i, p in enumerate(packets):
            f.write(struct.pack("<IIII", i, 0, len(p), len(p)) + p)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    streams = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    seeds = [open(os.path.join(SEEDS, n), "rb").read() for n in sorted(os.listdir(SEEDS))] if os.path.isdir(SEEDS) else []
    work = tempfile.mkdtemp(prefix="vinet-dissector-fuzz-")
    for seed in range(1, rounds + 1):
        path = os.path.join(work, "seed-%d.pcap" % seed)
        capture(path, random.Random(seed), streams, seeds)
        out = subprocess.run(["tshark", "-r", path, "-X", "lua_script:" + LUA, "-o", "vinet.tcp_port:5000", "-V"],
                             capture_output=True).stdout.decode("utf-8", "replace")
        errors = sorted({line.strip() for line in out.splitlines() if "Lua Error" in line})
        if errors:
            print("seed %d: %s (capture: %s)" % (seed, errors[0], path))
            sys.exit(1)
        os.remove(path)
        print("seed %d: %d streams, no Lua error" % (seed, streams))
    os.rmdir(work)


if __name__ == "__main__":
    main()
