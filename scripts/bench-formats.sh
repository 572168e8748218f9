#!/usr/bin/env bash
# Times the demo's first run and its undo on a raw image and on the same image in the
# formats qemu-img writes (qcow2, dynamic VHD, VDI, VMDK), each a fresh copy, the mean of
# N turns (default 10). Needs a built tree (build/) and qemu-utils.
#
#   bash scripts/bench-formats.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
./build/demogen "$work/demo" >/dev/null
./build/mkimage "$work/disk.img" --fat 16 --size 20480 --from "$work/demo/c" --mbr
qemu-img convert -f raw -O qcow2 "$work/disk.img" "$work/disk.qcow2"
qemu-img convert -f raw -O vpc -o subformat=dynamic "$work/disk.img" "$work/disk.vhd"
qemu-img convert -f raw -O vdi "$work/disk.img" "$work/disk.vdi"
qemu-img convert -f raw -O vmdk "$work/disk.img" "$work/disk.vmdk"
ms() { echo $(( $(date +%s%N) / 1000000 )); }
kinds=(img qcow2 vhd vdi vmdk)
declare -A first undo low
for kind in "${kinds[@]}"; do first[$kind]=0 undo[$kind]=0 low[$kind]=999999; done
# The kinds take turns, so that a load on the machine falls on each alike.
for _ in $(seq "$n"); do
  for kind in "${kinds[@]}"; do
    rm -rf "$work/.run.$kind.trksetup"
    cp --sparse=always "$work/disk.$kind" "$work/run.$kind"
    s=$(ms); ./build/trksetup --drive "C=$work/run.$kind" --script "$work/demo/script.txt" 2>/dev/null
    m=$(ms); ./build/trksetup --drive "C=$work/run.$kind" --undo >/dev/null 2>&1; e=$(ms)
    first[$kind]=$((first[$kind] + m - s)) undo[$kind]=$((undo[$kind] + e - m))
    [ $((m - s)) -lt "${low[$kind]}" ] && low[$kind]=$((m - s))
  done
done
for kind in "${kinds[@]}"; do
  printf '%-6s first run %4d ms (fastest %4d)   undo %4d ms\n' "$kind" $((first[$kind] / n)) \
    "${low[$kind]}" $((undo[$kind] / n))
done
