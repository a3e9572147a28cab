#!/usr/bin/env python3
"""A credential file of a few hundred megabytes, its key and certificate at the end.

large_file.py QUORVANE FIXTURES [MEGABYTES]: the check must succeed in time
that grows with the size alone, and in memory that does not grow with it.
"""
import os
import resource
import subprocess
import sys
import tempfile
import time

from expected_texts import after_banner

quorvane, fixtures = sys.argv[1], sys.argv[2]
megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 300
with open(os.path.join(fixtures, "rsa-aes-256-cbc.pem"), "rb") as source:
    credentials = source.read()

filler_line = b"# filler text, not a PEM block: " + b"x" * 31 + b"\n"
chunk = filler_line * (1 << 14)
with tempfile.NamedTemporaryFile(suffix=".pem") as big:
    for _ in range(megabytes * (1 << 20) // len(chunk)):
        big.write(chunk)
    big.write(credentials)
    big.flush()
    started = time.monotonic()
    result = subprocess.run([quorvane, big.name, "quorvane-pass"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    seconds = time.monotonic() - started
peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"{megabytes} MB file: status {result.returncode}, {seconds:.1f} s, peak {peak_mb:.1f} MB")
if result.returncode != 0 or after_banner(result.stderr) != b"":
    sys.exit(f"FAIL: the key or the certificate was not found: status {result.returncode}, {result.stderr!r}")
if peak_mb > 64:
    sys.exit("FAIL: memory grew with the file")
if seconds > 120:
    sys.exit("FAIL: too slow")
print("PASS [large-file]")
