#!/usr/bin/env bash
# Benchmarks the sidecar's server against a minimal Node.js `ws` server and prints the table.
# Builds nothing: build the release first (cmake --preset release && cmake --build --preset
# release -j4). Extra arguments go to sidecar_bench (e.g. --seconds 5).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
if [[ ! -x $build/bench/sidecar_bench || ! -x $build/src/app/ws_sidecar ]]; then
  echo "missing $build/bench/sidecar_bench or $build/src/app/ws_sidecar: build the release first" >&2
  exit 1
fi
(cd bench/sidecar && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
exec "$build/bench/sidecar_bench" --ws-sidecar "$build/src/app/ws_sidecar" \
  --node-server bench/sidecar/server.js "$@"
