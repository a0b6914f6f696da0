#!/usr/bin/env bash
# The demo: a real disk made by sgdisk, mkfs.ext4, mkfs.fat and mtools, and
# what Quorlin finds on it: the partition map, each volume, a folder
# listing, a deleted file brought back byte for byte, then the agent serving
# the disk to a host.
set -euo pipefail
build=$1
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir=$(bash "$here/fixtures/make.sh" demo "$build/fixtures")
probe="$build/bin/quorlin-probe"
disk=$dir/disk.img
show() { python3 "$here/demo_show.py" "$@"; }

echo "== 1. The partition map of $disk (a GPT written by sgdisk)"
"$probe" parts "$disk" | show parts
mapfile -t slices < <("$probe" parts "$disk" | show slices)

echo "== 2. The volume in each partition: its kind and label"
for s in "${slices[@]}"; do
  read -r off size <<<"$s"
  "$probe" fs "$disk" --offset "$off" --size "$size" | show fs "$off"
done
read -r ext_off ext_size <<<"${slices[0]}"
read -r fat_off fat_size <<<"${slices[1]}"

echo "== 3. Every folder and file of the ext4 volume"
"$probe" ls "$disk" -r --offset "$ext_off" --size "$ext_size" | show tree

echo "== 4. The FAT volume: its live files, and the one mtools deleted"
"$probe" ls "$disk" -r --offset "$fat_off" --size "$fat_size" | show live
"$probe" ls "$disk" -r --deleted --offset "$fat_off" --size "$fat_size" | show deleted
read -r gone_id gone_name < <("$probe" ls "$disk" -r --deleted --offset "$fat_off" --size "$fat_size" | show first-deleted)
back=$(mktemp)
"$probe" cat "$disk" "$gone_id" --offset "$fat_off" --size "$fat_size" > "$back"
if cmp -s "$back" "$dir/report.pdf"; then
  echo "   read back: $gone_name, $(stat -c %s "$back") bytes, identical to the report.pdf that mtools deleted (sha256 $(sha256sum < "$back" | cut -c1-16)...)"
else
  echo "   read back: $gone_name DIFFERS from the deleted file" >&2
  exit 1
fi
rm -f "$back"

bash "$here/demo_agent.sh" "$build" "$disk"
