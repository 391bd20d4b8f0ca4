#!/usr/bin/env bash
# The demo from a fresh clone: installs the Debian packages the build needs, builds the
# library and the vinet program, and runs `vinet demo` (a whole session on loopback).
# Extra arguments go to the demo (-v, -q, --out DIR). BUILD_DIR picks the build folder;
# it is the test script's, configured alike, so neither builds twice.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
build="${BUILD_DIR:-build}"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
[ "$jobs" -gt 8 ] && jobs=8
mkdir -p "$build"
log="$build/demo-build.log"
echo "Building vinet in $build (the first time takes a minute; log: $log)"
if ! { cmake -S . -B "$build" -DVINET_WERROR=ON && cmake --build "$build" -j "$jobs" --target vinet_cli; } > "$log" 2>&1; then
  tail -n 40 "$log"
  echo "The build failed; the whole log is in $log" >&2
  exit 1
fi
exec "$build/tools/vinet" demo "$@"
