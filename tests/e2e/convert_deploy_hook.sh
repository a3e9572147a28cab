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

# The README's certbot hook, as written there, on certbot's layout: in
# live/NAME/ links to the newest files of archive/NAME/, which a renewal
# adds (privkey2.pem, ...) before it points the links at them. Each
# lineage's renewal writes that lineage's file and no other.
readme=$(dirname "$0")/../../README.md
letsencrypt=$work/letsencrypt
mkdir -p "$work/etc"
awk '/^# certbot:/ { recipe = 1 } recipe && /^#!\/bin\/sh$/ { hook = 1 } hook && /^$/ { exit } hook' "$readme" |
  sed -e "s|/etc/quorvane|$work/etc|g" -e "s|^exec quorvane-convert |exec $convert |" >"$work/certbot-hook"
grep -q '^lineage=' "$work/certbot-hook" || fail "no certbot hook in the README: $(cat "$work/certbot-hook")"
printf 'deploy-pass\n' >"$work/etc/new.pass"
certbot_issue() { # NAME SERIAL
  local archive=$letsencrypt/archive/$1 live=$letsencrypt/live/$1 file
  mkdir -p "$archive" "$live"
  openssl req -new -newkey rsa:2048 -nodes -keyout "$archive/privkey$2.pem" -out "$work/leaf.csr" -subj "/CN=$1" \
    2>/dev/null &&
    openssl x509 -req -in "$work/leaf.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
      -out "$archive/cert$2.pem" 2>/dev/null &&
    cp "$work/ca.crt" "$archive/chain$2.pem" &&
    cat "$archive/cert$2.pem" "$archive/chain$2.pem" >"$archive/fullchain$2.pem" || return 1
  for file in privkey cert chain fullchain; do
    ln -sfn "../../archive/$1/$file$2.pem" "$live/$file.pem" || return 1
  done
}
certbot_hook() { # NAME
  RENEWED_LINEAGE=$letsencrypt/live/$1 setsid -w sh "$work/certbot-hook" </dev/null >"$work/out" 2>"$work/err"
}
subject_of() { sed -n '/BEGIN CERTIFICATE/,/END CERTIFICATE/p' "$1" | openssl x509 -noout -subject; }
for name in a.example b.example; do
  certbot_issue "$name" 1 || fail "cannot issue $name"
  certbot_hook "$name" || fail "certbot hook for $name: status $?: $(cat "$work/err")"
  "$quorvane" "$work/etc/$name.pem" deploy-pass >/dev/null 2>&1 </dev/null || fail "the tool refused $name.pem"
  subject_of "$work/etc/$name.pem" | grep -q "CN = $name$" || fail "$name.pem holds $(subject_of "$work/etc/$name.pem")"
done
cp "$work/etc/a.example.pem" "$work/a-before.pem"
cp "$work/etc/b.example.pem" "$work/b-before.pem"
certbot_issue b.example 2 || fail "cannot renew b.example"
certbot_hook b.example || fail "certbot hook for the renewal: status $?: $(cat "$work/err")"
! cmp -s "$work/etc/b.example.pem" "$work/b-before.pem" || fail "the renewal did not replace b.example.pem"
cmp -s "$work/etc/a.example.pem" "$work/a-before.pem" || fail "b.example's renewal changed a.example.pem"
openssl pkey -in "$letsencrypt/archive/b.example/privkey2.pem" -pubout 2>/dev/null >"$work/renewed.pub"
openssl pkey -in "$work/etc/b.example.pem" -passin pass:deploy-pass -pubout 2>/dev/null | cmp -s - "$work/renewed.pub" ||
  fail "b.example.pem does not hold the renewed key"
[ "$(find "$work/etc" -name '*.pem' | wc -l)" -eq 2 ] || fail "files written: $(ls "$work/etc")"
echo "ok"
