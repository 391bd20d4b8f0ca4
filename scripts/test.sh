#!/usr/bin/env bash
# Builds vinet and runs the whole test suite. Extra arguments go to CMake's configure
# step, e.g. scripts/test.sh -DVINET_SANITIZE=address. BUILD_DIR picks the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
build="${BUILD_DIR:-build}"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
[ "$jobs" -gt 8 ] && jobs=8  # socket tests and sanitizer builds gain little beyond this
cmake -S . -B "$build" -DVINET_WERROR=ON "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 120
