#!/usr/bin/env bash
# Runs the soak: the release ws_sidecar under mixed load (default 10 minutes; --quick: 60 s),
# printing its resources as it goes and the end checks; exit status 0 when they all hold.
# Builds nothing: build the release first (cmake --preset release && cmake --build --preset
# release --target ws_sidecar soak). Arguments go to the soak program (--minutes N, --quick,
# --log FILE, ...). Everything it opens is on loopback; where an unprivileged network namespace
# is allowed it runs in one with only loopback up.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
if [[ ! -x $build/bench/soak || ! -x $build/src/app/ws_sidecar ]]; then
  echo "missing $build/bench/soak or $build/src/app/ws_sidecar: build the release first" >&2
  exit 1
fi
if [[ ! -d tests/node/node_modules ]]; then
  (cd tests/node && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
cmd=("$build/bench/soak" --ws-sidecar "$build/src/app/ws_sidecar" "$@")
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "${cmd[@]}"
fi
exec "${cmd[@]}"
