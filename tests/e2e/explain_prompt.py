#!/usr/bin/env python3
"""The explainer's passphrase prompt, under a pseudo-terminal.

explain_prompt.py QUORVANE_EXPLAIN FIXTURES: without --passphrase-file, the
passphrase is asked once, on the terminal, for the first file whose key
needs it, and used for every later one; the prompt never reaches standard
output, which holds only the JSON lines.
"""
import json
import os
import pty
import select
import sys
import time

explain, fixtures = sys.argv[1], sys.argv[2]
files = ["rsa-aes-256-cbc.pem", "rsa-plain.pem", "rsa-des-ede3-cbc.pem"]
deadline = time.monotonic() + 20
output_read, output_write = os.pipe()
pid, terminal = pty.fork()
if pid == 0:
    os.dup2(output_write, 1)
    os.execv(explain, [explain, "--json"] + [os.path.join(fixtures, name) for name in files])
os.close(output_write)

seen = b""
while b"Passphrase" not in seen:
    if time.monotonic() > deadline:
        sys.exit(f"FAIL: no prompt; saw {seen!r}")
    if select.select([terminal], [], [], 0.5)[0]:
        seen += os.read(terminal, 4096)
os.write(terminal, b"quorvane-pass\n")

output = b""
while chunk := os.read(output_read, 4096):
    output += chunk
# Drain the terminal so that a second prompt would show.
while select.select([terminal], [], [], 0.2)[0]:
    try:
        chunk = os.read(terminal, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
_, status = os.waitpid(pid, 0)

if seen.count(b"Passphrase") != 1:
    sys.exit(f"FAIL: asked {seen.count(b'Passphrase')} times: {seen!r}")
reports = [json.loads(line) for line in output.decode().splitlines()]
expected = [(True, "asked"), (True, "not given"), (True, "asked")]
if [(report["accepted"], report["passphrase"]) for report in reports] != expected:
    sys.exit(f"FAIL: reports {output!r}")
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit(f"FAIL: status {os.waitstatus_to_exitcode(status)}")
print("explain prompt: asked once, used for every file")
