#!/usr/bin/env bash
# The bridge's cost per proxied request as counted work, not time: the
# instructions it executes (valgrind's callgrind) and the system calls it
# makes (strace), for a fixed number of requests. Unlike run.sh, the figures
# do not depend on how busy the machine is, so two builds can be compared on
# a shared machine.
#
#   bench/proxy/instructions.sh [bridge-binary ...]   (default: build/bridge/src/karvel-bridge)
#
# Environment: REQUESTS (per case, default 4000).
#
# Upstream: nginx serving a 1 KiB file on loopback. Cases, each after a warm-up
# of 200 requests (connections and the pool are open, buffers grown):
#   h1 x1   HTTP/1.1 keep-alive, one connection, one request at a time;
#   h1 x8   HTTP/1.1 keep-alive, 8 connections;
#   h2c x1  HTTP/2 with prior knowledge, one connection, 10 streams at a time.
# Printed per case and binary: instructions per request (all threads of the
# bridge, counted between two callgrind_control calls around the load) and
# system calls per request with the most frequent ones.
set -euo pipefail
# shellcheck source=bench/proxy/bridge.sh
source "$(dirname "$0")/bridge.sh"

REQUESTS=${REQUESTS:-4000}
[ $# -gt 0 ] || set -- build/bridge/src/karvel-bridge
require_tools valgrind callgrind_control strace h2load nginx curl

work=$(mktemp -d /tmp/karvel-proxy-instr-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_upstream "$work"
  sleep 0.3
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

# One upstream worker: the load is one client at a time.
serve_1k_upstream "$work" 1

# The pid of the bridge itself below the launcher (valgrind, unshare, sh).
bridge_process() {
  local pid=$1
  for _ in $(seq 50); do
    local found
    found=$(pgrep -f -n "karvel-bridge -q -q" -P "$pid" 2>/dev/null || true)
    if [ -z "$found" ]; then found=$(pgrep -n -P "$pid" 2>/dev/null || true); fi
    if [ -z "$found" ]; then echo "$pid"; return; fi
    pid=$found
  done
  echo "$pid"
}

load() {
  local case=$1 port=$2 n=$3
  case $case in
    h1x1) h2load --h1 -c 1 -n "$n" "http://127.0.0.1:$port/1k.bin" ;;
    h1x8) h2load --h1 -c 8 -t 1 -n "$n" "http://127.0.0.1:$port/1k.bin" ;;
    h2cx1) h2load -c 1 -m 10 -n "$n" "http://127.0.0.1:$port/1k.bin" ;;
  esac >"$work/logs/h2load.log" 2>&1
  grep -q "$n succeeded" "$work/logs/h2load.log" || { echo "load $case failed:" >&2; cat "$work/logs/h2load.log" >&2; exit 1; }
}

printf '%-8s %-40s %14s %12s  %s\n' case binary "instr/request" "calls/req" "most frequent calls per request"
for bridge in "$@"; do
  # Instructions: the bridge under callgrind, counters zeroed before and
  # dumped after each case's load.
  port=$(free_port)
  start_bridge_under() {
    local launch=(valgrind --tool=callgrind --callgrind-out-file="$work/cg.out.%p" "$bridge" -q -q)
    if [ ! -d /run/codesysextension ]; then
      launch=(unshare -m --propagation private sh -c \
        'mount -t tmpfs tmpfs /run && mkdir /run/codesysextension && exec "$0" "$@"' "${launch[@]}")
    fi
    # The allocator setting the bridge would otherwise restart itself for is
    # given (valgrind stands in for the allocator anyway), so that it stays
    # under valgrind.
    GLIBC_TUNABLES=glibc.malloc.tcache_count=0 \
      PROXY_PORT=$port CODESYS_HTTP_WEBSERVER_PORT=$up_port CODESYS_ADDRESS=127.0.0.1 NO_COLOR=1 \
      setsid "${launch[@]}" >"$work/logs/bridge-cg.log" 2>&1 </dev/null &
    launcher=$!
    for _ in $(seq 300); do curl -fs -o /dev/null "http://127.0.0.1:$port/fallback" && return 0; sleep 0.1; done
    echo "the bridge does not answer under valgrind" >&2; cat "$work/logs/bridge-cg.log" >&2; exit 1
  }
  start_bridge_under
  pids+=("$launcher")
  vg_pid=$(bridge_process "$launcher")
  declare -A instr=()
  for case in h1x1 h1x8 h2cx1; do
    load "$case" "$port" 200
    callgrind_control -z "$vg_pid" >/dev/null 2>&1
    load "$case" "$port" "$REQUESTS"
    rm -f "$work"/cg.out.*.*
    callgrind_control -d "$vg_pid" >/dev/null 2>&1
    total=$(cat "$work"/cg.out.*.[0-9]* 2>/dev/null | awk '/^(summary|totals):/ { s += $2 } END { print s + 0 }')
    instr[$case]=$((total / REQUESTS))
  done
  kill "$vg_pid" 2>/dev/null || true
  wait "$launcher" 2>/dev/null || true

  # System calls: the bridge as it runs, strace attached around each load.
  port=$(free_port)
  start_bridge "$bridge" "$port" "$up_port" "$work/logs/bridge.log"
  pids+=("$bridge_pid")
  pid=$(bridge_process "$bridge_pid")
  for case in h1x1 h1x8 h2cx1; do
    load "$case" "$port" 200
    strace -f -c -o "$work/strace.txt" -p "$pid" 2>/dev/null &
    tracer=$!
    sleep 0.5
    load "$case" "$port" "$REQUESTS"
    kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
    calls=$(awk '$NF == "total" { print $(NF - 2) }' "$work/strace.txt")
    top=$(awk -v n="$REQUESTS" 'NR > 2 && $1 ~ /^[0-9.]+$/ && $NF != "total" {
            c = ($5 ~ /^[0-9]+$/ && NF == 6) ? $4 : $4; printf "%s %.2f\n", $NF, $4 / n }' "$work/strace.txt" |
          sort -k2 -gr | head -5 | awk '{ printf "%s %s  ", $1, $2 }')
    printf '%-8s %-40s %14s %12s  %s\n' "$case" "$(basename "$bridge")" "${instr[$case]}" \
      "$(awk -v c="$calls" -v n="$REQUESTS" 'BEGIN { printf "%.2f", c / n }')" "$top"
  done
  kill "$bridge_pid" 2>/dev/null || true
  wait "$bridge_pid" 2>/dev/null || true
done
