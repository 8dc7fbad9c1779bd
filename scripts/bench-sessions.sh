#!/usr/bin/env bash
# Loads a local echo server of N sessions with remote-probe and reports the
# server's memory and CPU beside the probe's summary.
#   scripts/bench-sessions.sh N SECONDS INTERVAL_MS [probe options...]
# An interval longer than the run leaves every session idle (keep-alives
# only), which measures what idle sessions cost.
set -euo pipefail
n=${1:-1000}; secs=${2:-20}; interval=${3:-1000}; shift 3 || true
b=${BUILD:-build/release}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"; kill $srv 2>/dev/null || true' EXIT

rss_kb() { awk '/^VmRSS/ {print $2}' /proc/$1/status; }
hwm_kb() { awk '/^VmHWM/ {print $2}' /proc/$1/status; }
cpu_ticks() { awk '{print $14 + $15}' /proc/$1/stat; }

# The process's base: one session.
"$b/remote-test-server" --echo --sessions 1 --idle-timeout 600 > "$tmp/one" 2>/dev/null & srv=$!
sleep 0.5; base=$(rss_kb $srv); kill $srv; wait $srv 2>/dev/null || true

"$b/remote-test-server" --echo --sessions "$n" --idle-timeout 600 > "$tmp/ready" 2>/dev/null & srv=$!
while [ "$(wc -l < "$tmp/ready")" -lt "$n" ]; do sleep 0.2; done
sleep 0.5
ready_rss=$(rss_kb $srv)
t0=$(cpu_ticks $srv)
"$b/remote-probe" load --sessions "$tmp/ready" --duration "$secs" --interval "$interval" "$@"
t1=$(cpu_ticks $srv)
hz=$(getconf CLK_TCK)
echo "server: $n sessions; base RSS ${base} KiB; RSS with sessions up ${ready_rss} KiB;" \
     "peak RSS $(hwm_kb $srv) KiB; per session beyond base $(( ($(hwm_kb $srv) - base) / n )) KiB"
echo "server CPU during the run: $(awk -v t=$((t1 - t0)) -v hz=$hz -v s=$secs 'BEGIN {printf "%.2f s, %.1f%% of one core", t/hz, 100*t/hz/s}')"
