#!/usr/bin/env bash
# Under Wine, against the Linux simulator on pseudo-terminals mapped to COM
# ports (wine-run --start maps COM5-COM9 to build-windows/wine/ports/com5...):
#   1. the Windows COM port and the link over it (test_win32_host.exe's
#      Win32PortOnSim tests on COM6);
#   2. the whole example update with lagunor-update-cli.exe --device COM7,
#      which must succeed and leave the simulated instrument's flash and its
#      command sequence exactly as the same update by the Linux program does;
#   3. the history: the update of step 2 is the one whole record that
#      lagunor-update-cli.exe --history --json reads back, and a record
#      appended after a torn last line is whole;
#   4. a snapshot of the example instrument by lagunor-update-cli.exe on COM7,
#      with no console to answer on, which must equal the Linux program's;
#   5. a settings backup: the one the update of step 2 saved before writing,
#      and one by --backup on COM7, byte for byte the Linux program's;
#   6. a data folder whose name is not ASCII (APPDATA "...\Łódź Jürgen"):
#      the example update with --json keeps its backup, update log and
#      history there, and the JSON names the folder as it is.
# Usage: wine_test.sh BUILD LINUX_BIN TEST_WIN32_HOST_EXE CLI_EXE EXAMPLES
# Exit 77 (skipped) when the Linux programs have not been built.
set -euo pipefail
build=$1 linux=$2 host_test=$3 cli=$4 examples=$5
if [ ! -x "$linux/lagunor-sim" ] || [ ! -x "$linux/lagunor-update-cli" ]; then
  echo "no Linux lagunor-sim and lagunor-update-cli in $linux (build the default preset first): skipped"
  exit 77
fi
run="$build/wine-run"
ports="$build/wine/ports"
mkdir -p "$ports"
work=$(mktemp -d /tmp/lagunor-wine-XXXXXX)
sims=()

stop_sims() {
  for p in "${sims[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  sims=()
}
cleanup() {
  stop_sims
  rm -f "$ports/com6" "$ports/com7"
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

# start_sim LINK [simulator options...]: the simulator with its pty at LINK.
start_sim() {
  local link=$1
  shift
  rm -f "$link"
  "$linux/lagunor-sim" --link "$link" "$@" >"$work/sim-$(basename "$link").log" 2>&1 &
  sims+=($!)
  for _ in $(seq 200); do
    [ -e "$link" ] && return 0
    sleep 0.05
  done
  cat "$work/sim-$(basename "$link").log"
  fail "the simulator did not make $link"
}

echo "== 1. the COM port on the sample instrument (COM6)"
start_sim "$ports/com6"
LAGUNOR_TEST_COM=COM6 "$run" "$host_test" --gtest_filter='Win32PortOnSim.*' | tee "$work/port.out"
grep -q '\[  PASSED  \] 2 tests' "$work/port.out" || fail "the COM port tests did not all run and pass"
stop_sims

echo "== 2. the example update: the Linux program, then lagunor-update-cli.exe on COM7"
printf '1\r\n01.03.00\r\n%s\r\nLagunor\r\n16\r\n' "$examples/update.pkg" >"$work/Lagunor_Update.ini"
sim_options=(--config "$examples/instrument.json" --baud 0 --program-ms 0)

start_sim "$work/ttyLinux" "${sim_options[@]}" --dump "$work/linux.json"
APPDATA="$work/linux-data" "$linux/lagunor-update-cli" --ini "$work/Lagunor_Update.ini" \
  --device "$work/ttyLinux" --yes -q >"$work/linux.out" 2>&1 || { cat "$work/linux.out"; fail "the Linux update"; }
stop_sims

# history_json FILE: the Windows program's history as one document.
history_json() {
  "$run" "$cli" --history --json >"$1.raw" 2>"$1.err" || { cat "$1.err"; fail "lagunor-update-cli.exe --history"; }
  tr -d '\r' <"$1.raw" >"$1"
}
# The history starts empty: the prefix outlives the test runs.
history_json "$work/history-before.json"
history_file=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["file"])' "$work/history-before.json")
history_file=$("$run" winepath -u "$history_file" 2>/dev/null | tr -d '\r')
[ -n "$history_file" ] || fail "no Unix path for the history file"
rm -f "$history_file"

start_sim "$ports/com7" "${sim_options[@]}" --dump "$work/windows.json"
set +e
"$run" "$cli" --ini "$work/Lagunor_Update.ini" --device COM7 --yes >"$work/windows.raw" 2>&1
rc=$?
tr -d '\r' <"$work/windows.raw" >"$work/windows.out"  # a Windows console program ends lines in CR LF
set -e
stop_sims
grep -v '^progress' "$work/windows.out" || true
[ "$rc" -eq 0 ] || fail "lagunor-update-cli.exe ended with $rc"
grep -q -F -x '[Upload Successful]' "$work/windows.out" || fail "no success box"
grep -q -F -x 'Firmware upload successfully completed' "$work/windows.out" || fail "no success message"

python3 - "$work/linux.json" "$work/windows.json" <<'PY'
import json, sys
linux, windows = (json.load(open(p)) for p in sys.argv[1:3])
def commands(d):
    return [(e.get("cmd"), e.get("chip"), e.get("block"), e.get("answer")) for e in d["log"]]
writes = sum(1 for c in commands(windows) if c[0] == "W")
if writes < 1956:
    sys.exit(f"only {writes} blocks written")
if linux["flash"] != windows["flash"]:
    for chip, (a, b) in enumerate(zip(linux["flash"], windows["flash"])):
        diff = sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))
        if diff:
            print(f"chip {chip + 1}: {len(diff)} blocks differ, first {diff[:5]}")
    sys.exit("the final flash differs from the Linux program's")
if commands(linux) != commands(windows):
    sys.exit("the command sequence differs from the Linux program's")
print(f"flash byte-exact, same {len(commands(windows))} commands ({writes} blocks written)")
PY
echo "== 3. the history"
history_json "$work/history-after.json"
python3 - "$work/history-after.json" "$work/windows.json" <<'PY'
import json, sys
after, dump = (json.load(open(p)) for p in sys.argv[1:3])
if after["schema"] != "lagunor-update/history/1":
    sys.exit("not a history document: " + json.dumps(after)[:500])
if len(after["records"]) != 1 or after["skipped"]:
    sys.exit(f"{len(after['records'])} records and {len(after['skipped'])} lines skipped, not one record")
r = after["records"][0]
acked = sum(1 for e in dump["log"] if e.get("cmd") == "W" and e.get("answer") == "ACK")
checks = {
    "schema": (r["schema"], "lagunor-update/history-record/1"),
    "outcome": (r["outcome"], "success"),
    "exit_code": (r["exit_code"], 0),
    "port": (r["port"], "COM7"),
    "blocks_written": (r["blocks_written"], acked),
    "code after": (r["code_version"]["after"], "1.03.00"),
    "last box": (r["messages"][-1]["caption"], "Upload Successful"),
}
wrong = {k: v for k, v in checks.items() if v[0] != v[1]}
if wrong:
    sys.exit(f"the record is not the update's: {wrong}")
if not r["program"].startswith("lagunor-update-cli "):
    sys.exit("program: " + r["program"])
if not r["backup"]:
    sys.exit("the update saved no settings backup before writing")
open(sys.argv[1] + ".backup", "w").write(r["backup"])
print(f"one new record: {r['outcome']}, {r['blocks_written']} blocks written on {r['port']}")
PY
# A power cut mid-append: half a line at the end; the next record (a
# refused package) ends it and is whole; the torn line is reported by its number.
[ -f "$history_file" ] || fail "no history file at $history_file"
lines=$(wc -l <"$history_file")
printf '{"schema":"lagunor-update/history-record/1","time":"20' >>"$history_file"
set +e
"$run" "$cli" --ini "$work/Lagunor_Update.ini" --package "$work/missing.pkg" --device COM7 --yes -q >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "a missing package ended with $rc, not 2"
history_json "$work/history-torn.json"
grep -q "history.jsonl line $((lines + 1)) is damaged and was skipped (not a JSON object)" "$work/history-torn.json.err" ||
  { cat "$work/history-torn.json.err"; fail "the torn line is not reported"; }
python3 - "$work/history-torn.json" "$((lines + 1))" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
if doc["records"][0]["outcome"] != "package_refused":
    sys.exit("the record after the torn line: " + json.dumps(doc["records"][0])[:300])
if [s["line"] for s in doc["skipped"]] != [int(sys.argv[2])]:
    sys.exit(f"skipped: {doc['skipped']}")
print("the torn line is skipped, the next record is whole")
PY
# on_both_systems MODE LINUX_FILE WINDOWS_FILE: --MODE=FILE on the example
# instrument by the Linux program, then by lagunor-update-cli.exe on COM7
# with no console to answer on. (FILE after an equals sign: Windows takes a
# lone "/tmp/..." for an option.)
on_both_systems() {
  local mode=$1 linux_file=$2 windows_file=$3
  start_sim "$work/ttyLinux" "${sim_options[@]}"
  "$linux/lagunor-update-cli" --"$mode"="$linux_file" --device "$work/ttyLinux" -q \
    >"$work/linux-$mode.out" 2>&1 </dev/null || { cat "$work/linux-$mode.out"; fail "the Linux --$mode"; }
  stop_sims
  start_sim "$ports/com7" "${sim_options[@]}"
  set +e
  "$run" "$cli" --"$mode"="$windows_file" --device COM7 -q >"$work/windows-$mode.out" 2>&1 </dev/null
  local rc=$?
  set -e
  stop_sims
  [ "$rc" -eq 0 ] || { cat "$work/windows-$mode.out"; fail "lagunor-update-cli.exe --$mode ended with $rc"; }
}

echo "== 4. a snapshot: the Linux program, then lagunor-update-cli.exe on COM7 (no console)"
on_both_systems snapshot "$work/linux-snapshot.json" "$work/windows-snapshot.json"
"$run" "$cli" --diff "$work/linux-snapshot.json" "$work/windows-snapshot.json" --json >"$work/diff.raw" 2>&1 ||
  { cat "$work/diff.raw"; fail "lagunor-update-cli.exe --diff"; }
python3 - "$work/diff.raw" <<'PY'
import json, sys
diff = json.loads(open(sys.argv[1]).read())
if diff["schema"] != "lagunor-update/diff/1" or not diff["identical"]:
    sys.exit("the Windows snapshot differs from the Linux program's: " + json.dumps(diff)[:2000])
print("the same snapshot on both systems")
PY
echo "== 5. a settings backup: the Linux program, then lagunor-update-cli.exe on COM7 (no console)"
on_both_systems backup "$work/linux-backup.pkg" "$work/windows-backup.pkg"
# Byte for byte but for the moment each was saved, on the last line that
# names the instrument.
same_backup() {
  [ "$(sed 's/ saved [0-9TZ:-]*/ saved -/' "$1")" = "$(sed 's/ saved [0-9TZ:-]*/ saved -/' "$2")" ] &&
    tail -n 1 "$1" | grep -q '^INSTRUMENT product 16 serial [0-9]* code [0-9.]* saved [0-9TZ:-]*'
}
same_backup "$work/linux-backup.pkg" "$work/windows-backup.pkg" || fail "the Windows backup differs from the Linux program's"
# The update of step 2 saved the same settings (the same instrument, before
# any write) in the data folder's backups.
saved=$("$run" winepath -u "$(cat "$work/history-after.json.backup")" 2>/dev/null | tr -d '\r')
[ -f "$saved" ] || fail "the backup the update names is not at $saved"
same_backup "$work/linux-backup.pkg" "$saved" || fail "the update's own backup differs from --backup's"
"$linux/lagunor-update-cli" --check "$work/windows-backup.pkg" >/dev/null || fail "the Windows backup does not check"
echo "the same settings backup on both systems, and before the update"

echo "== 6. a data folder whose name is not ASCII"
# Wine sets APPDATA from its profile in every program it starts; a command
# interpreter sets it for the one program it starts after it. The folder's
# name is written for Windows as Wine maps the Unix root (drive Z:).
data="$work/Łódź Jürgen"
mkdir -p "$data"
data_win="Z:$(printf '%s' "$data" | tr / '\\')"
cli_win=$("$run" winepath -w "$cli" 2>/dev/null | tr -d '\r')
ini_win=$("$run" winepath -w "$work/Lagunor_Update.ini" 2>/dev/null | tr -d '\r')
# with_data ARGS...: lagunor-update-cli.exe with that data folder (no
# argument holds a blank: the command line is one string).
with_data() {
  "$run" cmd /c "set APPDATA=$data_win&& $cli_win $*"
}
start_sim "$ports/com7" "${sim_options[@]}"
set +e
with_data --ini "$ini_win" --device COM7 --yes --json >"$work/named.raw" 2>"$work/named.err"
rc=$?
set -e
stop_sims
tr -d '\r' <"$work/named.raw" >"$work/named.out"
[ "$rc" -eq 0 ] || { cat "$work/named.err"; fail "the update with the data folder $data_win ended with $rc"; }
with_data --history --json >"$work/named-history.raw" 2>"$work/named-history.err" ||
  { cat "$work/named-history.err"; fail "--history with the data folder $data_win"; }
tr -d '\r' <"$work/named-history.raw" >"$work/named-history.json"
python3 - "$work/named.out" "$work/named-history.json" "$data" "$data_win" <<'PY'
import glob, json, os, sys
out, history_file, data, data_win = sys.argv[1:5]
folder = os.path.join(data, "Brenvale")
events = [json.loads(line) for line in open(out, encoding="utf-8") if line.strip()]
outcome = [e for e in events if e["event"] == "outcome"]
if len(outcome) != 1 or outcome[0]["outcome"] != "success":
    sys.exit("no successful outcome event: " + json.dumps(events[-1:])[:500])
backup = outcome[0]["settings_backup"] or ""
if not backup.replace("/", "\\").startswith(data_win + "\\Brenvale\\backups\\"):
    sys.exit(f"the outcome names the backup {backup!r}, not one in {data_win!r}")
for what, pattern in (("settings backup", "backups/16-12345-*.pkg"), ("history", "history.jsonl"),
                      ("update log", "UpdateBatch*.txt")):
    if not glob.glob(os.path.join(glob.escape(folder), pattern)):
        sys.exit(f"no {what} in {folder}: {sorted(os.listdir(folder)) if os.path.isdir(folder) else 'no folder'}")
history = json.load(open(history_file, encoding="utf-8"))
if history["file"] != data_win + "\\Brenvale\\history.jsonl" or len(history["records"]) != 1:
    sys.exit(f"the history: {history['file']!r}, {len(history['records'])} records")
record = history["records"][0]
if record["outcome"] != "success" or record["backup"] != backup:
    sys.exit("the record: " + json.dumps(record)[:500])
print(f"the update kept its backup, log and history in {data_win}, and the JSON says so")
PY
echo "PASSED"
