"""A program on a pseudo-terminal, read as a user at that terminal would see it.

read_until waits for a text on a terminal's controller; OnTerminal runs a
command on a pseudo-terminal of its own, waits for its texts in their order
and answers its prompts. A failure ends the script through `fail`, which
by default exits with "FAIL: " and the reason.
"""
import os
import pty
import select
import signal
import sys
import termios
import time


def exit_failing(message):
    sys.exit(f"FAIL: {message}")


def read_until(fd, text, seen, deadline, fail=exit_failing, start=0):
    """Reads `fd` onto `seen` until `text` shows after its first `start` bytes; returns all seen."""
    while text not in seen[start:]:
        if time.monotonic() > deadline:
            fail(f"timed out waiting for {text!r}; saw {seen!r}")
        if select.select([fd], [], [], 0.2)[0]:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                fail(f"output ended before {text!r}; saw {seen!r}")
            seen += chunk
    return seen


class OnTerminal:
    """`command` with a pseudo-terminal as its controlling terminal and its three streams.

    Everything it shows collects in `seen`. `in_child` runs in the child
    before the command starts, to place other streams.
    """

    def __init__(self, command, seconds=30, fail=exit_failing, in_child=None):
        self.deadline = time.monotonic() + seconds
        self.fail = fail
        self.program = os.path.basename(command[0])
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                if in_child:
                    in_child()
                os.execv(command[0], command)
            finally:
                os._exit(127)
        self.seen = b""
        self.waited_past = 0

    def wait_for(self, text):
        """Waits for `text` to show after the last text waited for."""
        self.seen = read_until(self.fd, text, self.seen, self.deadline, self.fail, self.waited_past)
        self.waited_past = self.seen.index(text, self.waited_past) + len(text)

    def answer(self, prompt, reply, before_reply=None):
        """Types `reply` and a line end once `prompt` shows; `before_reply` runs while the prompt waits."""
        self.wait_for(prompt)
        if before_reply:
            before_reply()
        os.write(self.fd, reply + b"\n")

    def answer_unseen(self, prompt, reply):
        """Types `reply` once `prompt` shows and the terminal has stopped echoing; fails when it never stops.

        A phrase typed at such a prompt must never show: the caller then checks
        that `reply` is nowhere in what was seen.
        """
        self.wait_for(prompt)
        while termios.tcgetattr(self.fd)[3] & termios.ECHO:
            if time.monotonic() > self.deadline:
                self.fail(f"the terminal still echoes at the prompt {prompt!r}")
            self.read_shown(0.02)
        os.write(self.fd, reply + b"\n")

    def finish(self):
        """Reads on until the command ends, and all it showed; returns its status and everything seen."""
        while True:
            finished, status = os.waitpid(self.pid, os.WNOHANG)
            if finished:
                while self.read_shown(0.05):
                    pass
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status), self.seen
            if time.monotonic() > self.deadline:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                self.fail(f"{self.program} did not finish; saw {self.seen!r}")
            self.read_shown(0.05)

    def read_shown(self, timeout):
        """Adds what the terminal shows within `timeout` to `seen`; false when it showed nothing more."""
        try:
            if not select.select([self.fd], [], [], timeout)[0]:
                return False
            chunk = os.read(self.fd, 4096)
        except OSError:
            return False
        self.seen += chunk
        return bool(chunk)
