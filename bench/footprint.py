#!/usr/bin/env python3
"""Memory footprint of one socket notification in a receiving peer, counted exactly.

A peer_bench notification peer (`--peer SYSTEM notify 64 ...`) runs under Valgrind's
lackey tool, which logs every instruction fetch and data access, with system-call
tracing in the same log. This script connects to the peer, sends it COUNT 64-byte user
frames one at a time with a pause between them, and cuts the log at every return of
epoll_wait: each stretch is one notification's work in user space. For each it counts
the distinct 64-byte cache lines and 4 KiB pages of code and of data touched, split by
the object they belong to, the instructions run and the system calls made. A receiver
that sleeps between messages meets each of those lines and pages as a miss, so these
counts are its cold cost, and load on the machine does not move them.

    bench/footprint.py [--build build-bench] [--system vinet|tcp] [--count 120]
                       [--functions [--lines]]

--functions lists one notification's code lines (and instructions run) by function and
its data lines by the function that touched each first.

Needs a Release build with the benchmarks (BUILD_DIR=build-bench scripts/bench.sh
--help builds one) and valgrind. Takes about half a minute; every wait is bounded.
"""
import argparse
import collections
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

LINE, PAGE = 6, 12  # log2 of a cache line and a page

SYSCALL = re.compile(rb"^SYSCALL\[\d+,\d+\]\((\d+)\) (\S+)")
NAMES = {0: "read", 1: "write", 7: "poll", 16: "ioctl", 44: "sendto", 45: "recvfrom",
         202: "futex", 228: "clock_gettime", 232: "epoll_wait", 233: "epoll_ctl",
         281: "epoll_pwait", 46: "sendmsg", 47: "recvmsg"}


def category(path):
    base = os.path.basename(path)
    for prefix, name in (("libvinet", "vinet"), ("libc.so", "libc"), ("libc-", "libc"),
                         ("libstdc++", "libstdc++"), ("peer_bench", "program")):
        if base.startswith(prefix):
            return name
    return "other" if path else "anon"


def read_maps(pid, files=None):
    """(start, end, category) of every mapping of the traced process; `files` gets the
    load base of each mapped file."""
    spans = []
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split(None, 5)
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            path = parts[5].strip() if len(parts) > 5 else ""
            name = category(path)
            if files is not None and path.startswith("/") and int(parts[2], 16) == 0:
                files.setdefault(path, lo)
            if path == "[stack]" or name == "anon":
                name = "anon"
            spans.append((lo, hi, name))
    spans.sort()
    return spans


class Classifier:
    def __init__(self, spans):
        self.spans = spans
        self.cache = {}

    def __call__(self, page):
        name = self.cache.get(page)
        if name is None:
            addr = page << PAGE
            name = "anon"
            for lo, hi, n in self.spans:
                if lo <= addr < hi:
                    name = n
                    break
            self.cache[page] = name
        return name


class Window:
    """What one stretch between two epoll_wait returns touched."""

    def __init__(self, ready):
        self.ready = ready  # what the epoll_wait that opened it returned
        self.code = set()
        self.data = {}  # line -> address of the instruction that touched it first
        self.instructions = 0
        self.fetches = collections.Counter()  # instructions run, by address
        self.syscalls = []


def parse(stream, windows):
    """Reads the lackey log, appending a Window for every epoll_wait return."""
    w = None
    pc = 0
    for raw in stream:
        c = raw[:1]
        if c == b"I":
            if w is not None:
                w.instructions += 1
                addr, size = raw[3:].split(b",")
                a = pc = int(addr, 16)
                w.fetches[a] += 1
                w.code.add(a >> LINE)
                w.code.add((a + int(size) - 1) >> LINE)
            continue
        if c == b" ":
            if w is not None and raw[1:2] in (b"L", b"S", b"M"):
                addr, size = raw[3:].split(b",")
                a = int(addr, 16)
                w.data.setdefault(a >> LINE, pc)
                w.data.setdefault((a + int(size) - 1) >> LINE, pc)
            continue
        m = SYSCALL.match(raw)
        if not m:
            continue
        number = int(m.group(1))
        returned = b"Success(" in raw or b"Failure(" in raw
        first = m.group(2) != b"..."
        if number in (232, 281) and returned:
            got = re.search(rb"Success\(0x([0-9a-f]+)\)", raw)
            w = Window(int(got.group(1), 16) if got else -1)
            windows.append(w)
        elif first and w is not None:
            name = NAMES.get(number, str(number))
            if number == 228:  # which clock: under valgrind these are not vDSO calls
                clock = re.search(rb"\( *(\d+),", raw)
                name += "(%s)" % (clock.group(1).decode() if clock else "?")
            w.syscalls.append(name)


def run(args):
    exe = os.path.join(args.build, "bench", "peer_bench")
    if not os.access(exe, os.X_OK):
        sys.exit("no %s: build it first (BUILD_DIR=%s scripts/bench.sh --help)" % (exe, args.build))
    control, theirs = socket.socketpair()
    log_r, log_w = os.pipe()
    cmd = ["valgrind", "--tool=lackey", "--trace-mem=yes", "--trace-syscalls=yes",
           "--log-fd=%d" % log_w, exe, "--peer", args.system, "notify", "64", "0", "1", "0",
           str(args.count)]
    peer = subprocess.Popen(cmd, pass_fds=(3, log_w), stdin=subprocess.DEVNULL,
                            preexec_fn=lambda: os.dup2(theirs.fileno(), 3))
    os.close(log_w)
    theirs.close()
    windows = []
    reader = threading.Thread(target=parse, args=(os.fdopen(log_r, "rb", 1 << 20), windows))
    reader.start()
    spans = []
    files = {}
    try:
        control.settimeout(120)
        lines = control.makefile("rb")
        ready = lines.readline().split()
        if not ready or ready[0] != b"ready":
            raise RuntimeError("peer did not start: %r" % ready)
        spans = read_maps(peer.pid, files)
        s = socket.create_connection(("127.0.0.1", int(ready[1])), timeout=60)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        greeting = 58 if args.system == "vinet" else 0
        got = b""
        while len(got) < greeting:
            more = s.recv(greeting - len(got))
            if not more:
                raise RuntimeError("peer closed before its greeting")
            got += more
        time.sleep(0.2)
        body = b"b" * 64
        frame = b"VU2HEADER%010dVORN_HEADER_STOP" % len(body) + body + b"VU2FOOTER"
        for _ in range(args.count):
            s.sendall(frame)
            time.sleep(args.gap)
        done = lines.readline()
        if not done.startswith(b"done"):
            raise RuntimeError("peer: %r" % done)
        s.close()
        peer.wait(timeout=60)
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait()
        reader.join(timeout=120)
    return windows, Classifier(spans), files


def symbols(files):
    """Sorted (address, name) of the functions of the mapped files, where nm finds any
    (the dynamic symbols of a stripped library)."""
    table = []
    for path, base in files.items():
        for flags in (["-C", "--defined-only"], ["-C", "-D", "--defined-only"]):
            try:
                out = subprocess.run(["nm"] + flags + [path], capture_output=True, text=True,
                                     timeout=60).stdout
            except (OSError, subprocess.TimeoutExpired):
                out = ""
            if out.strip():
                break
        # A shared object's symbols are offsets from its base; a program that is not
        # position-independent has them at their addresses already.
        for line in out.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] in "tTwWiI":
                value = int(parts[0], 16)
                table.append((value if value >= base else base + value,
                              "%s: %s" % (os.path.basename(path), parts[2])))
    table.sort()
    return table


def by_function(window, table, classify, lines):
    import bisect
    keys = [a for a, _ in table]

    def name_of(addr):
        i = bisect.bisect_right(keys, addr) - 1
        name = table[i][1] if i >= 0 else "?"
        where = classify(addr >> PAGE)
        return name if category(name.split(":")[0]) == where else where + ": ?"

    code = collections.Counter(name_of(line << LINE) for line in window.code)
    runs = collections.Counter()
    for addr, n in window.fetches.items():
        runs[name_of(addr)] += n
    data = collections.Counter("%s (%s)" % (name_of(pc), classify(line >> (PAGE - LINE)))
                               for line, pc in window.data.items())
    if lines:
        for line, pc in sorted(window.data.items()):
            print("    data %x  %-9s %s" % (line << LINE, classify(line >> (PAGE - LINE)), name_of(pc)[:100]))
    for title, counts in (("code lines by function", code),
                          ("data lines by the function that touched them first", data)):
        print("  %s, one notification:" % title)
        for name, n in counts.most_common():
            extra = " %5d instructions" % runs[name] if counts is code else ""
            print("    %4d%s  %s" % (n, extra, name[:110]))


def report(args, windows, classify, files):
    # One notification each: the epoll_wait reported one socket and one recv followed.
    # The first few warm the program up (first use of each path), the last is the end.
    picked = [w for w in windows if w.ready == 1 and "recvfrom" in w.syscalls][args.skip:-1]
    if not picked:
        sys.exit("no notification windows found")
    rows = collections.OrderedDict()

    def add(key, value):
        rows.setdefault(key, []).append(value)

    for w in picked:
        add("instructions", w.instructions)
        add("syscalls", len(w.syscalls))  # with the epoll_wait that closes it
        for kind, lines in (("code", w.code), ("data", w.data)):
            pages = set()
            split = collections.Counter()
            for line in lines:
                page = line >> (PAGE - LINE)
                pages.add(page)
                split[classify(page)] += 1
            add("%s lines" % kind, len(lines))
            for name in ("vinet", "libc", "libstdc++", "program", "other", "anon"):
                add("  %s lines: %s" % (kind, name), split[name])
            add("%s pages" % kind, len(pages))
    calls = collections.Counter(tuple(w.syscalls) for w in picked).most_common(1)[0][0]
    print("%s peer, %d notifications of one 64-byte frame (median per notification)"
          % (args.system, len(picked)))
    for key, values in rows.items():
        if key.endswith(("other", "program")) and not any(values):
            continue
        print("  %-24s %8g   (min %g, max %g)" % (key, statistics.median(values), min(values),
                                                   max(values)))
    print("  system calls: %s" % ", ".join(calls))
    if args.functions:
        by_function(picked[-1], symbols(files), classify, args.lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build-bench")
    p.add_argument("--system", default="vinet", choices=("vinet", "tcp"))
    p.add_argument("--count", type=int, default=120)
    p.add_argument("--skip", type=int, default=20, help="notifications left out at the start")
    p.add_argument("--gap", type=float, default=0.01, help="seconds between frames")
    p.add_argument("--functions", action="store_true",
                   help="also list one notification's code lines by function")
    p.add_argument("--lines", action="store_true",
                   help="with --functions, also list each data line")
    args = p.parse_args()
    windows, classify, files = run(args)
    report(args, windows, classify, files)


if __name__ == "__main__":
    main()
