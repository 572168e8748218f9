#!/usr/bin/env bash
# How many trial runs a new user needs to automate a setup: once by trial with a script
# (each run that stops with 65 names what waits, and the one line that answers it is
# added), once with --unattended. The installation: 18 Program Manager groups of 3
# items (benchgen), with the programs P00, P03, ..., P18 taken away, so that every group
# has one missing program.
#
#   bash scripts/trial-runs.sh [BUILD_DIR]      (default build; needs trksetup, benchgen)
set -u
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tools/bench/benchgen" "$work/gen" --groups 18 --items 3 >/dev/null || exit 1
for i in 00 03 06 09 12 15 18; do rm "$work/gen/c/PROGS/P$i.EXE"; done

run() {  # a fresh copy of the installation, then trksetup with the arguments given
  rm -rf "$work/c"
  cp -a "$work/gen/c" "$work/c"
  "$build/trksetup" --drive C="$work/c" --drive A="$work/gen/a" "$@" 2>"$work/err"
}

script=$work/script.txt
: >"$script"
runs=0
while :; do
  runs=$((runs + 1))
  run --script "$script"
  status=$?
  [ "$status" -eq 65 ] || break
  case $(head -1 "$work/err") in
    *'dialog "TRKSETUP" waits'*) echo 'key enter' >>"$script" ;;
    *'dialog "VERSIONS" waits'*) printf 'click 102\nkey enter\n' >>"$script" ;;
    *'Continue?'*) echo 'answer yes' >>"$script" ;;
    *'file prompt'*) echo 'answer cancel' >>"$script" ;;
    *'message box waits'*) echo 'answer ok' >>"$script" ;;
    *) echo "unexpected: $(head -1 "$work/err")" >&2; exit 1 ;;
  esac
done
echo "with a script: $runs trial runs (the last ended with $status), $(wc -l <"$script") lines"
run --unattended
echo "with --unattended: 1 run, status $?"
tail -1 "$work/err"
