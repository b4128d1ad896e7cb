#!/usr/bin/env bash
# Builds the fuzz targets (the `fuzz` preset, clang) and runs each for SECONDS (default 180),
# up to FUZZ_JOBS (default 4) at a time, then prints per target the executions and what was
# found. Each target keeps its growing corpus in build/fuzz/run/<target>/corpus, seeded from
# fuzz/corpus/<target>, the seeds fuzz/targets.txt names and tests/data/fuzz/<target>. An input
# that fails is copied to tests/data/fuzz/<target>/, where the ordinary test run replays it
# (fuzz_replay_<target>); commit it with the fix. Exits 1 when anything was found.
#
# The targets drive the real handlers (file saves, folder creation, logins), so each runs in a
# sandbox: a user and mount namespace where the whole file system is read-only but for its own
# run folder and a private /tmp, with a network of loopback only.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-180}
shift || true
jobs=${FUZZ_JOBS:-4}

if ! unshare -rmn true 2>/dev/null; then
  echo "fuzz.sh: user namespaces are not available here (unshare -rmn); the targets must not" >&2
  echo "run outside their sandbox" >&2
  exit 1
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

declare -A dictionary seeds
names=()
while read -r name dict rest; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  names+=("$name")
  dictionary[$name]=$dict
  seeds[$name]=$rest
done <fuzz/targets.txt
# Targets named on the command line run in that order.
if (($#)); then
  for name in "$@"; do
    [[ -n "${dictionary[$name]:-}" ]] || { echo "fuzz.sh: no target '$name'" >&2; exit 2; }
  done
  names=("$@")
fi

run_dir=$root/build/fuzz/run
sandbox_root=$root/build/fuzz/sandbox-root
mkdir -p "$run_dir" "$sandbox_root"

# Runs "$@" in the sandbox; $1 is the one folder it may write.
sandboxed() {
  local writable=$1
  shift
  unshare -rmn --propagation private sh -c '
    set -e
    r=$1 w=$2
    shift 2
    ip link set lo up
    mount --rbind / "$r"
    mount -o remount,bind,ro "$r"
    mount -t tmpfs none "$r/tmp"
    mount --bind "$w" "$r$w"
    exec chroot "$r" sh -c "cd \"\$0\" && exec \"\$@\"" "$w" "$@"
  ' sandbox "$sandbox_root" "$writable" env TMPDIR=/tmp "$@"
}

run_target() {
  local name=$1 dir=$run_dir/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  rm -f "$dir/artifacts/"*
  for seed in fuzz/corpus/$name ${seeds[$name]} tests/data/fuzz/$name; do
    if [[ -d "$seed" ]]; then
      cp -n "$seed"/* "$dir/corpus/" 2>/dev/null || true
    elif [[ -f "$seed" ]]; then
      cp -n "$seed" "$dir/corpus/"
    fi
  done
  local options=(-max_total_time="$seconds" -timeout=30 -close_fd_mask=3 -rss_limit_mb=4096 -max_len=65536
                 -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
  if [[ "${dictionary[$name]}" != "-" ]]; then
    cp "fuzz/dict/${dictionary[$name]}" "$dir/dictionary"
    options+=(-dict="$dir/dictionary")
  fi
  sandboxed "$dir" "$root/build/fuzz/fuzz/fuzz_$name" "${options[@]}" "$dir/corpus" \
    >"$dir/log" 2>&1 || true
}

echo "Fuzzing ${#names[@]} targets for ${seconds} s each, $jobs at a time"
running=0
for name in "${names[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

found=0
printf '%-16s %14s %8s  %s\n' target executions corpus found
for name in "${names[@]}"; do
  dir=$run_dir/$name
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  findings=()
  for artifact in "$dir"/artifacts/*; do
    [[ -f "$artifact" ]] || continue
    findings+=("$(basename "$artifact")")
    mkdir -p "tests/data/fuzz/$name"
    cp "$artifact" "tests/data/fuzz/$name/"
  done
  if ((${#findings[@]})); then
    found=1
    what="${findings[*]} (copied to tests/data/fuzz/$name/; log: build/fuzz/run/$name/log)"
  elif [[ -z "$execs" ]]; then
    found=1
    what="did not finish (log: build/fuzz/run/$name/log)"
  else
    what=nothing
  fi
  printf '%-16s %14s %8s  %s\n' "$name" "${execs:-?}" "$(ls "$dir/corpus" | wc -l)" "$what"
done
exit $found
