#!/bin/sh
# build-windows/wine-run finds its prefix beside itself: a copy of the script
# in another folder (a moved or cloned build) uses that folder's prefix and
# names nothing of the folder it was configured in.
#   wine_run_test.sh WINE_RUN
set -eu
script="$1"
configured=$(cd "$(dirname "$script")" && pwd)
work=$(mktemp -d /tmp/lagunor-wine-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail=0

if grep -F "$configured" "$script" >/dev/null; then
  echo "wine-run names the folder it was configured in ($configured)" >&2
  fail=1
fi

mkdir -p "$work/moved"
cp "$script" "$work/moved/wine-run"
env=$(env -u LAGUNOR_WINE_ROOT "$work/moved/wine-run" --env)
for expected in "WINEPREFIX=$work/moved/wine/prefix" "HOME=$work/moved/wine/home"; do
  if ! printf '%s\n' "$env" | grep -Fx "export ${expected%%=*}='${expected#*=}'" >/dev/null; then
    echo "the moved wine-run does not give $expected:" >&2
    printf '%s\n' "$env" >&2
    fail=1
  fi
done
# Called through a relative path as well.
(cd "$work" && env -u LAGUNOR_WINE_ROOT ./moved/wine-run --env) | grep -Fx "export WINEPREFIX='$work/moved/wine/prefix'" >/dev/null ||
  { echo "a relative call does not find the prefix beside the script" >&2; fail=1; }
exit $fail
