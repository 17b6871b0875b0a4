#!/usr/bin/env bash
# Drives the real program in a real X window on a virtual display: starts
# `lagunor-update --simulate`, clicks "Go", answers every message box with its
# default button (Yes / OK), then clicks "Exit".
#
# Usage: window_scenario.sh BIN_DIR WORK_DIR [PROGRAM OPTION]...
# Prints key=value lines for the test: boxes=<captions seen, '|' between>,
# outcome=success|failed|none, exit=<program's exit status>, writes=<'W'
# commands in the simulator's log>, reads=<'R' commands>, eots=<EOT
# commands>, flash=package|other
# (whether the instrument's flash now holds the package's blocks).
set -u
bin=$1
work=$2
shift 2
mkdir -p "$work/appdata/Brenvale"
export APPDATA="$work/appdata"

# The demo package: product 16, an upgrade of the PSoC 1 code (96 blocks).
python3 - "$work/update.pkg" <<'PY'
import random, sys
random.seed(2026)
lines = ["10", "16", "TYPE=UPGRADE", "W", "1", "PSoC 1 Code", "TRUE", "103", "1", "16", "96"]
lines += ["".join(random.choice("0123456789ABCDEF") for _ in range(128)) for _ in range(96)]
open(sys.argv[1], "w", newline="").write("\r\n".join(lines) + "\r\n")
PY
printf '1\r\n01.03.00\r\n%s\r\nLagunor\r\n16\r\n' "$work/update.pkg" > "$work/appdata/Brenvale/Lagunor_Update.ini"

xvfb_pid="" app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT

# A free display, chosen by the server itself.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
if [ ! -s "$work/display" ]; then echo "error=Xvfb did not start: $(cat "$work/xvfb.log")"; exit 1; fi
export DISPLAY=":$(head -1 "$work/display")"
unset QT_QPA_PLATFORM
# A sanitizer build: leaks of system libraries are not this program's.
export LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

"$bin/lagunor-update" --simulate --simulate-dump "$work/dump.json" "$@" >"$work/app.log" 2>&1 &
app_pid=$!

main=$(timeout 15 xdotool search --sync --onlyvisible --name '^ Firmware Update Program$' | head -1)
if [ -z "$main" ]; then echo "error=the main window did not appear: $(cat "$work/app.log")"; exit 1; fi
# The sample instrument sends its idle lines every 250 ms; the search finds
# them within a second of the start.
sleep 1.5
# "Go": left 840, top 2040, 3015 x 375 twips; its centre at 96 DPI.
xdotool mousemove --window "$main" 156 148 click 1

boxes="" outcome=none
deadline=$((SECONDS + 120))
while [ $SECONDS -lt $deadline ] && kill -0 "$app_pid" 2>/dev/null; do
  box=""
  for caption in 'Lagunor Connected?' 'Upload Successful' 'Upload aborted' \
                 'Upload Failed - Do not disconnect!' 'Disconnect not successful' 'Empty Datamap Error'; do
    pattern="^$(printf '%s' "$caption" | sed 's/[]?.*^$[]/\\&/g')\$"
    box=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -1)
    if [ -n "$box" ]; then
      boxes="$boxes${boxes:+|}$caption"
      case $caption in
        'Upload Successful') outcome=success ;;
        'Upload aborted'|'Upload Failed - Do not disconnect!') outcome=failed ;;
      esac
      xdotool windowfocus --sync "$box" key Return
      # Wait for the box to go before looking again.
      for _ in $(seq 50); do xdotool search --onlyvisible --name "$pattern" >/dev/null 2>&1 || break; sleep 0.1; done
      break
    fi
  done
  case $outcome in none) sleep 0.2 ;; *)
    # The last box of the run has been answered: leave through "Exit"
    # (left 3240, top 3000, 1215 x 495 twips) once it is enabled again
    # (letting the instrument go takes a moment).
    for _ in $(seq 40); do
      sleep 0.5
      kill -0 "$app_pid" 2>/dev/null || break
      xdotool mousemove --window "$main" 256 216 click 1
    done
    break ;;
  esac
done

status=timeout
for _ in $(seq 100); do
  if ! kill -0 "$app_pid" 2>/dev/null; then wait "$app_pid"; status=$?; app_pid=""; break; fi
  sleep 0.1
done
echo "boxes=$boxes"
echo "outcome=$outcome"
echo "exit=$status"
if [ -f "$work/dump.json" ]; then
  echo "writes=$(grep -c '"cmd": "W"' "$work/dump.json")"
  echo "reads=$(grep -c '"cmd": "R"' "$work/dump.json")"
  echo "eots=$(grep -c '"cmd": "EOT"' "$work/dump.json")"
  # The package's 96 blocks, as the instrument's flash holds them now
  # (chip 1, blocks 16..111).
  python3 - "$work/update.pkg" "$work/dump.json" <<'PY'
import json, sys
lines = [l for l in open(sys.argv[1]).read().split("\r\n") if l]
data = lines[11:11 + 96]
flash = json.load(open(sys.argv[2]))["flash"][0]
same = all(flash.get(str(16 + i), "").upper() == d.upper() for i, d in enumerate(data))
print("flash=" + ("package" if same else "other"))
PY
else
  echo "writes=none"
fi
