#!/usr/bin/env python3
"""The explainer's passphrase prompt, under a pseudo-terminal.

explain_prompt.py QUORVANE_EXPLAIN FIXTURES: without --passphrase-file, the
passphrase is asked once, on the terminal, for the first file whose key
needs it, and used for every later one; the prompt never reaches standard
output, which holds only the JSON lines.
"""
import json
import os
import sys

from terminal import OnTerminal

explain, fixtures = sys.argv[1], sys.argv[2]
files = ["rsa-aes-256-cbc.pem", "rsa-plain.pem", "rsa-des-ede3-cbc.pem"]
output_read, output_write = os.pipe()
terminal = OnTerminal([explain, "--json"] + [os.path.join(fixtures, name) for name in files], seconds=20,
                      in_child=lambda: os.dup2(output_write, 1))
os.close(output_write)
terminal.answer(b"Passphrase", b"quorvane-pass")

output = b""
while chunk := os.read(output_read, 4096):
    output += chunk
# Everything the terminal showed, so that a second prompt would show.
status, seen = terminal.finish()

if seen.count(b"Passphrase") != 1:
    sys.exit(f"FAIL: asked {seen.count(b'Passphrase')} times: {seen!r}")
reports = [json.loads(line) for line in output.decode().splitlines()]
expected = [(True, "asked"), (True, "not given"), (True, "asked")]
if [(report["accepted"], report["passphrase"]) for report in reports] != expected:
    sys.exit(f"FAIL: reports {output!r}")
if status != 0:
    sys.exit(f"FAIL: status {status}")
print("explain prompt: asked once, used for every file")
