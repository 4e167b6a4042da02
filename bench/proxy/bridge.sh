# Shared by the proxy's benchmark scripts (sourced): a free loopback port, and
# the bridge started on one.

# A free loopback port chosen by the kernel.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_bridge BRIDGE PROXY_PORT UPSTREAM_PORT LOG: starts the bridge with its
# proxy on PROXY_PORT in front of 127.0.0.1:UPSTREAM_PORT, its output in LOG,
# sets bridge_pid and returns once the proxy answers (1 if it does not).
#
# The bridge watches /run/codesysextension; where that folder is missing it
# runs in a private mount namespace with an empty one on a tmpfs. It runs in a
# session of its own, as each nginx does (they detach into one when they
# start) and as a service does: with the kernel's automatic task groups, a
# process sharing the session of the load generator competes with it for one
# group's share of the processors, which shifts the results by several percent.
start_bridge() {
  local bridge=$1 port=$2 upstream_port=$3 log=$4
  local launch=("$bridge" -q -q)
  if [ ! -d /run/codesysextension ]; then
    launch=(unshare -m --propagation private sh -c \
      'mount -t tmpfs tmpfs /run && mkdir /run/codesysextension && exec "$0" "$@"' "$bridge" -q -q)
  fi
  PROXY_PORT=$port CODESYS_HTTP_WEBSERVER_PORT=$upstream_port CODESYS_ADDRESS=127.0.0.1 NO_COLOR=1 \
    setsid "${launch[@]}" >"$log" 2>&1 </dev/null &
  bridge_pid=$!
  for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$port/fallback" && return 0; sleep 0.1; done
  curl -fs -o /dev/null "http://127.0.0.1:$port/fallback" && return 0
  echo "the bridge does not answer:" >&2
  cat "$log" >&2
  return 1
}

# require_tools TOOL...: exits with 2, naming the first missing tool.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
      { echo "missing $tool: run scripts/install-deps.sh --bench" >&2; exit 2; }
  done
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
}

# serve_1k_upstream WORK WORKERS: nginx with WORKERS worker processes serving
# a 1 KiB file (/1k.bin) from WORK/www on a free loopback port, up_port; its
# configuration is WORK/upstream.conf (stop it with stop_upstream WORK).
serve_1k_upstream() {
  local work=$1 workers=$2
  mkdir -p "$work/www" "$work/logs"
  head -c 1024 /dev/urandom >"$work/www/1k.bin"
  # nginx's workers run as an unprivileged user: let them read the file.
  chmod 755 "$work" "$work/www"
  chmod 644 "$work/www/1k.bin"
  up_port=$(free_port)
  cat >"$work/upstream.conf" <<CONF
worker_processes $workers; pid $work/upstream.pid; error_log $work/logs/upstream-error.log;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000; keepalive_timeout 120s;
       server { listen 127.0.0.1:$up_port; root $work/www; } }
CONF
  "$NGINX" -p "$work" -c "$work/upstream.conf"
}

stop_upstream() {
  [ -f "$1/upstream.conf" ] && "$NGINX" -p "$1" -c "$1/upstream.conf" -s quit 2>/dev/null || true
}
