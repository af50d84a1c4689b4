#!/usr/bin/env python3
"""Writes a corpus for bench_tessivo_index and bench_query, of one of two kinds:

  generated  plain-text documents of 1 to 8 KiB, mostly English-like words
             with a long-tailed (Zipf) frequency, some Chinese text and some
             mixed documents (--size quick|full);
  installed  the machine's own documentation as real text: English manual
             pages (/usr/share/man/man*, their roff markup taken away), the
             texts of /usr/share/doc (READMEs, NEWS, change logs, ...; not
             the licence files, nearly all alike) and the Chinese message
             catalogues (/usr/share/locale/zh*/LC_MESSAGES/*.mo, one document
             of translated messages each), drawn in a seeded order until
             --megabytes of text; each document at most 32 KiB, and at most
             100 manual pages of one family (the name up to its first "_",
             "-" or ".": a tool's thousands of generated subcommand pages
             would else be most of the corpus).

The same seed (and, for installed, the same installed files) always gives the
same bytes; the SHA-256 of the file is printed so that runs can be compared.

File format, one record per document:
    <relative path> SP <byte length> LF <that many bytes of UTF-8 text>

Usage: tessivo_corpus.py [--source generated|installed] --out FILE [--seed N]
                         [--size quick|full] [--megabytes N (installed, default 60)]
"""
import argparse
import bisect
import glob
import gzip
import hashlib
import itertools
import os
import random
import re
import struct

SIZES = {"quick": 10 * 1024 * 1024, "full": 300 * 1024 * 1024}
SYLLABLES = ["ka", "ro", "mi", "te", "su", "la", "ne", "po", "di", "ve", "an", "or",
             "in", "es", "ul", "th", "st", "er", "qu", "ba", "co", "fi", "gu", "hy"]


def zipf_picker(rng, items, exponent):
    weights = [1.0 / (rank ** exponent) for rank in range(1, len(items) + 1)]
    cumulative = list(itertools.accumulate(weights))
    total = cumulative[-1]

    def pick():
        return items[bisect.bisect_left(cumulative, rng.random() * total)]
    return pick


def make_words(rng, count):
    words, seen = [], set()
    while len(words) < count:
        w = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4)))
        if w not in seen:
            seen.add(w)
            words.append(w)
    return words


def english_sentence(rng, word):
    n = rng.randint(4, 18)
    s = " ".join(word() for _ in range(n))
    return s[0].upper() + s[1:] + rng.choice([".", ".", ".", "?", "!"]) + " "


def chinese_sentence(rng, han):
    parts = []
    for _ in range(rng.randint(1, 4)):
        parts.append("".join(han() for _ in range(rng.randint(2, 12))))
    return "，".join(parts) + "。"


def document(rng, word, han, target):
    kind = rng.random()
    out, size = [], 0
    while size < target:
        if kind < 0.7 or (kind >= 0.9 and rng.random() < 0.5):
            piece = english_sentence(rng, word)
        else:
            piece = chinese_sentence(rng, han)
        if rng.random() < 0.08:
            piece += "\n\n"
        out.append(piece)
        size += len(piece.encode())
    text = "".join(out).encode()
    # Cut at the target on a character boundary.
    cut = min(target, len(text))
    while cut < len(text) and (text[cut] & 0xC0) == 0x80:
        cut -= 1
    return text[:cut]


# Installed documentation.

MAX_DOC_BYTES = 32 * 1024
MAX_FAMILY_PAGES = 100
DOC_NAMES = re.compile(r"^(README|NEWS|CHANGES|changelog|TODO|AUTHORS|THANKS|FAQ|HISTORY|"
                       r"BUGS|USAGE|INSTALL)|\.(txt|md|rst)$", re.IGNORECASE)
# roff escapes: fonts and sizes, named characters, strings, the rest.
ROFF_DROP = re.compile(r"\\(\(..|\[[^\]]*\]|f(\[[^\]]*\]|\(..|.)|s[-+]?\d+|\*(\(..|\[[^\]]*\]|.)|[&|^%:]|"
                       r"[kmnz]\S|[hvwlLbxoDNRCZX]'[^']*')")
ROFF_CHARS = {r"\-": "-", r"\(em": "-", r"\(en": "-", r"\(hy": "-", r"\(bu": "*",
              r"\(aq": "'", r"\(dq": '"', r"\(lq": '"', r"\(rq": '"', r"\e": "\\",
              r"\ ": " ", r"\~": " ", r"\(co": "(c)", r"\0": " "}


def read_maybe_gzip(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".gz"):
        data = gzip.decompress(data)
    return data


def roff_to_text(source):
    """The words of a manual page: macro lines give their arguments, comments
    and requests without text go."""
    out = []
    for line in source.splitlines():
        if line.startswith(('.\\"', "'\\\"", '\\"')):
            continue
        if line.startswith((".", "'")):
            name, _, rest = line[1:].strip().partition(" ")
            if name in ("SH", "SS", "B", "I", "BR", "RB", "BI", "IB", "IR", "RI", "IP", "TP",
                        "SM", "SB", "OP", "Nm", "Nd", "Sh", "Ss", "Fl", "Ar", "Op", "Pa", "Xr",
                        "Dv", "Em", "Sy", "It", "Li", "Cm", "Ic", "Va", "Fn", "Fa", "Ev"):
                line = rest.replace('"', "")
            else:
                continue
        for k, v in ROFF_CHARS.items():
            line = line.replace(k, v)
        line = ROFF_DROP.sub("", line).replace("\\", "")
        out.append(line)
    return "\n".join(out)


def mo_messages(data):
    """The translated texts of a GNU message catalogue (either byte order)."""
    for order in ("<", ">"):
        magic, _, count, _, translated = struct.unpack(order + "5I", data[:20])
        if magic == 0x950412DE:
            break
    else:
        return []
    texts = []
    for i in range(1, count):  # entry 0 is the catalogue's header
        length, offset = struct.unpack(order + "2I", data[translated + 8 * i:translated + 8 * i + 8])
        texts.append(data[offset:offset + length].replace(b"\0", b"\n").decode("utf-8", "replace"))
    return texts


def installed_candidates():
    """Regular files only: a link is another name for a document already
    there."""
    paths = [("man", p) for p in glob.glob("/usr/share/man/man*/*")]
    for root, _, files in os.walk("/usr/share/doc"):
        for name in files:
            if DOC_NAMES.search(name[:-3] if name.endswith(".gz") else name):
                paths.append(("doc", os.path.join(root, name)))
    paths += [("mo", p) for p in glob.glob("/usr/share/locale/zh*/LC_MESSAGES/*.mo")]
    return sorted((kind, p) for kind, p in paths
                  if os.path.isfile(p) and not os.path.islink(p) and "\n" not in p)


def installed_text(kind, path):
    try:
        data = read_maybe_gzip(path)
    except (OSError, EOFError, gzip.BadGzipFile):
        return None
    if kind == "mo":
        try:
            text = "\n".join(mo_messages(data))
        except (struct.error, IndexError):
            return None  # a damaged catalogue
    else:
        if b"\0" in data[:4096]:
            return None  # not text
        text = data.decode("utf-8", "replace")
        if kind == "man":
            if text.lstrip().startswith(".so "):
                return None  # a page that only points at another
            text = roff_to_text(text)
    text = re.sub(r"[ \t]+", " ", text).strip()
    if len(text) < 64:
        return None
    raw = text.encode()
    if len(raw) <= MAX_DOC_BYTES:
        return raw
    cut = MAX_DOC_BYTES
    while cut > 0 and (raw[cut] & 0xC0) == 0x80:
        cut -= 1
    return raw[:cut]


def write_installed(args, digest):
    rng = random.Random(args.seed)
    candidates = installed_candidates()
    rng.shuffle(candidates)
    budget = args.megabytes * 1000 * 1000
    written, docs = 0, 0
    families = {}
    with open(args.out, "wb") as f:
        for kind, path in candidates:
            if written >= budget:
                break
            if kind == "man":
                family = re.split(r"[_.-]", os.path.basename(path))[0]
                if families.get(family, 0) >= MAX_FAMILY_PAGES:
                    continue
                families[family] = families.get(family, 0) + 1
            text = installed_text(kind, path)
            if text is None:
                continue
            record = b"%s %d\n" % (path.lstrip("/").encode(), len(text)) + text
            f.write(record)
            digest.update(record)
            written += len(text)
            docs += 1
    return docs, written


def write_generated(args, digest):
    rng = random.Random(args.seed)
    word = zipf_picker(rng, make_words(rng, 60000), 1.07)
    han = zipf_picker(rng, [chr(0x4E00 + i) for i in rng.sample(range(0x5000), 6000)], 1.0)
    written, docs = 0, 0
    with open(args.out, "wb") as f:
        while written < SIZES[args.size]:
            text = document(rng, word, han, rng.randint(1024, 8192))
            path = "notes/d%03d/doc%06d.txt" % (docs % 500, docs)
            record = b"%s %d\n" % (path.encode(), len(text)) + text
            f.write(record)
            digest.update(record)
            written += len(text)
            docs += 1
    return docs, written


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", choices=["generated", "installed"], default="generated")
    parser.add_argument("--size", choices=SIZES, default="quick")
    parser.add_argument("--megabytes", type=int, default=60)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=20261218)
    args = parser.parse_args()
    digest = hashlib.sha256()
    write = write_installed if args.source == "installed" else write_generated
    docs, written = write(args, digest)
    print("documents %d, text bytes %d, sha256 %s" % (docs, written, digest.hexdigest()))


if __name__ == "__main__":
    main()
