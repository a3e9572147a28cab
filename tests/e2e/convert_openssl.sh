#!/usr/bin/env bash
# quorvane-convert's output under each accepted cipher, read by the two
# readers it is written for: convert_openssl.sh CONVERT QUORVANE FIXTURES.
# The tool accepts every file with the new passphrase; the openssl command
# (default and legacy providers) reads the key back as the same key, for
# every cipher that OpenSSL has (Debian's has no IDEA).
set -uo pipefail
convert=$1
quorvane=$2
fixtures=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf 'quorvane-pass\n' >"$work/input.pass"
printf 'new-pass-phrase\n' >"$work/new.pass"
providers=(-provider default -provider legacy)
expected=$(openssl pkey "${providers[@]}" -in "$fixtures/convert-ec-p256.pem" -passin pass:quorvane-pass -pubout) ||
  fail "the fixture's key does not read"

for cipher in DES-CBC DES-EDE3-CBC IDEA-CBC RC4 RC2-CBC AES-128-CBC AES-192-CBC AES-256-CBC; do
  out="$work/$cipher.pem"
  "$convert" --cipher "$cipher" --passphrase-file "$work/input.pass" --new-passphrase-file "$work/new.pass" \
    "$fixtures/convert-ec-p256.pem" "$out" >/dev/null || fail "$cipher: the conversion failed"
  "$quorvane" "$out" new-pass-phrase >/dev/null 2>"$work/check.err" </dev/null ||
    fail "$cipher: the tool refused the file: $(cat "$work/check.err")"
  if [ "$cipher" = IDEA-CBC ] && ! openssl enc "${providers[@]}" -idea-cbc -K 00 -iv 00 -in /dev/null >/dev/null 2>&1; then
    continue
  fi
  read_back=$(openssl pkey "${providers[@]}" -in "$out" -passin pass:new-pass-phrase -pubout 2>&1) ||
    fail "$cipher: openssl cannot read the file: $read_back ($(grep DEK-Info "$out"))"
  [ "$read_back" = "$expected" ] || fail "$cipher: openssl read another key"
done
echo "ok"
