#!/usr/bin/env bash
# The Wireshark dissector (wireshark/vinet.lua) read by tshark on a capture made here:
# `vinet demo` on a loopback of its own (a new network namespace, so nothing else is
# captured), then hand-made bad frames sent to `vinet serve` on the dissector's fixed
# port. Every frame the demo's log reports must be found, typed and decoded; the bad
# frames must be marked malformed. Exits 77 (skipped) where tshark is missing or no
# capture is allowed.
#
#   dissector_test.sh VINET DISSECTOR.lua WORK_DIR
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  # In the namespace: capture the demo and the bad frames.
  shift
  vinet=$1 work=$2
  ip link set lo up
  dumpcap -q -i lo -B 64 -w "$work/capture.pcapng" >"$work/dumpcap.log" 2>&1 &
  capture=$!
  for _ in $(seq 100); do
    [ -s "$work/capture.pcapng" ] && break
    sleep 0.05
  done
  "$vinet" demo >"$work/demo.log" || true  # judged outside, from its log
  "$vinet" serve --port 5000 --once >"$work/serve.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    grep -q "listening on port" "$work/serve.log" 2>/dev/null && break
    sleep 0.05
  done
  {
    exec 3<>/dev/tcp/127.0.0.1/5000
    # A good frame; a length field that is no number; a frame cut short by the next
    # header; a command whose parameter count overruns its body; a wrong footer tag.
    printf 'VU2HEADER0000000003VORN_HEADER_STOPabcVU2FOOTER' >&3
    printf 'VU1HEADER00000x0003VORN_HEADER_STOPxyz' >&3
    printf 'VU4HEADER0000000100VORN_HEADER_STOP0123456789' >&3
    printf 'VU1HEADER0000000002VORN_HEADER_STOPokVU1FOOTER' >&3
    printf 'VCMHEADER0000000024VORN_HEADER_STOP\x05\0\0\0\x09\0\0\0\xe8\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0VCMFOOTER' >&3
    printf 'VU3HEADER0000000002VORN_HEADER_STOPhiVU4FOOTER' >&3
    # Image bodies in the two other formats, their headers only: PNG 3x2, JPEG 5x4.
    printf 'VIMHEADER0000000033VORN_HEADER_STOP\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x03\0\0\0\x02\x08\x02\0\0\0\0\0\0\0VIMFOOTER' >&3
    printf 'VIMHEADER0000000021VORN_HEADER_STOP\xff\xd8\xff\xc0\0\x11\x08\0\x04\0\x05\x03\x01\x11\0\x02\x11\0\x03\x11\0VIMFOOTER' >&3
    sleep 0.3
    exec 3>&-
  } || true
  wait "$server" || true
  sleep 0.2
  kill -INT "$capture" 2>/dev/null || true
  wait "$capture" || true
  exit 0
fi

vinet=$1 lua=$2 work=$3
skip() {
  echo "SKIPPED: $*"
  exit 77
}
command -v tshark >/dev/null || skip "no tshark (Debian: tshark)"
command -v dumpcap >/dev/null || skip "no dumpcap (Debian: wireshark-common)"
command -v ip >/dev/null || skip "no ip command (Debian: iproute2)"
rm -rf "$work"
mkdir -p "$work"
if unshare -rn true 2>/dev/null; then
  isolate=(unshare -rn)
elif unshare -n true 2>/dev/null; then
  isolate=(unshare -n)
else
  skip "no network namespace of our own here, so no loopback to capture on alone"
fi
"${isolate[@]}" "$0" --inside "$vinet" "$work" || skip "the capture could not be made: $(tr '\n' ' ' <"$work/dumpcap.log" 2>/dev/null)"
[ -s "$work/capture.pcapng" ] || skip "dumpcap captured nothing: $(tr '\n' ' ' <"$work/dumpcap.log")"

failures=0
check() { # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok: $1 ($3)"
  else
    echo "FAILED: $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  fi
}
# Values of one field over the whole capture, one a line, in order.
field() {
  tshark -r "$work/capture.pcapng" -X lua_script:"$lua" "${options[@]}" -Y "$2" \
    -T fields -E occurrence=a -E aggregator=$'\n' -e "$1" 2>/dev/null | sed '/^$/d'
}
count() { grep -c -e "$1" || true; }

check "the demo's own checks" "passed" "$(grep -o 'checks passed' "$work/demo.log" | sed 's/checks //')"

# The demo's connection, found by its first bytes on a port chosen at random.
port=$(sed -n 's/.*server listening on port \([0-9]*\).*/\1/p' "$work/demo.log")
demo="tcp.port == $port"
options=(-o tcp.try_heuristic_first:TRUE -o vinet.tcp_port:0)
types=$(field vinet.type "$demo")
log="$work/demo.log"
check "image frames" "$(count 'server  #1 IMAGE ' <"$log")" "$(grep -cx 0 <<<"$types" || true)"
check "multimedia frames" "$(count 'server  #1 MMDATA ' <"$log")" "$(grep -cx 1 <<<"$types" || true)"
check "sound frames" "$(count 'server  #1 SOUND ' <"$log")" "$(grep -cx 2 <<<"$types" || true)"
for u in 1 2 3 4; do
  check "user$u frames" "$(count "server  #1 USER$u  .* frame ->" <"$log")" "$(grep -cx $((u + 2)) <<<"$types" || true)"
done
check "command frames" "$(count 'server  #1 COMMAND ' <"$log")" "$(grep -cx 7 <<<"$types" || true)"
check "response frames" "$(count 'client  RESPONSE ' <"$log")" "$(grep -cx 8 <<<"$types" || true)"
check "frames from the client" "$(sed -n 's/.*client gone.*: \([0-9]*\) frames.*/\1/p' "$log")" \
  "$(grep -cvx 8 <<<"$types" || true)"
check "greeting" "$(count "the server's greeting" <"$log")" "$(field vinet.greeting "$demo" | count 'VORN Laboratories Server 1.0')"
check "unframed bytes" "$(sed -n 's/.*server  #1 USER1  \([0-9]*\) unframed bytes.*/\1/p' "$log")" \
  "$(field vinet.unframed.length "$demo" | awk '{ n += $1 } END { print n }')"
check "malformed frames in the demo" "0" "$(field frame.number "$demo && vinet.malformed" | wc -l)"
# Decoded: the images' sizes, the sound's format, each command and its result, in order.
check "image sizes" "$(sed -n 's/.*server  #1 IMAGE  \([0-9]*x[0-9]*\),.*/\1/p' "$log" | paste -sd' ')" \
  "$(paste -d x <(field vinet.image.width "$demo") <(field vinet.image.height "$demo") | paste -sd' ')"
check "image formats" "BMP PNG JPEG BMP" "$(field vinet.image.format "$demo" | paste -sd' ')"
check "sound rate and bits" "$(sed -n 's/.*server  #1 SOUND .* \([0-9]*\) Hz, \([0-9]*\) bit.*/\1 \2/p' "$log")" \
  "$(field vinet.sound.rate "$demo") $(field vinet.sound.bits "$demo")"
commands=$(paste -d' ' <(field vinet.cmd.code "vinet.type == 7 && $demo") <(field vinet.cmd.id "vinet.type == 7 && $demo") |
  awk 'BEGIN { split("LOAD SAVE CREATE_WIN SIZE_WIN CLOSE_WIN SHOW_WIN SET_RECT - ATTACH_BITMAP FREE_BITMAP GET_MAG_GLASS_DATA", n) }
       { print "INET_CMD_" n[$1 + 1], $2 }' | paste -sd' ')
check "commands and ids" \
  "$(sed -n 's/.*server  #1 COMMAND  \([a-z-]*\) #\([0-9]*\) .*/\1 \2/p' "$log" | awk '{ gsub("-", "_", $1); print "INET_CMD_" toupper($1), $2 }' | paste -sd' ')" \
  "$commands"
check "response results" "$(sed -n 's/.*server  #1 COMMAND  .* answered result \(-*[0-9]*\)[ ,].*/\1/p' "$log" | paste -sd' ')" \
  "$(field vinet.rsp.result "$demo" | paste -sd' ')"
check "strings of create-win" "vinet demo|VINET_VIEW" \
  "$(field vinet.param.string "vinet.cmd.code == 2 && vinet.type == 7 && $demo" | paste -sd'|')"

# The bad frames, on the fixed port with the heuristic off: that port alone finds them.
options=(--disable-heuristic vinet_tcp)
bad="tcp.dstport == 5000"
check "frames on the fixed port" "4 3 6 3 7 5 0 0" "$(field vinet.type "$bad" | paste -sd' ')"
check "other image formats" "PNG 3x2 JPEG 5x4" \
  "$(paste -d' ' <(field vinet.image.format "$bad") \
                 <(paste -d x <(field vinet.image.width "$bad") <(field vinet.image.height "$bad")) | paste -sd' ')"
messages=$(field _ws.expert.message "$bad && vinet.malformed")
for what in "the length field is not ten decimal digits" "frame cut short after 10 of 100 body bytes" \
            "the parameter count 1000 does not fit" "the footer tag should be VU3FOOTER"; do
  check "marked: $what" 1 "$(count "$what" <<<"$messages")"
done
# Bodies are shown where the frame is whole: abc, ok, the command, hi, the two images.
check "bodies" "616263 6f6b 0500000009000000e8030000000000000000000000000000 6869 $(
  )89504e470d0a1a0a0000000d494844520000000300000002080200000000000000 $(
  )ffd8ffc00011080004000503011100021100031100" \
  "$(field vinet.body "$bad" | paste -sd' ')"

[ $failures -eq 0 ] || { echo "$failures check(s) failed; the capture is in $work"; exit 1; }
rm -rf "$work"
