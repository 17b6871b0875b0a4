#!/usr/bin/env bash
# Under Wine: lagunor-update-cli.exe --check with the maker's key installed in
# trusted-keys\ beside the program passes only the package the maker signed
# with the stock minisign, and refuses the others with exit 2.
# Usage: signing_test.sh BUILD CLI_EXE FIXTURES
set -euo pipefail
build=$1 cli=$2 fixtures=$3
run="$build/wine-run"
work=$(mktemp -d "$build/signing-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}
maker_id=$(head -n 1 "$fixtures/maker.pub" | awk '{print $NF}')

mkdir -p "$work/program/trusted-keys"
cp "$cli" "$work/program/"
exe="$work/program/$(basename "$cli")"
for name in package legacy stranger; do
  cp "$fixtures/$name.pkg" "$fixtures/$name.pkg.minisig" "$work/"
done
cp "$fixtures/package.pkg" "$work/unsigned.pkg"
sed 's/0123/0124/' "$fixtures/package.pkg" > "$work/altered.pkg"
cp "$fixtures/package.pkg.minisig" "$work/altered.pkg.minisig"

# check NAME CODE TEXT: --check on NAME exits with CODE and prints TEXT.
check() {
  local out code=0
  out=$("$run" "$exe" --check "$work/$1" 2>&1 | tr -d '\r') || code=$?
  [ "$code" -eq "$2" ] || fail "$1: exit $code, expected $2: $out"
  grep -qF -- "$3" <<<"$out" || fail "$1: no \"$3\" in: $out"
  echo "ok: $1 (exit $code)"
}

# Without a key a signature is reported, and an unsigned package passes.
check unsigned.pkg 0 "Signature: none (no trusted key installed)"
check package.pkg 0 "Package signed by key $maker_id, not checked: no trusted key installed"

cp "$fixtures/maker.pub" "$work/program/trusted-keys/"
check package.pkg 0 "Signature: signed by key $maker_id, trusted comment: Brenvale release 1.02.03"
check legacy.pkg 0 "Signature: signed by key $maker_id, trusted comment: Brenvale release 1.02.03 (legacy)"
check unsigned.pkg 2 "Firmware update file is not signed."
check altered.pkg 2 "Firmware update file does not match its signature. (the package is not the one that was signed)"
check stranger.pkg 2 "Firmware update file is signed by an unknown key."
printf 'untrusted comment: x\nRUQ\n' > "$work/package.pkg.minisig"
check package.pkg 2 "Firmware update file's signature file is malformed."
echo "all passed"
