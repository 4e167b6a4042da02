#!/usr/bin/env bash
# Load benchmark of the bridge's WebSocket relay: 1 KiB binary messages echoed
# by an upstream, each client sending its next message when the echo of the
# last one has come. Measured side by side in one run, on one connection and
# on 32: messages per second through the bridge and to the same upstream
# directly, with the ratio; the bridge's resident memory before, during (one
# sample every 0.2 s) and after the load.
#
#   bench/websocket/run.sh [build-dir]      (default: build; configure it with
#                                            -DKARVEL_BENCH=ON and build the
#                                            targets karvel-bridge and ws_load)
#
# Environment: DURATION (seconds per run, default 5), SIZE (message bytes,
# default 1024), ROUNDS (runs of each path, alternating, default 3; the
# medians are compared), BRIDGE and LOAD (the binaries; defaults in the build
# folder). Each connection count starts with one untimed second on each path.
set -euo pipefail

build_dir=${1:-build}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
SIZE=${SIZE:-1024}
BRIDGE=${BRIDGE:-$build_dir/bridge/src/karvel-bridge}
LOAD=${LOAD:-$build_dir/bench/websocket/ws_load}
for bin in "$BRIDGE" "$LOAD"; do
  [ -x "$bin" ] || { echo "missing $bin (build karvel-bridge and ws_load with -DKARVEL_BENCH=ON)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/karvel-ws-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The echo upstream.
"$LOAD" echo >"$work/echo.port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/echo.port" ] && break; sleep 0.1; done
up_port=$(head -1 "$work/echo.port")

# The bridge in front of it.
bridge_port=$(free_port)
# It runs in a private mount namespace with a tmpfs on /run, where it finds an
# empty events folder (no runtime); it is the same process after the execs.
PROXY_PORT=$bridge_port CODESYS_HTTP_WEBSERVER_PORT=$up_port CODESYS_ADDRESS=127.0.0.1 NO_COLOR=1 \
  unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs karvel-run /run &&
                    mkdir /run/codesysextension && exec "$0" -q -q' "$BRIDGE" >"$work/bridge.log" 2>&1 &
bridge_pid=$!
pids+=($bridge_pid)
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$bridge_port") 2>/dev/null && break
  sleep 0.1
done
sleep 0.5
idle_rss=$(rss_kib "$bridge_pid")

# Samples the bridge's memory every 0.2 s into the given file until killed.
sample_rss() { while kill -0 "$bridge_pid" 2>/dev/null; do rss_kib "$bridge_pid" >>"$1"; sleep 0.2; done; }

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-12s %14s %14s %8s   %s\n' connections 'direct msg/s' 'bridge msg/s' ratio 'runs (direct / bridge)'
for connections in 1 32; do
  "$LOAD" load "ws://127.0.0.1:$up_port/ws" "$connections" 1 "$SIZE" >/dev/null
  "$LOAD" load "ws://127.0.0.1:$bridge_port/ws" "$connections" 1 "$SIZE" >/dev/null
  direct_runs=""
  bridge_runs=""
  sample_rss "$work/rss-$connections" &
  sampler=$!
  for _ in $(seq "$ROUNDS"); do
    direct_runs+=" $("$LOAD" load "ws://127.0.0.1:$up_port/ws" "$connections" "$DURATION" "$SIZE")"
    bridge_runs+=" $("$LOAD" load "ws://127.0.0.1:$bridge_port/ws" "$connections" "$DURATION" "$SIZE")"
  done
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  direct=$(median <<<"$direct_runs")
  proxied=$(median <<<"$bridge_runs")
  ratio=$(awk -v p="$proxied" -v d="$direct" 'BEGIN { printf "%.2f", p / d }')
  printf '%-12s %14s %14s %8s  %s /%s\n' "$connections" "$direct" "$proxied" "$ratio" "$direct_runs" "$bridge_runs"
done
sleep 1
after_rss=$(rss_kib "$bridge_pid")

echo
echo "bridge resident memory (KiB): idle $idle_rss, after the runs $after_rss"
for connections in 1 32; do
  sort -n "$work/rss-$connections" | awk -v c="$connections" '
    { v[NR] = $1 } END { printf "  during %s connection(s): %d samples, min %d, median %d, max %d\n", c, NR, v[1], v[int((NR + 1) / 2)], v[NR] }'
  echo "  samples in order: $(tr '\n' ' ' <"$work/rss-$connections")"
done
if grep -q ERROR "$work/bridge.log"; then
  echo "errors logged by the bridge:"
  grep ERROR "$work/bridge.log" | head -5
fi
