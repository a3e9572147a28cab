#!/usr/bin/env python3
"""The console prompt of an encrypted certificate block, under a pseudo-terminal.

prompt.py QUORVANE FIXTURES: a phrase shorter than four characters (two,
then three) is refused with a line and asked again; the right one then opens
the block. Each phrase is read with echo off: none ever shows on the terminal.
"""
import os
import sys

from expected_texts import TEXTS
from terminal import OnTerminal

quorvane, fixtures = sys.argv[1], sys.argv[2]
# The block's own phrase, as scripts/make-fixtures writes it, after two too short.
phrases = [b"Zq", b"Zq7", b"abcd"]

terminal = OnTerminal([quorvane, os.path.join(fixtures, "encrypted-certificate.pem"), ""], seconds=20)
for phrase in phrases[:-1]:
    terminal.answer_unseen(TEXTS["certificate_prompt"], phrase)
    # The terminal shows each line end as a carriage return and a line feed.
    terminal.wait_for(TEXTS["phrase_too_short"].replace(b"\n", b"\r\n"))
terminal.answer_unseen(TEXTS["certificate_prompt"], phrases[-1])
status, seen = terminal.finish()
if status != 0:
    sys.exit(f"FAIL: status {status}: {seen!r}")
shown = [phrase for phrase in phrases if phrase in seen]
if shown:
    sys.exit(f"FAIL: typed phrases shown on the terminal: {shown!r} in {seen!r}")
if seen.count(TEXTS["certificate_prompt"]) != len(phrases):
    sys.exit(f"FAIL: expected {len(phrases)} prompts: {seen!r}")
print("PASS [certificate-prompt]")
