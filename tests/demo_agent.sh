#!/usr/bin/env bash
# The agent demo: serves a disk image with a generated password; a host
# connects, lists the drives, reads the GPT header and the ext4 superblock,
# then reads the whole drive and checks it against the image.
#
#   tests/demo_agent.sh BUILD-DIR [IMAGE]
set -euo pipefail
build=$1
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
disk=${2:-$(bash "$here/fixtures/make.sh" raw "$build/fixtures")/disk.img}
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

echo "== 5. quorlin-agent serves the disk read-only on 127.0.0.1:$port, behind a generated password"
"$build/bin/quorlin-agent" --device-file "$disk" --password-file "$work/password" \
  --bind 127.0.0.1 --port "$port" 2> "$work/agent.log" &
agent_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/agent.log" 2>/dev/null && break
  sleep 0.1
done
sed 's/^/   /' "$work/agent.log"

echo "== 6. A host connects (encrypted handshake), lists the drives and reads sector 1: the GPT header, \"EFI PART\""
"$build/bin/quorlin-agent-client" 127.0.0.1 "$port" "$work/password" 1 | head -14 | sed 's/^/   /'
echo "== 7. Another connection reads sector 2050: the superblock of the ext4 volume at 1 MiB (magic 53 ef at 0x38, label at 0x78)"
"$build/bin/quorlin-agent-client" 127.0.0.1 "$port" "$work/password" 2050 | sed -n '/^sector/,$p' | sed -n '1p;5,9p' | sed 's/^/   /'
echo "== 8. The host reads the whole drive through the agent and checks it against the image"
line=$("$build/bin/quorlin-agent-read" 127.0.0.1 "$port" "$work/password" 4)
want=$(python3 - "$disk" <<'PY'
import sys
d = 1469598103934665603
data = open(sys.argv[1], "rb").read()
for i in range(0, len(data), 4096):
    d = ((d ^ data[i]) * 1099511628211) % (1 << 64)
print(f"{d:016x}")
PY
)
echo "   $line"
if [ "${line##* }" = "$want" ]; then echo "   the bytes agree with the image"; else echo "   the bytes DIFFER from the image" >&2; exit 1; fi

kill "$agent_pid"
wait "$agent_pid" || true
agent_pid=
echo "== the agent's log of the three connections"
sed 's/^/   /' "$work/agent.log"
