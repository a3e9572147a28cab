#!/usr/bin/env python3
"""The built binary run against an attacker: hardening.py CASE QUORVANE FIXTURES

memory-pressure          a key block with a huge header, under address-space limits
not-dumpable             no core file and no attaching while a failure waits
no-secret-in-memory      a core taken during the wait holds no passphrase, no key bytes (an RSA key on each
                         cipher path, an unencrypted EC key) and no phrase typed at the certificate prompt
                         (from a pipe or a terminal)
usage-arguments-hidden   the words of a wrong command line are gone from the process listing
closed-standard-streams  closed descriptors 0, 1, 2: the file is never read as standard input
environment              variables and files that switch libraries' modes change no verdict
fifo                     a FIFO as the credential file: no blocking without a writer
stderr-reader-gone       standard error a pipe nobody reads: the status is still the verdict

Cases that need root (gcore on a process that forbids attaching, mounts in a
private namespace) end with status 77, which the suite counts as skipped. The
environment case runs its other checks first and ends with 77 only when they
passed and the one needing a private mount namespace could not run: not root,
or a machine without such namespaces (a chroot, a container that may not mount).
"""
import base64
import fcntl
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

from expected_texts import TEXTS, after_banner
from terminal import read_until

case_name, quorvane, fixtures = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
PASSPHRASE = "quorvane-pass"
HARDENING_PASSPHRASE = "hardening-passphrase-7Qx"
WAIT_SECONDS = 5
KEY_FAILURE = TEXTS["no_key_in_file"] + TEXTS["key_not_loaded"]
CERTIFICATE_FAILURE = TEXTS["no_certificate_in_file"] + TEXTS["certificate_not_loaded"]
USAGE = TEXTS["usage"]
SKIPPED = 77


def fail(message):
    sys.exit(f"FAIL [{case_name}]: {message}")


def fixture(name):
    return os.path.join(fixtures, name)


class Run:
    """One run of the binary, started at once; finish() collects it."""

    def __init__(self, args, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, program=None, prefix=(), **options):
        self.started = time.monotonic()
        self.process = subprocess.Popen([*prefix, program or quorvane, *args], stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=stderr, **options)
        self.pid = self.process.pid

    def finish(self, timeout=60):
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            fail(f"{self.process.args}: still running after {timeout} s")
        self.seconds = time.monotonic() - self.started
        self.status = self.process.returncode
        self.out, self.err = out, err or b""
        return self

    def waiting(self, within=10):
        """Whether the process reached its sleep: the pause after a failure.

        The kernel function it sleeps in shows only to those who may attach to
        it; others (who read "0") see it asleep twice in a row, which nothing
        else it does between its start and its pause looks like.
        """
        deadline = time.monotonic() + within
        asleep_before = False
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with open(f"/proc/{self.pid}/wchan") as wchan:
                    sleeping_in = wchan.read()
            except OSError:
                sleeping_in = "0"
            if "nanosleep" in sleeping_in:
                return True
            if sleeping_in == "0":
                with open(f"/proc/{self.pid}/stat") as stat:
                    asleep = stat.read().rsplit(")", 1)[1].split()[0] == "S"
                if asleep and asleep_before:
                    return True
                asleep_before = asleep
                time.sleep(0.1)
            time.sleep(0.02)
        return False


def expect_failure(run, lines, what, timed=True):
    """Status 1 after the pause, and exactly `lines` after the banner.

    `timed` false: the run was collected long after it ended, its pause seen otherwise.
    """
    if run.status != 1:
        fail(f"{what}: status {run.status} (a negative status is death by that signal): {run.err!r}")
    if after_banner(run.err) != lines:
        fail(f"{what}: expected {lines!r} after the banner, stderr was {run.err!r}")
    if timed and not WAIT_SECONDS <= run.seconds < WAIT_SECONDS + 7:
        fail(f"{what}: ended after {run.seconds:.1f} s, not after the {WAIT_SECONDS} s pause")


def expect_success(run, what):
    if run.status != 0 or after_banner(run.err) != b"":
        fail(f"{what}: status {run.status}, stderr {run.err!r}")


def need_root():
    if os.geteuid() != 0:
        print(f"SKIP [{case_name}]: needs root")
        sys.exit(SKIPPED)


skipped = []


def skip(what):
    """One part of a case cannot run on this machine: the rest runs, and the case ends skipped, not passed."""
    print(f"SKIP [{case_name}]: {what}")
    skipped.append(what)


def key_block_with_header(path, header_bytes):
    """A key block whose header is `header_bytes` of lines a reader must skip or keep."""
    line = b"X-Filler: " + b"h" * 53 + b"\n"
    with open(path, "wb") as out:
        out.write(b"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"
                  b"00112233445566778899AABBCCDDEEFF\n")
        out.write(line * (header_bytes // len(line)))
        out.write(b"\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
                  b"-----END RSA PRIVATE KEY-----\n")


def address_space_limit(megabytes):
    limit = megabytes << 20
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def memory_pressure(work):
    # Fits in no memory at all only with the header bounded: with the header
    # kept whole, some limit between one and three times its size lets the
    # reading through and fails a later copy of it.
    header_megabytes = 16
    big = os.path.join(work, "big-header.pem")
    key_block_with_header(big, header_megabytes << 20)
    # The least address space in which the tool opens a key and reads a certificate.
    low, high = 1, 512
    while low < high:
        middle = (low + high) // 2
        trial = Run([fixture("rsa-plain.pem"), PASSPHRASE], preexec_fn=address_space_limit(middle)).finish()
        low, high = (low, middle) if trial.status == 0 else (middle + 1, high)
    if high == 512:
        fail("the tool does not succeed even with 512 MB of address space")
    floor = high
    limits = [floor + header_megabytes * 5 // 4 + step for step in range(header_megabytes * 5 // 4 + 1)]
    print(f"succeeds from {floor} MB of address space; {header_megabytes} MB header under "
          f"{limits[0]} to {limits[-1]} MB")
    runs = [(limit, Run([big, PASSPHRASE], preexec_fn=address_space_limit(limit))) for limit in limits]
    for limit, run in runs:
        expect_failure(run.finish(), KEY_FAILURE, f"{limit} MB of address space")


def not_dumpable(work):
    tool, credentials = quorvane, fixture("rsa-aes-256-cbc.pem")
    prefix = []
    if os.geteuid() == 0:
        # As root every file in /proc is root's anyway: the run is nobody's,
        # from copies nobody may read wherever the checkout lives.
        os.chmod(work, 0o755)
        tool = shutil.copy(quorvane, work)
        credentials = shutil.copy(credentials, work)
        for path in (tool, credentials):
            os.chmod(path, 0o755)
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    run = Run([credentials, "wrong-" + PASSPHRASE], program=tool, prefix=prefix, cwd=work)
    if not run.waiting():
        fail("the run never reached its pause")
    owner = os.stat(f"/proc/{run.pid}/status").st_uid
    with open(f"/proc/{run.pid}/limits") as limits:
        core_limit = re.search(r"^Max core file size\s+(\S+)\s+(\S+)", limits.read(), re.MULTILINE).groups()
    expect_failure(run.finish(), KEY_FAILURE, "wrong passphrase")
    print(f"during the pause: /proc/PID owned by uid {owner}, core file size limit {core_limit}")
    # The kernel gives the /proc files of a process that may not be dumped to root.
    if owner != 0:
        fail(f"the process may be dumped and attached to: /proc/{run.pid} belongs to uid {owner}")
    if core_limit != ("0", "0"):
        fail(f"a core file may be written: limits {core_limit}")


def longest_runs(core, secret, piece=24):
    """The starts of every `piece`-byte window of `secret` found in `core`, and the longest run found.

    Any window holds one of the 8-byte pieces at offsets that are multiples of
    8; each place such a piece occurs is widened as far as core and secret agree.
    """
    found = set()
    longest = 0
    for anchor in range(0, len(secret) - 7, 8):
        needle = secret[anchor:anchor + 8]
        at = core.find(needle)
        while at != -1:
            left = 0
            while left < anchor and at - left > 0 and core[at - left - 1] == secret[anchor - left - 1]:
                left += 1
            right = 8
            while anchor + right < len(secret) and at + right < len(core) and \
                    core[at + right] == secret[anchor + right]:
                right += 1
            longest = max(longest, left + right)
            found.update(range(anchor - left, anchor + right - piece + 1))
            at = core.find(needle, at + 1)
    return found, longest


def pem_body(path):
    with open(path, "rb") as source:
        lines = source.read().split(b"\n")
    return lines[1:lines.index(next(line for line in lines if line.startswith(b"-----END")))]


def typed_on_terminal(args, typed, **options):
    """A run whose controlling terminal is a pseudo-terminal, where `typed` is typed at the prompt.

    The terminal stays open, as a user's would, until the caller closes run.terminal.
    """
    controller, terminal = os.openpty()
    run = Run(args, stdin=terminal, start_new_session=True,
              preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0), **options)
    run.terminal = (controller, terminal)
    read_until(controller, TEXTS["certificate_prompt"], b"", time.monotonic() + 20, fail)
    os.write(controller, typed + b"\n")
    return run


def no_secret_in_memory(work):
    need_root()
    if shutil.which("gcore") is None:
        fail("gcore (package gdb) is not installed")
    plain = fixture("hardening-key-plain.pem")
    body = pem_body(plain)
    der = base64.b64decode(b"".join(body))
    check = subprocess.run(["openssl", "rsa", "-in", fixture("hardening-key-aes-256-cbc.pem"), "-passin",
                            "pass:" + HARDENING_PASSPHRASE, "-traditional", "-outform", "DER"],
                           capture_output=True)
    if check.returncode != 0 or check.stdout != der:
        fail("the hardening fixtures do not hold one key: run scripts/make-fixtures")
    # For the plain key the file's text is as secret as the key itself.
    secrets = {"key DER": der}
    plain_secrets = {**secrets, "key PEM text": b"\n".join(body)}
    wrong = "wrong-passphrase-Zk3"
    # An unencrypted EC key of this run's own: OpenSSL clears an RSA key's
    # numbers itself but frees an EC key's decoded private octets as they
    # are, so only the wiping of freed memory keeps those out of the core.
    ec_key = os.path.join(work, "ec-key.pem")
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ec_key], check=True,
                   capture_output=True)
    ec_body = pem_body(ec_key)
    ec_der = base64.b64decode(b"".join(ec_body))
    # ECPrivateKey: SEQUENCE, version 1, then the private key's 32 octets.
    if ec_der[2:7] != b"\x02\x01\x01\x04\x20":
        fail(f"unexpected EC key encoding: {ec_der[:8].hex()}")
    ec_secrets = {"EC key DER": ec_der, "EC key PEM text": b"\n".join(ec_body), "EC private key": ec_der[7:39]}
    # (label, file, passphrase, lines after the banner, secrets to look for)
    cases = [
        ("plain, opens", plain, HARDENING_PASSPHRASE, CERTIFICATE_FAILURE, plain_secrets),
        ("AES-256-CBC, opens", fixture("hardening-key-aes-256-cbc.pem"), HARDENING_PASSPHRASE,
         CERTIFICATE_FAILURE, secrets),
        ("DES-CBC (legacy provider), opens", fixture("hardening-key-des-cbc.pem"), HARDENING_PASSPHRASE,
         CERTIFICATE_FAILURE, secrets),
        ("IDEA-CBC (fallback), opens", fixture("hardening-key-idea-cbc.pem"), HARDENING_PASSPHRASE,
         CERTIFICATE_FAILURE, secrets),
        ("EC plain, opens", ec_key, HARDENING_PASSPHRASE, CERTIFICATE_FAILURE, ec_secrets),
        ("AES-256-CBC, wrong passphrase", fixture("hardening-key-aes-256-cbc.pem"), wrong, KEY_FAILURE, {}),
        ("DES-CBC, wrong passphrase", fixture("hardening-key-des-cbc.pem"), wrong, KEY_FAILURE, {}),
        ("IDEA-CBC, wrong passphrase", fixture("hardening-key-idea-cbc.pem"), wrong, KEY_FAILURE, {}),
    ]
    # A phrase typed at the certificate block's prompt is often the key's
    # passphrase: a wrong one, 91 bytes long, from a pipe and from a terminal.
    typed = (b"typed-at-the-certificate-prompt-" + b"Qz7-" * 15)[:91]
    for source, lines in (("pipe", TEXTS["certificate_prompt"] + b"\n" + CERTIFICATE_FAILURE),
                          ("terminal", CERTIFICATE_FAILURE)):
        cases.append((f"certificate prompt, phrase from a {source}", fixture("encrypted-certificate.pem"), wrong,
                      lines, {"typed phrase": typed}, source))
    findings = []
    runs = []
    for label, path, passphrase, lines, wanted, *typed_from in cases:
        if typed_from == ["pipe"]:
            reading, writing = os.pipe()
            os.write(writing, typed + b"\n")
            os.close(writing)
            run = Run([path, passphrase], cwd=work, stdin=reading, start_new_session=True)
            os.close(reading)
        elif typed_from == ["terminal"]:
            run = typed_on_terminal([path, passphrase], typed, cwd=work)
        else:
            run = Run([path, passphrase], cwd=work)
        if not run.waiting():
            fail(f"{label}: the run never reached its pause: {run.finish().err!r}")
        prefix = os.path.join(work, "core")
        dump = subprocess.run(["gcore", "-o", prefix, str(run.pid)], capture_output=True, timeout=60)
        core_path = f"{prefix}.{run.pid}"
        if dump.returncode != 0 or not os.path.exists(core_path):
            fail(f"{label}: gcore failed: {dump.stderr.decode(errors='replace')}")
        with open(core_path, "rb") as dumped:
            core = dumped.read()
        os.remove(core_path)
        runs.append((label, run, lines))
        report = []
        count = core.count(passphrase.encode())
        report.append(f"passphrase {count}x")
        if count:
            findings.append(f"{label}: the passphrase, {count} times")
        for name, secret in wanted.items():
            pieces, longest = longest_runs(core, secret)
            windows = len(secret) - 23
            report.append(f"{name}: {len(pieces)} of {windows} 24-byte pieces (longest run {longest} bytes)")
            if pieces:
                findings.append(f"{label}: {len(pieces)} of {windows} 24-byte pieces of the {name}")
        print(f"{label}, core of {len(core) >> 10} KB: " + "; ".join(report))
    for label, run, lines in runs:
        expect_failure(run.finish(), lines, label, timed=False)
        for descriptor in getattr(run, "terminal", ()):
            os.close(descriptor)
    if findings:
        fail("secrets in memory during the pause: " + "; ".join(findings))


def usage_arguments_hidden(work):
    words = ["my", "secret", "words"]
    run = Run([fixture("rsa-plain.pem"), *words], cwd=work)
    if not run.waiting():
        fail("the run never reached its pause")
    with open(f"/proc/{run.pid}/cmdline", "rb") as source:
        cmdline = source.read()
    run.finish()
    arguments = cmdline[len(quorvane.encode()) + 1:]
    shown = [word for word in [*words, "rsa-plain.pem"] if word.encode() in arguments]
    if shown:
        fail(f"the process listing showed {shown} during the pause: {cmdline!r}")
    if run.status != 1 or run.err != USAGE or not WAIT_SECONDS <= run.seconds < WAIT_SECONDS + 7:
        fail(f"status {run.status} after {run.seconds:.1f} s, stderr {run.err!r}")


def closing(*descriptors):
    return lambda: [os.close(descriptor) for descriptor in descriptors]


def closed_standard_streams(work):
    # Without a terminal and with standard input closed, the credential file,
    # opened on descriptor 0, would be what the console prompt reads: its
    # lines all give the phrase of its encrypted certificate.
    crafted = Run([fixture("hardening-phrase-in-file.pem"), PASSPHRASE], stdin=None, cwd=work,
                  preexec_fn=closing(0), start_new_session=True).finish()
    if crafted.status == 0:
        fail("the file itself was read as the certificate's phrase, and the certificate accepted")
    if not crafted.err.endswith(CERTIFICATE_FAILURE) or crafted.status != 1:
        fail(f"certificate not missing: status {crafted.status}, stderr {crafted.err!r}")
    # With nowhere to write, the status alone tells the verdict.
    cases = []
    for closed in ((1, 2), (0, 1, 2)):
        for passphrase, status in ((PASSPHRASE, 0), ("wrong-" + PASSPHRASE, 1)):
            run = Run([fixture("rsa-aes-256-cbc.pem"), passphrase], stdin=None, stderr=None, cwd=work,
                      preexec_fn=closing(*closed))
            cases.append((f"descriptors {closed} closed, {passphrase}", status, run))
    for label, status, run in cases:
        run.finish()
        if run.status != status:
            fail(f"{label}: status {run.status}, not {status}")
        least = WAIT_SECONDS if status else 0
        if not least <= run.seconds < least + 7:
            fail(f"{label}: ended after {run.seconds:.1f} s")


FIPS_ONLY_CONFIGURATION = """openssl_conf = init
[init]
alg_section = algorithms
[algorithms]
default_properties = fips=yes
"""


def environment(work):
    configuration = os.path.join(work, "fips-only.cnf")
    with open(configuration, "w") as out:
        out.write(FIPS_ONLY_CONFIGURATION)
    # (label, file, extra environment)
    cases = [
        ("libgcrypt forced into FIPS mode", "rsa-idea-cbc.pem", {"LIBGCRYPT_FORCE_FIPS_MODE": "1"}),
        ("a configuration that allows only FIPS algorithms", "rsa-aes-256-cbc.pem", {"OPENSSL_CONF": configuration}),
        ("a module folder with no legacy provider", "rsa-des-cbc.pem", {"OPENSSL_MODULES": work}),
    ]
    for label, name, extra in cases:
        run = Run([fixture(name), PASSPHRASE], cwd=work, env={**os.environ, **extra}).finish()
        expect_success(run, f"{name} with {label}")
    if os.geteuid() != 0:
        skip("/etc/gcrypt/fips_enabled needs root")
        return
    # /etc seen through an overlay in a private mount namespace: the real one is untouched.
    script = ('mount -t tmpfs tmpfs "$0" && mkdir "$0/upper" "$0/work" && '
              'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$0/upper,workdir=$0/work" /etc && '
              'mkdir -p /etc/gcrypt && echo 1 >/etc/gcrypt/fips_enabled && exec "$@"')

    def in_private_etc(layer, *command):
        os.mkdir(layer)
        return subprocess.run(["unshare", "-m", "sh", "-c", script, layer, *command], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60, cwd=work)

    # A chroot whose root is no mount point, or a container without the right
    # to mount, gives no such namespace: the same setup running `true` shows it.
    probe = in_private_etc(os.path.join(work, "probe"), "true")
    if probe.returncode != 0:
        reason = probe.stderr.decode(errors="replace").strip() or f"status {probe.returncode}"
        skip(f"/etc/gcrypt/fips_enabled not checked: this machine gives no private mount namespace "
             f"with /etc overlaid ({reason})")
        return
    process = in_private_etc(os.path.join(work, "layer"), quorvane, fixture("rsa-idea-cbc.pem"), PASSPHRASE)
    if b"Quorvane" not in process.stderr:
        fail(f"could not run in a private mount namespace: {process.stderr!r}")
    if process.returncode != 0 or after_banner(process.stderr) != b"":
        fail(f"rsa-idea-cbc.pem with /etc/gcrypt/fips_enabled: status {process.returncode}, "
             f"stderr {process.stderr!r}")
    if os.path.exists("/etc/gcrypt/fips_enabled"):
        fail("/etc/gcrypt/fips_enabled is now on this machine")


def fifo(work):
    path = os.path.join(work, "credentials.pem")
    os.mkfifo(path)
    run = Run([path, PASSPHRASE], cwd=work).finish(timeout=15)
    if run.seconds >= 10:
        fail(f"a FIFO with no writer held the run for {run.seconds:.1f} s")
    expect_failure(run, KEY_FAILURE, "a FIFO with no writer")

    with open(fixture("rsa-aes-256-cbc.pem"), "rb") as source:
        content = source.read()
    stop = threading.Event()

    def write_each_open():
        while not stop.is_set():
            descriptor = os.open(path, os.O_WRONLY)
            try:
                os.write(descriptor, content)
            except BrokenPipeError:
                pass
            os.close(descriptor)

    writer = threading.Thread(target=write_each_open, daemon=True)
    writer.start()
    time.sleep(0.3)  # the writer is waiting in open for a reader
    run = Run([path, PASSPHRASE], cwd=work).finish(timeout=15)
    stop.set()
    release = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    writer.join(5)
    os.close(release)
    expect_success(run, "a FIFO with a writer")


def stderr_reader_gone(work):
    cases = []
    for passphrase, status in ((PASSPHRASE, 0), ("wrong-" + PASSPHRASE, 1)):
        reader, writer = os.pipe()
        os.close(reader)
        cases.append((passphrase, status, Run([fixture("rsa-aes-256-cbc.pem"), passphrase], stderr=writer, cwd=work)))
        os.close(writer)
    for passphrase, status, run in cases:
        run.finish()
        if run.status != status:
            died = f" (killed by {signal.Signals(-run.status).name})" if run.status < 0 else ""
            fail(f"{passphrase}: status {run.status}{died}, not {status}")
        least = WAIT_SECONDS if status else 0
        if not least <= run.seconds < least + 7:
            fail(f"{passphrase}: ended after {run.seconds:.1f} s")


CASES = {
    "memory-pressure": memory_pressure,
    "not-dumpable": not_dumpable,
    "no-secret-in-memory": no_secret_in_memory,
    "usage-arguments-hidden": usage_arguments_hidden,
    "closed-standard-streams": closed_standard_streams,
    "environment": environment,
    "fifo": fifo,
    "stderr-reader-gone": stderr_reader_gone,
}

if case_name not in CASES:
    fail("unknown case")
with tempfile.TemporaryDirectory() as folder:
    CASES[case_name](folder)
if skipped:
    print(f"SKIP [{case_name}]: every other check passed; the one skipped above could not run on this machine")
    sys.exit(SKIPPED)
print(f"PASS [{case_name}]")
