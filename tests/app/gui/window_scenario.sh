#!/usr/bin/env bash
# Drives the real program in a real X window on a virtual display: starts
# `lagunor-update --simulate`, clicks "Go", answers every message box with its
# default button (Yes / OK) after looking at it for a second, as a person
# would, then clicks "Exit".
#
# Usage: window_scenario.sh BIN_DIR WORK_DIR [success|cut[-synthetic] [PROGRAM OPTION]...]
#   success: the sample instrument as it is; cut: the cable is pulled after
#   the tenth block written (the simulator stops answering). With
#   -synthetic the first box is answered as some remote-control tools do:
#   `xdotool key --window BOX Return`. xdotool presses the key through XTEST
#   while the box has the focus; the box closes on the press, and the
#   release, now sent to a window that is gone, fails and ends xdotool: the
#   X server keeps Return down and repeats it. The options go to the program.
# With SCENARIO_DEVICE=NAME the script starts the simulator itself on the link
# WORK_DIR/NAME and the program gets `--device WORK_DIR/NAME` instead of
# `--simulate`; with SCENARIO_APPDATA=DIR the data folder is DIR/Brenvale
# (shared by scenarios run side by side; the initialization file is then
# WORK_DIR's own, given with --ini).
# Prints key=value lines for the test: main_caption=<the main window's title
# as a window manager shows it (_NET_WM_NAME)>, boxes=<captions seen, the
# same way, '|' between>, vanished=<captions of boxes that went away by
# themselves before being answered>, outcome=success|failed|none,
# held=yes|no (-synthetic: whether xdotool left Return held down),
# exit=<program's exit status>, writes=<'W' commands in the simulator's log>,
# reads=<'R' commands>, eots=<EOT commands>, flash=package|other (whether the
# instrument's flash now holds the package's blocks). outcome=refused: the
# update was refused because another run held its update log.
set -u
bin=$1
work=$2
mode=${3:-success}
keys=real
case $mode in *-synthetic) mode=${mode%-synthetic} keys=synthetic ;; esac
shift $(($# < 3 ? $# : 3))
device=${SCENARIO_DEVICE:-}
appdata=${SCENARIO_APPDATA:-$work/appdata}
mkdir -p "$appdata/Brenvale"
export APPDATA="$appdata"

# The demo package: product 16, an upgrade of the PSoC 1 code (96 blocks).
python3 - "$work/update.pkg" <<'PY'
import random, sys
random.seed(2026)
lines = ["10", "16", "TYPE=UPGRADE", "W", "1", "PSoC 1 Code", "TRUE", "103", "1", "16", "96"]
lines += ["".join(random.choice("0123456789ABCDEF") for _ in range(128)) for _ in range(96)]
open(sys.argv[1], "w", newline="").write("\r\n".join(lines) + "\r\n")
PY
ini_args=()
if [ -n "${SCENARIO_APPDATA:-}" ]; then
  ini="$work/Lagunor_Update.ini"
  ini_args=(--ini "$ini")
else
  ini="$appdata/Brenvale/Lagunor_Update.ini"
fi
printf '1\r\n01.03.00\r\n%s\r\nLagunor\r\n16\r\n' "$work/update.pkg" > "$ini"

xvfb_pid="" app_pid="" sim_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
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

sim_args=()
if [ "$mode" = cut ]; then
  "$bin/lagunor-sim" --print-sample-config | python3 -c '
import json, sys
config = json.load(sys.stdin)
config["faults"] = [{"mode": "silent-after-writes", "n": 10}]
json.dump(config, sys.stdout)' >"$work/instrument.json"
  sim_args=(--simulate-config "$work/instrument.json")
fi

if [ -n "$device" ]; then
  config_args=()
  [ "${#sim_args[@]}" -gt 0 ] && config_args=(--config "${sim_args[1]}")
  "$bin/lagunor-sim" "${config_args[@]}" --link "$work/$device" --dump "$work/dump.json" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do [ -e "$work/$device" ] && break; sleep 0.05; done
  if [ ! -e "$work/$device" ]; then echo "error=the simulator did not start: $(cat "$work/sim.log")"; exit 1; fi
  "$bin/lagunor-update" "${ini_args[@]}" --device "$work/$device" "$@" >"$work/app.log" 2>&1 &
else
  "$bin/lagunor-update" "${ini_args[@]}" --simulate "${sim_args[@]}" --simulate-dump "$work/dump.json" "$@" \
    >"$work/app.log" 2>&1 &
fi
app_pid=$!

# A window's title as a window manager shows it: _NET_WM_NAME (UTF-8), else
# WM_NAME.
title_of() {
  local line
  line=$(xprop -id "$1" _NET_WM_NAME 2>/dev/null)
  case $line in *' = "'*) ;; *) line=$(xprop -id "$1" WM_NAME 2>/dev/null) ;; esac
  case $line in *' = "'*) line=${line#*= \"}; printf '%s' "${line%\"}" ;; esac
}
# With LAGUNOR_WINDOW_SHOTS naming a folder (and ImageMagick's `import` at
# hand), the screen as the user sees it: at the start, in the upload, and at
# every message box before it is answered.
shots=${LAGUNOR_WINDOW_SHOTS:-}
[ -n "$shots" ] && { command -v import >/dev/null && mkdir -p "$shots" || shots=""; }
shot_count=0
shot() {
  [ -n "$shots" ] || return 0
  shot_count=$((shot_count + 1))
  import -window root "$shots/$(printf %02d "$shot_count")-$1.png" 2>/dev/null
}
# Whether a window is still on the screen.
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }

main=$(timeout 15 xdotool search --sync --onlyvisible --name 'Firmware Update Program' | head -1)
if [ -z "$main" ]; then echo "error=the main window did not appear: $(cat "$work/app.log")"; exit 1; fi
main_caption=$(title_of "$main")
# The sample instrument sends its idle lines every 250 ms; the search finds
# them within a second of the start.
sleep 1.5
shot main-window
# "Go": left 840, top 2040, 3015 x 375 twips; its centre at 96 DPI.
xdotool mousemove --window "$main" 156 148 click 1

boxes="" vanished="" outcome=none held=no
deadline=$((SECONDS + 120))
while [ $SECONDS -lt $deadline ] && kill -0 "$app_pid" 2>/dev/null; do
  # Any window of the program other than the main window and the progress
  # window is a message box; it is told by its caption exactly as shown.
  box="" caption=""
  for w in $(xdotool search --onlyvisible --pid "$app_pid" --name '' 2>/dev/null); do
    [ "$w" = "$main" ] && continue
    t=$(title_of "$w")
    case $t in ''|*'Upload in progress'*) continue ;; esac
    box=$w caption=$t
    break
  done
  if [ -n "$box" ]; then
    boxes="$boxes${boxes:+|}$caption"
    case $caption in
      *'Upload Successful'*) outcome=success ;;
      *'Upload aborted'*|*'Upload Failed - Do not disconnect!'*) outcome=failed ;;
      *'Update log in use'*) outcome=refused ;;
    esac
    # A person reads the box before answering it: it must still be there.
    sleep 1
    shot "box-${caption//[^A-Za-z0-9]/-}"
    if viewable "$box"; then
      if [ "$keys" = synthetic ] && [ "$boxes" = "$caption" ]; then
        xdotool key --window "$box" Return 2>/dev/null || held=yes
      else
        # A held Return, pressed again, reaches the box as one more repeat:
        # it is let go first.
        [ "$held" = yes ] && xdotool keyup Return
        xdotool windowfocus --sync "$box" key Return
      fi
      # Wait for the box to go before looking again.
      for _ in $(seq 50); do viewable "$box" || break; sleep 0.1; done
    else
      vanished="$vanished${vanished:+|}$caption"
    fi
    continue
  fi
  case $outcome in none)
    [ "$boxes" != "" ] && [ ! -e "$work/progress-shot" ] && sleep 1 && touch "$work/progress-shot" && shot progress
    sleep 0.2 ;; *)
    # The last box of the run has been answered (or has gone): leave through
    # "Exit" (left 3240, top 3000, 1215 x 495 twips) once it is enabled
    # again (letting the instrument go takes a moment).
    [ "$mode" = cut ] && [ "$boxes" = "${boxes%Upload Failed*}" ] && { sleep 0.2; continue; }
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
# The simulator writes its dump as it ends.
if [ -n "$sim_pid" ]; then
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=""
fi
echo "main_caption=$main_caption"
echo "boxes=$boxes"
echo "vanished=$vanished"
echo "outcome=$outcome"
echo "held=$held"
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
