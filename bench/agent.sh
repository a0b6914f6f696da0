#!/usr/bin/env bash
# The agent's read path beside plain NBD: one image read whole over loopback
# by the project's host code (requests of 1 MiB, several in flight), by
# qemu-nbd + nbdcopy with the same request size where they are installed,
# by a plain loopback TCP copy of frames of the same size without cipher or
# drive (the ceiling one connection sets on this machine), and by cat.
# Prints each rate and its ratio to the agent's, with the CPU
# time per GB of the agent and of the host code. With RUNS above 1 the agent
# and qemu-nbd take turns RUNS times and the medians are printed, which holds
# better on a machine that others share.
#
#   bench/agent.sh BUILD-DIR [SIZE-MIB [RUNS]]
set -euo pipefail
build=$1
size_mib=${2:-2048}
runs=${3:-1}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

img=$work/drive.img
head -c $((size_mib << 20)) /dev/urandom > "$img"
cat "$img" > /dev/null  # in the page cache for every reader
printf '%s\n' "bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')" > "$work/pw"
chmod 600 "$work/pw"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
rate() { python3 -c "print(f'{$1 / $2 / 1e6:.0f}')"; }
now() { date +%s.%N; }
bytes=$((size_mib << 20))
per_gb() { python3 -c "print(f'{($1) / ($bytes / 1e9):.2f}')"; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

port=$(free_port)
QUORLIN_LOG=warn "$build/bin/quorlin-agent" --password-file "$work/pw" --device-file "$img" \
  --bind 127.0.0.1 --port "$port" 2>"$work/agent.log" &
pids+=($!)
wait_port "$port"
have_nbd=0
if command -v qemu-nbd >/dev/null && command -v nbdcopy >/dev/null; then
  have_nbd=1
  nport=$(free_port)
  qemu-nbd --read-only --persistent --format=raw --bind 127.0.0.1 --port "$nport" "$img" 2>/dev/null &
  pids+=($!)
  wait_port "$nport"
fi

# The agent's own CPU time (user and system, in clock ticks), and the host
# code's from /usr/bin/time: both say more than a rate on a machine that
# others share.
ticks() { awk '{print $14 + $15}' "/proc/${pids[0]}/stat"; }
agent_all='' agent_cpu_all='' host_cpu_all='' nbd_all='' tcp_all=''
for _ in $(seq "$runs"); do
  tcp_all+=" $("$build/bin/quorlin-agent-read" --tcp "$size_mib" | awk '{print $1}')"
  t_before=$(ticks)
  line=$(/usr/bin/time -f 'host-cpu %U %S' -o "$work/time" "$build/bin/quorlin-agent-read" 127.0.0.1 "$port" "$work/pw" 4)
  t_after=$(ticks)
  agent_all+=" $(awk '{print $5}' <<<"$line")"
  agent_cpu_all+=" $(per_gb "($t_after - $t_before) / $(getconf CLK_TCK)")"
  host_cpu_all+=" $(per_gb "$(awk '/host-cpu/ {print $2 + $3}' "$work/time")")"
  if [ "$have_nbd" = 1 ]; then
    t0=$(now); nbdcopy --request-size=1048576 --requests=4 --connections=1 "nbd://127.0.0.1:$nport" null:; t1=$(now)
    nbd_all+=" $(rate "$bytes" "$(python3 -c "print($t1 - $t0)")")"
  fi
done
agent_mbs=$(median <<<"$agent_all")
label="agent, 1 MiB requests, 4 in flight"
[ "$runs" -gt 1 ] && label="$label, median"
printf '%-44s %6s MB/s  (CPU s per GB: agent %s, host %s)\n' "$label" "$agent_mbs" \
  "$(median <<<"$agent_cpu_all")" "$(median <<<"$host_cpu_all")"
[ "$runs" -gt 1 ] && printf '%-44s %s\n' "  each run, MB/s" "$agent_all"

# A peer's median beside the agent's: label, ratio name, the runs' rates.
beside() {
  local label=$1 ratio=$2 all=$3 mbs
  mbs=$(median <<<"$all")
  [ "$runs" -gt 1 ] && label="$label, median"
  printf '%-44s %6s MB/s  (%s %s)\n' "$label" "$mbs" "$ratio" \
    "$(python3 -c "print(f'{$agent_mbs / $mbs:.2f}')")"
  [ "$runs" -gt 1 ] && printf '%-44s %s\n' "  each run, MB/s" "$all"
  return 0
}
beside "plain TCP loopback, 1 MiB frames, no cipher" agent/ceiling "$tcp_all"

line1=$("$build/bin/quorlin-agent-read" 127.0.0.1 "$port" "$work/pw" 1)
printf '%-44s %6s MB/s\n' "agent, 1 MiB requests, 1 in flight" "$(awk '{print $5}' <<<"$line1")"

printf '%-44s %6s MB/s\n' "ChaCha20-Poly1305 on one core (each side's bound)" \
  "$("$build/bin/quorlin-agent-read" --cipher | awk '{print $1}')"

t0=$(now); cat "$img" > /dev/null; t1=$(now)
cat_mbs=$(rate "$bytes" "$(python3 -c "print($t1 - $t0)")")
printf '%-44s %6s MB/s  (agent/cat %s)\n' "cat of the image" "$cat_mbs" \
  "$(python3 -c "print(f'{$agent_mbs / $cat_mbs:.2f}')")"

if [ "$have_nbd" = 1 ]; then
  beside "qemu-nbd + nbdcopy, 1 MiB, 4 in flight" agent/nbd "$nbd_all"
else
  echo "qemu-nbd + nbdcopy: not installed (Debian qemu-utils, libnbd-bin)"
fi
