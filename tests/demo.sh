#!/usr/bin/env bash
# The demo: makes a real disk image with real tools and looks inside it.
set -euo pipefail
build=$1
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir=$(bash "$here/fixtures/make.sh" raw "$build/fixtures")
probe="$build/bin/quorlin-probe"
echo "== a disk image made by sgdisk and mkfs.ext4: $dir/disk.img"
"$probe" info "$dir/disk.img"
echo "== its first partition's superblock magic (offset 1 MiB + 1080, 2 bytes)"
"$probe" read "$dir/disk.img" $((1048576 + 1080)) 2 | od -An -tx1
echo "== the file system of that partition"
"$probe" fs "$dir/disk.img" --offset 1048576 --size 8388608
bash "$here/demo_agent.sh" "$build"
