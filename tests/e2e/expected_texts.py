"""The checker's texts byte for byte, as tests/expected/checker_texts.txt writes them.

TEXTS maps each name of the file to its bytes; after_banner() takes the
banner, whose third line is the OpenSSL library's notice, off the front of
what the checker wrote.
"""
import os
import re

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "expected", "checker_texts.txt")
ESCAPES = {b"n": b"\n", b"t": b"\t", b"\\": b"\\"}


def unescaped(text):
    if not re.fullmatch(rb"(?:[^\\]|\\[nt\\])*", text):
        raise ValueError(f"an escape other than \\n, \\t and \\\\ in {PATH}: {text!r}")
    return re.sub(rb"\\(.)", lambda escape: ESCAPES[escape.group(1)], text)


def read_texts(path):
    texts = {}
    with open(path, "rb") as source:
        for line in source.read().split(b"\n"):
            if not line or line.startswith(b"#"):
                continue
            name, equals, text = line.partition(b"=")
            if not equals:
                raise ValueError(f"a line with no name= in {path}: {line!r}")
            texts[name.decode()] = unescaped(text)
    return texts


TEXTS = read_texts(PATH)


def after_banner(err):
    """What follows the banner in `err`, or None when `err` does not start with the banner."""
    before, after = TEXTS["banner_before_notice"], TEXTS["banner_after_notice"]
    if not err.startswith(before) or after not in err[len(before):]:
        return None
    return err[len(before):].split(after, 1)[1]
