#!/usr/bin/env bash
# Installs what is missing, checks the formatting of every C++ file, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs every test and ends with the test
# runner's summary. A formatting difference fails it before the build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-format.sh
# Test peers (real MCP servers, a real WebSocket client), pinned by their package-lock.
for dir in tests/node; do
  if [[ -f "$dir/package-lock.json" ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug
