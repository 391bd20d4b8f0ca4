#!/usr/bin/env bash
# Cross-builds vinet for 32-bit Windows (MinGW-w64, i686) into build-win32/ and runs
# the whole test suite under Wine, headless: the same test sources as the native
# build, on the Win32 backend. Installs MinGW and Wine first when they are missing.
# Extra arguments go to CMake's configure step; BUILD_DIR picks the build folder, JOBS
# the parallelism (2 by default, the size of a CI machine). Each build folder has its
# own Wine prefix (BUILD_DIR/wine-prefix; WINEPREFIX picks another), so runs in other
# folders go on undisturbed: this one stops only the Wine processes it started.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-win32}"
jobs="${JOBS:-2}"

# --- packages: the 32-bit Wine loader, the posix-threads MinGW compilers, and the
# GoogleTest sources (no MinGW build of it is packaged)
scripts/apt-install.sh wine wine32:i386 g++-mingw-w64-i686 googletest cmake make
[ "${1:-}" = "--install-only" ] && exit 0

# --- Wine, headless: the same settings as the emulator of the build (wine-run.sh)
mkdir -p "$build"
export WINEPREFIX="${WINEPREFIX:-$(cd "$build" && pwd)/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY

# One run per prefix at a time: the server and desktop below are then this run's own.
exec 8>"$WINEPREFIX.run-lock"
if ! flock -n 8; then
  echo "Another run uses the Wine prefix $WINEPREFIX; waiting for it to end"
  flock 8
fi

scripts/wine-run.sh cmd /c exit 0  # creates the prefix (null graphics driver) if needed
# That server's end, so a persistent one can start; one kept running by someone else
# is left alone and used.
timeout 30 wineserver -w || true
own_server=0
desktop=""
if wineserver -p; then  # one server for the build's test discovery and the run
  own_server=1
else
  echo "A Wine server already runs in $WINEPREFIX: using it, and leaving it running"
fi
stop_wine() {
  if [ $own_server -eq 1 ]; then
    wineserver -k 2>/dev/null || true  # this prefix's server and its programs only
  elif [ -n "$desktop" ]; then
    kill "$desktop" 2>/dev/null || true
  fi
}
trap stop_wine EXIT

# The desktop process of this prefix, if one runs: Wine's programs carry their prefix
# in their environment.
prefix_desktop() {
  local pid
  for pid in $(pgrep -u "$(id -u)" -f 'explorer.exe /desktop' || true); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

# One desktop process that stays. Without it Wine starts and stops the desktop as the
# programs come and go, and a program starting or ending meanwhile can stall for 10 to
# 60 s: test discovery in the build and the tests themselves would time out.
keep_desktop() {
  prefix_desktop >/dev/null && return 0
  wine explorer.exe /desktop >/dev/null 2>&1 &
  for _ in $(seq 40); do
    if desktop="$(prefix_desktop)"; then return 0; fi
    sleep 0.25
  done
  echo "warning: Wine's desktop process did not start; runs may be slow" >&2
}

keep_desktop
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake -DVINET_WERROR=ON "$@"
cmake --build "$build" -j "$jobs"
keep_desktop
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 120
