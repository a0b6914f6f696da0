#!/usr/bin/env bash
# Installs the pinned node peers (package-lock.json) into the folder given as
# $1, once per lock file; safe when several tests call it at once.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/node"
dest=${1:?destination folder}
mkdir -p "$dest"
exec 9>"$dest/.lock"
flock 9
cp "$(dirname "$src")/mlkem_peer.mjs" "$dest/"
stamp=$(sha256sum "$src/package-lock.json" | cut -d' ' -f1)
if [ -f "$dest/.stamp" ] && [ "$(cat "$dest/.stamp")" = "$stamp" ] && [ -d "$dest/node_modules/@noble/post-quantum" ]; then
  exit 0
fi
command -v node >/dev/null || { echo "node is missing: install the Debian package nodejs (./run deps)" >&2; exit 1; }
command -v npm >/dev/null || { echo "npm is missing: install the Debian package npm (./run deps)" >&2; exit 1; }
cp "$src/package.json" "$src/package-lock.json" "$dest/"
(cd "$dest" && npm ci --no-audit --no-fund --loglevel=error >&2)
echo "$stamp" > "$dest/.stamp"
