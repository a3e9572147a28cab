#!/usr/bin/env python3
"""Every key shape the openssl command writes, judged as OpenSSL judges it.

key_shapes.py QUORVANE CONVERT OPENSSL_READ_KEY

Keys are made here by the openssl command: one on every named curve this
OpenSSL has, with and without its optional public key, each as a traditional
block, a plain PKCS#8 block and a traditional block under AES-256-CBC; RSA of
every size from 1024 to 8192 bits and several public exponents; DSA of 1024,
2048 and 3072 bits. For each, Quorvane (the key followed by its certificate)
must accept exactly when OpenSSL's own PEM reader, in an ordinary program
(OPENSSL_READ_KEY), reads the key as an RSA, DSA or EC key (OpenSSL 3 reads
a key on the SM2 curve as a key of the SM2 algorithm, which is refused) on a
curve the application's OpenSSL 0.9.8 knows (it has none of the brainpool
curves); and quorvane-convert, whose check before it commits is the tool's
own, must write a file for each key that Quorvane then accepts.
"""
import concurrent.futures
import os
import subprocess
import sys
import tempfile

quorvane, convert, read_key = sys.argv[1:4]
PASSPHRASE = "key-shapes-pass"
RSA_SHAPES = [(1024, 65537), (1024, 3), (2048, 65537), (2048, 17), (3072, 65537), (4096, 4294967297),
              (8192, 65537)]
DSA_SIZES = [1024, 2048, 3072]
ACCEPTED_ALGORITHMS = ("RSA", "DSA", "EC")
CURVES_UNKNOWN_TO_THE_APPLICATION = "brainpool"  # every curve whose name starts so


def openssl(*arguments, stdin=None):
    run = subprocess.run(["openssl", *arguments], input=stdin, capture_output=True, timeout=600)
    if run.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(arguments)}: {run.stderr.decode(errors='replace').strip()}")
    return run.stdout


def curves():
    names = []
    for line in openssl("ecparam", "-list_curves").decode().splitlines():
        if not line.startswith("\t") and ":" in line:  # a tab opens a description's further lines
            names.append(line.split(":")[0].strip())
    return names


def issuer_files(folder):
    """The CA's key, certificate and request, as make_issuer writes them."""
    return tuple(os.path.join(folder, "issuer." + kind) for kind in ("key", "crt", "csr"))


def make_issuer(folder):
    """A CA that certifies every key's public key: some curves' keys cannot sign a certificate of their own."""
    key, certificate, request = issuer_files(folder)
    openssl("req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj", "/CN=issuer",
            "-days", "2", "-out", certificate)
    openssl("req", "-new", "-key", key, "-subj", "/CN=subject", "-out", request)
    return key, certificate, request


def shapes_of(folder, name, key_pem, family):
    """Writes the key's forms and its certificate; returns (name, key file, passphrase, certificate file)."""
    base = os.path.join(folder, name)
    with open(base + ".key", "wb") as out:
        out.write(key_pem)
    openssl(family, "-in", base + ".key", "-pubout", "-out", base + ".pub")
    issuer_key, issuer_certificate, request = issuer_files(folder)
    certificate = base + ".crt"
    openssl("x509", "-req", "-in", request, "-CA", issuer_certificate, "-CAkey", issuer_key, "-force_pubkey",
            base + ".pub", "-set_serial", str(abs(hash(name)) % 2**62), "-days", "2", "-out", certificate)
    # The rsa command writes PKCS#8 unless told otherwise; dsa and ec write
    # the traditional form.
    variants = [("", ["-traditional"] if family == "rsa" else [])]
    if family == "ec":
        variants.append(("-no-public", ["-no_public"]))
    shapes = []
    for suffix, options in variants:
        traditional = f"{base}{suffix}-traditional.pem"
        openssl(family, "-in", base + ".key", *options, "-out", traditional)
        pkcs8 = f"{base}{suffix}-pkcs8.pem"
        openssl("pkcs8", "-topk8", "-nocrypt", "-in", traditional, "-out", pkcs8)
        encrypted = f"{base}{suffix}-aes-256-cbc.pem"
        openssl(family, "-in", base + ".key", *options, "-aes-256-cbc", "-passout", "pass:" + PASSPHRASE, "-out",
                encrypted)
        for path in (traditional, pkcs8, encrypted):
            shapes.append((os.path.basename(path)[:-4], path, PASSPHRASE, certificate))
    return shapes


def ec_shapes(folder, curve):
    return shapes_of(folder, "ec-" + curve, openssl("ecparam", "-name", curve, "-genkey", "-noout"), "ec")


def rsa_shapes(folder, bits, exponent):
    key = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}", "-pkeyopt",
                  f"rsa_keygen_pubexp:{exponent}")
    return shapes_of(folder, f"rsa-{bits}-e{exponent}", key, "rsa")


def dsa_shapes(folder, bits):
    parameters = openssl("genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", f"dsa_paramgen_bits:{bits}")
    with tempfile.NamedTemporaryFile(dir=folder, suffix=".param") as file:
        file.write(parameters)
        file.flush()
        key = openssl("genpkey", "-paramfile", file.name)
    return shapes_of(folder, f"dsa-{bits}", key, "dsa")


def verdicts(folder, shape):
    """What OpenSSL's reader, Quorvane and quorvane-convert make of one shape; None where all agree."""
    name, key, passphrase, certificate = shape
    combined = os.path.join(folder, name + "+crt.pem")
    with open(combined, "wb") as out:
        for part in (key, certificate):
            with open(part, "rb") as source:
                out.write(source.read())
    read = subprocess.run([read_key, key, passphrase], capture_output=True, timeout=60)
    openssl_reads = (read.returncode == 0 and read.stdout.decode().strip() in ACCEPTED_ALGORITHMS
                     and not name.startswith("ec-" + CURVES_UNKNOWN_TO_THE_APPLICATION))
    checker = subprocess.run([quorvane, combined, passphrase], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    checker_accepts = checker.returncode == 0
    if checker_accepts != openssl_reads:
        return (f"{name}: OpenSSL {'reads' if openssl_reads else 'does not read'} the key as RSA, DSA or EC on a "
                f"curve the application knows, Quorvane "
                f"{'accepts' if checker_accepts else 'refuses'} it: {checker.stderr.decode(errors='replace')[-200:]}")
    if not openssl_reads:
        return None
    passphrase_file = os.path.join(folder, name + ".pass")
    with open(passphrase_file, "w") as out:
        out.write(passphrase + "\n")
    output = os.path.join(folder, name + ".converted.pem")
    converted = subprocess.run([convert, "--passphrase-file", passphrase_file, "--new-passphrase-file",
                                passphrase_file, combined, output], capture_output=True, timeout=60,
                               stdin=subprocess.DEVNULL)
    if converted.returncode != 0:
        return f"{name}: quorvane-convert refused it: {converted.stderr.decode(errors='replace').strip()}"
    rechecked = subprocess.run([quorvane, output, passphrase], capture_output=True, timeout=60,
                               stdin=subprocess.DEVNULL)
    if rechecked.returncode != 0:
        return (f"{name}: quorvane-convert wrote a file Quorvane refuses: "
                f"{rechecked.stderr.decode(errors='replace')[-200:]}")
    return None


def main():
    with tempfile.TemporaryDirectory() as folder, concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        make_issuer(folder)
        # The slowest to make first, so that the rest are made beside them.
        makers = [pool.submit(rsa_shapes, folder, bits, exponent) for bits, exponent in reversed(RSA_SHAPES)]
        makers += [pool.submit(dsa_shapes, folder, bits) for bits in reversed(DSA_SIZES)]
        makers += [pool.submit(ec_shapes, folder, curve) for curve in curves()]
        shapes = [shape for maker in makers for shape in maker.result()]
        problems = [problem for problem in pool.map(lambda shape: verdicts(folder, shape), shapes) if problem]
    for problem in problems:
        print("FAIL:", problem)
    print(f"{len(shapes)} key shapes, {len(problems)} judged otherwise than OpenSSL judges them")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
