#!/usr/bin/env bash
# Installs the Debian packages the project needs, only when something is missing.
# Usage: scripts/install-deps.sh [--test] [--bench]
#   (no flag)  what building and running the programs needs
#   --test     also what the test suite needs (real HTTP, HTTP/2 and WebSocket peers, clang for fuzzing)
#   --bench    also the load tools and the reference proxy of the benchmarks
#   --cross    also the aarch64 cross compiler, the :arm64 libraries and user-mode emulation
set -euo pipefail

want_test=0
want_bench=0
want_cross=0
for arg in "$@"; do
  case "$arg" in
    --test) want_test=1 ;;
    --bench) want_bench=1; want_test=1 ;;
    --cross) want_cross=1 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

# util-linux and mount: unshare and mount for the device sandbox of `make run`.
packages=(build-essential g++ cmake ninja-build pkg-config
          libboost1.81-dev libnghttp2-dev libfmt-dev util-linux mount)
if [ "$want_test" = 1 ]; then
  packages+=(libgtest-dev libgmock-dev curl nghttp2-client nodejs npm clang libclang-rt-14-dev
             procps chromium python3)
fi
if [ "$want_bench" = 1 ]; then
  packages+=(libbenchmark-dev wrk nginx-light)
fi
if [ "$want_cross" = 1 ]; then
  packages+=(g++-aarch64-linux-gnu qemu-user-static
             libboost1.81-dev:arm64 libnghttp2-dev:arm64 libfmt-dev:arm64
             libgtest-dev:arm64 libgmock-dev:arm64)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# nodesource's nodejs bundles npm; do not ask apt for a second one then.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = npm ] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  if [ "$want_cross" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The WebSocket client and server of the relay's tests: the ws package on Node.js.
if [ "$want_test" = 1 ]; then
  ws_peer="$(cd "$(dirname "$0")/.." && pwd)/bridge/src/codesys_visu_proxy/testing/ws_peer"
  if [ ! -f "$ws_peer/node_modules/ws/package.json" ]; then
    (cd "$ws_peer" && npm install --no-audit --no-fund --loglevel=error)
  fi
fi
