#!/usr/bin/env bash
# Installs the Debian packages that building and testing vinet need, if any is missing.
set -euo pipefail
packages=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev sharutils pkg-config "$@")
exec "$(dirname "$0")/apt-install.sh" "${packages[@]}"
