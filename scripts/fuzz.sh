#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 (ASan+UBSan) and runs each for a
# short, fixed time over its seed corpus. Fails on a crash, a leak or a hang.
#   fuzz.sh [SECONDS]    default 30 s per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DVORN_FUZZ=ON -DVORN_TESTS=OFF -DVORN_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
built_from=$SECONDS
ninja -C "$build" fuzz_targets
echo "fuzz: build took $((SECONDS - built_from)) s" >&2
shopt -s nullglob
targets=("$build"/fuzz/*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets" >&2
  exit 0
fi
status=0
pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  # Each library keeps its fuzzers' seeds in a fuzz/corpus folder beside them,
  # at whatever depth the library sits; the build folders at the top are skipped.
  seeds=()
  while IFS= read -r -d '' d; do seeds+=("$d"); done < <(
    find . \( -path ./.git -o -path './build*' \) -prune -o \
      -type d -path "*/fuzz/corpus/$name" -print0 | sort -z)
  (
    "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$build/fuzz-$name-" "$corpus" "${seeds[@]}" >"$build/fuzz-$name.log" 2>&1
  ) &
  pids+=("$!:$name")
done
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz: $name ran ${seconds}s clean" >&2
  else
    echo "fuzz: $name FAILED; last lines of its log:" >&2
    tail -30 "$build/fuzz-$name.log" >&2
    status=1
  fi
done
exit $status
