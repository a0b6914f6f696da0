#!/usr/bin/env python3
"""Measures real files of the catalogue's types for the closing table: how
long files of each type are, and how their insides look to the scanner at
512-byte positions (sectors that end in zeros, empty sectors, runs of 16
empty sectors, and the starts of other types found by their head rules,
by the family of the start and the class of the sector before it).

    python3 data/filetypes/closing.py [DIR...] > data/filetypes/closing_measurements.txt

Each DIR is walked for files (default: this machine's /usr/share, /usr/lib,
/usr/bin and the apt cache, plus what corpus.sh made when given). A file
is counted under a row when its extension is one of the row's and the row's
head rules hold on it, or the row's parent's rules do (a .docx counts
under the Word row and under ZIP). Rows of text kinds are sized by the
text parser and not measured. Sizes are taken from files the machine
holds, not from the made ones (their sizes are ours).
"""
import math
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import generate  # noqa: E402
from measure import evaluate  # noqa: E402

ROOTS = ["/usr/share", "/usr/lib", "/usr/bin", "/var/cache/apt/archives"]
MAX_FILES = 60          # files measured per row
MAX_READ = 8 << 20      # bytes read per file
STRONG_BITS = 18        # starts weaker than 2^18 by their rules alone are noise
CHECKED_BITS = 24       # a row with a checker counts only from 2^24: below it its checker decides

# Families of a new start, as the scanner's closing table numbers them.
FAMILY_NAMES = {0: "own", 3: "text8", 6: "text16", 9: "picture", 12: "media", 15: "document",
                18: "program", 21: "other"}


def family(row, flags):
    f = flags.get(row["code"], 0)
    if f & 0x1000:
        return 3
    if f & 0x2000:
        return 6
    g = row["group_no"]
    if g == 4:
        return 9
    if g in (6, 7, 8):
        return 12
    if g in (10, 12):
        return 15
    if g == 13:
        return 18
    return 21


def bits(pattern):
    return sum(2.7 if b == 0 else 6.976 if b == 0xFF else 8.038 for b in pattern)


def rule_bits(rule):
    return bits(rule[0]) - math.log2(rule[2] + 1)


def head_bits(anyof, rules):
    """Evidence of a rule list in bits, as the type table's score model."""
    units, seen = [], set()
    for i, r in enumerate(rules):
        g = r[3]
        if g and g in seen:
            continue
        if g:
            seen.add(g)
            members = [rule_bits(m) for m in rules[i:] if m[3] == g]
            units.append(-math.log2(sum(2 ** -b for b in members)) if r[4] else sum(members))
        else:
            units.append(rule_bits(r))
    if not units:
        return 0.0
    return -math.log2(sum(2 ** -u for u in units)) if anyof else sum(units)


def sector_class(data, x):
    """-1 a sector full to its end, 0 one ending in zeros, 1 an empty one."""
    if x + 512 > len(data) or data[x + 504:x + 512] != bytes(8):
        return -1
    return 1 if all(data[x + o:x + o + 4] == bytes(4) for o in (0, 128, 256, 384)) else 0


class Starts:
    """Head rules of the strong, carvable rows, filed by one anchor byte."""

    def __init__(self, rows, sigs, flags, checkers=()):
        self.by_anchor, self.always, self.info = {}, [], {}
        for r in rows:
            code = r["code"]
            if code not in sigs or r["group_no"] == 2 or flags.get(code, 0) & 0x4000:
                continue
            anyof, head, _ = sigs[code]
            if not head or head_bits(anyof, head) < STRONG_BITS:
                continue
            # The scanner finds a row that names a checker only where the
            # checker agrees; its rules alone, when weak, hold far more often
            # (a dBase header's few fixed bytes match in most programs), so
            # such a start counts only inside files of its own type.
            weak = code in checkers and head_bits(anyof, head) < CHECKED_BITS
            self.info[code] = (family(r, flags), anyof, head, max(
                (h[1] + h[2] + len(h[0]) for h in head), default=0), weak)
            lone = [h for h in head if h[3] == 0 and h[2] == 0 and h[1] >= 0 and h[0][0] != 0]
            if anyof or not lone:
                self.always.append(code)
            else:
                h = max(lone, key=lambda h: bits(h[0]))
                self.by_anchor.setdefault((h[1], h[0][0]), []).append(code)
        self.offsets = sorted({o for o, _ in self.by_anchor})

    def at(self, data, x):
        found = []
        for o in self.offsets:
            if x + o >= len(data):
                break
            for code in self.by_anchor.get((o, data[x + o]), ()):
                found.append(code)
        found += self.always
        out = []
        for code in found:
            fam, anyof, head, need, weak = self.info[code]
            window = data[x:x + max(need, 1)]
            if len(window) >= need and evaluate(head, anyof, window):
                out.append((code, fam, weak))
        return out


def walk(dirs):
    for root in dirs:
        for dirpath, _, names in os.walk(root):
            for n in sorted(names):
                p = os.path.join(dirpath, n)
                if not os.path.islink(p) and os.path.isfile(p):
                    yield p


def classify(path, head, by_ext, sigs, parents, starts):
    """The rows a file counts under: the row whose head rules hold on it
    with its extension, else the strongest row whose rules hold; a row
    whose parent is that row, when the extension is the row's."""
    ext = path.rsplit(".", 1)[-1].lower() if "." in os.path.basename(path) else ""
    named = by_ext.get(ext, ())
    own = [r["code"] for r in named if r["code"] in sigs and evaluate(sigs[r["code"]][1], sigs[r["code"]][0], head)]
    if not own:
        strong = sorted(starts.at(head, 0), key=lambda cf: -head_bits(*sigs[cf[0]][:2]))
        own = [strong[0][0]] if strong else []
    out = list(own)
    for r in named:
        if own and parents.get(r["code"]) == own[0]:
            out.insert(0, r["code"])
    return list(dict.fromkeys(out))


def main():
    rows, _, checkers, flags, parents = generate.read_catalogue(os.path.join(HERE, "catalogue.txt"))
    sigs = generate.read_signatures(os.path.join(HERE, "signatures.txt"))
    by_code = {r["code"]: r for r in rows}
    by_ext = {}
    for r in rows:
        if r["ext"] and not flags.get(r["code"], 0) & 0x3000 and r["group_no"] != 2:
            by_ext.setdefault(r["ext"], []).append(r)
    made = sys.argv[1:]
    starts = Starts(rows, sigs, flags, checkers)
    stats = {}
    for path in list(walk(made)) + list(walk(ROOTS)):
        ours = any(path.startswith(os.path.abspath(d)) for d in made)
        try:
            with open(path, "rb") as f:
                data = f.read(MAX_READ)
            size = os.path.getsize(path)
        except OSError:
            continue
        if size < 512:
            continue
        for code in classify(path, data[:4096], by_ext, sigs, parents, starts):
            s = stats.setdefault(code, dict(files=0, sizes=[], sectors=0, data=0, empty=0, deep=0,
                                             starts={}))
            if s["files"] >= MAX_FILES:
                continue
            s["files"] += 1
            if not ours:
                s["sizes"].append(size)
            prev, run = sector_class(data, 0), 0
            last = (len(data) - 1) // 512  # the file's last sector is its end, not its inside
            for k in range(1, last):
                x = k * 512
                c = sector_class(data, x)
                s["sectors"] += 1
                if c == 0:
                    s["data"] += 1
                elif c == 1:
                    s["empty"] += 1
                    if run >= 15:
                        s["deep"] += 1
                run = run + 1 if c == 1 else 0
                for other, fam, weak in starts.at(data, x):
                    if weak and other != code:
                        continue
                    key = (0 if other == code else fam, min(max(prev + 1, 0), 2))
                    s["starts"][key] = s["starts"].get(key, 0) + 1
                prev = c
    print("# Written by data/filetypes/closing.py: per row, files measured, median size of")
    print("# the machine's own files (0: none), inside sectors looked at, of them ending in")
    print("# zeros / empty / deep in an empty run, then starts of strong types inside the")
    print("# files as family:previous-sector-class=count (class 0 full, 1 ending in zeros, 2 empty).")
    for r in rows:
        s = stats.get(r["code"])
        if not s:
            continue
        med = int(statistics.median(s["sizes"])) if s["sizes"] else 0
        st = " ".join(f"{FAMILY_NAMES[f]}:{p}={n}" for (f, p), n in sorted(s["starts"].items()))
        print(f"{r['code']} files={s['files']} median={med} sectors={s['sectors']} data={s['data']} "
              f"empty={s['empty']} deep={s['deep']}" + (f" starts {st}" if st else ""))
    del by_code


if __name__ == "__main__":
    main()
