#!/usr/bin/env bash
# The setup program under Wine: a silent install puts the programs under
# Program Files\Brenvale\Lagunor Update, with a Start-menu entry, an
# uninstaller and its "Apps & features" entry; the installed command line
# runs, and the installed lagunor-pack.exe makes the sample package from the
# sample release byte for byte; a silent uninstall removes all of it.
# Usage: installer_test.sh BUILD SETUP_EXE EXAMPLES PROGRAM...
set -euo pipefail
build=$1 setup=$2 examples=$3
shift 3
run="$build/wine-run"
eval "$("$run" --env)"
dir="$WINEPREFIX/drive_c/Program Files/Brenvale/Lagunor Update"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Brenvale"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brenvale Lagunor Update'

fail() {
  echo "FAILED: $*"
  exit 1
}

rm -rf "$dir" "$menu"
"$run" "$setup" /S || fail "setup.exe /S ended with $?"
for p in "$@" uninstall; do
  [ -f "$dir/$p.exe" ] || fail "$p.exe not installed"
done
[ -e "$dir/trusted-keys" ] && fail "the setup program installed trusted keys (a maker's key is installed deliberately)"
[ -f "$menu/Lagunor Update.lnk" ] || fail "no Start-menu entry"
[ -f "$menu/Uninstall Lagunor Update.lnk" ] || fail "no Start-menu entry for the uninstaller"
"$run" reg query "$key" /v UninstallString | tr -d '\r' | grep -q 'uninstall.exe' || fail "no uninstall entry"
version=$("$run" "$dir/lagunor-update-cli.exe" --version | tr -d '\r')
echo "installed: $version"
[ -n "$version" ] || fail "the installed lagunor-update-cli.exe prints no version"

# The installed package builder on the sample release (Windows paths: a lone
# "/..." is an option to a Windows program).
work=$(mktemp -d "$build/installer-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
manifest=$("$run" winepath -w "$examples/release/release.json" | tr -d '\r')
package=$("$run" winepath -w "$work/update.pkg" | tr -d '\r')
"$run" "$dir/lagunor-pack.exe" "$manifest" -o "$package" >"$work/pack.out" 2>&1 ||
  { cat "$work/pack.out"; fail "the installed lagunor-pack.exe failed"; }
cmp "$work/update.pkg" "$examples/update.pkg" || fail "lagunor-pack.exe made another package than examples/update.pkg"
tr -d '\r' <"$work/pack.out" | grep -q '^Package OK$' || { cat "$work/pack.out"; fail "no summary"; }
echo "lagunor-pack.exe: the sample release made examples/update.pkg byte for byte"

# The uninstaller copies itself away and returns at once; the copy removes
# the files.
"$run" "$dir/uninstall.exe" /S || fail "uninstall.exe /S ended with $?"
for _ in $(seq 300); do
  [ -e "$dir/uninstall.exe" ] || [ -e "$menu" ] || break
  sleep 0.1
done
for p in "$@"; do
  [ ! -e "$dir/$p.exe" ] || fail "$p.exe left behind"
done
[ ! -e "$menu" ] || fail "Start-menu entries left behind"
if "$run" reg query "$key" >/dev/null 2>&1; then fail "uninstall entry left behind"; fi
echo "PASSED"
