#!/usr/bin/env bash
# The first run on an image drive against the same run on a folder: the demo's C: drive
# in a 1 GiB FAT32 image that also holds 600 MB in 1,200 other files, in a 64 MiB FAT32
# image with the demo alone, and as a folder. Each run starts from a fresh copy of the
# image (no cache beside it); the best of three wall times, and `du -sh` of the folder
# beside the image after the run.
#
#   bash tools/bench/image_cache_bench.sh BUILD_DIR WORK_DIR
#
# BUILD_DIR holds trksetup, demogen and mkimage (a Release build).
set -euo pipefail
build=$(realpath "$1")
work=$2
mkdir -p "$work"
work=$(realpath "$work")
if [ ! -f "$work/big.img" ]; then
  rm -rf "$work/demo" "$work/c-big"
  "$build/demogen" "$work/demo" >/dev/null
  cp -a "$work/demo/c" "$work/c-big"
  mkdir -p "$work/c-big/OTHER"
  for i in $(seq -w 1 1200); do
    head -c 512000 /dev/urandom > "$work/c-big/OTHER/F$i.DAT"
  done
  "$build/mkimage" "$work/big.img" --fat 32 --size 1048576 --from "$work/c-big"
  "$build/mkimage" "$work/small.img" --fat 32 --size 65536 --from "$work/demo/c"
fi
best() {  # best of three: the command, run in a fresh copy each time by $prepare
  local bestTime=""
  for _ in 1 2 3; do
    prepare
    local start end
    start=$(date +%s.%N)
    "$@" >"$work/run.log" 2>&1 || { echo "run failed:"; cat "$work/run.log"; exit 1; }
    end=$(date +%s.%N)
    local t
    t=$(echo "$end - $start" | bc)
    if [ -z "$bestTime" ] || [ "$(echo "$t < $bestTime" | bc)" = 1 ]; then bestTime=$t; fi
  done
  echo "$bestTime"
}
for name in big small; do
  prepare() { rm -rf "$work/run" && mkdir -p "$work/run" && cp --sparse=always "$work/$name.img" "$work/run/disk.img"; }
  t=$(best "$build/trksetup" --drive "C=$work/run/disk.img" --script "$work/demo/script.txt")
  echo "$name.img: first run ${t}s, beside the image: $(du -sh "$work/run/.disk.img.trksetup" | cut -f1)"
done
prepare() { rm -rf "$work/run" && mkdir -p "$work/run" && cp -a "$work/demo/c" "$work/run/c"; }
t=$(best "$build/trksetup" --drive "C=$work/run/c" --script "$work/demo/script.txt")
echo "folder: run ${t}s"
