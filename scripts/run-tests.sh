#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build with warnings as errors, then the
# same suite built with AddressSanitizer and UndefinedBehaviorSanitizer and with the host's
# caches off, so that the suite runs once with them and once without.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  # A new folder is made with Ninja, as the demo's; one made before keeps its generator.
  local generator=()
  [ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
  cmake -S . -B "$dir" "${generator[@]}" -DTRK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # The desktop tests need a display: give them a virtual one when there is none.
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1024x768x24" ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  else
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  fi
}

# The same configuration as the demo's build (scripts/run-demo.sh), so that after the demo
# this builds only the rest.
run_suite build -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-sanitize -DTRK_SANITIZE=ON -DTRK_HOST_CACHES=OFF -DCMAKE_BUILD_TYPE=Debug
