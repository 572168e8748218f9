#!/bin/bash
# The bytes a run writes to the disk when it commits into a 1 GiB FAT32 image that holds
# the demo installation and other files (200 MiB of them): the run's block writes and its
# children's (mtools), from wait4's ru_oublock (512-byte units, counted as pages are
# dirtied). The image's cache is read by a run with --recover first (not counted), so the
# figure is the commit's.
#
#   bash scripts/image-write-bytes.sh [BUILD_DIR] [WORK_DIR]
#
# TRKSETUP=path runs another build of the program on the same setup (to compare);
# DENSE=1 makes the image without holes.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=${2:-$(mktemp -d /var/tmp/trk-image-writes-XXXXXX)}
mkdir -p "$work"
rm -rf "$work/demo" "$work/disk.img" "$work/.disk.img.trksetup"
"$build/demogen" "$work/demo" >/dev/null
mkdir -p "$work/demo/c/DATA"
for i in $(seq 1 50); do
    head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/demo/c/DATA/FILE$i.BIN"
done
"$build/mkimage" "$work/disk.img" --fat 32 --size 1048576 --from "$work/demo/c" >/dev/null
if [ -n "${DENSE:-}" ]; then  # every block of the image written, as an emulator leaves it
    cp --sparse=never "$work/disk.img" "$work/dense.img" && mv "$work/dense.img" "$work/disk.img"
fi
python3 - "${TRKSETUP:-$build/trksetup}" "$work" <<'EOF'
import os, sys
program, work = sys.argv[1], sys.argv[2]
image = os.path.join(work, "disk.img")
def run(args):
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_RDWR)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execv(program, [program, "--drive", "C=" + image] + args)
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_oublock * 512
status, primed = run(["--recover"])
print(f"cache read (--recover, not the commit): status {status}, {primed / 2**20:.1f} MiB written")
ino = os.stat(image).st_ino
status, written = run(["--script", os.path.join(work, "demo", "script.txt")])
print(f"run: status {status}, {written / 2**20:.1f} MiB written, "
      f"inode {'kept' if os.stat(image).st_ino == ino else 'replaced'}")
EOF
