#!/bin/sh
# Signed packages made with the stock minisign, for the signature tests of
# both builds: make_signing_fixtures.sh OUTDIR
#   maker.pub, stranger.pub          public keys (maker trusted, stranger not)
#   package.pkg                       a valid package for product 16
#   package.pkg.minisig               signed by maker, prehashed (ED)
#   legacy.pkg, legacy.pkg.minisig    the same package, signed by maker in the legacy mode (Ed)
#   stranger.pkg, stranger.pkg.minisig  the same package, signed by stranger
#   legacy-60000.pkg, legacy-60001.pkg  padded with blanks to that size, signed by maker (Ed)
#   large.pkg                         padded to 200000 bytes, signed by maker (ED)
#   hostile.pkg, hostile.pkg.minisig  a package whose section name and trusted comment (signed by
#                                     maker) hold a Latin-1 letter and the escape sequences that
#                                     clear a terminal's screen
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
hostile_name=$(printf 'Kalibrierung f\374r \033[2J\033[H')
printf '10\r\n16\r\nTYPE=UPGRADE\r\nW\r\n1\r\n%s\r\nTRUE\r\n3\r\n1\r\n16\r\n1\r\n%s\r\n' "$hostile_name" "$hex" > hostile.pkg
minisign -S -s maker.key -m hostile.pkg -t "$(printf 'Kalibrierung f\374r 1.02.04 \033[2J\033[H')" >/dev/null
# Sizes around the largest package a legacy signature can be checked for
# (60000 bytes): a comment line pads the package to the size.
pad() {  # pad FILE SIZE
  cp package.pkg "$1"
  n=$(( $2 - $(wc -c < package.pkg) - 2 ))
  head -c "$n" /dev/zero | tr '\0' ' ' >> "$1"
  printf '\r\n' >> "$1"
}
pad legacy-60000.pkg 60000
pad legacy-60001.pkg 60001
pad large.pkg 200000
minisign -S -l -s maker.key -m legacy-60000.pkg -t "legacy, 60000 bytes" >/dev/null
minisign -S -l -s maker.key -m legacy-60001.pkg -t "legacy, 60001 bytes" >/dev/null
minisign -S -s maker.key -m large.pkg -t "prehashed, 200000 bytes" >/dev/null
# What minisign itself accepts, so the fixtures are what the tests say they are.
minisign -Vq -p maker.pub -m package.pkg
minisign -Vq -p maker.pub -m legacy.pkg
minisign -Vq -p stranger.pub -m stranger.pkg
minisign -Vq -p maker.pub -m hostile.pkg
minisign -Vq -p maker.pub -m legacy-60001.pkg
minisign -Vq -p maker.pub -m large.pkg
rm -f maker.key stranger.key
cd - >/dev/null
rm -rf "$out"
mv "$out.tmp" "$out"
