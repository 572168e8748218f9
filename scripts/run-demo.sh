#!/usr/bin/env bash
# The main job on a demo installation: builds the program, writes a fresh demo
# installation into build/demo/ (a C: drive with Windows, Program Manager groups, NE
# programs with their own icons and a Tumbrel desk), runs the setup on it and writes
# build/demo/report.html, a page that shows every folder the setup made, with its icons.
#
#   bash scripts/run-demo.sh [--ui gui|script] [--tumbrel-version 3.2|3.3|3.4] [--image]
#
# With a display the setup shows its windows (--ui gui); without one, or with
# --ui script, the scripted user build/demo/script.txt keeps all three options checked.
# --image puts the C: drive into a partitioned disk image, build/demo/disk.img (FAT16 in
# partition 1), runs the setup on the image and reads the report from it.
set -euo pipefail
cd "$(dirname "$0")/.."

ui=""
version=""
image=no
while [ $# -gt 0 ]; do
  case "$1" in
    --ui) ui=${2:?--ui needs gui or script}; shift 2 ;;
    --tumbrel-version) version=${2:?--tumbrel-version needs 3.2, 3.3 or 3.4}; shift 2 ;;
    --image) image=yes; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-demo.sh: unknown argument $1" >&2; exit 64 ;;
  esac
done
if [ -z "$ui" ]; then
  if [ -n "${DISPLAY:-}" ]; then ui=gui; else ui=script; fi
fi

bash scripts/install-deps.sh
# Only what the demo runs (the setup with its desktop module and distribution files, the
# demo's writer, trkdump, and mkimage for --image), in Release; scripts/run-tests.sh
# configures build/ the same way and builds the rest.
# A new build/ is made with Ninja, which compiles the libraries side by side (make takes
# them one after the other); one made before keeps its generator.
generator=()
[ -f build/CMakeCache.txt ] || generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DTRK_WERROR=ON >/dev/null
targets=(trksetup trkdump demogen)
[ "$image" = no ] || targets+=(mkimage)
cmake --build build -j "$(nproc)" --target "${targets[@]}"

demo=build/demo
rm -rf "$demo"
./build/demogen "$demo" ${version:+--tumbrel-version "$version"}
# The C: drive: the demo's folder, or a disk image made from it.
drive="C=$demo/c"
if [ "$image" = yes ]; then
  ./build/mkimage "$demo/disk.img" --from "$demo/c" --mbr --fat 16 --size 32768
  drive="C=$demo/disk.img"
  echo "the demo's C: drive is partition 1 of $demo/disk.img"
fi

if [ "$ui" = gui ]; then
  echo "The setup's windows open: type a data directory such as C:\\TROSK, keep the three"
  echo "options checked and choose Install; choose \"Version 3.1, 3.2, 3.2a\" when asked for"
  echo "the Tumbrel version, and Cancel the prompt for the missing C:\\APPS\\PLANNER.EXE."
  ui_args=(--ui gui)
else
  ui_args=(--script "$demo/script.txt")
fi
status=0
./build/trksetup --drive "$drive" "${ui_args[@]}" \
  --transcript "$demo/transcript.jsonl" || status=$?
if [ "$ui" = gui ] && [ "$status" -eq 64 ] && [ ! -s "$demo/transcript.jsonl" ]; then
  # A build without the desktop windows refuses --ui gui before it starts.
  echo "The desktop windows are not available: the scripted user runs the setup."
  status=0
  ./build/trksetup --drive "$drive" --script "$demo/script.txt" \
    --transcript "$demo/transcript.jsonl" || status=$?
fi
echo "setup ended with status $status"

# The data directory the setup recorded (zezizedo.ini [Tumbrel Directory] "path"), read
# and found on the demo's C: drive as the program reads and finds it.
dos_data=$(./build/trkdump --drive "$drive" --profile ZEZIZEDO.INI "Tumbrel Directory" path) || true
no_data() {
  echo "run-demo.sh: the setup recorded no data directory on C: (zezizedo.ini: '${dos_data}')" >&2
  exit $(( status ? status : 1 ))
}
[ -n "$dos_data" ] || no_data

# The profiles the report shows, as the drive holds them after the run (copied out of the
# image into build/demo/image-c for --image).
windows="$demo/c/WINDOWS"
if [ "$image" = yes ]; then
  rm -rf "$demo/image-c"
  ./build/mkimage --extract "$demo/disk.img" "$demo/image-c"
  windows="$demo/image-c/WINDOWS"
fi
texts=()
for f in ZEZIZEDO.INI WIN.INI SYSTEM.INI PROGMAN.INI TUMBREL.INI; do
  texts+=(--text "$windows/$f")
done
report=0
./build/trkdump --drive "$drive" --html "$dos_data" "$demo/report.html" \
  --heading "Trosk Manager folders made by the setup in $dos_data" \
  --transcript "$demo/transcript.jsonl" "${texts[@]}" || report=$?
[ "$report" -ne 64 ] || no_data
echo "report: $(pwd)/$demo/report.html"
exit "$status"
