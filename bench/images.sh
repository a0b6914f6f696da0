#!/usr/bin/env bash
# Sequential reads of a 1 GiB disk through each image format beside the
# format's own converter on the same image in the same run: qemu-img convert
# -O raw (VDI, VHD, VHDX, VMDK), ewfexport (E01, deflate "fast") and dmg2img
# (zlib UDIF). Prints MB/s of each (median of 3 runs) and our share of the
# peer's speed.
#
#   bench/images.sh BUILD-DIR
set -euo pipefail
build=$1
probe=$build/bin/quorlin-probe
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for t in qemu-img ewfacquire ewfexport dmg2img python3; do
  command -v $t >/dev/null || { echo "image bench: $t missing (./run deps)"; exit 0; }
done
work=$(mktemp -d)
out=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work" "$out"' EXIT

# A disk of random, text and zero stretches, as real disks mix them.
python3 - "$work/disk.raw" <<'PY'
import os, sys
mib = 1 << 20
text = b"".join(b"line %d of some text that compresses well\n" % i for i in range(40000))[:mib]
with open(sys.argv[1], "wb") as f:
    for i in range(1024):
        k = i % 8
        f.write(os.urandom(mib) if k < 2 else text if k < 5 else bytes(mib))
PY
size=$(stat -c %s "$work/disk.raw")
qemu-img convert -f raw -O vdi "$work/disk.raw" "$work/disk.vdi"
qemu-img convert -f raw -O vpc -o force_size=on "$work/disk.raw" "$work/disk.vhd"
qemu-img convert -f raw -O vhdx "$work/disk.raw" "$work/disk.vhdx"
qemu-img convert -f raw -O vmdk "$work/disk.raw" "$work/disk.vmdk"
qemu-img convert -f raw -O vmdk -o subformat=streamOptimized "$work/disk.raw" "$work/stream.vmdk"
ewfacquire -u -q -c fast -t "$work/disk" "$work/disk.raw" >/dev/null 2>&1
python3 "$here/../tests/fixtures/udif.py" "$work/disk.raw" "$work/disk.dmg" 80000005

median() {  # CMD...: median wall seconds of 3 runs
  python3 - "$@" <<'PY'
import statistics, subprocess, sys, time
times = []
for _ in range(3):
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    times.append(time.perf_counter() - t)
print(f"{statistics.median(times):.3f}")
PY
}
row() {  # label image peer-cmd...
  local label=$1 img=$2; shift 2
  local q p
  q=$(median "$probe" read "$img" 0 "$size")
  p=$(median "$@")
  rm -f "$out"/*
  python3 -c "
s = $size / 1e6
print(f'{\"$label\":<26} quorlin {s / $q:8.1f} MB/s   peer {s / $p:8.1f} MB/s   share {$p / $q:.2f}')"
}
row "VDI (dynamic)" "$work/disk.vdi" bash -c "qemu-img convert -O raw '$work/disk.vdi' '$out/x.raw'"
row "VHD (dynamic)" "$work/disk.vhd" bash -c "qemu-img convert -O raw '$work/disk.vhd' '$out/x.raw'"
row "VHDX (dynamic)" "$work/disk.vhdx" bash -c "qemu-img convert -O raw '$work/disk.vhdx' '$out/x.raw'"
row "VMDK (sparse)" "$work/disk.vmdk" bash -c "qemu-img convert -O raw '$work/disk.vmdk' '$out/x.raw'"
row "VMDK (stream-optimised)" "$work/stream.vmdk" bash -c "qemu-img convert -O raw '$work/stream.vmdk' '$out/x.raw'"
row "E01 (deflate fast)" "$work/disk.E01" bash -c "ewfexport -u -q -f raw -t - '$work/disk.E01'"
row "DMG (zlib)" "$work/disk.dmg" bash -c "dmg2img -s '$work/disk.dmg' '$out/x.raw'"
