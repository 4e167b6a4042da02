#!/usr/bin/env bash
# Load benchmark of the bridge's visualization proxy, side by side with the
# same upstream reached directly and through nginx as a reverse proxy with the
# same keep-alive pool (32 idle connections).
#
#   bench/proxy/run.sh [build-dir]      (default: build)
#
# Environment: DURATION (seconds per wrk run, default 10), CONNECTIONS
# (default 64), ROUNDS (alternating runs of the paths in each case, default
# 3; medians are compared, CPU and connections summed),
# H2_REQUESTS (h2load requests per run, default 200000),
# BRIDGE (the karvel-bridge binary; default <build-dir>/bridge/src/karvel-bridge).
#
# Upstream: nginx serving two static files (1 KiB and 64 KiB) on loopback,
# HTTP/1.1 on one port and HTTP/2 with prior knowledge on another. Measured:
#   - wrk, CONNECTIONS connections, 1 KiB and 64 KiB bodies over HTTP/1.1:
#     requests/s direct, through the bridge, through nginx; ratios;
#   - h2load over h2c (prior knowledge), 1 KiB, CONNECTIONS connections with
#     10 streams each: requests/s and p99 latency of the same three paths;
#   - wrk on one connection, 1 KiB: the median latency of each path and what
#     the bridge and nginx add to the direct one;
#   - CPU time per request (µs, user + system) of the bridge and of nginx as
#     proxy, from /proc;
#   - upstream connections opened by the bridge and by nginx (from the
#     upstream's log);
#   - the bridge's resident memory idle and at its peak under load.
set -euo pipefail
# shellcheck source=bench/proxy/bridge.sh
source "$(dirname "$0")/bridge.sh"

build_dir=${1:-build}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
H2_REQUESTS=${H2_REQUESTS:-200000}
ROUNDS=${ROUNDS:-3}
BRIDGE=${BRIDGE:-$build_dir/bridge/src/karvel-bridge}

require_tools wrk h2load nginx curl
[ -x "$BRIDGE" ] || { echo "no bridge binary at $BRIDGE (build karvel-bridge first)" >&2; exit 2; }

work=$(mktemp -d /tmp/karvel-proxy-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for conf in "$work"/*.conf; do [ -f "$conf" ] && "$NGINX" -p "$work" -c "$conf" -s quit 2>/dev/null || true; done
  sleep 0.3
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c 65536 /dev/urandom >"$work/www/64k.bin"
# nginx's workers run as an unprivileged user: let them read the files.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/"*.bin

up_port=$(free_port); up_h2_port=$(free_port)
ngx_port=$(free_port); ngx_h2_port=$(free_port)
bridge_port=$(free_port)

cat >"$work/upstream.conf" <<CONF
worker_processes 2;
pid $work/upstream.pid;
error_log $work/logs/upstream-error.log;
events { worker_connections 4096; }
http {
  log_format conn '\$connection';
  access_log $work/logs/upstream-access.log conn buffer=64k flush=1s;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$up_port;
    listen 127.0.0.1:$up_h2_port http2;
    root $work/www;
  }
}
CONF

cat >"$work/proxy.conf" <<CONF
worker_processes auto;
pid $work/proxy.pid;
error_log $work/logs/proxy-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  upstream codesys { server 127.0.0.1:$up_port; keepalive 32; keepalive_timeout 60s; }
  server {
    listen 127.0.0.1:$ngx_port;
    listen 127.0.0.1:$ngx_h2_port http2;
    location / {
      proxy_pass http://codesys;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF

"$NGINX" -p "$work" -c "$work/upstream.conf"
"$NGINX" -p "$work" -c "$work/proxy.conf"

start_bridge "$BRIDGE" "$bridge_port" "$up_port" "$work/logs/bridge.log" || { pids+=("$bridge_pid"); exit 1; }
pids+=("$bridge_pid")

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# CPU ticks (user + system) of the given processes.
cpu_ticks() { local t=0; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
nginx_proxy_pids() { pgrep -P "$(cat "$work/proxy.pid")" | tr '\n' ' '; }
hz=$(getconf CLK_TCK)

idle_rss=$(rss_kib "$bridge_pid")

# wrk: prints requests/s and the request count.
run_wrk() {
  local out; out=$(wrk -t4 -c"$CONNECTIONS" -d"${DURATION}s" --latency "$1")
  local rps; rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  local count; count=$(awk '/requests in/ {print $1}' <<<"$out")
  local p99; p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then echo "wrk $1: $(grep Non-2xx <<<"$out")" >&2; fi
  echo "$rps $count $p99"
}
# h2load: prints requests/s, the requests that succeeded and the p99 latency
# (ms) from its per-request log.
run_h2load() {
  local log="$work/logs/h2load-requests.tsv"
  local out; out=$(h2load -n "$H2_REQUESTS" -c "$CONNECTIONS" -m 10 -t 4 --log-file="$log" "$1" 2>&1)
  echo "$out" >>"$work/logs/h2load.log"
  local rps; rps=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out")
  local ok; ok=$(awk '/^requests:/ {print $8}' <<<"$out")
  local p99; p99=$(cut -f3 "$log" | sort -n | awk '{ v[NR] = $1 } END { printf "%.2fms", v[int(NR * 0.99)] / 1000 }')
  echo "$rps $ok $p99"
}
# wrk on one connection: the median latency in µs.
median_us() {
  wrk -t1 -c1 -d"${DURATION}s" --latency "$1" | awk '$1 == "50%" {
    v = $2; unit = v; gsub(/[0-9.]/, "", unit); sub(/[a-z]+$/, "", v)
    print (unit == "us" ? v : unit == "ms" ? v * 1000 : v * 1000000) }'
}
# A wrk latency ("812.00us", "4.46ms", "1.02s") in ms.
to_ms() {
  awk -v v="$1" 'BEGIN { u = v; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v)
    printf "%.2f", (u == "us" ? v / 1000 : u == "ms" ? v : v * 1000) }'
}
# One wrk run through a proxy at the URL, whose processes are the other
# arguments: prints requests/s, the request count, the p99 latency (ms), the
# processes' CPU ticks and the upstream connections opened meanwhile.
proxy_round() {
  local url=$1 t0 t1 rps count p99
  shift
  t0=$(cpu_ticks "$@")
  : >"$work/logs/upstream-access.log"; "$NGINX" -p "$work" -c "$work/upstream.conf" -s reopen
  read -r rps count p99 < <(run_wrk "$url")
  t1=$(cpu_ticks "$@")
  sleep 1.2
  echo "$rps $count $(to_ms "$p99") $((t1 - t0)) $(sort -u "$work/logs/upstream-access.log" | wc -l)"
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
per_request_us() { awk -v t="$1" -v n="$2" -v hz="$hz" 'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "n/a" }'; }

printf '%-34s %12s %12s %12s %10s %10s\n' "case" "direct r/s" "bridge r/s" "nginx r/s" "bridge/dir" "bridge/ngx"
declare -A cpu_bridge cpu_nginx
for size in 1k 64k; do
  path="/$size.bin"
  read -r d_rps _ _ < <(run_wrk "http://127.0.0.1:$up_port$path")
  b_runs="" n_runs="" b_p99s="" n_p99s=""
  b_ticks=0 b_total=0 n_ticks=0 n_total=0 upstream_conns=0 nginx_upstream_conns=0
  for _ in $(seq "$ROUNDS"); do
    read -r rps count p99 ticks conns < <(proxy_round "http://127.0.0.1:$bridge_port$path" "$bridge_pid")
    b_runs+=" $rps" b_p99s+=" $p99" b_ticks=$((b_ticks + ticks)) b_total=$((b_total + count))
    upstream_conns=$((upstream_conns + conns))
    # shellcheck disable=SC2046 # one argument per nginx worker
    read -r rps count p99 ticks conns < <(proxy_round "http://127.0.0.1:$ngx_port$path" $(nginx_proxy_pids))
    n_runs+=" $rps" n_p99s+=" $p99" n_ticks=$((n_ticks + ticks)) n_total=$((n_total + count))
    nginx_upstream_conns=$((nginx_upstream_conns + conns))
  done
  cpu_bridge[$size]=$(per_request_us "$b_ticks" "$b_total")
  cpu_nginx[$size]=$(per_request_us "$n_ticks" "$n_total")
  b_rps=$(median <<<"$b_runs") n_rps=$(median <<<"$n_runs")
  printf '%-34s %12s %12s %12s %10s %10s\n' "wrk http/1.1 $size x$CONNECTIONS" "$d_rps" "$b_rps" "$n_rps" \
    "$(ratio "$b_rps" "$d_rps")" "$(ratio "$b_rps" "$n_rps")"
  echo "    runs r/s: bridge$b_runs; nginx$n_runs"
  echo "    p99 latency (median of runs): bridge $(median <<<"$b_p99s")ms, nginx $(median <<<"$n_p99s")ms;" \
    "runs: bridge$b_p99s; nginx$n_p99s"
  echo "    upstream connections opened: bridge $upstream_conns, nginx $nginx_upstream_conns"
done

# HTTP/2: ROUNDS alternating h2load runs of the three paths; medians compared.
d_runs="" b_runs="" n_runs="" b_p99s="" n_p99s="" b_ticks=0 b_total=0 n_ticks=0 n_total=0 h2_expected=0
for _ in $(seq "$ROUNDS"); do
  read -r rps _ _ < <(run_h2load "http://127.0.0.1:$up_h2_port/1k.bin")
  d_runs+=" $rps"
  t0=$(cpu_ticks "$bridge_pid")
  read -r rps ok p99 < <(run_h2load "http://127.0.0.1:$bridge_port/1k.bin")
  t1=$(cpu_ticks "$bridge_pid")
  b_runs+=" $rps" b_p99s+=" ${p99%ms}" b_ticks=$((b_ticks + t1 - t0)) b_total=$((b_total + ok))
  np=$(nginx_proxy_pids)
  t0=$(cpu_ticks $np)
  read -r rps ok p99 < <(run_h2load "http://127.0.0.1:$ngx_h2_port/1k.bin")
  t1=$(cpu_ticks $np)
  n_runs+=" $rps" n_p99s+=" ${p99%ms}" n_ticks=$((n_ticks + t1 - t0)) n_total=$((n_total + ok))
  h2_expected=$((h2_expected + H2_REQUESTS))
done
cpu_bridge[h2]=$(per_request_us "$b_ticks" "$b_total")
cpu_nginx[h2]=$(per_request_us "$n_ticks" "$n_total")
d_rps=$(median <<<"$d_runs") b_rps=$(median <<<"$b_runs") n_rps=$(median <<<"$n_runs")
printf '%-34s %12s %12s %12s %10s %10s\n' "h2load h2c 1k x$CONNECTIONS m10" "$d_rps" "$b_rps" "$n_rps" \
  "$(ratio "$b_rps" "$d_rps")" "$(ratio "$b_rps" "$n_rps")"
echo "    runs r/s: bridge$b_runs; nginx$n_runs"
echo "    p99 latency (median of runs): bridge $(median <<<"$b_p99s")ms, nginx $(median <<<"$n_p99s")ms;" \
  "runs: bridge$b_p99s; nginx$n_p99s"
echo "    requests succeeded: bridge $b_total, nginx $n_total of $h2_expected"
[ "$b_total" = "$h2_expected" ] || { echo "h2load output:"; grep -E "requests:|status codes|errored" "$work/logs/h2load.log"; }

# One connection: ROUNDS alternating wrk runs of the three paths. What a proxy
# adds is taken in each round against that round's direct run; the medians
# over the rounds are reported.
d_meds="" b_meds="" n_meds="" b_added="" n_added=""
added() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", a - b }'; }
for _ in $(seq "$ROUNDS"); do
  d=$(median_us "http://127.0.0.1:$up_port/1k.bin")
  b=$(median_us "http://127.0.0.1:$bridge_port/1k.bin")
  n=$(median_us "http://127.0.0.1:$ngx_port/1k.bin")
  d_meds+=" $d" b_meds+=" $b" n_meds+=" $n"
  b_added+=" $(added "$b" "$d")" n_added+=" $(added "$n" "$d")"
done
echo "wrk http/1.1 1k x1: median latency (median of runs) direct $(median <<<"$d_meds") µs," \
  "bridge $(median <<<"$b_meds") µs, nginx $(median <<<"$n_meds") µs;" \
  "added (median of rounds): bridge $(median <<<"$b_added") µs, nginx $(median <<<"$n_added") µs"
echo "    added per round: bridge$b_added; nginx$n_added"
echo
echo "CPU per request (user + system, µs):"
for k in 1k 64k h2; do echo "  $k: bridge ${cpu_bridge[$k]}, nginx ${cpu_nginx[$k]}"; done
echo "Bridge resident memory: idle $idle_rss KiB, peak under load $(hwm_kib "$bridge_pid") KiB"
