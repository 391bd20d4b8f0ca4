#!/usr/bin/env bash
# Builds vinet in Release with the benchmarks and runs peer_bench: vinet beside raw TCP,
# ZeroMQ and nng on loopback, two processes per run, in rounds that run every system once
# (the order reversing every other round), then a table of ratios taken within each round
# against the goals. Arguments go to peer_bench (--help lists them); `--runs 1 --secs 0.2`
# gives a quick look, `--runs 21 --secs 0.3` steadier ratios on a noisy machine. ZeroMQ
# and nng are installed here because only this benchmark needs them. BUILD_DIR picks the
# build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh libzmq3-dev libnng-dev
build="${BUILD_DIR:-build-bench}"
jobs="${JOBS:-4}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVINET_BUILD_BENCH=ON -DVINET_BUILD_TESTS=OFF \
  -DVINET_BUILD_TOOLS=OFF -DVINET_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target peer_bench >/dev/null
# 10,000 connections need that many descriptors in each process.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec "$build/bench/peer_bench" "$@"
