#!/usr/bin/env bash
# Sets up, builds, starts what the tests need (a Docker engine among them) and
# runs every test. Pass --sanitize to build and test under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  extra=(-DVORN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVORN_BENCH=OFF)
fi
# Each stage prints how long it took, so a slow run shows where its time went.
stage_start=$SECONDS
stage() { echo "test.sh: $1 took $((SECONDS - stage_start)) s" >&2; stage_start=$SECONDS; }
bash scripts/setup.sh
stage "set-up"
# Let a fresh clone reuse what an earlier build of the same sources compiled:
# paths are hashed relative to the checkout, and the precompiled Boost headers
# do not make every file that includes them uncacheable.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake -S . -B "$build" -G Ninja -DVORN_WERROR=ON "${extra[@]}" >/dev/null
ninja -C "$build"
bash scripts/check-includes.sh "$build"
stage "build"
# The fuzzers run a fixed, short time each; a finding fails the run.
if [ -z "${VORN_SKIP_FUZZ:-}" ] && [ "$build" = build ]; then
  bash scripts/fuzz.sh "${VORN_FUZZ_SECONDS:-30}"
  stage "fuzz build and runs"
fi
VORN_TEST_DOCKER_STATE="$PWD/$build/test-docker" bash scripts/test-docker.sh up
trap 'VORN_TEST_DOCKER_STATE="$PWD/$build/test-docker" bash scripts/test-docker.sh down' EXIT
stage "test engine"
# Most tests spend their time waiting on the engine and their children, so a
# small machine runs at least four at once.
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
stage "tests"
