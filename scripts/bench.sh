#!/usr/bin/env bash
# Benchmarks of whole setup runs against the I/O floor: builds Release into
# build-release/, runs tools/bench/trk_run_bench (the built trksetup and the floor
# program trkfloor on synthetic installations, in one run on the same files) and prints
# one table: each figure, its goal and the ratio. Then tools/mkimage/trk_image_bench
# (image_bench.cpp) prints the image drives' table: the demo on a 64 MiB image against a
# folder, and the 1 GiB FAT32 image (the demo and 600 MiB of other files) against a folder
# of its files and a 64 MiB image: first and second run, bytes kept beside the image,
# bytes written, the hard link check (about a minute).
#
#   bash scripts/bench.sh [--quick] [--details] [--images] [trk_run_bench options]
#
# --quick measures the group count at 500 and 2,000 groups instead of 500 and 10,000
# (about a minute and a half here instead of many minutes today) and leaves the 1 GiB
# image case out (the demo's image figures stay). --details prints Google Benchmark's own
# tables (iterations, peak memory, the child's CPU time) before the figures. --images runs
# the image benchmark alone. Further options go to trk_run_bench (--keep,
# --benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
image_args=()
details=0
runs=1
for arg in "$@"; do
  case "$arg" in
    --details) details=1 ;;
    --images) runs=0 ;;
    --quick) args+=("$arg"); image_args+=("$arg") ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) args+=("$arg") ;;
  esac
done
[ "$details" -eq 1 ] || { args+=(--table-only); image_args+=(--table-only); }

bash scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTRK_WERROR=ON >/dev/null
cmake --build build-release -j 6 --target trk_run_bench trk_image_bench >/dev/null
[ "$runs" -eq 0 ] || ./build-release/tools/bench/trk_run_bench "${args[@]}"
./build-release/tools/mkimage/trk_image_bench "${image_args[@]}"
