#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each: first every kept
# regression input and seed once, then fuzzing for a bounded time.
# Usage: tests/fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET
# A crash leaves its input in BUILD_DIR/artifacts; keep it under
# tests/fuzz/regressions/<target>/ once the fault is fixed.
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 BUILD_DIR SECONDS_PER_TARGET" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$1 seconds=$2
runs=${FUZZ_RUNS:-$((seconds * 1000000))}  # a bound on top of the time limit

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${JOBS:-2}"
mkdir -p "$build/artifacts"

shopt -s nullglob
status=0
for target in strtoint_fuzz address_fuzz message_text_fuzz; do
  binary=$build/$target
  kept=("$here/regressions/$target"/* "$here/corpus/$target"/*)
  if ((${#kept[@]})) && ! "$binary" "${kept[@]}" >"$build/$target.replay.log" 2>&1; then
    tail -n 30 "$build/$target.replay.log" >&2
    echo "fuzz: $target fails on a kept input (log: $build/$target.replay.log)" >&2
    status=1
    continue
  fi
  dict=()
  [[ $target == message_text_fuzz ]] || dict=(-dict="$here/int.dict")
  mkdir -p "$build/corpus/$target"
  # New inputs go to the build's corpus; the kept seeds are only read.
  if "$binary" -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
      -use_value_profile=1 -print_final_stats=1 "${dict[@]}" -artifact_prefix="$build/artifacts/$target-" \
      "$build/corpus/$target" "$here/corpus/$target" >"$build/$target.log" 2>&1; then
    echo "fuzz: $target: $(grep -E '^Done [0-9]+ runs' "$build/$target.log" | tail -n1)"
  else
    tail -n 40 "$build/$target.log" >&2
    echo "fuzz: $target FAILED; the input is in $build/artifacts/ (log: $build/$target.log)" >&2
    status=1
  fi
done
exit $status
