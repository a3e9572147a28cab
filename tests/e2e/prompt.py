#!/usr/bin/env python3
"""The console prompt of an encrypted certificate block, under a pseudo-terminal.

prompt.py QUORVANE FIXTURES: a phrase shorter than four characters is
refused with a line and asked again; the right one then opens the block.
"""
import os
import sys

from expected_texts import TEXTS
from terminal import OnTerminal

quorvane, fixtures = sys.argv[1], sys.argv[2]

terminal = OnTerminal([quorvane, os.path.join(fixtures, "encrypted-certificate.pem"), ""], seconds=20)
terminal.answer(TEXTS["certificate_prompt"], b"ab")
# The terminal shows each line end as a carriage return and a line feed.
terminal.wait_for(TEXTS["phrase_too_short"].replace(b"\n", b"\r\n"))
terminal.answer(TEXTS["certificate_prompt"], b"abcd")
status, _ = terminal.finish()
if status != 0:
    sys.exit(f"FAIL: status {status}")
print("PASS [certificate-prompt]")
