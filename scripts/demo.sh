#!/usr/bin/env bash
# Runs remote-test against a local remote-test-server started in a scratch
# directory, so the `ls` it types has something to list.
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
client="$root/$build/remote-test"
server="$root/$build/remote-test-server"

scratch=$(mktemp -d)
out=$(mktemp)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$scratch" "$out"' EXIT
touch "$scratch/hello.txt" "$scratch/notes.md"
mkdir "$scratch/src"

(cd "$scratch" && exec env SHELL=/bin/sh PS1='$ ' "$server" --idle-timeout 30 >"$out") &
pid=$!
for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.1; done
read -r ready port key <"$out"
[ "$ready" = READY ] || { echo "server did not start" >&2; exit 1; }

"$client" 127.0.0.1 "$port" "$key"

# A verdict on a second local server (a server holds one session per key).
out2=$(mktemp)
(cd "$scratch" && exec env SHELL=/bin/sh PS1='$ ' "$server" --idle-timeout 30 >"$out2" 2>/dev/null) &
pid2=$!
trap 'kill "$pid" "$pid2" 2>/dev/null || true; rm -rf "$scratch" "$out" "$out2"' EXIT
for _ in $(seq 50); do [ -s "$out2" ] && break; sleep 0.1; done
read -r _ port2 key2 <"$out2"
echo
echo "remote-probe check against a second local server:"
"$root/$build/remote-probe" check 127.0.0.1 "$port2" "$key2"
