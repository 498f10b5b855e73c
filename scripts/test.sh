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
bash scripts/setup.sh
# Let a fresh clone reuse what an earlier build of the same sources compiled:
# paths are hashed relative to the checkout, and the precompiled Boost headers
# do not make every file that includes them uncacheable.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake -S . -B "$build" -G Ninja -DVORN_WERROR=ON "${extra[@]}" >/dev/null
ninja -C "$build"
# The fuzzers run a fixed, short time each; a finding fails the run.
if [ -z "${VORN_SKIP_FUZZ:-}" ] && [ "$build" = build ]; then
  bash scripts/fuzz.sh "${VORN_FUZZ_SECONDS:-30}"
fi
VORN_TEST_DOCKER_STATE="$PWD/$build/test-docker" bash scripts/test-docker.sh up
trap 'VORN_TEST_DOCKER_STATE="$PWD/$build/test-docker" bash scripts/test-docker.sh down' EXIT
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
