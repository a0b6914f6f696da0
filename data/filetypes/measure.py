#!/usr/bin/env python3
"""Counts how often each row's head rules hold at 512-byte positions of
non-file data (files named on the command line, read as raw bytes, plus
4 MiB of random bytes and 1 MiB of zeros), to keep the rules' false
positives low. Prints rows with hits, most first:
    python3 data/filetypes/measure.py /usr/bin/* /usr/share/dict/words
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import generate  # noqa: E402


def matches(rule, data):
    pat, off, rng, _, _ = rule
    p = off if off >= 0 else len(data) + off
    if p < 0:
        return False, True
    for k in range(rng + 1):
        if p + k + len(pat) > len(data):
            return False, False
        if data[p + k:p + k + len(pat)] == pat:
            return True, False
    return False, False


def evaluate(rules, anyof, data):
    if not rules:
        return False
    seen = set()
    for i, r in enumerate(rules):
        g = r[3]
        if g and g in seen:
            continue
        if g:
            seen.add(g)
            members = [m for m in rules[i:] if m[3] == g]
            hits = [matches(m, data)[0] for m in members]
            held = any(hits) if r[4] else all(hits)
        else:
            held = matches(r, data)[0]
        if anyof and held:
            return True
        if not anyof and not held:
            return False
    return not anyof


def main():
    sigs = generate.read_signatures(os.path.join(HERE, "signatures.txt"))
    blobs = [("random", os.urandom(4 << 20)), ("zeros", bytes(1 << 20))]
    for path in sys.argv[1:]:
        try:
            with open(path, "rb") as f:
                blobs.append((path, f.read(8 << 20)))
        except OSError:
            pass
    counts = {c: 0 for c in sigs}
    positions = 0
    for _, data in blobs:
        for x in range(0, len(data), 512):
            window = data[x:x + 4096]
            positions += 1
            for code, (anyof, head, _) in sigs.items():
                if evaluate(head, anyof, window):
                    counts[code] += 1
    print(f"{positions} positions")
    for code, n in sorted(counts.items(), key=lambda kv: -kv[1]):
        if n:
            print(f"{code:6} {n:8}  {n / positions:.2e}")


if __name__ == "__main__":
    main()
