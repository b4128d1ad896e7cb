#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs
# every test and ends with the test runner's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Test peers (real MCP servers, a real WebSocket client), pinned by their package-lock.
for dir in tests/node; do
  if [[ -f "$dir/package-lock.json" ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug
