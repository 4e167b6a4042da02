#!/usr/bin/env bash
# Memory of the bridge's compressing WebSocket path: the bridge in front of an
# upstream that accepts permessage-deflate (deflate_memory.js), so that its
# connections go through the WebSocket engine, which inflates what the
# upstream sends and deflates what goes there.
#
#   bench/websocket/deflate_memory.sh [build-dir]   (default: build; needs the
#                                                    target karvel-bridge)
#
# Two loads, each on a bridge just started, of which the peak resident memory
# (VmHWM of the bridge's process, read from /proc) is reported:
#   1. CONNECTIONS (default 8) connections at once, each sending MESSAGES
#      (default 3) messages of SIZE bytes (default 60 MiB) and waiting for
#      each echo, which the upstream sends back compressed;
#   2. one connection that asks the upstream for a message of BOMB bytes of
#      zeros (default 100 MiB; deflate shrinks it about a thousandfold), which
#      the bridge must refuse at its 64 MiB message limit.
# Environment: BRIDGE (the binary; default in the build folder), and the
# variables above.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build_dir=${1:-build}
BRIDGE=${BRIDGE:-$build_dir/bridge/src/karvel-bridge}
CONNECTIONS=${CONNECTIONS:-8}
MESSAGES=${MESSAGES:-3}
SIZE=${SIZE:-$((60 << 20))}
BOMB=${BOMB:-$((100 << 20))}
[ -x "$BRIDGE" ] || { echo "missing $BRIDGE (build the target karvel-bridge)" >&2; exit 2; }
[ -d "$here/../../bridge/src/codesys_visu_proxy/testing/ws_peer/node_modules/ws" ] ||
  { echo "the ws package is missing: run scripts/install-deps.sh --test" >&2; exit 2; }

# shellcheck source=../proxy/bridge.sh
source "$here/../proxy/bridge.sh"

work=$(mktemp -d /tmp/karvel-ws-deflate-XXXXXX)
# The upstream and any bridge still running are this script's jobs.
trap 'kill $(jobs -p) 2>/dev/null; wait; rm -rf "$work"' EXIT

kib() { awk -v f="$2" '$1 == f":" {print $2}' "/proc/$1/status"; }
# The processor time a process has used, user and system, in seconds.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / hz }' "/proc/$1/stat"; }

node "$here/deflate_memory.js" upstream >"$work/upstream.log" &
for _ in $(seq 50); do [ -s "$work/upstream.log" ] && break; sleep 0.1; done
up_port=$(head -1 "$work/upstream.log" | tr -dc 0-9)

# run_case NAME COMMAND...: a bridge of its own for the case, the command
# against it, then the bridge's figures.
run_case() {
  local name=$1
  shift
  local port
  port=$(free_port)
  start_bridge "$BRIDGE" "$port" "$up_port" "$work/bridge-$name.log"
  sleep 0.5
  local idle
  idle=$(kib "$bridge_pid" VmRSS)
  local result
  result=$("$@" "ws://127.0.0.1:$port/ws")
  sleep 0.5
  printf '%-6s idle %6d KiB, peak (VmHWM) %7d KiB, after %6d KiB, CPU %5s s  %s\n' "$name" "$idle" \
    "$(kib "$bridge_pid" VmHWM)" "$(kib "$bridge_pid" VmRSS)" "$(cpu_seconds "$bridge_pid")" "$result"
  { grep -h ERROR "$work/bridge-$name.log" || true; } | sort | uniq -c | head -3 | sed 's/^/         bridge: /'
  kill "$bridge_pid"
  wait "$bridge_pid" 2>/dev/null || true
}

echo "bridge: $BRIDGE"
load() { node "$here/deflate_memory.js" load "$1" "$CONNECTIONS" "$MESSAGES" "$SIZE"; }
bomb() { node "$here/deflate_memory.js" bomb "$1" "$BOMB"; }
echo "load: $CONNECTIONS connections, $MESSAGES messages of $SIZE bytes each; bomb: $BOMB bytes of zeros"
run_case load load
run_case bomb bomb
echo "Closes the upstream received, by code: $(grep -o '"code":[0-9]*' "$work/upstream.log" | sort | uniq -c | tr -s ' ' | paste -sd,)"
