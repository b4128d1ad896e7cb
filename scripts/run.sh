#!/usr/bin/env bash
# Installs what is missing, builds the release and starts the program. Arguments go to it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
if [[ -x build/release/src/app/ws_sidecar ]]; then
  exec build/release/src/app/ws_sidecar "$@"
fi
exec build/release/src/app/corvane-edge "$@"
