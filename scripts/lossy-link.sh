#!/usr/bin/env bash
# Pushes a mixed load of frames (large images, data of every type, raw bytes, commands
# between them) from `vinet send` to `vinet serve` across a slow, lossy link, and checks
# that everything arrived byte-exact and in order, and that the sender never queued more
# than its largest frame.
#
# The link: two network namespaces, each with a tap interface on a VDE switch, the two
# switches joined by wirefilter (delay with jitter, a bandwidth limit and random loss in
# each direction). Needs root (or CAP_NET_ADMIN) and Debian's vde2 package; where
# namespaces cannot be made, it says so and exits 0 without testing.
#
#   scripts/lossy-link.sh [--total MIB] [--image MIB] [--delay MS] [--mbit N] [--loss PCT]
#
# --total: about how many MiB to send in all (default 1100); --image: the size of each
# image (default 64); --delay: one-way delay in ms, so the round trip is twice it
# (default 25, jitter ±2); --mbit: the link's rate (default 100); --loss: percent of
# packets dropped in each direction (default 0.5). BUILD_DIR picks the build (default
# build; built when the program is missing). Run as in CI: --total 200 --image 16.
set -euo pipefail
cd "$(dirname "$0")/.."
total_mib=1100 image_mib=64 delay=25 mbit=100 loss=0.5
while [ $# -gt 0 ]; do
  case "$1" in
    --total) total_mib=$2; shift 2 ;;
    --image) image_mib=$2; shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    --mbit) mbit=$2; shift 2 ;;
    --loss) loss=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "lossy-link: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
build="${BUILD_DIR:-build}"
vinet="$build/tools/vinet"

skip() { echo "lossy-link: skipped: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root to make network namespaces"
scripts/setup-debian.sh vde2 iproute2 python3-pil >/dev/null
command -v wirefilter >/dev/null || skip "wirefilter (vde2) is not installed"
if [ ! -x "$vinet" ]; then
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j "${JOBS:-2}" --target vinet_cli >/dev/null
fi

# Names of our own, so two runs on one machine do not meet.
tag="vl$$"
nsA="${tag}a" nsB="${tag}b"
work=$(mktemp -d "${TMPDIR:-/tmp}/vinet-link-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  ip netns del "$nsA" 2>/dev/null || true
  ip netns del "$nsB" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$nsA" 2>/dev/null || skip "network namespaces are not permitted here"
ip netns add "$nsB"

# --- the link
for side in A B; do
  ns="ns$side"; ns="${!ns}"
  ip netns exec "$ns" vde_switch -t "tap$side" -s "$work/sw$side" -d -p "$work/sw$side.pid" >/dev/null
done
for _ in $(seq 50); do
  ip netns exec "$nsA" ip link show tapA >/dev/null 2>&1 &&
    ip netns exec "$nsB" ip link show tapB >/dev/null 2>&1 && break
  sleep 0.1
done
ip netns exec "$nsA" ip addr add 10.77.0.1/24 dev tapA
ip netns exec "$nsB" ip addr add 10.77.0.2/24 dev tapB
for ns in "$nsA" "$nsB"; do ip netns exec "$ns" ip link set lo up; done
ip netns exec "$nsA" ip link set tapA up
ip netns exec "$nsB" ip link set tapB up
bytes_per_s=$((mbit * 125000))
wirefilter -v "$work/swA:$work/swB" -d "$delay+2" -b "$bytes_per_s" -l "$loss" \
  --daemon --pidfile "$work/wf.pid"
echo "link: ${mbit} Mbit/s, ${delay} ms ±2 each way, ${loss}% loss each way"

# --- the load: images between data frames of every type and size, a command after
# every few items, now and then raw bytes
python3=/usr/bin/python3
mkdir -p "$work/items" "$work/out"
"$python3" - "$work/items" "$total_mib" "$image_mib" > "$work/plan" <<'EOF'
import os, random, sys
from PIL import Image
folder, total, image_mib = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3])
rng = random.Random(20261224)
side = int((image_mib * 2**20 / 3) ** 0.5)
types = ["user1", "user2", "user3", "user4", "mmdata"]
commands = ["create-win", "size-win", "show-win", "set-rect"]
sent, n, images, ncmd = 0, 0, 0, 0
while sent < total:
    n += 1
    if n % 7 == 0:
        images += 1
        path = os.path.join(folder, f"image{images}.bmp")
        pixels = rng.randbytes(side * side * 3)
        Image.frombytes("RGB", (side, side), pixels).save(path)
        print("image", path)
        sent += side * side * 3
    elif n % 11 == 0:
        print("raw", f"raw-run-{n}-" + "x" * rng.randrange(1, 200))
    else:
        size = rng.choice([0, 1, 64, 4096, 65536, 1 << 20, 4 << 20, 16 << 20])
        size = min(size, max(total - sent, 1))
        path = os.path.join(folder, f"data{n}.bin")
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
        print("data", rng.choice(types), path)
        sent += size
    if n % 3 == 0:
        print("cmd", commands[ncmd % len(commands)])
        ncmd += 1
EOF
args=()
while read -r kind a b; do
  case "$kind" in
    image) args+=(--image "$a") ;;
    raw) args+=(--raw "$a") ;;
    data) args+=(--type "$a" --data "$b") ;;
    cmd) args+=(--cmd "$a") ;;
  esac
done < "$work/plan"
planned=$(du -sb "$work/items" | cut -f1)
echo "load: $(grep -c . "$work/plan") items, $((planned >> 20)) MiB in files"

# --- the run
port=7311
ip netns exec "$nsB" "$vinet" serve --port "$port" --out "$work/out" --once > "$work/serve.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "listening" "$work/serve.log" && break; sleep 0.1; done
start=$(date +%s.%N)
ip netns exec "$nsA" "$vinet" send "10.77.0.2:$port" --timeout 3600000 "${args[@]}" -v \
  > "$work/send.log" 2>&1 &
sender=$!
pids+=($sender)
while kill -0 "$sender" 2>/dev/null; do
  sleep 5
  kill -0 "$sender" 2>/dev/null || break
  got=$(du -sb "$work/out" | cut -f1)
  now=$(date +%s.%N)
  awk -v g="$got" -v p="$planned" -v s="$start" -v t="$now" \
    'BEGIN { printf "progress: %d of %d MiB saved by the server, %.0f s\n", g/1048576, p/1048576, t-s }'
done
status=0
wait "$sender" || status=$?
end=$(date +%s.%N)
for _ in $(seq 100); do grep -q "served 1 client" "$work/serve.log" && break; sleep 0.1; done
if [ "$status" -ne 0 ]; then
  echo "lossy-link: FAILED: the sender ended with status $status"
  tail -n 20 "$work/send.log"; tail -n 20 "$work/serve.log"
  exit 1
fi
retrans=$(ip netns exec "$nsA" nstat -az TcpRetransSegs 2>/dev/null | awk '/TcpRetransSegs/ {print $2}')

# --- the check: each arrival in the order sent, byte-exact (images pixel-exact, since the
# sender re-encodes them)
"$python3" - "$work/plan" "$work/serve.log" "$work/send.log" <<'EOF'
import os, re, sys
from PIL import Image
plan = [line.split() for line in open(sys.argv[1])]
log = open(sys.argv[2]).read().splitlines()
got = []
for line in log:
    m = re.search(r"#1 (IMAGE|USER[1-4]|MMDATA|COMMAND)\s+(.*)", line)
    if not m:
        continue
    kind, rest = m.groups()
    if kind == "COMMAND":
        got.append(("cmd", rest.split()[0], "(success)" in rest))
    else:
        path = re.search(r"(?:->|saved as) (\S+)$", rest)
        got.append(("raw" if "unframed" in rest else kind.lower(), path.group(1) if path else None, True))
faults, raw_expected = [], b""
# Unframed bytes may arrive in several deliveries; they are compared as one run.
merged = []
for g in got:
    if g[0] == "raw" and merged and merged[-1][0] == "raw":
        continue
    merged.append(g)
expected = []
for p in plan:
    if p[0] == "raw":
        raw_expected += p[1].encode()
        if expected and expected[-1][0] == "raw":
            continue
    expected.append(p)
if len(merged) != len(expected):
    faults.append(f"{len(merged)} arrivals, {len(expected)} sent")
for p, g in zip(expected, merged):
    if p[0] == "cmd":
        if g[0] != "cmd" or g[1] != p[1] or not g[2]:
            faults.append(f"expected command {p[1]}, got {g}")
    elif p[0] == "image":
        if g[0] != "image" or Image.open(p[1]).tobytes() != Image.open(g[1]).tobytes():
            faults.append(f"image {p[1]} differs from {g}")
    elif p[0] == "data":
        if g[0] != p[1] or open(p[2], "rb").read() != open(g[1], "rb").read():
            faults.append(f"data {p[2]} ({p[1]}) differs from {g}")
    elif g[0] != "raw":
        faults.append(f"expected raw bytes, got {g}")
raws = sorted({g[1] for g in got if g[0] == "raw"})
if b"".join(open(r, "rb").read() for r in raws) != raw_expected:
    faults.append("raw bytes differ")
# The sender hands over one item at a time, so its queue never holds more than the
# largest frame: the biggest file (an image goes out as a BMP of its own size) and a
# header and footer.
largest = max(os.path.getsize(p[-1]) for p in plan if p[0] in ("image", "data")) + 44
units = {"bytes": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9}
stats = re.findall(r"at most ([0-9.]+) (bytes|kB|MB|GB)", open(sys.argv[3]).read())
if not stats:
    faults.append("the sender did not report its queue")
else:
    most = float(stats[-1][0]) * units[stats[-1][1]]
    # The figure is rounded to a tenth of its unit.
    if most > largest * 1.001 + 100:
        faults.append(f"the sender queued {most:.0f} bytes at most, more than the largest frame ({largest})")
    print(f"queue: at most {stats[-1][0]} {stats[-1][1]} queued by the sender; the largest frame is {largest} bytes")
for f in faults[:10]:
    print("lossy-link: FAULT:", f)
print(f"check: {len(expected)} arrivals in order, {'all exact' if not faults else f'{len(faults)} faults'}")
sys.exit(1 if faults else 0)
EOF
received=$(du -sb "$work/out" | cut -f1)
awk -v b="$received" -v s="$start" -v e="$end" -v m="$mbit" -v r="${retrans:-?}" 'BEGIN {
  t = e - s; printf "result: %.1f MiB in %.1f s = %.1f Mbit/s of files on a %d Mbit/s link (%.0f%%), %s TCP segments retransmitted\n",
  b/1048576, t, b*8/t/1e6, m, 100*b*8/t/1e6/m, r }'
