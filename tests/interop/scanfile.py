#!/usr/bin/env python3
"""An independent reader of scan-result files, written from the container,
section and record layouts alone: checks the header and every section's
CRC-32, inflates the raw-deflate streams and decodes every section.

usage: scanfile.py FILE   prints {"header": ..., "sections": [...]} as JSON
"""
import json
import struct
import sys
import zlib

SCHEMAS = {
    0x101: "4 4 8 8 4 8 8 4 4 4 b2 8 b6 8",
    0x102: "c4 c4 c4 8 4 4 4 4 4 4 8 a4 a4 a2",
    0x103: "8 4 4 4 4 4 4",
    0x201: "4 4 8 8 4 4 8 8",
    0x202: "c4 c4 c4 c4 8 4 4 4 8 8 a16 a4 a4 a2",
    0x203: "8 8 4 8",
    0x204: "8 4 4 8",
    0x205: "8 8 8 8 8",
    0x301: "4 4 8 4 8 4 4 4 2 2 4 2 4 8 8 8 2 b32 4*5 2 2 4*6 c4 c4 a4 a8 2 4 4 8 8 c4 a4 c4 a8 8",
    0x302: "8 4 4 4 4",
    0x401: "4 4 8 8 8 4*18 8 4*18 8 4*18 8 4*18 4*6 8*4 b32 8 4*18 8",
    0x402: "8 4 4 2 2 4 4 c4 c4 4 a4 a2",
    0x501: "8 4 8*5 b16 8 8 8*5 b16 8 8 8 c4 a8 8 8 8 c4 a8",
    0x502: "8 8*7 4*4 b16 b16 8*5 c1 a1",
    0x503: "8 8 8 c4 a8",
    0x601: "4 4 4 4 8 8 4*9 b8 8 b512 4*7 b32 8 4 4 c4 c4 a4 a8 8 8 c4 a8 8",
    0x602: "8 4 4 4",
    0x701: "4 4 2 2 8 8 4 4 2 2 b3 4*4 8 8 4 b12 b4 b16 8 8 4*4 c4 c4 a4 a8 c4 a8 8",
    0x801: "8 4 8 4 4 4 8 c4 c4 a8 a2 c4 a8",
    0x802: "8 8 8 4 4 c4 a8",
    0x901: "8 2 2 4 4 4 b32",
    0x902: "c4 c4 8 4 4 4 4 a4 a4",
    0xA01: "8 8",
}


def schema_fields(text):
    out = []
    for tok in text.split():
        m = 1
        if "*" in tok:
            tok, rep = tok.split("*", 1)
            m = int(rep)
        if tok[0] in "abc":
            f = (tok[0], int(tok[1:]))
        else:
            f = ("i", int(tok))
        out += [f] * m
    return out


class Bad(Exception):
    pass


class Dec:
    def __init__(self, b):
        self.b, self.p = b, 0

    def done(self):
        return self.p == len(self.b)

    def byte(self):
        if self.p >= len(self.b):
            raise Bad("end of payload")
        v = self.b[self.p]
        self.p += 1
        return v

    def varint(self):
        v, shift = 0, 0
        while True:
            c = self.byte()
            v |= (c & 0x7F) << shift
            if not c & 0x80:
                return v
            shift += 7
            if shift > 63:
                raise Bad("varint too long")

    def zigzag(self):
        v = self.varint()
        return (v >> 1) ^ -(v & 1)

    def take(self, n):
        if n > len(self.b) - self.p:
            raise Bad("end of payload")
        s = self.b[self.p:self.p + n]
        self.p += n
        return s

    def str(self):
        return self.take(self.varint()).decode("utf-8", "replace")

    def time(self):
        if self.byte() == 0:
            return None
        secs = self.zigzag()
        return {"secs": secs, "nanos": self.varint()}


def record(d):
    head = d.varint()
    code = head >> 1
    if head & 1:
        return {"code": code, "raw": True, "payload": d.take(d.varint()).hex()}
    fields = schema_fields(SCHEMAS[code])
    n = d.varint()
    out = bytearray()
    for _ in range(n):
        st = bytearray()
        counts, arrays, raws = [], [], []
        for kind, size in fields:
            if kind in "ic":
                v = d.varint()
                if kind == "c":
                    counts.append(v)
                st += (v & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
            elif kind == "a":
                cnt = counts[len(arrays)]
                arrays.append((len(st), size, cnt))
                st += bytes(size * cnt)
            else:
                raws.append((len(st), size))
                st += bytes(size)
        for at, size, cnt in arrays:
            if size == 1:
                st[at:at + cnt] = d.take(cnt)
                continue
            step = min(size, 8)
            for i in range(0, size * cnt, step):
                st[at + i:at + i + step] = d.varint().to_bytes(step, "little")
        for at, size in raws:
            st[at:at + size] = d.take(size)
        out += st
    return {"code": code, "raw": False, "structures": n, "payload": out.hex()}


def pairs(d, second):
    out = []
    for _ in range(d.varint()):
        first = d.varint()
        out.append([first, second(d)])
    return out


def section(tag, d):
    if tag == "SCAN":
        j = {"drive": d.str(), "drive_size": d.varint(), "start": d.varint(), "bytes_scanned": d.varint(),
             "chunk_size": d.varint()}
    elif tag == "BMAP":
        total, seen, runs = d.varint(), 0, []
        while seen < total:
            cls = d.byte()
            n = d.varint()
            runs.append([cls, n])
            seen += n
        j = {"chunks": total, "runs": runs}
    elif tag == "PART":
        vols = []
        for _ in range(d.varint()):
            v = {"start": d.varint(), "size": d.varint(), "evidence_count": d.varint(), "kind": d.byte(),
                 "recognized_size": d.varint(), "block_size": d.varint(), "label": d.str()}
            groups = []
            for _ in range(d.varint()):
                g = {"title": d.str()}
                g["rows"] = [[d.str(), d.str()] for _ in range(d.varint())]
                groups.append(g)
            v["props"] = groups
            v["evidence"] = pairs(d, Dec.str)
            vols.append(v)
        j = {"volumes": vols}
    elif tag == "RAWF":
        files, prev = [], 0
        for _ in range(d.varint()):
            t = d.varint()
            prev += d.zigzag()
            files.append({"type_code": t, "offset": prev, "size": d.varint(), "flag": d.varint(), "name": d.str()})
        j = {"files": files}
    elif tag == "RAWX":
        j = {"files": [{"index": d.varint(), "runs": pairs(d, Dec.varint)} for _ in range(d.varint())]}
    elif tag == "RAWC":
        out, prev = [], 0
        for _ in range(d.varint()):
            code = d.varint()
            prev += d.zigzag()
            out.append([prev, code])
        j = {"candidates": out}
    elif tag == "RAWN":
        j = {"names": [{"index": d.varint(), "volume_start": d.varint(), "volume_size": d.varint(),
                        "volume_name": d.str(), "folder": d.str(), "file_name": d.str(), "deleted": d.byte()}
                       for _ in range(d.varint())]}
    elif tag == "META":
        j = {"loose_hits": pairs(d, Dec.str)}
    elif tag == "XTRA":
        files = []
        for _ in range(d.varint()):
            f = {"volume_start": d.varint(), "volume_size": d.varint(), "id": d.varint(), "parent": d.varint(),
                 "name": d.str()}
            flags = d.byte()
            f.update({"flags": flags, "folder": bool(flags & 1), "deleted": bool(flags & 2)})
            f["size"] = d.varint()
            f["created"], f["modified"], f["accessed"] = d.time(), d.time(), d.time()
            f["mode"] = d.varint()
            f["attributes"] = d.varint()
            f["link"] = d.str() if flags & 4 else None
            f["runs"] = pairs(d, Dec.varint)
            f["streams"] = [{"name": d.str(), "size": d.varint()} for _ in range(d.varint())]
            files.append(f)
        j = {"files": files}
    elif tag == "RECS":
        j = {"records": [record(d) for _ in range(d.varint())]}
    elif tag == "STRY":
        groups = []
        for _ in range(d.varint()):
            g = {"kind": d.byte(), "position": d.varint(), "record_size": d.varint(), "count": d.varint()}
            g["geometry"] = ({"origin": d.varint(), "cluster_size": d.varint(), "agreeing": d.varint(),
                              "scored": d.varint()} if d.byte() else None)
            entries = []
            for _ in range(d.varint()):
                x = {"parent": d.varint(), "name": d.str(), "flags": d.varint(), "size": d.varint()}
                x["created"], x["modified"], x["accessed"] = d.time(), d.time(), d.time()
                x["attributes"], x["disk_position"], x["id"] = d.varint(), d.varint(), d.varint()
                variant = d.byte()
                x["data"] = {"variant": variant}
                if variant == 2:
                    runs = []
                    for _ in range(d.varint()):
                        c = d.varint()
                        runs.append([c - 1 if c else None, d.varint()])
                    x["data"]["runs"] = runs
                elif variant == 3:
                    x["data"]["cluster"] = d.varint()
                    x["data"]["contiguous"] = d.byte()
                entries.append(x)
            g["entries"] = entries
            groups.append(g)
        j = {"groups": groups}
    elif tag == "RSUM":
        j = {"end": d.varint(), "chunk_size": d.varint(), "carve": d.byte(), "host_flag": d.byte()}
        j["kinds"] = [d.byte() for _ in range(d.varint())]
        j["types"] = [d.varint() for _ in range(d.varint())] if d.byte() else None
    else:
        return {"unknown": True}
    if not d.done():
        raise Bad(tag + " has bytes left")
    return j


def read(f):
    if f[:8] != b"QRLNSCAN":
        raise Bad("magic")
    version, kind, when = struct.unpack_from("<HHQ", f, 8)
    d = Dec(f)
    d.p = 20
    gen = d.str()
    hend = d.p
    if zlib.crc32(f[:hend]) != struct.unpack_from("<I", f, hend)[0]:
        raise Bad("header checksum")
    pos, sections = hend + 4, []
    while True:
        tag = f[pos:pos + 4].decode("ascii")
        (length,) = struct.unpack_from("<Q", f, pos + 4)
        end = pos + 12 + length
        if zlib.crc32(f[pos:end]) != struct.unpack_from("<I", f, end)[0]:
            raise Bad(tag + " checksum")
        z = zlib.decompressobj(wbits=-15)
        payload = z.decompress(f[pos + 12:end]) + z.flush()
        if not z.eof or z.unused_data:
            raise Bad(tag + " stream")
        pos = end + 4
        if tag == "SEND":
            if payload:
                raise Bad("SEND not empty")
            break
        sections.append({"tag": tag, "body": section(tag, Dec(payload))})
    if pos != len(f):
        raise Bad("bytes after SEND")
    return {"header": {"version": version, "kind": kind, "time": when, "generator": gen}, "sections": sections}


if __name__ == "__main__":
    print(json.dumps(read(open(sys.argv[1], "rb").read()), indent=1))
