#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says; lists the differences
# and fails when there are any. With --fix, formats those files in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check-format: $clang_format not found (bash scripts/install-deps.sh installs it)" >&2
  exit 2
fi

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
((${#files[@]})) || exit 0

if [[ "${1:-}" == "--fix" ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$clang_format" -i --style=file
  exit 0
fi

# A dry run reports each difference as "<file>:<line>:<col>: error: ..."; keep the file names.
report=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 20 -P "$(nproc)" "$clang_format" --dry-run -Werror --style=file 2>&1 || true)
mapfile -t unformatted < <(
  grep -oE '^[^[:space:]:][^:]*:[0-9]+:[0-9]+: error: code should be clang-formatted' \
    <<<"$report" | cut -d: -f1 | sort -u)
if [[ -n "$report" && ${#unformatted[@]} -eq 0 ]]; then
  echo "$report" >&2  # clang-format failed in another way
  exit 2
fi
if ((${#unformatted[@]})); then
  echo "check-format: ${#unformatted[@]} file(s) differ from .clang-format:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "First differences:" >&2
  head -n 20 <<<"$report" >&2
  echo "Fix with: bash scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
