#!/bin/sh
# Signed packages made with the stock minisign, for the signature tests of
# both builds: make_signing_fixtures.sh OUTDIR
#   maker.pub, stranger.pub          public keys (maker trusted, stranger not)
#   package.pkg                       a valid package for product 16
#   package.pkg.minisig               signed by maker, prehashed (ED)
#   legacy.pkg, legacy.pkg.minisig    the same package, signed by maker in the legacy mode (Ed)
#   stranger.pkg, stranger.pkg.minisig  the same package, signed by stranger
set -eu
out=$1
command -v minisign >/dev/null || { echo "minisign not found (scripts/install-deps)" >&2; exit 1; }
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cd "$out.tmp"
minisign -G -W -f -p maker.pub -s maker.key >/dev/null
minisign -G -W -f -p stranger.pub -s stranger.key >/dev/null
hex=0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF
printf '10\r\n16\r\nTYPE=UPGRADE\r\nW\r\n1\r\nPSoC 1 Code\r\nTRUE\r\n3\r\n1\r\n16\r\n1\r\n%s\r\n' "$hex" > package.pkg
cp package.pkg legacy.pkg
cp package.pkg stranger.pkg
minisign -S -s maker.key -m package.pkg -t "Brenvale release 1.02.03" >/dev/null
minisign -S -l -s maker.key -m legacy.pkg -t "Brenvale release 1.02.03 (legacy)" >/dev/null
minisign -S -s stranger.key -m stranger.pkg -t "not the maker" >/dev/null
# What minisign itself accepts, so the fixtures are what the tests say they are.
minisign -Vq -p maker.pub -m package.pkg
minisign -Vq -p maker.pub -m legacy.pkg
minisign -Vq -p stranger.pub -m stranger.pkg
rm -f maker.key stranger.key
cd - >/dev/null
rm -rf "$out"
mv "$out.tmp" "$out"
