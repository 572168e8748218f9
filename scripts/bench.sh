#!/usr/bin/env bash
# Benchmarks of whole setup runs against the I/O floor: builds Release into
# build-release/, runs tools/bench/trk_run_bench (the built trksetup and the floor
# program trkfloor on synthetic installations, in one run on the same files) and prints
# one table: each figure, its goal and the ratio.
#
#   bash scripts/bench.sh [--quick] [--details] [trk_run_bench options]
#
# --quick measures the group count at 500 and 2,000 groups instead of 500 and 10,000
# (about a minute and a half here instead of many minutes today). --details prints Google
# Benchmark's own table (iterations, peak memory, the child's CPU time) before the
# figures. Further options go to the benchmark program (--keep, --benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
details=0
for arg in "$@"; do
  case "$arg" in
    --details) details=1 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) args+=("$arg") ;;
  esac
done
[ "$details" -eq 1 ] || args+=(--table-only)

bash scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTRK_WERROR=ON >/dev/null
cmake --build build-release -j 6 --target trk_run_bench >/dev/null
./build-release/tools/bench/trk_run_bench "${args[@]}"
