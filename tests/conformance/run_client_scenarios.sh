#!/usr/bin/env bash
# Runs every client scenario of the pinned MCP conformance suite (tests/node) against our MCP
# client through its driver program: mcp_conformance_client. Scenarios listed in
# expected-failures.yml may fail; any other failure fails the run (a scenario that failed is run
# once more on its own first, as a loaded machine can make a timing check late).
#
# The suite's scenario servers listen on every interface, so the suite runs in a network
# namespace with only loopback up. Where that cannot be made, the run is skipped (exit 77) with
# the reason printed.
set -uo pipefail
driver="${1:?usage: run_client_scenarios.sh <path of mcp_conformance_client>}"
here="$(cd "$(dirname "$0")" && pwd)"
node_dir="$here/../node"
suite_js="$node_dir/node_modules/@modelcontextprotocol/conformance/dist/index.js"
baseline="$here/expected-failures.yml"

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[[ -x "$driver" ]] || { echo "no driver program at $driver"; exit 1; }
command -v node >/dev/null || skip "node is not installed"
[[ -f "$suite_js" ]] || skip "the conformance suite is not installed: run 'npm ci' in tests/node"
command -v unshare >/dev/null || skip "unshare is missing (util-linux)"
command -v ip >/dev/null || skip "ip is missing (iproute2), needed to bring up loopback in the namespace"
if ! unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  skip "cannot make a network namespace (unshare -n needs root or unprivileged user namespaces);" \
       "the suite's servers listen on every interface and may only run in one"
fi

# The suite needs fs.globSync, which Node 20 lacks; the shim adds it.
suite="node --import $node_dir/node20-globsync-shim.mjs $suite_js"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

run() {  # run <suite arguments...>; output in $out/log
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh $suite client --command "$driver" \
    --expected-failures "$baseline" -o "$out/results" "$@" >"$out/log" 2>&1
}

run --suite all
status=$?
sed -n '/=== SUITE SUMMARY ===/,$p' "$out/log"
if ((status == 0)); then
  exit 0
fi
if grep -q "Stale baseline entries" "$out/log"; then
  echo "A scenario listed in expected-failures.yml passes now: remove it from the list."
  exit 1
fi
unexpected=$(sed -n '/Unexpected failures/,/^$/p' "$out/log" | sed -n 's/^ *✗ *\([^:]*\).*/\1/p' | sort -u)
if [[ -z "$unexpected" ]]; then
  echo "The suite failed without naming a scenario:"
  tail -40 "$out/log"
  exit 1
fi
failed=0
for scenario in $unexpected; do
  echo "--- $scenario failed; running it once more on its own"
  if run --scenario "$scenario"; then
    echo "$scenario passed on its second run"
  else
    cat "$out/log"
    failed=1
  fi
done
exit $failed
