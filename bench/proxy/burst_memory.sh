#!/usr/bin/env bash
# The bridge's resident memory before, during and after one burst of HTTP/2
# load: idle, at the burst's peak, and 10, 30, 60 and 75 s after it ended
# (pooled upstream connections stay open for 60 s idle; the memory they held
# goes back at the next idle release after they close).
#
#   bench/proxy/burst_memory.sh [BUILD_DIR]
#
# Upstream: nginx serving a 1 KiB file on loopback. Load: one h2load run of
# REQUESTS requests over CONNECTIONS connections with 10 streams each (h2c,
# prior knowledge), which has the bridge open up to CONNECTIONS x 10 upstream
# connections at once. Figures are VmRSS and RssAnon (the heap and stacks,
# without the mapped program and libraries) from /proc/PID/status, in KiB.
# With DETAIL=1 the largest anonymous mappings are listed at each point.
set -euo pipefail
# shellcheck source=bench/proxy/bridge.sh
source "$(dirname "$0")/bridge.sh"

build_dir=${1:-build}
CONNECTIONS=${CONNECTIONS:-64}
REQUESTS=${REQUESTS:-200000}
BRIDGE=${BRIDGE:-$build_dir/bridge/src/karvel-bridge}

require_tools h2load nginx curl
[ -x "$BRIDGE" ] || { echo "no bridge binary at $BRIDGE (build karvel-bridge first)" >&2; exit 2; }

work=$(mktemp -d /tmp/karvel-burst-memory-XXXXXX)
bridge_pid=
cleanup() {
  [ -n "$bridge_pid" ] && kill "$bridge_pid" 2>/dev/null || true
  stop_upstream "$work"
  sleep 0.3
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

serve_1k_upstream "$work" 2
bridge_port=$(free_port)
start_bridge "$BRIDGE" "$bridge_port" "$up_port" "$work/logs/bridge.log"

status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$bridge_pid/status"; }
report() {
  printf '%-16s VmRSS %6s KiB  RssAnon %6s KiB  descriptors %4s\n' "$1" "$(status VmRSS)" "$(status RssAnon)" \
    "$(ls "/proc/$bridge_pid/fd" | wc -l)"
  if [ -n "${DETAIL:-}" ]; then
    awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6; range = $1 } /^Rss:/ && name == "" && $2 >= 64 {
      printf "    %-36s %6d KiB\n", range, $2 }' "/proc/$bridge_pid/smaps"
  fi
}

sleep 2
report "idle"
h2load -n "$REQUESTS" -c "$CONNECTIONS" -m 10 -t 4 "http://127.0.0.1:$bridge_port/1k.bin" >"$work/logs/h2load.log" 2>&1
grep -E "^requests:" "$work/logs/h2load.log"
printf '%-16s VmHWM %6s KiB\n' "peak" "$(status VmHWM)"
report "right after"
elapsed=0
for at in 10 30 60 75; do
  sleep $((at - elapsed)); elapsed=$at
  report "${at} s after"
done
