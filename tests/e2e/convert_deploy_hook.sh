#!/usr/bin/env bash
# quorvane-convert as an ACME client's deploy hook runs it: in a session of
# its own with no controlling terminal, standard input on /dev/null, the
# passphrases from files, --force over the combined file of the last run.
# convert_deploy_hook.sh CONVERT QUORVANE
set -uo pipefail
convert=$1
quorvane=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
live=$work/live
mkdir "$live"
printf 'deploy-pass\n' >"$work/new.pass"

# An authority and a leaf it issued, as the client leaves them in its folder.
issue() {
  openssl req -new -newkey rsa:2048 -nodes -keyout "$live/privkey.pem" -out "$work/leaf.csr" -subj "/CN=$1" \
    2>/dev/null &&
    openssl x509 -req -in "$work/leaf.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
      -out "$live/cert.pem" 2>/dev/null &&
    cat "$live/cert.pem" "$work/ca.crt" >"$live/fullchain.pem"
}
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.crt" -subj /CN=deploy-ca \
  2>/dev/null || fail "cannot make the authority"

# The hook, as the README gives it.
hook() {
  setsid -w "$convert" --new-passphrase-file "$work/new.pass" --force \
    "$live/privkey.pem" "$live/fullchain.pem" "$work/combined.pem" </dev/null >"$work/out" 2>"$work/err"
}

issue first-issue || fail "cannot issue"
hook || fail "first run: status $?: $(cat "$work/err")"
grep -q "^wrote $work/combined.pem: RSA 2048-bit key, AES-256-CBC, 2 certificates$" "$work/out" ||
  fail "first run said: $(cat "$work/out")"
"$quorvane" "$work/combined.pem" deploy-pass >/dev/null 2>&1 </dev/null || fail "the tool refused the first file"
[ "$(stat -c %a "$work/combined.pem")" = 600 ] || fail "mode $(stat -c %a "$work/combined.pem")"

# A renewal replaces the combined file with the new key and certificate.
cp "$work/combined.pem" "$work/first.pem"
issue renewed || fail "cannot renew"
hook || fail "renewal: status $?: $(cat "$work/err")"
! cmp -s "$work/combined.pem" "$work/first.pem" || fail "the renewal did not replace the file"
sed -n '/BEGIN CERTIFICATE/,/END CERTIFICATE/p' "$work/combined.pem" | openssl x509 -noout -subject |
  grep -q "CN = renewed" || fail "not the renewed certificate"
"$quorvane" "$work/combined.pem" deploy-pass >/dev/null 2>&1 </dev/null || fail "the tool refused the renewed file"

# A renewal that went wrong (the key no longer matches the certificate)
# ends with status 1 and one line, and leaves the last good file in place.
cp "$work/combined.pem" "$work/good.pem"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$live/privkey.pem" 2>/dev/null
hook
status=$?
[ "$status" -eq 1 ] || fail "a mismatched key: status $status"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "a mismatched key: $(cat "$work/err")"
cmp -s "$work/combined.pem" "$work/good.pem" || fail "a failed run changed the combined file"
[ "$(find "$work" -maxdepth 1 -name '.*' -newer "$work/good.pem" | wc -l)" -eq 0 ] || fail "a temporary file stayed"

# Without a new passphrase file and no terminal to ask on: a clear refusal.
issue renewed-again || fail "cannot renew"
setsid -w "$convert" --force "$live/privkey.pem" "$live/fullchain.pem" "$work/combined.pem" </dev/null \
  >/dev/null 2>"$work/err"
status=$?
[ "$status" -eq 1 ] || fail "no new passphrase: status $status"
grep -q "no new passphrase: give --new-passphrase-file" "$work/err" || fail "no new passphrase said: $(cat "$work/err")"
cmp -s "$work/combined.pem" "$work/good.pem" || fail "a refused run changed the combined file"
echo "ok"
