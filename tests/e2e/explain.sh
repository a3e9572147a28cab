#!/usr/bin/env bash
# The explainer's binary run end to end: explain.sh QUORVANE_EXPLAIN FIXTURES QUORVANE
set -uo pipefail
explain=$1
fixtures=$2
quorvane=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
printf 'quorvane-pass\n' >"$work/passphrase"

# JSON Lines over two files, one accepted and one not: status 1, without the
# tool's five-second wait, one object per file, in order, nothing on stderr.
started=$SECONDS
"$explain" --json --passphrase-file "$work/passphrase" "$fixtures/rsa-aes-256-cbc.pem" "$fixtures/rsa-bf-cbc.pem" \
  >"$work/out" 2>"$work/err" </dev/null
status=$?
[ "$status" -eq 1 ] || fail "status $status, expected 1: $(cat "$work/err")"
[ $((SECONDS - started)) -lt 3 ] || fail "took $((SECONDS - started)) s"
[ ! -s "$work/err" ] || fail "standard error: $(cat "$work/err")"
python3 - "$work/out" "$fixtures" "$(dirname "$0")" <<'PY' || fail "JSON lines: $(cat "$work/out")"
import json, sys
sys.path.insert(0, sys.argv[3])
from expected_texts import TEXTS
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) == 2, lines
first, second = (json.loads(line) for line in lines)
assert first["file"] == sys.argv[2] + "/rsa-aes-256-cbc.pem" and first["accepted"] is True and first["lines"] == []
assert second["accepted"] is False and second["lines"] == [
    TEXTS[name].decode().removesuffix("\n") for name in ("no_key_in_file", "key_not_loaded")], second["lines"]
assert "BF-CBC" in second["reason"] and second["passphrase"] == "given"
assert [block["decides"] for block in second["blocks"]] == ["key", None], second["blocks"]
PY

# The passphrase from standard input; every file accepted: status 0.
printf 'quorvane-pass\n' | "$explain" --json --passphrase-file - "$fixtures/rsa-aes-256-cbc.pem" \
  "$fixtures/rsa-des-ede3-cbc.pem" >"$work/out" 2>"$work/err"
status=$?
[ "$status" -eq 0 ] || fail "status $status with the passphrase on standard input: $(cat "$work/out" "$work/err")"
python3 -c 'import json, sys
for line in open(sys.argv[1]): json.loads(line)' "$work/out" || fail "not JSON: $(cat "$work/out")"

# Usage errors and an unreadable passphrase file: status 2, nothing on stdout.
for arguments in "" "--json" "--no-such-option $fixtures/rsa-plain.pem" "$fixtures/rsa-plain.pem --passphrase-file" \
  "--passphrase-file $work/no-such-file $fixtures/rsa-plain.pem"; do
  # shellcheck disable=SC2086
  "$explain" $arguments >"$work/out" 2>"$work/err" </dev/null
  status=$?
  [ "$status" -eq 2 ] || fail "status $status for [$arguments]"
  [ ! -s "$work/out" ] || fail "standard output for [$arguments]: $(cat "$work/out")"
  [ -s "$work/err" ] || fail "no message for [$arguments]"
done
# A standard output that cannot be written: one message, status 2.
"$explain" "$fixtures/rsa-plain.pem" >/dev/full 2>"$work/err"
status=$?
[ "$status" -eq 2 ] || fail "status $status with standard output on /dev/full"
[ "$(cat "$work/err")" = "quorvane-explain: cannot write standard output: No space left on device" ] ||
  fail "/dev/full: $(cat "$work/err")"

# A stream, read once: the explainer's lines are those of Quorvane itself on
# the same kind of input (one run of the tool, with its five-second wait), and
# its reason says why.
"$quorvane" <(cat "$fixtures/rsa-plain.pem") "" >"$work/tool" 2>&1 </dev/null
"$explain" --json <(cat "$fixtures/rsa-plain.pem") >"$work/out" 2>"$work/err" </dev/null
python3 - "$work/out" "$work/tool" <<'PY' || fail "stream: $(cat "$work/out" "$work/tool")"
import json, sys
report = json.loads(open(sys.argv[1], encoding="utf-8").read())
tool = open(sys.argv[2], encoding="utf-8").read().splitlines()
assert tool[-len(report["lines"]):] == report["lines"] and report["lines"], (tool, report["lines"])
assert report["key_finding"] == "taken" and report["certificate_finding"] == "no_suitable_block", report
assert "a stream cannot be read again" in report["reason"] and report["listing_end"] == "stream", report
PY

# A file name holding an 8-bit CSI and an ESC reaches the terminal escaped.
name=$(printf 'csi-\233-esc-\033.pem')
cp "$fixtures/certificate-only.pem" "$work/$name"
"$explain" "$work/$name" >"$work/out" 2>"$work/err" </dev/null
LC_ALL=C grep -q "$(printf '[\200-\237\033]')" "$work/out" && fail "a control byte in the text output"
grep -qF 'csi-\x9B-esc-\x1B.pem' "$work/out" || fail "name not escaped: $(cat -v "$work/out")"
# Memory running out, at each address-space limit from where the loader
# fails to where the run succeeds: one line and status 2 when it does, never
# an abort; as text and as JSON, on a small file and on one of 900 blocks,
# whose report takes memory to make. A sanitizer's build, which cannot start
# under such limits, skips.
for i in $(seq 900); do cat "$fixtures/certificate-only.pem"; done >"$work/many-blocks.pem"
if (ulimit -v 16384; exec "$explain" "$fixtures/rsa-plain.pem") >/dev/null 2>&1 </dev/null; then
  for mode in "" "--json"; do
    for file in "$fixtures/rsa-plain.pem" "$work/many-blocks.pem"; do
      out_of_memory=0
      for limit in $(seq 4096 64 16384); do
        # shellcheck disable=SC2086
        (ulimit -v "$limit"; exec "$explain" $mode "$file") >/dev/null 2>"$work/err" </dev/null
        status=$?
        what="${mode:-text} $(basename "$file"), limit $limit KiB"
        case "$status" in
          127) ;; # the loader could not map a library
          0 | 1) [ ! -s "$work/err" ] || fail "$what, status $status: $(cat "$work/err")" ;;
          2)
            [ "$(cat "$work/err")" = "quorvane-explain: out of memory" ] || fail "$what: $(cat "$work/err")"
            out_of_memory=$((out_of_memory + 1))
            ;;
          *) fail "$what: status $status: $(cat "$work/err")" ;;
        esac
      done
      [ "$out_of_memory" -gt 0 ] || fail "${mode:-text} $(basename "$file"): no limit made memory run out"
    done
  done
fi
echo "explain: all cases passed"
