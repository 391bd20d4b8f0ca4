#!/usr/bin/env bash
# Runs a Windows program under Wine without a display: the emulator of the cross build
# (cmake/i686-w64-mingw32.cmake), so ctest and test discovery work from any shell.
# The prefix is created on first use, with the null graphics driver: without it and
# with no X server, CreateWindowExW fails and the library has no event window.
# The prefix is WINEPREFIX, else that of the build folder holding the program
# (BUILD/wine-prefix, as scripts/wine-test.sh uses), else one per user.
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="${TMPDIR:-/tmp}/vinet-wine32-$(id -u)"
  if [ -f "${1:-}" ]; then
    dir="$(cd "$(dirname "$1")" && pwd)"
    while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir="$(dirname "$dir")"; done
    [ -f "$dir/CMakeCache.txt" ] && WINEPREFIX="$dir/wine-prefix"
  fi
fi
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/.vinet-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.vinet-ready" ]; then
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/.vinet-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
