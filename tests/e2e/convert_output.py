#!/usr/bin/env python3
"""quorvane-convert's output and input against what happens around it: convert_output.py CASE CONVERT FIXTURES

signals              any signal that ends the run while the temporary file exists removes it first;
                     one the caller ignores stays ignored
file-size-limit      a write past RLIMIT_FSIZE fails cleanly (SIGXFSZ ignored), no temporary left
output-appears       an OUTPUT made while convert waits at its prompt is never replaced without --force
output-kinds         --force replaces a file or a link, never a directory, a FIFO or a device node
input-bound          an endless INPUT (/dev/zero) ends at once, the bound named
work-bound           keys that never open, each asking for 9 000 000 iterations, are tried only
                     while the run's 40 000 000 last: four tries, not twelve
input-passphrase-wiped  INPUT's passphrase is gone from memory when the new one is asked
drop-folder          a user who may write into OUTPUT's folder but not list it (mode 0733) gets the file
repaired-text-wiped  an indented INPUT's text, as read and as repaired, is gone from memory when the new
                     passphrase is asked

Cases that need root (a device node, reading the memory of a process that
forbids attaching) end with status 77, which the suite counts as skipped.
"""
import base64
import ctypes
import os
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from terminal import OnTerminal

case_name, convert, fixtures = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
PASSPHRASE = b"quorvane-pass"
TEMPORARY_PREFIX = ".quorvane-convert-"
INPUT_PROMPT = b"Enter pass phrase for "
NEW_PROMPT = b"New pass phrase:"
REPEAT_PROMPT = b"Repeat the new pass phrase:"
SKIPPED = 77


def fail(message):
    sys.exit(f"FAIL [{case_name}]: {message}")


def need_root():
    if os.geteuid() != 0:
        print(f"SKIP [{case_name}]: needs root")
        sys.exit(SKIPPED)


def fixture(name):
    return os.path.join(fixtures, name)


def temporaries(folder):
    return [name for name in os.listdir(folder) if name.startswith(TEMPORARY_PREFIX)]


def passphrase_file(folder, name="in.pass", text=PASSPHRASE):
    path = os.path.join(folder, name)
    with open(path, "wb") as out:
        out.write(text + b"\n")
    return path


def run(arguments, **options):
    started = time.monotonic()
    done = subprocess.run([convert, *arguments], stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                          start_new_session=True, **options)
    return done.returncode, done.stderr, time.monotonic() - started


def expect_one_error(status, err, expected_status, needle, what):
    lines = err.decode(errors="replace").splitlines()
    if status != expected_status or len(lines) != 1 or not lines[0].startswith("quorvane-convert: ") \
            or needle not in lines[0]:
        fail(f"{what}: status {status}, stderr {err!r}; expected status {expected_status} and one line with "
             f"{needle!r}")


# --- cases -----------------------------------------------------------------

IN_CREATE = 0x100


class FolderWatch:
    """inotify on a folder: wait() returns once an entry is created in it."""

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, folder.encode(), IN_CREATE) < 0:
            fail("inotify is not available")

    def wait(self, timeout):
        return bool(select.select([self.fd], [], [], timeout)[0]) and bool(os.read(self.fd, 4096))

    def close(self):
        os.close(self.fd)


def collected(process):
    """The run's output once it ends; a run still going after 30 s is killed, then the case fails."""
    try:
        return process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        fail(f"{process.args}: still running after 30 s")


def stopped_with_temporary(folder, arguments, preexec_fn=None):
    """A run stopped (SIGSTOP) while its temporary file exists; None when it finished first."""
    watch = FolderWatch(folder)
    process = subprocess.Popen([convert, *arguments], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, start_new_session=True, preexec_fn=preexec_fn)
    deadline = time.monotonic() + 30
    try:
        while process.poll() is None and time.monotonic() < deadline:
            if not watch.wait(0.05):
                continue
            os.kill(process.pid, signal.SIGSTOP)
            if temporaries(folder):
                return process
            os.kill(process.pid, signal.SIGCONT)
    except ProcessLookupError:
        pass
    finally:
        watch.close()
    collected(process)
    return None


def signals(work):
    # Far more certificates than the key needs: the file takes a while to
    # write, flush and check, the time in which the signal must come.
    source = os.path.join(work, "many-certificates.pem")
    with open(fixture("convert-pkcs8-pbes2.pem"), "rb") as key, open(fixture("convert-ca-certificate.pem"),
                                                                      "rb") as ca:
        key_text, ca_text = key.read(), ca.read()
    with open(source, "wb") as out:
        out.write(key_text + ca_text * 1500)
    pass_file = passphrase_file(work)
    # The whole output, as a run no signal meets writes it (unencrypted, it
    # is the same every time).
    reference_folder = tempfile.mkdtemp(dir=work)
    reference = os.path.join(reference_folder, "out.pem")
    status, err, _ = run(["--unencrypted", "--passphrase-file", pass_file, source, reference])
    if status != 0:
        fail(f"the conversion without a signal: status {status}, stderr {err!r}")
    with open(reference, "rb") as written:
        whole_output = written.read()
    names = ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF",
             "SIGXCPU", "SIGRTMIN+3"]
    # name, whether the caller ignores it (as nohup does SIGHUP): then it must stay ignored
    cases = [(name, False) for name in names] + [("SIGHUP", True)]
    for name, ignored in cases:
        number = signal.SIGRTMIN + 3 if name == "SIGRTMIN+3" else getattr(signal, name)
        folder = tempfile.mkdtemp(dir=work)
        output = os.path.join(folder, "out.pem")
        arguments = ["--unencrypted", "--passphrase-file", pass_file, source, output]
        ignore = (lambda: signal.signal(number, signal.SIG_IGN)) if ignored else None
        # Signals are held while the temporary file is put into place: one
        # sent while the run is stopped there takes effect just after the
        # commit, and must then find OUTPUT whole and no temporary file. Such
        # a run is checked so, and another is tried for a signal that comes
        # before the commit.
        after_commit = 0
        for attempt in range(1, 41):
            process = stopped_with_temporary(folder, arguments, ignore)
            if process is None:
                if os.path.exists(output):
                    os.unlink(output)
                continue
            os.kill(process.pid, number)
            os.kill(process.pid, signal.SIGCONT)
            _, err = collected(process)
            left = os.listdir(folder)
            if ignored:
                if process.returncode != 0 or left != ["out.pem"]:
                    fail(f"{name}, ignored: status {process.returncode}, folder {left}, stderr {err!r}")
                print(f"PASS [{case_name}]: {name}, ignored by the caller, stayed ignored")
                break
            if process.returncode != -number:
                fail(f"{name}: status {process.returncode} (expected {-number}), left {left}, stderr {err!r}")
            if not left:
                print(f"PASS [{case_name}]: {name} during the write (run {attempt}) removed the temporary file and "
                      f"ended the run" + (f"; {after_commit} run(s) met it after the commit" if after_commit else ""))
                break
            if left != ["out.pem"]:
                fail(f"{name}: left {left}, stderr {err!r}")
            with open(output, "rb") as written:
                if written.read() != whole_output:
                    fail(f"{name}: OUTPUT left after the signal is not the whole conversion")
            after_commit += 1
            os.unlink(output)
        else:
            fail(f"{name}: never caught the run while its temporary file existed and before its commit "
                 f"({after_commit} run(s) met the signal after the commit)")


def file_size_limit(work):
    output = os.path.join(work, "out.pem")

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))

    status, err, _ = run(["--unencrypted", "--passphrase-file", passphrase_file(work), fixture("convert-modern.p12"),
                          output], preexec_fn=limit)
    expect_one_error(status, err, 1, os.strerror(27), "a write past RLIMIT_FSIZE")  # EFBIG
    if sorted(os.listdir(work)) != ["in.pass"]:
        fail(f"left behind: {sorted(os.listdir(work))}")
    print(f"PASS [{case_name}]: {err.decode().strip()}")


def output_appears(work):
    # name, options, what appears at OUTPUT during the prompt, expected status, expected in the message
    cases = [
        ("file-without-force", [], "file", 1, "exists; give --force"),
        ("link-without-force", [], "dangling-link", 1, "exists; give --force"),
        ("fifo-with-force", ["--force"], "fifo", 1, "is a FIFO"),
        ("directory-with-force", ["--force"], "directory", 1, "is a directory"),
        ("file-with-force", ["--force"], "file", 0, "wrote"),
    ]
    for name, options, kind, expected, needle in cases:
        folder = tempfile.mkdtemp(dir=work)
        output = os.path.join(folder, "out.pem")

        def make():
            if kind == "file":
                with open(output, "wb") as out:
                    out.write(b"someone else's\n")
            elif kind == "dangling-link":
                os.symlink(os.path.join(folder, "nowhere"), output)
            elif kind == "fifo":
                os.mkfifo(output)
            else:
                os.mkdir(output)

        terminal = OnTerminal([convert, *options, fixture("convert-modern.p12"), output], fail=fail)
        terminal.answer(INPUT_PROMPT, PASSPHRASE, before_reply=make)
        terminal.answer(NEW_PROMPT, b"typed-new")
        terminal.answer(REPEAT_PROMPT, b"typed-new")
        status, seen = terminal.finish()
        left = sorted(os.listdir(folder))
        if status != expected or needle.encode() not in seen or left != ["out.pem"]:
            fail(f"{name}: status {status} (expected {expected}), folder {left}, output {seen!r}")
        unchanged = {
            "file": lambda: expected == 0 or open(output, "rb").read() == b"someone else's\n",
            "dangling-link": lambda: os.path.islink(output),
            "fifo": lambda: stat.S_ISFIFO(os.lstat(output).st_mode),
            "directory": lambda: os.path.isdir(output),
        }[kind]
        if not unchanged():
            fail(f"{name}: what appeared at OUTPUT was changed")
        print(f"PASS [{case_name}]: {name}")


def output_kinds(work):
    pass_file = passphrase_file(work)
    cases = [("directory", os.mkdir, "is a directory"), ("fifo", os.mkfifo, "is a FIFO")]
    if os.geteuid() == 0:
        cases.append(("character-device", lambda path: os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3)),
                      "is a character device"))
    else:
        print(f"SKIP [{case_name}]: character-device needs root")
    for name, make, needle in cases:
        for options in ([], ["--force"]):
            folder = tempfile.mkdtemp(dir=work)
            output = os.path.join(folder, "out.pem")
            make(output)
            before = os.lstat(output)
            status, err, _ = run([*options, "--unencrypted", "--passphrase-file", pass_file,
                                  fixture("convert-modern.p12"), output])
            expect_one_error(status, err, 1, needle, f"{name} {options}")
            after = os.lstat(output)
            if (after.st_mode, after.st_ino) != (before.st_mode, before.st_ino) or os.listdir(folder) != ["out.pem"]:
                fail(f"{name} {options}: OUTPUT changed, or files left: {os.listdir(folder)}")
        print(f"PASS [{case_name}]: {name}: {err.decode().strip()}")
    # A symbolic link is replaced itself, never written through.
    target = os.path.join(work, "linked-to")
    with open(target, "wb") as out:
        out.write(b"not to be written through\n")
    link = os.path.join(work, "link.pem")
    os.symlink(target, link)
    status, err, _ = run(["--force", "--unencrypted", "--passphrase-file", pass_file, fixture("convert-modern.p12"),
                          link])
    if status != 0 or os.path.islink(link) or open(target, "rb").read() != b"not to be written through\n":
        fail(f"--force over a symbolic link: status {status}, stderr {err!r}")
    print(f"PASS [{case_name}]: a symbolic link replaced, its target untouched")


def input_bound(work):
    status, err, seconds = run(["--unencrypted", "--passphrase-file", passphrase_file(work), "/dev/zero",
                                os.path.join(work, "out.pem")])
    expect_one_error(status, err, 1, "larger than 4 MiB", "/dev/zero as INPUT")
    if seconds > 5:
        fail(f"/dev/zero as INPUT took {seconds:.1f} s")
    print(f"PASS [{case_name}]: /dev/zero ended in {seconds * 1000:.0f} ms: {err.decode().strip()}")


def der(tag, content):
    size = len(content)
    if size < 0x80:
        return bytes([tag, size]) + content
    encoded = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(encoded)]) + encoded + content


def costly_key_block(iterations):
    """An encrypted PKCS#8 key (PBES2, PBKDF2 with `iterations`, AES-256-CBC)
    whose data is no key: it never opens, and every try costs the count."""
    pbes2, pbkdf2 = bytes.fromhex("2a864886f70d01050d"), bytes.fromhex("2a864886f70d01050c")
    aes_256_cbc = bytes.fromhex("60864801650304012a")
    count = iterations.to_bytes((iterations.bit_length() + 8) // 8, "big")
    function = der(0x30, der(0x06, pbkdf2) + der(0x30, der(0x04, bytes(16)) + der(0x02, count)))
    cipher = der(0x30, der(0x06, aes_256_cbc) + der(0x04, bytes(16)))
    algorithm = der(0x30, der(0x06, pbes2) + der(0x30, function + cipher))
    body = base64.b64encode(der(0x30, algorithm + der(0x04, bytes(range(48))))).decode()
    lines = [body[at:at + 64] for at in range(0, len(body), 64)]
    return ("-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + "\n".join(lines) +
            "\n-----END ENCRYPTED PRIVATE KEY-----\n").encode()


def cpu_seconds_converting(work, keys):
    """The CPU time of a conversion of `keys`, then a key that opens with its
    certificate, and its standard error."""
    source = os.path.join(work, "costly.pem")
    with open(source, "wb") as out, open(fixture("convert-ec-p256.pem"), "rb") as usable:
        out.write(keys + usable.read())
    output = os.path.join(work, "out.pem")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    status, err, _ = run(["--unencrypted", "--passphrase-file", passphrase_file(work), source, output])
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    text = err.decode(errors="replace")
    if status != 0:
        fail(f"status {status}, stderr {text!r}")
    os.remove(output)
    return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime, text


def work_bound(work):
    # A try's cost, measured here with the converter on a tenth of its count,
    # so that the bound holds on a slow or busy machine: seven tries' worth,
    # room for the four allowed and well short of twelve.
    seconds_a_try = 10 * cpu_seconds_converting(work, costly_key_block(900_000))[0]
    seconds, text = cpu_seconds_converting(work, costly_key_block(9_000_000) * 12)
    if "the keys before it took all the work" not in text:
        fail(f"stderr {text!r}")
    if seconds > 7 * seconds_a_try + 1:
        fail(f"{seconds:.1f} s of CPU, above seven tries' worth ({7 * seconds_a_try:.1f} s)")
    print(f"PASS [{case_name}]: {seconds:.1f} s of CPU, a try {seconds_a_try:.1f} s")


def readable_memory(pid):
    """The bytes of every writable mapping of `pid`."""
    chunks = []
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as memory:
        for line in maps:
            fields = line.split()
            if "w" not in fields[1]:
                continue
            start, end = (int(value, 16) for value in fields[0].split("-"))
            try:
                memory.seek(start)
                chunks.append(memory.read(end - start))
            except OSError:
                pass
    return b"".join(chunks)


def memory_at_new_passphrase_prompt(arguments, first=None):
    """Runs convert on a terminal, after `first` is written if given, and
    returns its writable memory as it was when it asked for the new
    passphrase; the run must then succeed."""
    memory = b""

    def look():
        nonlocal memory
        memory = readable_memory(terminal.pid)

    terminal = OnTerminal(arguments, fail=fail)
    if first is not None:
        terminal.wait_for(first)
    terminal.answer(NEW_PROMPT, b"typed-new", before_reply=look)
    terminal.answer(REPEAT_PROMPT, b"typed-new")
    status, seen = terminal.finish()
    if status != 0:
        fail(f"status {status}: {seen!r}")
    if not memory:
        fail("could not read the process's memory")
    return memory


def input_passphrase_wiped(work):
    need_root()
    secret = b"input-secret-5Rw9kTq"
    # convert-modern.p12's own passphrase would not be secret enough to look
    # for; the fixture is re-encrypted under one no other bytes hold.
    source = os.path.join(work, "input.p12")
    subprocess.run(["openssl", "pkcs12", "-in", fixture("convert-modern.p12"), "-passin",
                    "pass:" + PASSPHRASE.decode(), "-nodes", "-out", os.path.join(work, "plain.pem")], check=True,
                   capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-in", os.path.join(work, "plain.pem"), "-out", source,
                    "-passout", "pass:" + secret.decode()], check=True, capture_output=True)
    os.unlink(os.path.join(work, "plain.pem"))
    pass_file = passphrase_file(work, text=secret)
    output = os.path.join(work, "out.pem")
    memory = memory_at_new_passphrase_prompt([convert, "--passphrase-file", pass_file, source, output])
    if secret in memory:
        fail(f"INPUT's passphrase is in memory while the new one is asked ({memory.count(secret)} copies)")
    print(f"PASS [{case_name}]: {len(memory) >> 10} KiB of writable memory hold no copy of INPUT's passphrase")


def drop_folder(work):
    need_root()
    if shutil.which("setpriv") is None:
        print(f"SKIP [{case_name}]: needs setpriv")
        sys.exit(SKIPPED)
    # As nobody, from copies nobody may read wherever the checkout lives.
    os.chmod(work, 0o755)
    program = os.path.join(work, "quorvane-convert")
    source = os.path.join(work, "in.pem")
    shutil.copy(convert, program)
    shutil.copy(fixture("rsa-plain.pem"), source)
    os.chmod(source, 0o644)
    drop = os.path.join(work, "drop")
    os.mkdir(drop)
    os.chmod(drop, 0o733)
    output = os.path.join(drop, "out.pem")
    done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program, "--unencrypted",
                           source, output], stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                          start_new_session=True)
    if done.returncode != 0:
        fail(f"status {done.returncode}: {done.stderr!r}")
    written = os.lstat(output)
    if written.st_uid != 65534 or stat.S_IMODE(written.st_mode) != 0o600:
        fail(f"{output} is uid {written.st_uid}, mode {stat.S_IMODE(written.st_mode):o}")
    if temporaries(drop) != []:
        fail(f"temporary files left: {temporaries(drop)}")
    print(f"PASS [{case_name}]: nobody wrote {output} into a folder of mode 0733")


def repaired_text_wiped(work):
    need_root()
    with open(fixture("rsa-plain.pem"), "rb") as plain:
        text = plain.read()
    block = text[text.index(b"-----BEGIN RSA PRIVATE KEY-----"):text.index(b"-----END RSA PRIVATE KEY-----")]
    # The key's whole base64 lines: any of them in memory is a copy of the text.
    key_lines = [line for line in block.splitlines()[1:] if len(line) == 64]
    source = os.path.join(work, "indented.pem")
    with open(source, "wb") as out:
        out.write(b"".join(b"    " + line for line in text.splitlines(keepends=True)))
    memory = memory_at_new_passphrase_prompt([convert, source, os.path.join(work, "out.pem")],
                                             first=b"indented lines read without their indent")
    left = [line for line in key_lines if line in memory]
    if left:
        fail(f"{len(left)} of the key's {len(key_lines)} base64 lines are in memory while the new passphrase is "
             "asked")
    print(f"PASS [{case_name}]: {len(memory) >> 10} KiB of writable memory hold none of the key's "
          f"{len(key_lines)} base64 lines")


CASES = {
    "signals": signals,
    "file-size-limit": file_size_limit,
    "output-appears": output_appears,
    "output-kinds": output_kinds,
    "input-bound": input_bound,
    "work-bound": work_bound,
    "input-passphrase-wiped": input_passphrase_wiped,
    "drop-folder": drop_folder,
    "repaired-text-wiped": repaired_text_wiped,
}

if case_name not in CASES:
    fail("unknown case")
with tempfile.TemporaryDirectory() as work_folder:
    CASES[case_name](work_folder)
