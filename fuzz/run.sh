#!/usr/bin/env bash
# Builds every fuzz target with clang under AddressSanitizer and UndefinedBehavior-
# Sanitizer and runs each for SECONDS (default 10) from its seeds in fuzz/corpus/NAME.
# New inputs go to BUILD_DIR/corpus/NAME, never into the seeds; a crash is written to
# BUILD_DIR/crashes/ and stops the script with failure. Arguments after SECONDS go to
# libFuzzer (e.g. -jobs=2 -workers=2); TARGETS picks targets (e.g. "uu parameters").
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
scripts/setup-debian.sh clang libclang-rt-14-dev llvm
secs="${1:-10}"
shift || true
build="${BUILD_DIR:-build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$build" -DVINET_BUILD_FUZZ=ON -DVINET_SANITIZE=address \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVINET_BUILD_TESTS=OFF -DVINET_BUILD_TOOLS=OFF \
  -DVINET_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" >/dev/null
targets="${TARGETS:-$(cd fuzz/corpus && echo *)}"
mkdir -p "$build/crashes"
for name in $targets; do
  echo "== fuzz $name for ${secs}s"
  mkdir -p "$build/corpus/$name"
  (cd "$build/crashes" && "../fuzz/${name}_fuzz" -max_total_time="$secs" -print_final_stats=1 \
     "$@" "../corpus/$name" "$root/fuzz/corpus/$name")
done
