#!/usr/bin/env bash
# Installs what is missing and builds the release programs.
# Without arguments: starts the development service with its console page (127.0.0.1:4000, or the
# next free port) and ws_sidecar on its default port, and prints the page's address; Ctrl+C stops
# both. With arguments, or with --sidecar-only first: runs ws_sidecar alone, as a desktop front
# end starts it, with the remaining arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target ws_sidecar corvane-dev-service
app=build/release/src/app

if (($#)); then
  [[ "$1" == "--sidecar-only" ]] && shift
  exec "$app/ws_sidecar" "$@"
fi

"$app/ws_sidecar" &
sidecar=$!
"$app/corvane-dev-service" --port 4000 &
service=$!
stop() {
  trap - INT TERM
  kill -TERM "$sidecar" "$service" 2>/dev/null || true
  wait "$sidecar" "$service" 2>/dev/null || true
}
trap 'stop; exit 0' INT TERM
echo "Open the address of the \"Console:\" line in a browser; Ctrl+C stops both programs."
# Either program ending (a port it cannot have, a crash) ends the other too.
status=0
wait -n "$sidecar" "$service" || status=$?
stop
exit "$status"
