#!/usr/bin/env bash
# End-to-end cases run on the built binary: binary.sh CASE QUORVANE FIXTURES
set -uo pipefail
case_name=$1
quorvane=$2
fixtures=$3
passphrase=quorvane-pass

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL [$case_name]: $*" >&2; exit 1; }

. "$(dirname "$0")/expected_texts.sh"
read_expected_texts "$(dirname "$0")/../expected/checker_texts.txt" || exit 1
key_failure=$expected_no_key_in_file$expected_key_not_loaded
certificate_failure=$expected_no_certificate_in_file$expected_certificate_not_loaded

# Runs the binary from an empty folder; sets status, seconds, err, out.
run() {
  local started=$SECONDS
  (cd "$work" && "$quorvane" "$@" >"$work.out" 2>"$work.err" </dev/null)
  status=$?
  seconds=$((SECONDS - started))
  collect
}

# Reads what the last run wrote, byte for byte.
collect() {
  err=$(cat "$work.err"; echo x); err=${err%x}
  out=$(cat "$work.out"; echo x); out=${out%x}
  rm -f "$work.out" "$work.err"
}

# The banner's third line is the library's notice.
expect_lines_after_banner() {
  [[ $err == "$expected_banner_before_notice"OpenSSL* ]] && split_banner "$err" || fail "banner missing: $err"
  [ "$after_banner" == "$1" ] || fail "lines after the banner were: $after_banner"
}

nothing_written() {
  [ -z "$out" ] || fail "standard output was: $out"
  [ -z "$(ls -A "$work")" ] || fail "files were written: $(ls -A "$work")"
}

case $case_name in
success)
  run "$fixtures/rsa-des-cbc.pem" "$passphrase"
  [ "$status" -eq 0 ] || fail "status $status: $err"
  expect_lines_after_banner ""
  [ "$seconds" -lt 3 ] || fail "success took $seconds s"
  nothing_written
  ;;
wrong-passphrase)
  # The passphrase must be gone from the process listing while it waits.
  (cd "$work" && exec "$quorvane" "$fixtures/rsa-aes-256-cbc.pem" "secret-$passphrase-wrong" \
      >"$work.out" 2>"$work.err" </dev/null) &
  pid=$!
  started=$SECONDS
  sleep 1
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline")
  [[ $cmdline == *"$fixtures/rsa-aes-256-cbc.pem"* ]] || fail "not the tool's command line: $cmdline"
  [[ $cmdline != *secret* && $cmdline != *"$passphrase"* ]] || fail "passphrase visible: $cmdline"
  wait "$pid"; status=$?
  seconds=$((SECONDS - started))
  collect
  [ "$status" -eq 1 ] || fail "status $status"
  expect_lines_after_banner "$key_failure"
  [ "$seconds" -ge 5 ] && [ "$seconds" -lt 12 ] || fail "failure took $seconds s, not the 5 s wait"
  nothing_written
  ;;
usage)
  run "$fixtures/rsa-plain.pem"
  [ "$status" -eq 1 ] || fail "status $status"
  [ "$err" == "$expected_usage" ] || fail "stderr was: $err"
  [ "$seconds" -ge 5 ] && [ "$seconds" -lt 12 ] || fail "usage took $seconds s, not the 5 s wait"
  nothing_written
  ;;
certificate-without-terminal)
  # An encrypted certificate block asks on the console; with none and
  # nothing to read, the certificate is missing at once.
  started=$SECONDS
  (cd "$work" && setsid "$quorvane" "$fixtures/encrypted-certificate.pem" "" >"$work.out" 2>"$work.err" </dev/null)
  status=$?
  seconds=$((SECONDS - started))
  collect
  [ "$status" -eq 1 ] || fail "status $status"
  expect_lines_after_banner "$expected_certificate_prompt"$'\n'"$certificate_failure"
  [ "$seconds" -lt 12 ] || fail "took $seconds s"
  nothing_written
  ;;
long-passphrase)
  # About the most one argument can carry on Linux; its first 1024 bytes open the key.
  long=$(python3 -c 'print("".join(chr(0x21 + i % 90) for i in range(1024)) + "x" * 98976, end="")')
  run "$fixtures/rsa-long-passphrase.pem" "$long"
  [ "$status" -eq 0 ] || fail "status $status: $err"
  expect_lines_after_banner ""
  nothing_written
  ;;
no-file-written)
  # Every file the tool opens, it opens for reading only, whatever the
  # cipher's path (default provider, legacy provider, libgcrypt), and it
  # runs in a folder it may not write to.
  command -v strace >/dev/null || fail "strace is not installed"
  # As root it runs as nobody, from copies nobody may read wherever the
  # checkout lives.
  as_user=()
  readable=$(mktemp -d)
  if [ "$(id -u)" -eq 0 ]; then
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    cp "$quorvane" "$fixtures"/rsa-{aes-256-cbc,des-cbc,idea-cbc}.pem "$readable"/
    chmod -R a+rX "$readable"
    quorvane=$readable/$(basename "$quorvane")
    fixtures=$readable
  fi
  chmod 555 "$work"
  for file in rsa-aes-256-cbc.pem rsa-des-cbc.pem rsa-idea-cbc.pem; do
    # LeakSanitizer cannot run under ptrace; a sanitizer build checks leaks elsewhere.
    (cd "$work" && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o "$work.trace" -e trace=open,openat,openat2,creat,mkdir,rename,renameat,renameat2,unlink,unlinkat,link,symlink,truncate \
      "${as_user[@]}" "$quorvane" "$fixtures/$file" "$passphrase" >/dev/null 2>&1 </dev/null)
    status=$?
    written=$(grep -E 'O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|creat\(|mkdir|rename|unlink|link\(|truncate' "$work.trace" |
      grep -v -- '--- SIG' | grep -v ' = -1 ' | grep -v '/dev/tty')
    opened=$(grep -c 'open' "$work.trace")
    rm -f "$work.trace"
    [ "$status" -eq 0 ] || fail "$file: status $status"
    [ "$opened" -gt 0 ] || fail "$file: strace saw no open at all"
    [ -z "$written" ] || fail "$file: opened for writing: $written"
  done
  chmod 755 "$work"
  rm -rf "$readable"
  [ -z "$(ls -A "$work")" ] || fail "files were written: $(ls -A "$work")"
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "PASS [$case_name]"
