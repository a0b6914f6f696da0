#!/usr/bin/env bash
# The agent demo: serves a real disk image made by sgdisk and mkfs.ext4 with a
# generated password, then a host connects, lists the drives and reads the
# first sector.
set -euo pipefail
build=$1
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir=$(bash "$here/fixtures/make.sh" raw "$build/fixtures")
work=$(mktemp -d)
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh password in a file only we can read.
umask 077
head -c 18 /dev/urandom | base64 > "$work/password"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

echo "== starting quorlin-agent on 127.0.0.1:$port serving $dir/disk.img"
"$build/bin/quorlin-agent" --device-file "$dir/disk.img" --password-file "$work/password" \
  --bind 127.0.0.1 --port "$port" 2> "$work/agent.log" &
agent_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/agent.log" 2>/dev/null && break
  sleep 0.1
done
cat "$work/agent.log"

echo "== a host connects: handshake, drive list, first sector"
"$build/bin/quorlin-agent-client" 127.0.0.1 "$port" "$work/password"
echo "== another connection: sector 2050, the ext4 superblock of the partition at 1 MiB (magic 53 ef at 0x38, label at 0x78)"
"$build/bin/quorlin-agent-client" 127.0.0.1 "$port" "$work/password" 2050 | sed -n '/^sector/,$p' | head -10

kill "$agent_pid"
wait "$agent_pid" || true
agent_pid=
echo "== agent log"
cat "$work/agent.log"
