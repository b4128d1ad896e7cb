#!/usr/bin/env bash
# Prints our MCP client's figures beside the official TypeScript SDK client's, measured in the
# same run against the same reference server: warm echo latency and cold start.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
entry="$root/tests/node/node_modules/@modelcontextprotocol/server-everything/dist/index.js"
if [[ ! -f "$entry" ]]; then (cd "$root/tests/node" && npm ci --no-audit --no-fund --loglevel=error); fi
if [[ ! -d "$root/bench/mcp/node_modules" ]]; then (cd "$root/bench/mcp" && npm ci --no-audit --no-fund --loglevel=error); fi
bench="$root/build/release/bench/mcp_client_bench"
if [[ ! -x "$bench" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j4 --target mcp_client_bench
fi
echo "MCP client, reference server-everything's echo tool ($(node --version), load $(cut -d' ' -f1 /proc/loadavg))"
# Two rounds in alternating order, so a change in the machine's load hits both clients alike.
for round in 1 2; do
  echo "round $round"
  if [[ $round == 1 ]]; then
    "$bench" "$entry" 2>/dev/null
    node "$root/bench/mcp/sdk_client.mjs" "$entry"
  else
    node "$root/bench/mcp/sdk_client.mjs" "$entry"
    "$bench" "$entry" 2>/dev/null
  fi
done
