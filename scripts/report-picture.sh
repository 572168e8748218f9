#!/usr/bin/env bash
# The README's picture of the demo's report, docs/report.png: headless Chromium (the one
# the report's browser test opens) takes a screenshot of build/demo/report.html, 1280
# pixels wide, down to the end of the folders (the setup's messages and the profiles
# below them are left out).
#
#   bash scripts/report-picture.sh [REPORT.html [OUT.png]]
#
# Without a report it runs the demo first (bash scripts/run-demo.sh --ui script).
set -euo pipefail
cd "$(dirname "$0")/.."

report=${1:-build/demo/report.html}
out=${2:-docs/report.png}
[ -f "$report" ] || bash scripts/run-demo.sh --ui script
bash scripts/install-deps.sh --tests

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags=(--headless --disable-gpu --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --disable-dev-shm-usage --hide-scrollbars
       "--user-data-dir=$work/profile")
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)

# The height of the folders: where the window of the setup's messages begins (the page's
# height when there is none), measured by a script in a copy of the page.
sed 's|</body>|<script>window.addEventListener("load", function () { var t = document.getElementById("transcript"); var h = t ? Math.ceil(t.getBoundingClientRect().top + window.scrollY) : document.documentElement.scrollHeight; var p = document.createElement("pre"); p.id = "trk-height"; p.textContent = h; document.body.appendChild(p); });</script></body>|' \
  "$report" >"$work/measure.html"
height=$(chromium "${flags[@]}" --window-size=1280,1000 --virtual-time-budget=5000 \
           --dump-dom "file://$work/measure.html" 2>/dev/null |
         sed -n 's|.*<pre id="trk-height">\([0-9]*\)</pre>.*|\1|p')
[ -n "$height" ] || { echo "report-picture.sh: chromium measured nothing" >&2; exit 1; }

chromium "${flags[@]}" --window-size="1280,$height" --screenshot="$work/shot.png" \
  "file://$(realpath "$report")" 2>/dev/null
mv "$work/shot.png" "$out"
echo "$out: 1280 x $height, the report $report"
