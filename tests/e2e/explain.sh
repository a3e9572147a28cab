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

# The JSON each run writes is checked at the end, by one Python process
# (whose start can take seconds on a busy machine).

# JSON Lines over two files, one accepted and one not: status 1, without the
# tool's five-second wait, nothing on stderr.
started=$SECONDS
"$explain" --json --passphrase-file "$work/passphrase" "$fixtures/rsa-aes-256-cbc.pem" "$fixtures/rsa-bf-cbc.pem" \
  >"$work/two-files.json" 2>"$work/err" </dev/null
status=$?
[ "$status" -eq 1 ] || fail "status $status, expected 1: $(cat "$work/err")"
[ $((SECONDS - started)) -lt 3 ] || fail "took $((SECONDS - started)) s"
[ ! -s "$work/err" ] || fail "standard error: $(cat "$work/err")"

# The passphrase from standard input; every file accepted: status 0.
printf 'quorvane-pass\n' | "$explain" --json --passphrase-file - "$fixtures/rsa-aes-256-cbc.pem" \
  "$fixtures/rsa-des-ede3-cbc.pem" >"$work/from-standard-input.json" 2>"$work/err"
status=$?
[ "$status" -eq 0 ] ||
  fail "status $status with the passphrase on standard input: $(cat "$work/from-standard-input.json" "$work/err")"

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
# the same kind of input, and its reason says why. The tool's lines come
# before its five-second wait, which is not served: it is ended once they
# are all written.
"$explain" --json <(cat "$fixtures/rsa-plain.pem") >"$work/stream.json" 2>"$work/err" </dev/null

python3 - "$work" "$fixtures" "$(dirname "$0")" "$quorvane" <<'PY' || fail "the JSON output, above"
import json, os, subprocess, sys
work, fixtures, here, quorvane = sys.argv[1:]
sys.path.insert(0, here)
from expected_texts import TEXTS, after_banner


def objects(name):
    with open(os.path.join(work, name), encoding="utf-8") as written:
        return [json.loads(line) for line in written.read().splitlines()]


# One object per file, in order.
first, second = objects("two-files.json")
assert first["file"] == fixtures + "/rsa-aes-256-cbc.pem" and first["accepted"] is True and first["lines"] == [], first
assert second["accepted"] is False and second["lines"] == [
    TEXTS[name].decode().removesuffix("\n") for name in ("no_key_in_file", "key_not_loaded")], second["lines"]
assert "BF-CBC" in second["reason"] and second["passphrase"] == "given", second
assert [block["decides"] for block in second["blocks"]] == ["key", None], second["blocks"]

assert [report["accepted"] for report in objects("from-standard-input.json")] == [True, True]

[report] = objects("stream.json")
expected = "".join(line + "\n" for line in report["lines"]).encode()
assert expected, report
reading, writing = os.pipe()
with open(os.path.join(fixtures, "rsa-plain.pem"), "rb") as source:
    os.write(writing, source.read())  # within a pipe's buffer
os.close(writing)
tool = subprocess.Popen([quorvane, f"/dev/fd/{reading}", ""], pass_fds=[reading], stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
os.close(reading)
written = b""
while after_banner(written) != expected:
    chunk = os.read(tool.stderr.fileno(), 4096)
    if not chunk:
        break
    written += chunk
tool.kill()
tool.wait()
assert after_banner(written) == expected, (written, expected)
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
# under such limits, skips. Below the limit where the loader first maps every
# library, and above the one where the run first succeeds, nothing runs out;
# the two are found by halving, and every limit between them, and half a MiB
# on either side, is tried.
for i in $(seq 900); do cat "$fixtures/certificate-only.pem"; done >"$work/many-blocks.pem"
mode="" file=$fixtures/rsa-plain.pem
status_at() {
  # shellcheck disable=SC2086
  (ulimit -v "$1"; exec "$explain" $mode "$file") >/dev/null 2>"$work/err" </dev/null
}
# first_limit_where LOW HIGH STATUS...: the least multiple of 64 KiB above
# LOW, up to HIGH, whose status is one of STATUS, halving between the two.
first_limit_where() {
  local low=$1 high=$2 middle
  shift 2
  while [ $((high - low)) -gt 64 ]; do
    middle=$(((low + high) / 2))
    middle=$((middle - middle % 64))
    status_at "$middle"
    case " $* " in *" $? "*) high=$middle ;; *) low=$middle ;; esac
  done
  echo "$high"
}
if status_at 16384; then
  for mode in "" "--json"; do
    for file in "$fixtures/rsa-plain.pem" "$work/many-blocks.pem"; do
      loader_maps=$(first_limit_where 4096 16384 0 1 2)
      run_succeeds=$(first_limit_where "$loader_maps" 16384 0 1)
      low=$((loader_maps - 512 < 4096 ? 4096 : loader_maps - 512))
      high=$((run_succeeds + 512 > 16384 ? 16384 : run_succeeds + 512))
      out_of_memory=0
      for limit in $(seq "$low" 64 "$high"); do
        status_at "$limit"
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
      [ "$out_of_memory" -gt 0 ] ||
        fail "${mode:-text} $(basename "$file"): no limit from $low to $high KiB made memory run out"
    done
  done
fi
echo "explain: all cases passed"
