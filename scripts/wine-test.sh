#!/usr/bin/env bash
# Cross-builds vinet for 32-bit Windows (MinGW-w64, i686) into build-win32/ and runs
# the whole test suite under Wine, headless. Installs MinGW and Wine first when they
# are missing. Extra arguments go to CMake's configure step; BUILD_DIR picks the
# build folder, JOBS the parallelism (2 by default: CI machines have 2 cores).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-win32}"
jobs="${JOBS:-2}"

# --- packages: the 32-bit Wine loader and the posix-threads MinGW compilers
packages=(wine wine32:i386 g++-mingw-w64-i686 googletest cmake make)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "${1:-}" = "--install-only" ] && exit 0
