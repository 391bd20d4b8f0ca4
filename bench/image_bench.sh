#!/usr/bin/env bash
# The image benchmark on a real photograph: "Path", a forest photo of 2560x1600 from
# Debian's plasma-workspace-wallpapers (installed here when missing), through the file
# library as BMP, PNG and JPEG. BUILD_DIR picks the build folder (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
photo=/usr/share/wallpapers/Path/contents/images/2560x1600.jpg
if [ ! -f "$photo" ]; then
  scripts/apt-install.sh plasma-workspace-wallpapers
fi
build="${BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVINET_BUILD_BENCH=ON -DVINET_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target image_bench
"$build/bench/image_bench" "$photo" "${RUNS:-7}"
