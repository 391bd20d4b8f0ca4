#!/usr/bin/env bash
# The Wireshark dissector (wireshark/vinet.lua) on one TCP stream cut into segments of
# our choosing (text2pcap), where the receiver's rules decide what the bytes are: a
# frame whose length is huge or larger than what follows is cut short by the next
# whole header, also one inside its announced body; bytes that begin like a tag are
# shown as unframed as soon as the next byte rules a tag out. Nothing may stay hidden
# in a reassembly that waits for bytes that never come, and an empty image body is
# shown like any other. Exits 77 (skipped) without
# tshark or text2pcap.
#
#   dissector_stream_test.sh DISSECTOR.lua WORK_DIR
set -euo pipefail

lua=$1 work=$2
command -v tshark >/dev/null || { echo "SKIPPED: no tshark (Debian: tshark)"; exit 77; }
command -v text2pcap >/dev/null || { echo "SKIPPED: no text2pcap (Debian: wireshark-common)"; exit 77; }
rm -rf "$work"
mkdir -p "$work"

header() { printf 'V%sHEADER%sVORN_HEADER_STOP' "$1" "$2"; }
footer() { printf 'V%sFOOTER' "$1"; }
# One segment a call, in the order of the stream.
{
  # A length of more than 32 bits, cut short by the next segment's frame.
  { header U1 9999999999; printf abc; } | od -Ax -tx1 -v
  { header U2 0000000002; printf ok; footer U2; } | od -Ax -tx1 -v
  # A "V" that could begin a tag, then bytes that begin none.
  printf V | od -Ax -tx1 -v
  printf Vxy | od -Ax -tx1 -v
  # A body that holds a whole header: the receiver abandons the frame there.
  { header U3 0000000049; printf ab; header U4 0000000003; printf xyz; footer U4; footer U3; } | od -Ax -tx1 -v
  # An empty image, and a frame behind it in the same segment.
  { header IM 0000000000; footer IM; header U1 0000000001; printf z; footer U1; } | od -Ax -tx1 -v
  # A header cut inside its length field, then one inside its stop marker.
  printf VU1HEADER000 | od -Ax -tx1 -v
  { printf 0000001VORN_HEA; } | od -Ax -tx1 -v
  { printf DER_STOPq; footer U1; } | od -Ax -tx1 -v
} >"$work/stream.txt"
text2pcap -q -4 10.0.0.1,10.0.0.2 -T 40000,5000 "$work/stream.txt" "$work/stream.pcap"

failures=0
check() { # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok: $1 ($3)"
  else
    echo "FAILED: $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  fi
}
field() {
  tshark -r "$work/stream.pcap" -X lua_script:"$lua" -o vinet.tcp_port:5000 -T fields \
    -E occurrence=a -E aggregator=' ' -e "$1" 2>/dev/null | sed '/^$/d' | paste -sd' '
}

check "frame types" "3 4 5 6 0 3 3" "$(field vinet.type)"
check "announced lengths" "9999999999 2 49 3 0 1 1" "$(field vinet.length)"
check "whole bodies" "6f6b 78797a <MISSING> 7a 71" "$(field vinet.body)"
check "unframed runs" "4 9" "$(field vinet.unframed.length)"
messages=$(field _ws.expert.message)
for what in "frame cut short after 3 of 9999999999 body bytes" "frame cut short after 2 of 49 body bytes"; do
  check "marked: $what" 1 "$(grep -c "$what" <<<"$messages" || true)"
done
check "image formats" "unknown" "$(field vinet.image.format)"
check "Lua errors" 0 "$(tshark -r "$work/stream.pcap" -X lua_script:"$lua" -V 2>&1 | grep -c 'Lua Error' || true)"

[ $failures -eq 0 ] || { echo "$failures check(s) failed; the capture is in $work"; exit 1; }
rm -rf "$work"
