#!/usr/bin/env bash
# Runs the built binary under valgrind memcheck on every outcome, in
# parallel (the failing ones wait five seconds each): no memory error and
# nothing definitely or indirectly lost, on success and on every failure.
# valgrind.sh QUORVANE FIXTURES
set -uo pipefail
quorvane=$1
fixtures=$2
passphrase=quorvane-pass
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

cases=(
  "0|rsa-plain.pem|$passphrase"
  "0|rsa-des-cbc.pem|$passphrase"
  "0|rsa-idea-cbc.pem|$passphrase"
  "0|rsa-rc4.pem|$passphrase"
  "0|dsa-aes-128-cbc.pem|$passphrase"
  "0|pkcs8-ec.pem|"
  "1|rsa-aes-256-cbc.pem|wrong"
  "1|rsa-idea-cbc.pem|wrong"
  "1|pkcs8-ed25519.pem|$passphrase"
  "1|pkcs8-pbes2-aes.pem|$passphrase"
  "1|malformed-block-first.pem|$passphrase"
  "1|no-such-file.pem|$passphrase"
  "1|certificate-only.pem|$passphrase"
  "1|key-only.pem|$passphrase"
  "1|encrypted-certificate.pem|$passphrase"
  "1|usage"
)

pids=()
for i in "${!cases[@]}"; do
  IFS='|' read -r expected file pass <<<"${cases[$i]}"
  if [ "$file" = usage ]; then args=(); else args=("$fixtures/$file" "$pass"); fi
  (
    setsid valgrind -q --leak-check=full --show-leak-kinds=definite,indirect \
      --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \
      "$quorvane" "${args[@]}" >/dev/null 2>"$logs/$i.log" </dev/null
    echo $? >"$logs/$i.status"
  ) &
  pids+=($!)
done
wait "${pids[@]}"

failed=0
for i in "${!cases[@]}"; do
  IFS='|' read -r expected file _ <<<"${cases[$i]}"
  status=$(cat "$logs/$i.status")
  if [ "$status" != "$expected" ] || grep -q '^==[0-9]*==' "$logs/$i.log"; then
    echo "FAIL [valgrind $file]: status $status, expected $expected" >&2
    cat "$logs/$i.log" >&2
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "PASS [valgrind: ${#cases[@]} runs]"
exit $failed
