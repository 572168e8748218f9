#!/usr/bin/env bash
# Installs the Debian packages the build and the demo need (as root); with --tests also
# those only the tests use (a browser for the report, dpkg-dev for the package, qemu-utils
# for the image formats).
#
#   bash scripts/install-deps.sh [--tests]
set -euo pipefail
packages=(cmake g++ make ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libfltk1.3-dev libpng-dev xvfb xauth xdotool x11-utils imagemagick
          fonts-urw-base35 nlohmann-json3-dev libcli11-dev mtools dosfstools help2man)
if [ "${1:-}" = --tests ]; then
  packages+=(chromium dpkg-dev qemu-utils)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi
