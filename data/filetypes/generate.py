#!/usr/bin/env python3
"""Writes quorlin/filetypes_table.cpp, the carver's file-type catalogue,
from catalogue.txt (rows, parser and checker names, flags, parents) and
signatures.txt (head and tail rules); with "order", writes the carver's
type-table order from order.txt. Run from the checkout's root:
    python3 data/filetypes/generate.py > quorlin/filetypes_table.cpp
    python3 data/filetypes/generate.py order > quorlin/scan/ftscan/order.cpp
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
    w('#include "quorlin/filetypes.hpp"')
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
    print('#include "quorlin/scan/ftscan/types.hpp"')
    print("")
    print("namespace quorlin::scan::ftscan {")
    print("")
    print(f"const std::array<uint32_t, {len(order)}> TYPE_ORDER = {{")
    for i in range(0, len(order), 8):
        print("    " + " ".join(f"0x{code_value(c):08X}," for c in order[i:i + 8]))
    print("};")
    print("")
    print("}  // namespace quorlin::scan::ftscan")


if __name__ == "__main__":
    order() if sys.argv[1:] == ["order"] else main()
