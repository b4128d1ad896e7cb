#!/usr/bin/env bash
# Prints our MCP client's figures beside the official TypeScript SDK client's, measured in the
# same run against the same reference server: warm echo latency and cold start over stdio, and
# warm echo latency and session start over Streamable HTTP on loopback.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
node_dir="$root/tests/node"
entry="$node_dir/node_modules/@modelcontextprotocol/server-everything/dist/index.js"
if [[ ! -f "$entry" ]]; then (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error); fi
if [[ ! -d "$root/bench/mcp/node_modules" ]]; then (cd "$root/bench/mcp" && npm ci --no-audit --no-fund --loglevel=error); fi
bench="$root/build/release/bench/mcp_client_bench"
if [[ ! -x "$bench" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j4 --target mcp_client_bench
fi
echo "MCP client, reference server-everything's echo tool ($(node --version), load $(cut -d' ' -f1 /proc/loadavg))"
# Two rounds in alternating order, so a change in the machine's load hits both clients alike.
for round in 1 2; do
  echo "stdio, round $round"
  if [[ $round == 1 ]]; then
    "$bench" "$entry" 2>/dev/null
    node "$root/bench/mcp/sdk_client.mjs" "$entry"
  else
    node "$root/bench/mcp/sdk_client.mjs" "$entry"
    "$bench" "$entry" 2>/dev/null
  fi
done

# The same server over Streamable HTTP. It would listen on every interface; the preloaded
# loopback_only.cjs keeps it on 127.0.0.1 and prints the port it got.
log="$(mktemp)"
PORT=0 node --require "$node_dir/loopback_only.cjs" "$entry" streamableHttp >/dev/null 2>"$log" &
server=$!
trap 'kill "$server" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$log")
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "${port:-}" ]] || { echo "server-everything did not start over HTTP:"; cat "$log"; exit 1; }
url="http://127.0.0.1:$port/mcp"
for round in 1 2; do
  echo "Streamable HTTP, round $round"
  if [[ $round == 1 ]]; then
    "$bench" --http "$url" 2>/dev/null
    node "$root/bench/mcp/sdk_client.mjs" --http "$url"
  else
    node "$root/bench/mcp/sdk_client.mjs" --http "$url"
    "$bench" --http "$url" 2>/dev/null
  fi
done
