#!/usr/bin/env python3
"""Makes the carving benchmark's disk image and ground truth, runs the
carvers on it and scores what each wrote.

usage: carve_bench.py PROBE WORK-DIR SIZE-MiB
"""
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import time

CLUSTER = 4096
ROOTS = ["/usr/share", "/usr/lib", "/usr/bin", "/var/cache/apt/archives"]
# Extensions of the files taken, by the kind of content.
EXTENSIONS = {
    "png", "jpg", "jpeg", "gif", "bmp", "ico", "tif", "tiff", "webp", "pdf", "ps", "gz", "tgz", "zip",
    "bz2", "xz", "zst", "7z", "deb", "jar", "mp3", "ogg", "oga", "wav", "flac", "mp4", "avi", "ttf",
    "otf", "woff", "odt", "ods", "odp", "docx", "xlsx", "epub", "svgz", "html", "xml", "gbr", "pat",
}
# Kinds only the made files bring (the carving corpus and the layouts'
# files, made by the tools that write them).
MADE_EXTENSIONS = {
    "tta", "rm", "swf", "wma", "wmv", "mpc", "ppm", "pgm", "pbm", "pict", "psd", "sgi", "vhd", "tar",
    "arj", "szdd", "tlb", "cpio", "webarchive", "aif", "au", "pcx", "sun", "xwd", "xpm", "mkv", "flv",
    "mpg", "mts", "mov", "3gp", "m4a", "mp2", "doc", "xls", "rtf", "a", "pcl",
}
MIN_SIZE, MAX_SIZE = 2048, 16 << 20


def made_files(work):
    """Files of every kind the carving corpus and the layouts' fixture make,
    written by the tools in work/made (missing tools leave kinds out)."""
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.join(here, "..")
    made = os.path.join(work, "made")
    # Made afresh: some encoders ask before they overwrite a file of a run
    # before (mpcenc), and with no one to answer they never end.
    shutil.rmtree(made, ignore_errors=True)
    os.makedirs(os.path.join(made, "layouts"), exist_ok=True)
    subprocess.run(["bash", os.path.join(src, "data/filetypes/corpus.sh"), os.path.join(made, "corpus")],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    subprocess.run(["bash", os.path.join(src, "tests/fixtures/carve_layouts.sh")], cwd=os.path.join(made, "layouts"),
                   env=dict(os.environ, FIXTURE_SRC=os.path.join(src, "tests/fixtures")),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return made


def candidates(extra=()):
    by_ext = {}
    for root in list(ROOTS) + list(extra):
        mine = root in extra
        for dirpath, _, names in os.walk(root):
            for n in names:
                ext = n.rsplit(".", 1)[-1].lower() if "." in n else ""
                p = os.path.join(dirpath, n)
                if os.path.islink(p):
                    continue
                if not ext and dirpath.endswith("/bin"):
                    ext = "elf"
                if ext not in EXTENSIONS and ext != "elf" and not (mine and ext in MADE_EXTENSIONS):
                    continue
                try:
                    size = os.path.getsize(p)
                except OSError:
                    continue
                if (512 if mine else MIN_SIZE) <= size <= MAX_SIZE:
                    by_ext.setdefault(ext, []).append((p, size))
    return by_ext


def choose(by_ext, budget, rng):
    """Round-robin over the extensions so no one type fills the disk; no two
    files with the same bytes or the same first sector."""
    for files in by_ext.values():
        rng.shuffle(files)
    chosen, heads, total = [], set(), 0
    while by_ext and total < budget:
        for ext in list(by_ext):
            if not by_ext[ext]:
                del by_ext[ext]
                continue
            p, size = by_ext[ext].pop()
            if total + size > budget:
                continue
            with open(p, "rb") as f:
                data = f.read()
            head = hashlib.sha256(data[:512]).digest()
            if head in heads:
                continue
            heads.add(head)
            chosen.append((p, ext, data))
            total += size
    return chosen


def noise(rng, n, text):
    kind = rng.random()
    if kind < 0.35:
        return bytes(n)
    if kind < 0.7:
        return rng.randbytes(n)
    return (text * (n // max(1, len(text)) + 1))[:n]


def lay_out(chosen, image, size, rng):
    text = free_space_text()
    truth = []
    pos = 1 << 20
    pending = None  # the second fragment of a split file: (entry, bytes)
    with open(image, "wb") as img:
        img.truncate(size)
        for p, ext, data in chosen:
            gap = rng.randrange(0, 6) * CLUSTER
            if pos + gap + len(data) + 2 * CLUSTER >= size:
                break
            img.seek(pos)
            img.write(noise(rng, gap, text))
            pos += gap
            split = len(data) > 256 << 10 and rng.random() < 0.12 and pending is None
            entry = {"path": p, "ext": ext, "size": len(data), "sha": hashlib.sha256(data).hexdigest(),
                     "head": hashlib.sha256(data[:512]).hexdigest(), "start": pos, "fragments": 1}
            truth.append(entry)
            if split:
                cut = (len(data) // 2) // CLUSTER * CLUSTER
                img.seek(pos)
                img.write(data[:cut])
                pos += cut
                entry["fragments"] = 2
                pending = data[cut:]
                continue
            img.seek(pos)
            img.write(data)
            pos += len(data)
            slack = -pos % CLUSTER
            img.write(rng.randbytes(slack) if rng.random() < 0.5 else bytes(slack))
            pos += slack
            if pending is not None:
                img.write(pending)
                pos += len(pending)
                slack = -pos % CLUSTER
                img.write(bytes(slack))
                pos += slack
                pending = None
    return truth


def timed(cmd, cwd):
    """Seconds the command ran, and what it printed."""
    t = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False, cwd=cwd)
    return time.perf_counter() - t, r.stdout


def free_space_text():
    """The text the image's free space holds (repeated), as noise() writes it."""
    if os.path.exists("/usr/share/common-licenses/GPL-3"):
        return open("/usr/share/common-licenses/GPL-3", "rb").read()
    return b"free space " * 100


def score(out_dir, truth):
    """Each written file against the originals: byte-exact, the right start
    and too long (the whole original and more), short by zero bytes only
    (the zeros at an original's end look like the free space after it), cut
    short (nonzero bytes lost), a piece of the text left in free space (real
    text on the drive, but none of the originals), or a false positive.
    Returns a dict of the originals' hashes by outcome, the false positives'
    paths and the count of free-space text pieces."""
    by_sha = {t["sha"]: t for t in truth}
    by_head = {t["head"]: t for t in truth}
    text = free_space_text() * 3
    out = {k: set() for k in ("exact", "long", "zeros", "cut")}
    false_pos, leftover = [], 0
    for dirpath, _, names in os.walk(out_dir):
        for n in names:
            if n in ("report.xml", "audit.txt"):
                continue
            with open(os.path.join(dirpath, n), "rb") as f:
                data = f.read()
            sha = hashlib.sha256(data).hexdigest()
            if sha in by_sha:
                out["exact"].add(sha)
                continue
            t = by_head.get(hashlib.sha256(data[:512]).hexdigest())
            if t is not None:
                with open(t["path"], "rb") as f:
                    orig = f.read()
                # A fragmented original is whole only when byte-exact.
                if t["fragments"] == 1 and data.startswith(orig):
                    out["long"].add(t["sha"])
                elif t["fragments"] == 1 and orig.startswith(data) and not orig[len(data):].strip(b"\0"):
                    out["zeros"].add(t["sha"])
                else:
                    out["cut"].add(t["sha"])
            elif data.rstrip(b"\0")[:400] and data.rstrip(b"\0")[:400] in text:
                leftover += 1
            else:
                false_pos.append(os.path.join(dirpath, n))
    # An original carved twice counts by its best copy.
    seen = set()
    for k in ("exact", "long", "zeros", "cut"):
        out[k] -= seen
        seen |= out[k]
    return out, false_pos, leftover


def per_type_table(truth, results):
    """Originals, then per carver by the originals' extension: byte-exact,
    too long, short by zeros only, cut short (data lost) and missed."""
    names = list(results)
    print()
    print(f"{'type':10} {'files':>5}" + "".join(f" | {n[:8]:>8} exact long zero  cut miss" for n in names))
    by_ext = {}
    for t in truth:
        by_ext.setdefault(t["ext"], []).append(t["sha"])
    for ext, shas in sorted(by_ext.items(), key=lambda kv: (-len(kv[1]), kv[0])):
        row = f"{ext:10} {len(shas):5}"
        for n in names:
            out = results[n][0]
            counts = [sum(s in out[k] for s in shas) for k in ("exact", "long", "zeros", "cut")]
            row += f" | {'':8} {counts[0]:5} {counts[1]:4} {counts[2]:4} {counts[3]:4} {len(shas) - sum(counts):4}"
        print(row)


def false_positives_by_extension(results):
    """Every carver's false positives by the extension it gave them."""
    print()
    print("false positives by the extension each carver gave them (files):")
    for name, (_, fp, _) in results.items():
        counts = {}
        for path in fp:
            ext = path.rsplit(".", 1)[-1].lower() if "." in os.path.basename(path) else "-"
            counts[ext] = counts.get(ext, 0) + 1
        top = sorted(counts.items(), key=lambda kv: -kv[1])
        print(f"  {name:10} " + ", ".join(f"{e} {k}" for e, k in top[:20]) + (" ..." if len(top) > 20 else ""))


def false_positives_by_type(listing, false_pos):
    """Quorlin's false positives by the catalogue type that produced them
    (from the probe's listing of what it wrote)."""
    try:
        files = {f["name"]: f for f in json.loads(listing)}
    except ValueError:
        return
    counts = {}
    for n in false_pos:
        f = files.get(os.path.basename(n), {})
        key = (f.get("type", "?"), f.get("type_code", 0))
        c = counts.setdefault(key, [0, 0])
        c[0] += 1
        c[1] += f.get("size", 0)
    if not counts:
        return
    print()
    print("Quorlin false positives by type (extension, code, files, bytes):")
    for (ext, code), (k, size) in sorted(counts.items(), key=lambda kv: -kv[1][0]):
        tag = code.to_bytes(4, "big").decode("latin-1") if code else "?"
        print(f"  {ext or '-':8} {tag!r:8} {k:5} {size:12}")


def speeds(probe, image, work):
    """The carving pass alone and the whole scan with and without carving,
    beside a plain read of the same cached image, in one run (best of
    three each, the machine may be busy)."""
    size = os.path.getsize(image)
    out = os.path.join(work, "speed.scn")
    pass_tool = os.path.join(os.path.dirname(probe), "quorlin-carve-pass")
    runs = [("cat", ["sh", "-c", f"cat '{image}' > /dev/null"]),
            ("scan", [probe, "scan", image, "--quiet", "-o", out]),
            ("scan with carving", [probe, "scan", image, "--carve", "--quiet", "-o", out])]
    print()
    print(f"speed on the cached {size >> 20} MiB image:")
    for name, cmd in runs:
        best = min(timed(cmd, work)[0] for _ in range(3))
        print(f"  {name:18} {size / 1e6 / best:8.0f} MB/s ({best:.2f} s)")
    if os.path.exists(pass_tool):
        # The tool times the carver itself, leaving out the reads.
        # Its starts are found before each chunk's pass (in a scan, on the
        # threads that read): that time is shown beside the pass's own.
        lines = [timed([pass_tool, image], work)[1].decode() for _ in range(3)]
        fields = [line.split(",") for line in lines if "," in line]
        secs = min(float(f[1].split()[0]) for f in fields)
        finding = min(float(f[4].split()[0]) for f in fields if len(f) > 4) if all(len(f) > 4 for f in fields) else 0
        print(f"  {'carving pass':18} {size / 1e6 / secs:8.0f} MB/s ({secs:.2f} s in the carver, "
              f"{finding:.2f} s finding its starts)")
    if os.path.exists(out):
        os.remove(out)


def main():
    probe, work, size_mib = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(20261219)
    size = size_mib << 20
    by_ext = candidates([made_files(work)])
    chosen = choose(by_ext, int(size * 0.7), rng)
    image = os.path.join(work, "disk.img")
    truth = lay_out(chosen, image, size, rng)
    kinds = {}
    for t in truth:
        kinds[t["ext"]] = kinds.get(t["ext"], 0) + 1
    print(f"image {size_mib} MiB, {len(truth)} files of {len(kinds)} kinds "
          f"({sum(t['fragments'] > 1 for t in truth)} in two fragments)")
    print("  " + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])))
    subprocess.run(["cat", image], stdout=subprocess.DEVNULL, check=True)  # into the page cache
    runs = {
        "Quorlin": (os.path.join(work, "q"), lambda d: [probe, "carve", image, "-o", d]),
        "PhotoRec": (os.path.join(work, "p"),
                     lambda d: ["photorec", "/log", "/d", os.path.join(d, "recup_dir"), "/cmd", image,
                                "fileopt,everything,enable,search"]),
        "foremost": (os.path.join(work, "f"), lambda d: ["foremost", "-Q", "-t", "all", "-i", image, "-o", d]),
    }
    print(f"{'carver':10} {'MB/s':>8} {'found':>7} {'exact':>7} {'long':>6} {'zeros':>6} {'cut':>6} {'false+':>7}"
          f" {'free text':>9}   of {len(truth)}")
    results, listing = {}, b""
    for name, (out, cmd) in runs.items():
        if name != "foremost":  # foremost makes its own folder
            os.makedirs(out, exist_ok=True)
        secs, printed = timed(cmd(out), work)
        if name == "Quorlin":
            listing = printed
        out_sets, fp, leftover = score(out, truth)
        results[name] = (out_sets, fp, leftover)
        n = {k: len(v) for k, v in out_sets.items()}
        print(f"{name:10} {size / 1e6 / secs:8.0f} {sum(n.values()):7} {n['exact']:7} {n['long']:6} {n['zeros']:6}"
              f" {n['cut']:6} {len(fp):7} {leftover:9}   ({100 * n['exact'] / max(1, len(truth)):.0f}% exact)")
    per_type_table(truth, results)
    false_positives_by_extension(results)
    false_positives_by_type(listing, results["Quorlin"][1])
    speeds(probe, image, work)
    if os.environ.get("CARVE_BENCH_TRUTH"):  # ground truth kept for a closer look
        with open(os.environ["CARVE_BENCH_TRUTH"], "w") as f:
            json.dump(truth, f)


if __name__ == "__main__":
    main()
