"""Short summaries of quorlin-probe's JSON for the demo.

    quorlin-probe parts IMG | python3 demo_show.py parts
    ... | python3 demo_show.py slices|fs OFFSET|tree|live|deleted|first-deleted
"""
import json
import sys

SCHEMES = {1: "GPT", 2: "Apple", 3: "MBR", 4: "BSD disklabel"}


def main():
    what = sys.argv[1]
    d = json.load(sys.stdin)
    if what == "parts":
        print("   scheme:", SCHEMES.get(d["scheme"], d["scheme"]))
        for p in d["partitions"]:
            print(f"   #{p['number']} {p['name']!r:12} {p['type']:24} at byte {p['start']:>9}, {p['size'] >> 20} MiB")
    elif what == "slices":
        for p in d["partitions"]:
            print(p["start"], p["size"])
    elif what == "fs":
        print(f"   at byte {int(sys.argv[2]):>9}: {d['kind']} volume \"{d['label']}\", "
              f"{d['size'] >> 20} MiB, blocks of {d['block_size']} bytes")
    elif what == "tree":
        for e in d:
            if e["name"] in (".", "..") or e["path"].startswith("lost+found"):
                continue
            size = "" if e["is_dir"] else f"{e['size']} bytes"
            print(f"   {e['path'] + ('/' if e['is_dir'] else ''):34} {size}")
    elif what == "live":
        for e in d:
            if not e["deleted"] and not e["is_dir"]:
                print(f"   live:    {e['path']:24} {e['size']} bytes")
    elif what == "deleted":
        for e in d:
            print(f"   deleted: {e['path']:24} {e['size']} bytes (a deleted FAT entry loses its first letter)")
    elif what == "first-deleted":
        for e in d:
            print(e["id"], e["path"])
            break


main()
