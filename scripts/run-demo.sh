#!/usr/bin/env bash
# Builds the program and runs its main job on the bundled demo installation: the setup
# runs against a fresh copy of demo/ under build/, answered by demo/demo.script, and the
# script then shows what it did (the profile entries, the data directory, the transcript).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"

run=build/demo-run
rm -rf "$run"
mkdir -p "$run"
cp -r demo/c "$run/c"

status=0
./build/trksetup --drive "C=$run/c" --script demo/demo.script \
  --transcript "$run/transcript.jsonl" || status=$?

section() { printf '\n== %s\n' "$1"; }
# Prints one section of a profile file (CR LF line ends shown as plain lines).
show_section() {
  tr -d '\r' <"$1" | awk -v want="[$2]" '
    /^\[/ { inside = (tolower($0) == tolower(want)) }
    inside { print }'
}

section "setup ended with status $status"
section "C:\\WINDOWS\\ZEZIZEDO.INI"
tr -d '\r' <"$run/c/WINDOWS/ZEZIZEDO.INI"
section "C:\\WINDOWS\\WIN.INI [Extensions]"
show_section "$run/c/WINDOWS/WIN.INI" Extensions
section "C:\\WINDOWS\\SYSTEM.INI [boot]"
show_section "$run/c/WINDOWS/SYSTEM.INI" boot
section "the data directory C:\\TROSK"
ls -l "$run/c/TROSK"
section "transcript ($run/transcript.jsonl)"
cat "$run/transcript.jsonl"
exit "$status"
