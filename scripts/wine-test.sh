#!/usr/bin/env bash
# Cross-builds vinet for 32-bit Windows (MinGW-w64, i686) into build-win32/ and runs
# the whole test suite under Wine, headless: the same test sources as the native
# build, on the Win32 backend. Installs MinGW and Wine first when they are missing.
# Extra arguments go to CMake's configure step; BUILD_DIR picks the build folder, JOBS
# the parallelism (2 by default, the size of a CI machine).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-win32}"
jobs="${JOBS:-2}"

# --- packages: the 32-bit Wine loader, the posix-threads MinGW compilers, and the
# GoogleTest sources (no MinGW build of it is packaged)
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

# --- Wine, headless: the same settings as the emulator of the build (wine-run.sh)
export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/vinet-wine32-$(id -u)}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
scripts/wine-run.sh cmd /c exit 0  # creates the prefix (null graphics driver) if needed
wineserver -w                      # that server's end, so a persistent one can start
wineserver -p                      # one server for the build's test discovery and the run
trap 'wineserver -k 2>/dev/null || true' EXIT

# One desktop process that stays. Without it Wine starts and stops the desktop as the
# programs come and go, and a program starting or ending meanwhile can stall for 10 to
# 60 s: test discovery in the build and the tests themselves would time out.
keep_desktop() {
  pgrep -f 'explorer.exe /desktop' >/dev/null && return 0
  wine explorer.exe /desktop >/dev/null 2>&1 &
  for _ in $(seq 40); do
    pgrep -f 'explorer.exe /desktop' >/dev/null && return 0
    sleep 0.25
  done
  echo "warning: Wine's desktop process did not start; runs may be slow" >&2
}

keep_desktop
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake -DVINET_WERROR=ON "$@"
cmake --build "$build" -j "$jobs"
keep_desktop
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 120
