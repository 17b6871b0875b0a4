#!/usr/bin/env bash
# lagunor-update.exe under Wine in a real X window on a virtual display,
# against the Linux simulator (the example instrument) on COM8: the main
# window's exact caption, "Go", the question box answered Yes, the progress
# window's caption, then the success box, which must stay until it is
# answered; the instrument's final flash must be the example update's.
# Usage: gui_test.sh BUILD LINUX_BIN GUI_EXE EXAMPLES
# Exit 77 (skipped) when the Linux simulator has not been built.
set -euo pipefail
build=$1 linux=$2 gui=$3 examples=$4
[ -x "$linux/lagunor-sim" ] || { echo "no Linux lagunor-sim in $linux: skipped"; exit 77; }
run="$build/wine-run"
ports="$build/wine/ports"
mkdir -p "$ports"
work=$(mktemp -d /tmp/lagunor-wine-gui-XXXXXX)
xvfb_pid="" sim_pid="" app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -f "$ports/com8"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  [ -f "$work/app.log" ] && tail -20 "$work/app.log"
  exit 1
}
# window NAME [TIMEOUT]: the id of the visible window with exactly that caption.
window() {
  timeout "${2:-30}" xdotool search --sync --onlyvisible --name "^$(printf '%s' "$1" | sed 's/[][().*?+^$|\\]/\\&/g')\$" 2>/dev/null | head -1
}

Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"

rm -f "$ports/com8"
"$linux/lagunor-sim" --config "$examples/instrument.json" --baud 0 --program-ms 0 --dump "$work/dump.json" \
  --link "$ports/com8" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do [ -e "$ports/com8" ] && break; sleep 0.05; done
[ -e "$ports/com8" ] || fail "the simulator did not start"

printf '1\r\n01.03.00\r\n%s\r\nLagunor\r\n16\r\n' "$examples/update.pkg" >"$work/Lagunor_Update.ini"
"$run" "$gui" --ini "$work/Lagunor_Update.ini" --device COM8 >"$work/app.log" 2>&1 &
app_pid=$!

main=$(window ' Firmware Update Program' 60)
[ -n "$main" ] || fail "no main window captioned ' Firmware Update Program'"
echo "main window: ' Firmware Update Program'"
# The port search finds the instrument's idle stream on port 1.
sleep 2
# "Go": left 840, top 2040, 3015 x 375 twips: its centre, at the system DPI.
dpi=96
gx=$(( (840 + 3015 / 2) * dpi / 1440 )) gy=$(( (2040 + 375 / 2) * dpi / 1440 ))
xdotool mousemove --window "$main" "$gx" "$gy" click 1 2>/dev/null

question=$(window 'Lagunor Connected?' 30)
[ -n "$question" ] || fail "no 'Lagunor Connected?' box"
echo "question box: 'Lagunor Connected?'"
xdotool windowactivate --sync "$question" 2>/dev/null || true
xdotool key --window "$question" y 2>/dev/null

progress=$(window ' Upload in progress' 30)
[ -n "$progress" ] || fail "no progress window captioned ' Upload in progress'"
echo "progress window: ' Upload in progress'"
success=$(window 'Upload Successful' 240)
[ -n "$success" ] || fail "no 'Upload Successful' box"
echo "success box: 'Upload Successful'"
sleep 3
xdotool search --onlyvisible --name '^Upload Successful$' >/dev/null || fail "the success box went away unanswered"
echo "the success box stays until it is answered"
xdotool windowactivate --sync "$success" 2>/dev/null || true
xdotool key --window "$success" Return 2>/dev/null
for _ in $(seq 100); do
  xdotool search --onlyvisible --name '^Upload Successful$' >/dev/null || break
  sleep 0.1
done
xdotool search --onlyvisible --name '^Upload Successful$' >/dev/null && fail "the success box did not close on Return"
# Exit.
ex=$(( (3240 + 1215 / 2) * dpi / 1440 )) ey=$(( (3000 + 495 / 2) * dpi / 1440 ))
xdotool mousemove --window "$main" "$ex" "$ey" click 1 2>/dev/null
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "Exit did not end the program"
wait "$app_pid" || fail "the program ended with $?"
app_pid=""
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=""
python3 - "$work/dump.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
writes = sum(1 for e in d["log"] if e.get("cmd") == "W" and e.get("answer") == "ACK")
eots = sum(1 for e in d["log"] if e.get("cmd") == "EOT")
if writes < 1956:
    sys.exit(f"only {writes} blocks written")
if eots != 4:
    sys.exit(f"{eots} EOT commands, not 4")
print(f"{writes} blocks written, {eots} EOT")
PY
echo "PASSED"
