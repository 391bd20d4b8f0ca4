#!/usr/bin/env bash
# Installs those of the named Debian packages that are missing, and only what they need:
# no recommended packages, and no upgrade of an installed package unless a new one
# requires it. A 32-bit library must have the very version of its 64-bit twin, so each
# is asked for at the twin's installed version where the archive still has it; what
# must be upgraded all the same is named. Waits for another apt or dpkg (as after
# boot) instead of failing. apt's own output goes to a log, shown only on failure.
# --dry-run says what would be installed and stops there.
set -euo pipefail
dry=0
[ "${1:-}" = "--dry-run" ] && { dry=1; shift; }
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
wait_s=900
apt=("${sudo[@]}" apt-get -q -o DPkg::Lock::Timeout="$wait_s" -o Dpkg::Use-Pty=0)
log="$(mktemp "${TMPDIR:-/tmp}/vinet-apt.XXXXXX")"
trap 'rm -f "$log"' EXIT

fail() {
  echo "apt-install: $1; apt said:" >&2
  tail -n 40 "$log" >&2
  exit 1
}

# apt-get update takes the lists lock without waiting for it, unlike dpkg's.
update() {
  local deadline=$((SECONDS + wait_s))
  until "${apt[@]}" update >"$log" 2>&1; do
    grep -q "Could not get lock" "$log" && [ $SECONDS -lt $deadline ] || fail "apt-get update failed"
    sleep 3
  done
}

for p in "${missing[@]}"; do
  if [[ $p == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386
    break
  fi
done
update

# The plan, as apt would carry it out: "Inst NAME[:ARCH] [OLD] (NEW ...)" per package.
plan() { apt-get -s -o Debug::NoLocking=1 install --no-install-recommends "$@" 2>>"$log" | grep '^Inst ' || true; }

: >"$log"
request=("${missing[@]}")
lines="$(plan "${request[@]}")" || true
[ -n "$lines" ] || fail "no installation plan for ${missing[*]}"
pins=()
while read -r _ name old _; do
  [[ $old == \[*\] ]] || continue  # an upgrade
  old="${old#[}"; old="${old%]}"
  base="${name%%:*}"
  # The 64-bit package is upgraded only to match its new 32-bit twin: ask for the twin
  # at the installed version instead, if the archive still has it.
  grep -q "^Inst $base:i386 (" <<<"$lines" || continue
  apt-cache madison "$base:i386" 2>/dev/null | awk -F'|' '{gsub(/ /,"",$2); print $2}' |
    grep -qxF "$old" && pins+=("$base:i386=$old")
done <<<"$lines"
if [ ${#pins[@]} -gt 0 ]; then
  pinned="$(plan "${request[@]}" "${pins[@]}")" || true
  if [ -n "$pinned" ]; then
    for pin in "${pins[@]}"; do
      for i in "${!request[@]}"; do [ "${request[$i]}" = "${pin%%=*}" ] && unset "request[$i]"; done
    done
    request=("${request[@]}" "${pins[@]}")
    lines="$pinned"
  fi
fi

new=$(grep -vc '^Inst [^ ]* \[' <<<"$lines" || true)
upgrades=$(grep '^Inst [^ ]* \[' <<<"$lines" | awk '{print $2}' | paste -sd' ' || true)
echo "Installing ${missing[*]} (packages in all: $new; no recommended ones)"
[ -n "$upgrades" ] && echo "Upgrading, because the new packages need their version: $upgrades"
[ $dry -eq 1 ] && { echo "Would run: apt-get install --no-install-recommends ${request[*]}"; exit 0; }
"${apt[@]}" install -y --no-install-recommends "${request[@]}" >"$log" 2>&1 || fail "apt-get install failed"
