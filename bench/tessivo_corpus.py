#!/usr/bin/env python3
"""Writes the corpus of bench_tessivo_index: plain-text documents of 1 to 8 KiB,
mostly English-like words with a long-tailed (Zipf) frequency, some Chinese
text and some mixed documents. The same seed always gives the same bytes; the
SHA-256 of the file is printed so that runs can be compared.

File format, one record per document:
    <relative path> SP <byte length> LF <that many bytes of UTF-8 text>

Usage: tessivo_corpus.py --size quick|full --out FILE [--seed N]
"""
import argparse
import bisect
import hashlib
import itertools
import random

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", choices=SIZES, default="quick")
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=20261218)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    word = zipf_picker(rng, make_words(rng, 60000), 1.07)
    han = zipf_picker(rng, [chr(0x4E00 + i) for i in rng.sample(range(0x5000), 6000)], 1.0)
    digest = hashlib.sha256()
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
    print("documents %d, text bytes %d, sha256 %s" % (docs, written, digest.hexdigest()))


if __name__ == "__main__":
    main()
