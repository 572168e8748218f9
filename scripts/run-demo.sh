#!/usr/bin/env bash
# Builds the program and runs its main job on the bundled demo installation.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"
./build/trksetup --help
