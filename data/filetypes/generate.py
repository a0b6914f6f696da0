#!/usr/bin/env python3
"""Writes quorlin/carve/filetypes_table.cpp, the carver's file-type catalogue,
from catalogue.txt (rows, parser and checker names, flags, parents) and
signatures.txt (head and tail rules); with "order", writes the carver's
type-table order from order.txt; with "closing", the closing thresholds
and typical sizes from closing_codes.txt and closing_measurements.txt
(made by closing.py). Run from the checkout's root:
    python3 data/filetypes/generate.py > quorlin/carve/filetypes_table.cpp
    python3 data/filetypes/generate.py order > quorlin/carve/ftscan/order.cpp
    python3 data/filetypes/generate.py closing > quorlin/carve/ftscan/closing.cpp
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROW = re.compile(r'(0x[0-9A-Fa-f]{8}|[A-Za-z0-9_]+) "([^"]*)" (?:"([^"]*)"|none)')


def code_value(name):
    if name.startswith("0x"):
        return int(name, 16)
    v = 0
    for ch in name.encode():
        v = (v << 8) | ch
    return v


def read_catalogue(path):
    rows, parsers, checkers, flags, parents = [], {}, {}, {}, {}
    title = None
    section = None
    group_no = None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r'Group (\d+) "([^"]*)", from row (\d+):', line)
            if m:
                group_no, title = int(m.group(1)), m.group(2)
                if int(m.group(3)) != len(rows):
                    sys.exit(f"row count {len(rows)} before group {title}")
                section = "rows"
                continue
            if line.startswith("Rows that name a parser"):
                section = "parsers"
                continue
            if line.startswith("Rows that name a checker"):
                section = "checkers"
                continue
            if line.startswith("Rows carrying each flag"):
                section = "flags"
                continue
            if line.startswith("Parent codes"):
                section = "parents"
                continue
            if section == "rows" and line.strip():
                for m in ROW.finditer(line):
                    rows.append(dict(code=m.group(1), desc=m.group(2), ext=m.group(3), group=title,
                                     group_no=group_no))
            elif section in ("parsers", "checkers"):
                m = re.match(r'\| "([^"]+)" \| (.*) \|$', line)
                if m:
                    for c in m.group(2).split(", "):
                        (parsers if section == "parsers" else checkers)[c] = m.group(1)
            elif section == "flags":
                m = re.match(r"- ((?:0x[0-9a-f]+, )*0x[0-9a-f]+): (.*)\.$", line)
                if m and "every row" not in line:
                    for bit in m.group(1).split(", ")[-1:]:
                        for c in m.group(2).split(", "):
                            flags[c] = flags.get(c, 0) | int(bit, 16)
            elif section == "parents":
                m = re.match(r"- (\S+): (.*)\.$", line)
                if m:
                    for c in m.group(2).split(", "):
                        parents[c] = m.group(1)
    return rows, parsers, checkers, flags, parents


TOKEN = re.compile(r'"((?:[^"\\]|\\.)*)"|(\S+)')


def parse_rule(text):
    pattern = bytearray()
    offset = rng = group = 0
    anyof = False
    for m in TOKEN.finditer(text):
        if m.group(1) is not None:
            pattern += m.group(1).encode()
            continue
        tok = m.group(2)
        if tok.startswith("@"):
            at, _, r = tok[1:].partition("+")
            offset, rng = int(at), int(r or 0)
        elif re.fullmatch(r"g\d+/(any|all)", tok):
            g, mode = tok[1:].split("/")
            group, anyof = int(g), mode == "any"
        elif re.fullmatch(r"[0-9A-Fa-f]{2}", tok):
            pattern.append(int(tok, 16))
        else:
            sys.exit(f"bad token {tok!r} in {text!r}")
    if not pattern or len(pattern) > 615:
        sys.exit(f"bad pattern in {text!r}")
    return bytes(pattern), offset, rng, group, anyof


def read_signatures(path):
    sigs = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            lead, _, rest = line.partition(" : ")
            parts = lead.split()
            code, anyof = parts[0], len(parts) > 1 and parts[1] == "any"
            head, _, tail = rest.partition(" | ")
            if code in sigs:
                sys.exit(f"two signature lines for {code}")
            sigs[code] = (anyof, [parse_rule(r) for r in head.split(" ; ") if r.strip()],
                          [parse_rule(r) for r in tail.split(" ; ") if r.strip()])
    return sigs


# Comments written above a row of the table.
NOTES = {
    "DNG": "Digital Negative pictures take the format's own extension, dng (\"dbg\" is a slip).",
}


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    rows, parsers, checkers, flags, parents = read_catalogue(os.path.join(HERE, "catalogue.txt"))
    sigs = read_signatures(os.path.join(HERE, "signatures.txt"))
    codes = [r["code"] for r in rows]
    if len(set(codes)) != len(codes):
        sys.exit("duplicate codes")
    for c in list(parsers) + list(checkers) + list(flags) + list(parents) + list(parents.values()) + list(sigs):
        if c not in codes:
            sys.exit(f"unknown code {c}")
    out = []
    w = out.append
    w("// Generated by data/filetypes/generate.py from the files beside it; edit those")
    w("// and run the script again rather than editing this table by hand.")
    w('#include "quorlin/carve/filetypes.hpp"')
    w("")
    w("namespace quorlin::filetypes {")
    w("namespace {")
    w("")
    table = []
    for i, r in enumerate(rows):
        code = r["code"]
        ext = f"E{i}" if r["ext"] else "{}"
        if r["ext"]:
            w(f"constexpr std::string_view E{i}[] = {{{cstr(r['ext'])}}};")
        head_any, head, tail = sigs.get(code, (False, [], []))
        spans = []
        for kind, rules in (("H", head), ("T", tail)):
            if not rules:
                spans.append("{}")
                continue
            items = []
            for k, (pat, off, rng, grp, anyof) in enumerate(rules):
                w(f"constexpr uint8_t {kind}{i}_{k}[] = {{{', '.join(f'0x{b:02X}' for b in pat)}}};")
                items.append(f"{{{kind}{i}_{k}, {off}, {rng}, {grp}, {'true' if anyof else 'false'}}}")
            w(f"constexpr Signature {kind}{i}[] = {{{', '.join(items)}}};")
            spans.append(f"{kind}{i}")
        f = flags.get(code, 0) | (0x10 if r["group_no"] == 2 else 0)
        parent = f"0x{code_value(parents[code]):08X}" if code in parents else "0"
        if code in NOTES:
            table.append(f"    // {NOTES[code]}")
        table.append(f"    {{{cstr(r['group'])}, {cstr(r['desc'])}, {ext}, {spans[0]}, {spans[1]}, "
                     f"{cstr(parsers.get(code, ''))}, {cstr(checkers.get(code, ''))}, 0x{code_value(code):08X}, "
                     f"0x{f:X}, {parent}, {'false' if r['group_no'] == 2 else 'true'}, "
                     f"{'true' if head_any else 'false'}, false}},  // {code}")
    w("")
    w(f"constexpr FileType ROWS[{len(rows)}] = {{")
    out.extend(table)
    w("};")
    w("")
    w("}  // namespace")
    w("")
    w("const std::span<const FileType> FILE_TYPES{ROWS};")
    w("")
    w("}  // namespace quorlin::filetypes")
    print("\n".join(out))


def order():
    rows = read_catalogue(os.path.join(HERE, "catalogue.txt"))[0]
    codes = [r["code"] for r in rows]
    with open(os.path.join(HERE, "order.txt")) as f:
        order = [c.strip() for c in f.read().split(",")]
    if sorted(order) != sorted(codes):
        sys.exit("the order does not list every row once")
    print("// Generated by data/filetypes/generate.py from order.txt: the order of the")
    print("// carver's type table, which decides between equally scored matches.")
    print('#include "quorlin/carve/ftscan/types.hpp"')
    print("")
    print("namespace quorlin::scan::ftscan {")
    print("")
    print(f"const std::array<uint32_t, {len(order)}> TYPE_ORDER = {{")
    for i in range(0, len(order), 8):
        print("    " + " ".join(f"0x{code_value(c):08X}," for c in order[i:i + 8]))
    print("};")
    print("")
    print("}  // namespace quorlin::scan::ftscan")


# The closing table. Each row has nine triples of thresholds: by the family
# of a new start (own type, 8-bit text, UTF-16 text, picture, media,
# document, program, other) and the class of the sector before it (full to
# its end, ending in zeros, empty), then a triple for no new start by the
# class of the current sector (ending in zeros, empty, deep in an empty
# run). A file without parser closes at 25 or more (on the cluster grid, a
# start gains the grid's class above 10 once it reaches 21); a parser that
# is still reading lets a start close it at 33 or more.
DEFAULT = [18, 25, 26, 21, 26, 26, 23, 29, 32, 25, 27, 27, 18, 28, 28, 31, 35, 38, 26, 29, 29, 28, 30,
           32, 16, 17, 18]
DEFAULT_TYPICAL = 32 << 20
# The rows given with the catalogue, kept as they are.
GIVEN = {
    "CPIO": ([21, 25, 26, 21, 26, 26, 23, 29, 32, 25, 27, 27, 21, 28, 25, 31, 35, 38, 26, 29, 29, 28, 30, 32,
              21, 21, 21], 51200),
    "7Z": ([38, 38, 38, 38, 38, 38, 38, 38, 38, 32, 38, 38, 32, 38, 38, 38, 38, 38, 38, 38, 38, 32, 38, 38,
            29, 35, 38], 182356031),
    "LNK": ([24, 25, 26, 21, 26, 26, 17, 29, 32, 25, 27, 27, 24, 28, 25, 31, 35, 38, 26, 29, 29, 28, 30, 32,
             12, 12, 24], 1173),
}
# A packed format (its body a compressed or encrypted stream) holds no
# file of another type and no sector that ends in zeros: any start on the
# grid ends it, and so does a sector ending in zeros (its last) or an empty
# one. The given 7-Zip row is that profile.
PACKED = GIVEN["7Z"][0]
# Formats whose definitions make their bodies compressed streams. A row is
# packed when its format is one of these and its files, where the corpus
# has enough of them, never hold a sector ending in zeros or an empty one
# inside (bzip2 of repetitive text does, and ID3 padding, MP4 free boxes and
# FLAC silence do): the measurement can only take the profile away, since a
# corpus of photographs says nothing of the black pictures an uncompressed
# format may hold.
COMPRESSED = {"7Z", "XZ", "RAR", "CAB", "_CAD", "DATA", "IELD", "PR_5", "RPM", "GZ", "BZ2", "DEB", "KAGE",
              "KAGF", "ZIP", "EPUB", "JPG", "EXIF", "PNG", "GIF", "PDF", "OGG", "C01D", "APE", "MP4", "MOV",
              "3GP", "3G2", "MQV", "MKV", "FLV", "SWF", "WMV", "VP6", "BIK", "_MPH", "MTS"}
# Compressed formats whose body is one compressed stream and nothing else
# (no tags, comments or members that could hold text): a text that starts
# after a full sector is never their data, so it ends them as it ends a
# packed file (a bzip2 file followed by random slack and a page ran on
# through the page).
STREAM_ONLY = {"BZ2"}
# Formats whose definitions let them hold whole files of other types as
# they are (archives that may store members, compound documents with
# embedded objects and pictures, programs with resources, raw camera
# pictures with previews, containers with cover art): no start of another
# type may close them.
EMBEDS_BY_DEFINITION = {
    "R_V1", "CPIO", "ZIP", "KAGE", "KAGF", "EPUB", "_MSM", "_MSI", "_MSP", "_PCP", "_CUB", "OLE", "WORD",
    "MPPT", "MXLS", "ISIO", "ORKS", "AKES", "_SUO", "_WID", "_OPT", "S_DB", "_WIM", "NOTF", "AGES", "WORK",
    "_XML", "_XMO", "_XMN", "ITER", "_DOC", "BERS", "_XMM", "_XMP", "BASE", "PDF", "_EXE", "_DLL", "_EXG",
    "_VXD", "PEDL", "_SYS", "PEEX", "OCX", "UEFI", "NLM", "_CR2", "_CR3", "CRW",
    "DNG", "_ERF", "FUJI", "ODAK", "EICA", "_MEF", "OLTA", "_NEG", "_ORF", "_RW2", "_PEF", "ERIC", "ICOH",
    "SUNG", "IGMA", "TIFF", "TIF", "EXIF", "MP4", "MOV", "3GP", "3G2", "MQV", "RIFF", "AVI", "MOBI", "LIT",
    "CHM", "HLP", "PST", "HIVF", "MHT", "_ANI", "INDD", "CDR", "MKV", "SWF",
}
# Formats whose definitions let them hold whole pictures only (an icon or
# cursor keeps each image as a PNG or a bitmap, a Photoshop image its
# thumbnail as a JPEG): a start of a picture does not close them, a start
# of any other kind does, as for any format.
EMBEDS_PICTURES = {"ICO", "CUR", "PSD"}
# Formats whose definitions give them tables of text (an ELF object's
# string tables and read-only strings, a Photoshop image's XMP packet, a
# font's naming table and PostScript glyph names): a start of text does
# not close them; what else may start inside them is measured.
EMBEDS_TEXT = {"_EXF", "_LIB", "_MOD", "PSD", "TTF", "_OTF"}
# Formats that may store raw sound samples or pixels, where silence and
# black are runs of zero bytes: no run of empty sectors ends them (the
# next start after the run does), whatever a corpus of tones and
# photographs shows.
RAW_SAMPLES = {"AIF", "AU", "WAV", "CDA", "SGI", "SUN", "PSD", "ICO", "CUR", "PCD", "F_v1", "EMF", "PICT"}
# Archives made of members that each begin like an archive of the type.
OWN_MEMBERS = {"R_V1"}
RATE = 1e-4       # inside sectors or starts rarer than this count as none
MIN_SECTORS = 1000  # a look decided by measurement needs this many inside sectors
NO_CLOSE = 20     # below 21: not even a start on the grid closes a file without parser
NO_CLOSE_PARSED = 24  # 24 plus the largest grid gain stays below 33
FAMILIES = {"own": 0, "text8": 3, "text16": 6, "picture": 9, "media": 12, "document": 15, "program": 18,
            "other": 21}


def read_measurements(path):
    out = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            code, *fields = line.split()
            m = {"starts": {}}
            in_starts = False
            for fld in fields:
                if fld == "starts":
                    in_starts = True
                elif in_starts:
                    fam, _, rest = fld.partition(":")
                    prev, _, n = rest.partition("=")
                    m["starts"][(FAMILIES[fam], int(prev))] = int(n)
                else:
                    k, _, v = fld.partition("=")
                    m[k] = int(v)
            out[code] = m
    return out


def closing_row(code, row, meas, has_parser, text_kind):
    """The 27 thresholds of a row, from what its files look like inside."""
    if code in GIVEN:
        return GIVEN[code][0]
    if text_kind:
        return [0] * 27  # text is sized by the text parser; the scanner uses no thresholds
    m = meas.get(code)
    sectors = m["sectors"] if m else 0
    measured = sectors >= MIN_SECTORS

    def rare(key):
        return m[key] <= RATE * sectors

    packed = code in COMPRESSED and (not measured or (rare("data") and rare("empty")))
    base = PACKED if packed else DEFAULT
    t = list(base)
    cap = NO_CLOSE_PARSED if has_parser else NO_CLOSE
    for fam in range(0, 24, 3):
        seen = sum(n for (f, _), n in (m["starts"].items() if m else ()) if f == fam)
        embeds = ((code in EMBEDS_BY_DEFINITION and fam != 0) or (code in EMBEDS_PICTURES and fam == FAMILIES["picture"])
                  or (code in EMBEDS_TEXT and fam in (FAMILIES["text8"], FAMILIES["text16"])))
        # A family whose starts the measured files hold at fewer than one in
        # four files is a chance match of weak rules inside them (dBase
        # headers in fonts), not something the format holds.
        if embeds or (seen >= 2 and seen > RATE * sectors and seen * 4 >= m["files"]):
            for p in range(3):
                t[fam + p] = min(t[fam + p], cap)
        elif code in COMPRESSED and not packed and not has_parser and fam >= FAMILIES["picture"]:
            # A compressed body that is not packed (its files hold sectors
            # ending in zeros: Ogg and ASF pages padded with zeros, FLAC
            # silence) still holds no file of another kind: a start of a
            # picture, a sound or video, a document, a program or any other
            # binary kind after a full sector ends it as it ends a packed
            # file, so that it does not run on through the next file (an
            # Ogg sound straight before a WAVE one). Starts of text are
            # never measured (a tag may hold a long text) and keep their row.
            t[fam] = max(t[fam], PACKED[fam])
        elif code in STREAM_ONLY and fam in (FAMILIES["text8"], FAMILIES["text16"]):
            t[fam] = max(t[fam], PACKED[fam])
    # An archive whose members each begin with a header of the archive's
    # own type (a tar member header is a tar start) is never ended by such
    # a header. Whether a start of its type is the next archive the scanner
    # tells from the zeros before it (the end-of-archive records and the
    # padding to the blocking factor), overriding this triple.
    if code in OWN_MEMBERS:
        t[0] = t[1] = NO_CLOSE
        # A member's data begins right after its header, a sector that ends
        # in zeros: a start of another type there is a member and never ends
        # the archive. After a full sector or an empty one a start of a
        # strong type other than text (which members' data holds anywhere)
        # ends it as it ends any format, so that an archive does not run on
        # to the next archive of its type.
        for fam in range(FAMILIES["picture"], 24, 3):
            t[fam], t[fam + 2] = base[fam], base[fam + 2]
    # A start of a file's own type after a full sector ends it, unless its
    # measured files hold starts of their type inside.
    elif not has_parser and not (m and any(f == 0 for f, _ in m["starts"])):
        t[0] = max(t[0], 25)
    # The current sector's look. A packed file ends at a sector ending in
    # zeros, at an empty one and in an empty run (its profile's last
    # triple). Any other file ends where an empty run begins (a sector
    # deep in a run of 16 empty ones; the file keeps the run's first
    # sector), unless its measured files hold empty sectors (a sector looks
    # empty by six words, so the last sectors of a file may hold data that
    # an empty run would cut off) or its format stores raw samples or
    # pixels; and a compressed format's file ends at an empty sector when
    # its measured files (enough of them) never hold one. A tar
    # archive ends in empty blocks, so no empty sector ends it: it runs on
    # through empty sectors to the next start, which ends it (above).
    if not packed and code not in OWN_MEMBERS and code not in RAW_SAMPLES:
        if not m or (rare("deep") and rare("empty")):
            t[26] = max(t[26], 25)
        if code in COMPRESSED and measured and rare("empty") and rare("deep"):
            t[25] = max(t[25], 25)
    return t


def typical_size(code, row, meas, group_sizes):
    if code in GIVEN:
        return GIVEN[code][1]
    m = meas.get(code)
    if m and m.get("median"):
        return m["median"]
    return group_sizes.get(row["group_no"], DEFAULT_TYPICAL)


def closing():
    rows, parsers, _, flags, _ = read_catalogue(os.path.join(HERE, "catalogue.txt"))
    by_code = {r["code"]: r for r in rows}
    with open(os.path.join(HERE, "closing_codes.txt")) as f:
        codes = [c.strip() for c in f.read().split(",")]
    if len(codes) != 199 or any(c not in by_code for c in codes):
        sys.exit("closing_codes.txt must list 199 catalogue codes")
    meas = read_measurements(os.path.join(HERE, "closing_measurements.txt"))
    sizes = {}
    for c, m in meas.items():
        if m.get("median"):
            sizes.setdefault(by_code[c]["group_no"], []).append(m["median"])
    group_sizes = {g: sorted(v)[len(v) // 2] for g, v in sizes.items()}
    print("// Generated by data/filetypes/generate.py closing from closing_codes.txt and")
    print("// closing_measurements.txt (made by closing.py): closing thresholds and typical")
    print("// sizes by type code: how strong a new start (by its family and the class of the")
    print("// sector before it) or the look of a sector must be to end a file of the type,")
    print("// and how long files of the type are. The derivation is in the generator.")
    print('#include "quorlin/carve/filetypes.hpp"')
    print('#include "quorlin/carve/ftscan/scanner.hpp"')
    print("")
    print("namespace quorlin::scan::ftscan {")
    print("")
    print("namespace {")
    print("")
    print("struct Row {")
    print("  uint32_t code;")
    print("  std::array<uint8_t, 27> thresholds;")
    print("  uint64_t typical;")
    print("};")
    print("")
    print("constexpr std::array<uint8_t, 27> DEFAULT = {" + ", ".join(map(str, DEFAULT)) + "};")
    print(f"constexpr uint64_t DEFAULT_TYPICAL = {DEFAULT_TYPICAL};")
    print("")
    print(f"constexpr Row ROWS[{len(codes)}] = {{")
    for c in codes:
        r = by_code[c]
        text_kind = bool(flags.get(c, 0) & 0x3000)
        t = closing_row(c, r, meas, c in parsers, text_kind)
        size = 0 if text_kind and c not in GIVEN else typical_size(c, r, meas, group_sizes)
        print(f"    {{0x{code_value(c):08X}, {{{', '.join(map(str, t))}}}, {size}}},  // {c}")
    print("};")
    print("")
    print("}  // namespace")
    print("")
    print("Closing closing_of(uint32_t code) {")
    print("  for (const auto& r : ROWS)")
    print("    if (r.code == code) return {r.thresholds, r.typical};")
    print("  return {DEFAULT, DEFAULT_TYPICAL};")
    print("}")
    print("")
    print("}  // namespace quorlin::scan::ftscan")


if __name__ == "__main__":
    {"order": order, "closing": closing}.get(sys.argv[1] if sys.argv[1:] else "", main)()
