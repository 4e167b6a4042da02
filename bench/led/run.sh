#!/bin/sh
# Measures the event path of karvel-bridge: from an event record written on
# the events socket to the LED brightness writes it leads to.
#
#   bench/led/run.sh [events]        (default 2000; needs root for the
#                                     private mount namespace)
#
# Builds karvel-bridge and the benchmark in build-bench (release build, with
# benchmarks and tests) unless BUILD_DIR names another build folder. The fake
# LED folder goes to TMPDIR, /dev/shm (tmpfs) unless set.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
events=${1:-2000}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKARVEL_BENCH=ON -DKARVEL_TESTS=ON >/dev/null
cmake --build "$build" --target karvel-bridge led_event_latency -j"${JOBS:-3}"
TMPDIR=${TMPDIR:-/dev/shm} exec "$build/bench/led/led_event_latency" --events "$events"
