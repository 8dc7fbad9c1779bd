#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, starting from the saved corpus.
# New inputs go to a scratch directory, so the repository is not changed.
set -euo pipefail
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in pb_transport_instruction pb_host_message pb_user_message fragment_assembler transport_recv; do
  mkdir -p "$scratch/$target"
  log="$scratch/$target.log"
  if "$root/build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 \
      -artifact_prefix="$scratch/" "$scratch/$target" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    echo "fuzz $target: $(grep -E '^Done' "$log")"
  else
    echo "fuzz $target: FAILED"
    tail -40 "$log"
    status=1
  fi
done
exit $status
