#!/usr/bin/env bash
# The bridge's proxy port over HTTP/2 with prior knowledge, under hostile
# input: its resident memory under the HPACK header bomb, then its
# conformance by the public h2spec suite (146 cases), on a bridge started on a
# free loopback port.
#
#   bench/proxy/h2c_hostile.sh [build-dir]      (default: build)
#
# Environment: H2SPEC_DIR (the h2spec source and its build script; default
# ../shared/tools/h2spec beside the repository), H2SPEC_OUT (where it is
# built; default /tmp/h2spec-build), BRIDGE (the karvel-bridge binary;
# default <build-dir>/bridge/src/karvel-bridge), BOMBS (connections that send
# the bomb at once; default 4).
#
# The bomb: a 4,000-byte field put into the HPACK dynamic table once, then
# 147,000 one-byte references to it in HEADERS and CONTINUATION frames (147
# KiB on the wire, 588 MB decoded). Printed: how each connection ended, and
# the bridge's resident memory idle, at its peak (VmHWM, since its start) and
# after.
#
# Then h2spec's own report, and a last line with the cases passed and failed.
# Exits 0 when every case passes but 3.5/2 (a connection preface that is not
# HTTP/2's: the port also serves HTTP/1, so such bytes are read as an HTTP/1
# request), 1 otherwise.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/proxy/bridge.sh
source "$here/bridge.sh"

repo="$(cd "$here/../.." && pwd)"
build_dir=${1:-build}
BRIDGE=${BRIDGE:-$build_dir/bridge/src/karvel-bridge}
H2SPEC_DIR=${H2SPEC_DIR:-$repo/../shared/tools/h2spec}
H2SPEC_OUT=${H2SPEC_OUT:-/tmp/h2spec-build}
BOMBS=${BOMBS:-4}

[ -x "$BRIDGE" ] || { echo "no bridge binary at $BRIDGE (build karvel-bridge first)" >&2; exit 2; }
[ -x "$H2SPEC_DIR/build.sh" ] || { echo "no h2spec build script in $H2SPEC_DIR" >&2; exit 2; }

# The build script installs the Go packages it needs and builds the suite's
# command; where the stored source has no command package, the copy it made
# gets this script's own entry (h2spec_main.go) and is built the same way.
if ! h2spec=$("$H2SPEC_DIR/build.sh" "$H2SPEC_OUT" 2>"$H2SPEC_OUT.log"); then
  tree="$H2SPEC_OUT/gopath/src/github.com/summerwind/h2spec"
  [ -d "$tree" ] || { cat "$H2SPEC_OUT.log" >&2; exit 2; }
  mkdir -p "$tree/cmd/h2spec"
  cp "$here/h2spec_main.go" "$tree/cmd/h2spec/main.go"
  (cd "$tree" && GO111MODULE=off GOPATH="$H2SPEC_OUT/gopath:/usr/share/gocode" GOPROXY=off GOFLAGS= \
    GOCACHE="$H2SPEC_OUT/gocache" go build -o "$H2SPEC_OUT/h2spec" ./cmd/h2spec)
  h2spec="$H2SPEC_OUT/h2spec"
fi

work=$(mktemp -d /tmp/karvel-h2c-hostile-XXXXXX)
bridge_pid=""
cleanup() {
  [ -n "$bridge_pid" ] && kill "$bridge_pid" 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
# Nothing listens upstream: every proxied request gets the fallback page,
# which is all h2spec needs of an answer.
start_bridge "$BRIDGE" "$port" "$(free_port)" "$work/bridge.log"
status_kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$bridge_pid/status"; }

idle=$(status_kib VmRSS)
python3 - "$port" "$BOMBS" <<'PY'
import socket, struct, sys, threading
port, count = int(sys.argv[1]), int(sys.argv[2])

def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

def literal(name, value):  # without indexing, literal name; short strings only
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value

block = (literal(b":method", b"GET") + literal(b":scheme", b"http") + literal(b":path", b"/bomb") +
         literal(b":authority", b"127.0.0.1"))
# With incremental indexing: the first dynamic table entry (index 62).
block += b"\x40" + b"\x06x-bomb" + b"\x7f" + bytes([(4000 - 127) % 128 | 0x80, (4000 - 127) // 128]) + b"b" * 4000
block += b"\xbe" * 147000
frames = b""
for at in range(0, len(block), 16384):
    first, last = at == 0, at + 16384 >= len(block)
    frames += frame(0x1 if first else 0x9, (0x1 if first else 0) | (0x4 if last else 0), 1, block[at:at + 16384])

results = [None] * count
def attack(i):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(30)
    try:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, b"") + frames)
    except OSError:
        pass  # closed by the bridge while the rest was still going out
    received = b""
    try:
        while chunk := s.recv(65536):
            received += chunk
    except OSError:
        pass
    outcome = "closed without GOAWAY"
    while len(received) >= 9:
        length = int.from_bytes(received[:3], "big")
        if received[3] == 0x7:
            outcome = "GOAWAY error code %d" % int.from_bytes(received[13:17], "big")
        received = received[9 + length:]
    results[i] = outcome
threads = [threading.Thread(target=attack, args=(i,)) for i in range(count)]
for t in threads: t.start()
for t in threads: t.join()
for i, outcome in enumerate(results):
    print("header bomb, connection %d: %s" % (i + 1, outcome))
PY
echo "bridge resident memory: idle $idle KiB, peak $(status_kib VmHWM) KiB, after the bombs $(status_kib VmRSS) KiB"
curl -fs -o /dev/null --http2-prior-knowledge "http://127.0.0.1:$port/fallback" &&
  curl -fs -o /dev/null "http://127.0.0.1:$port/fallback" && echo "the next h2c and HTTP/1.1 requests: answered"

"$h2spec" -h 127.0.0.1 -p "$port" -j "$work/report.xml" || true

# The cases by section and number (http2/5.1/9 is the ninth case of 5.1).
python3 - "$work/report.xml" <<'PY'
import sys
import xml.etree.ElementTree as ET
allowed = {"http2/3.5/2"}
passed, failed = 0, []
for suite in ET.parse(sys.argv[1]).getroot().iter("testsuite"):
    for number, case in enumerate(suite.iter("testcase"), start=1):
        name = f"{case.get('package')}/{number}"
        if case.find("failure") is not None or case.find("error") is not None:
            failed.append(f"{name} ({case.get('classname')})")
        elif case.find("skipped") is None:
            passed += 1
print(f"h2spec: {passed} passed, {len(failed)} failed" + (": " + "; ".join(failed) if failed else ""))
sys.exit(0 if all(f.split(" ")[0] in allowed for f in failed) else 1)
PY
