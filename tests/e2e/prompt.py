#!/usr/bin/env python3
"""The console prompt of an encrypted certificate block, under a pseudo-terminal.

prompt.py QUORVANE FIXTURES: a phrase shorter than four characters is
refused with a line and asked again; the right one then opens the block.
"""
import os
import pty
import select
import sys
import time

quorvane, fixtures = sys.argv[1], sys.argv[2]
deadline = time.monotonic() + 20


def read_until(fd, text, seen):
    while text not in seen:
        if time.monotonic() > deadline:
            sys.exit(f"FAIL: timed out waiting for {text!r}; saw {seen!r}")
        ready, _, _ = select.select([fd], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                sys.exit(f"FAIL: output ended before {text!r}; saw {seen!r}")
            seen += chunk
    return seen


pid, fd = pty.fork()
if pid == 0:
    os.execv(quorvane, [quorvane, os.path.join(fixtures, "encrypted-certificate.pem"), ""])

seen = read_until(fd, b"Enter PEM pass phrase:", b"")
os.write(fd, b"ab\n")
seen = read_until(fd, b"phrase is too short, needs to be at least 4 chars\r\n", seen)
seen = read_until(fd, b"Enter PEM pass phrase:", seen.split(b"too short")[1])
os.write(fd, b"abcd\n")
while time.monotonic() < deadline:
    finished, status = os.waitpid(pid, os.WNOHANG)
    if finished:
        break
    try:
        os.read(fd, 4096)
    except OSError:
        pass
    time.sleep(0.05)
else:
    os.kill(pid, 9)
    sys.exit("FAIL: the tool did not finish")
code = os.waitstatus_to_exitcode(status)
if code != 0:
    sys.exit(f"FAIL: status {code}")
print("PASS [certificate-prompt]")
