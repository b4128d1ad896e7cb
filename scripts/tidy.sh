#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the root) over the product's sources, or over the files given
# (paths or regular expressions): on demand, not part of the test command, as it takes minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/tidy
# A compile database of its own, configured only: clang's options, and no precompiled header, so
# that each file is checked with exactly the headers it includes.
cmake --preset clang -B "$build" -DCORVANE_PCH=OFF >/dev/null

if (($#)); then
  files=("$@")
else
  files=("^$PWD/src/.*\.cpp$")
fi
run_clang_tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14)
"$run_clang_tidy" -p "$build" -quiet -j "$(nproc)" "${files[@]}"
