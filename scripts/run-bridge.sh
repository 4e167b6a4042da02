#!/usr/bin/env bash
# Starts the built karvel-bridge; `make run` calls it.
# Usage: scripts/run-bridge.sh <build-dir> [karvel-bridge arguments...]
#
# On the device, where the runtime extension's folder /run/codesysextension
# exists, the bridge runs as it is. Elsewhere the same program runs in a
# device sandbox (device-sandbox.sh): a private mount namespace with the
# events folder and the run LEDs simulated. As root the namespace is a plain
# mount namespace; otherwise it lives in a user namespace of its own.
set -euo pipefail

build=${1:?usage: scripts/run-bridge.sh <build-dir> [karvel-bridge arguments...]}
shift

if [ -e /run/codesysextension ]; then
  exec "$build/bridge/src/karvel-bridge" "$@"
fi

if [ "$(id -u)" = 0 ]; then
  namespace=(unshare --mount --propagation private)
else
  namespace=(unshare --user --map-root-user --mount --propagation private)
fi
# The sandbox needs to mount a tmpfs; try it once in a namespace of its own.
if ! error=$("${namespace[@]}" mount -n -t tmpfs karvel-sandbox /run 2>&1); then
  cat >&2 <<EOF
There is no /run/codesysextension here, so the bridge is to run in a device sandbox: a private
mount namespace, which could not be made (${error//$'\n'/ }).
It needs root (sudo scripts/run-bridge.sh $build) or unprivileged user namespaces (sysctl
kernel.unprivileged_userns_clone=1; on Ubuntu also kernel.apparmor_restrict_unprivileged_userns=0);
in a container, also the capability SYS_ADMIN.
EOF
  exit 1
fi
exec "${namespace[@]}" "$(dirname "$0")/device-sandbox.sh" "$build" "$@"
