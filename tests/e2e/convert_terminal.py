#!/usr/bin/env python3
"""quorvane-convert's passphrase sources, end to end.

convert_terminal.py CONVERT QUORVANE FIXTURES: under a pseudo-terminal the
input's passphrase is asked only when the input needs one, the new one twice;
without a terminal both come from standard input, or the run fails cleanly.
Each written file is then checked with the tool itself.
"""
import os
import subprocess
import sys
import tempfile

from terminal import OnTerminal

convert, quorvane, fixtures = sys.argv[1], sys.argv[2], sys.argv[3]
INPUT_PROMPT = b"Enter pass phrase for "
NEW_PROMPT = b"New pass phrase:"
REPEAT_PROMPT = b"Repeat the new pass phrase:"


def on_terminal(arguments, exchanges):
    """Runs CONVERT on a pseudo-terminal, answering each (prompt, reply); returns status and all output."""
    terminal = OnTerminal([convert, *arguments])
    for prompt, reply in exchanges:
        terminal.answer(prompt, reply)
    return terminal.finish()


def without_terminal(arguments, standard_input):
    run = subprocess.run([convert, *arguments], input=standard_input, capture_output=True, timeout=30,
                         start_new_session=True)
    return run.returncode, run.stdout + run.stderr


def accepted(path, passphrase):
    return subprocess.run([quorvane, path, passphrase], capture_output=True, timeout=30).returncode == 0


def fixture(name):
    return os.path.join(fixtures, name)


# name, runner, input, answers or standard input, expected status, new passphrase (None: nothing written)
CASES = [
    ("asks-for-input-then-new-twice", "terminal", "convert-modern.p12",
     [(INPUT_PROMPT, b"quorvane-pass"), (NEW_PROMPT, b"typed-new"), (REPEAT_PROMPT, b"typed-new")], 0, "typed-new"),
    ("unencrypted-input-not-asked-for", "terminal", "convert-ec-p256.pem",
     [(NEW_PROMPT, b"typed-new"), (REPEAT_PROMPT, b"typed-new")], 0, "typed-new"),
    ("new-passphrases-differ", "terminal", "convert-ec-p256.pem",
     [(NEW_PROMPT, b"typed-new"), (REPEAT_PROMPT, b"typed-other")], 1, None),
    ("both-from-standard-input", "stdin", "convert-pkcs8-pbes2.pem",
     b"quorvane-pass\r\nnew-from-stdin\n", 0, "new-from-stdin"),
    ("no-terminal-and-no-file", "none", "convert-bf-cbc.pem", b"", 1, None),
]

failures = 0
for name, runner, input_name, answers, expected, new_passphrase in CASES:
    with tempfile.TemporaryDirectory() as folder:
        output = os.path.join(folder, "out.pem")
        if runner == "terminal":
            status, seen = on_terminal([fixture(input_name), output], answers)
            asked_for_input = any(prompt == INPUT_PROMPT for prompt, _ in answers)
            if not asked_for_input and INPUT_PROMPT in seen:
                failures += 1
                print(f"FAIL [{name}]: asked for the input's passphrase: {seen!r}")
                continue
        elif runner == "stdin":
            status, seen = without_terminal(["--passphrase-file", "-", "--new-passphrase-file", "-",
                                             fixture(input_name), output], answers)
        else:
            status, seen = without_terminal([fixture(input_name), output], answers)
        left = sorted(os.listdir(folder))
        problem = None
        if status != expected:
            problem = f"status {status}, expected {expected}"
        elif new_passphrase is None and left:
            problem = f"files left behind: {left}"
        elif new_passphrase is not None and (left != ["out.pem"] or not accepted(output, new_passphrase)):
            problem = f"the tool does not accept the file written (folder: {left})"
        if problem:
            failures += 1
            print(f"FAIL [{name}]: {problem}; output {seen!r}")
        else:
            print(f"PASS [{name}]")
sys.exit(1 if failures else 0)
