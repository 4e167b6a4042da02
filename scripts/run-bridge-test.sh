#!/usr/bin/env bash
# `make run` on a machine without the device's runtime, end to end: the
# script that `make run` calls runs the built bridge in its device sandbox, in
# a session (and process group) of its own, on a free proxy port. Once the
# page answers, the five registrations have succeeded and the run LED has
# gone through one cycle of the fake runtime, SIGINT to the process group
# must end it with the bridge's graceful stop, leaving no process and no
# mount behind.
# Usage: run-bridge-test.sh <build-dir>; exit 77 (skipped) where the sandbox
# cannot be made.
set -uo pipefail

build=$(cd "$1" && pwd)
scripts=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp)
pid=""

skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  echo "--- output of run-bridge.sh:"
  cat "$out"
  exit 1
}
cleanup() {
  # Only after a failure is anything of the session still there.
  [ -n "$pid" ] && pkill -KILL -s "$pid" 2>/dev/null
  rm -f "$out"
}
trap cleanup EXIT

# Waits up to $1 seconds until the command after it succeeds.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

[ -e /run/codesysextension ] &&
  skip "this machine has /run/codesysextension, so make run starts the bridge without a sandbox"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
proxy_port=$(free_port)
# Nothing listens there: the proxy answers with its fallback page.
upstream_port=$(free_port)

NO_COLOR=1 PROXY_PORT=$proxy_port CODESYS_HTTP_WEBSERVER_PORT=$upstream_port \
  setsid "$scripts/run-bridge.sh" "$build" </dev/null >"$out" 2>&1 &
pid=$!

in_own_session() { [ "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid" ]; }
wait_until 10 in_own_session || fail "run-bridge.sh did not start in a session of its own"

ended() { ! kill -0 "$pid" 2>/dev/null || [[ $(ps -o stat= -p "$pid") == Z* ]]; }
started() { grep -q "^Device sandbox:" "$out" || ended; }
wait_until 30 started
grep -q "mount namespace, which could not be made" "$out" && skip "$(tr '\n' ' ' <"$out")"
grep -q "Open http://127.0.0.1:$proxy_port/ -- Ctrl-C stops." "$out" || fail "no address to open"

page_answers() {
  local page
  page=$(curl -s --max-time 5 "http://127.0.0.1:$proxy_port/") &&
    [[ $page == *"No CODESYS Visualization/WebVisu deployed"* ]]
}
wait_until 30 page_answers || fail "the fallback page did not answer on port $proxy_port"

registered() {
  local event
  for event in CmpAppEvtExitDone CmpAppEvtResetDone CmpAppEvtStateChanged CmpAppEvtCmpAppException \
    CmpDeviceEvtCmpDeviceInteractiveLogin; do
    grep -q "Registration for '$event' succeeded" "$out" || return 1
  done
}
wait_until 30 registered || fail "not every registration succeeded"

# One cycle of the fake runtime: running, stopped, exception, gone.
led_cycle_shown() {
  [[ "$(sed -n 's/^run LED: //p' "$out" | head -5 | tr '\n' ' ')" == "off green orange red off " ]]
}
wait_until 60 led_cycle_shown || fail "the run LED did not show off, green, orange, red, off"

bridge=$(pgrep -s "$pid" -x karvel-bridge) || fail "no karvel-bridge in the session"
sandbox_namespace=$(readlink "/proc/$bridge/ns/mnt")
[ "$sandbox_namespace" != "$(readlink /proc/self/ns/mnt)" ] || fail "the bridge runs in the machine's own mount namespace"

kill -INT -- "-$pid"
wait_until 60 ended || fail "still running 60 s after SIGINT"
wait "$pid"
status=$?
[ "$status" = 0 ] || fail "run-bridge.sh ended with status $status"
grep -q "Service stopped gracefully.$" "$out" || fail "no graceful stop in the bridge's log"

left=$(pgrep -s "$pid") && fail "processes left running: $left"
for namespace in /proc/[0-9]*/ns/mnt; do
  [ "$(readlink "$namespace" 2>/dev/null)" = "$sandbox_namespace" ] &&
    fail "${namespace%/ns/mnt} is left in the sandbox's mount namespace"
done
[ -e /run/codesysextension ] && fail "/run/codesysextension is left on the machine"
grep -q karvel-sandbox /proc/self/mountinfo && fail "a sandbox mount is left on the machine"
pid=""
echo "passed"
