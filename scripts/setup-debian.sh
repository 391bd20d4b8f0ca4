#!/usr/bin/env bash
# Installs the Debian packages that building and testing vinet need, if any is missing.
set -euo pipefail
packages=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev sharutils pkg-config tshark
  python3 python3-pytest python3-numpy python3-venv python3-pip python3-setuptools python3-wheel
  libspng-dev libturbojpeg0-dev
  imagemagick graphicsmagick netpbm python3-pil "$@")
exec "$(dirname "$0")/apt-install.sh" "${packages[@]}"
