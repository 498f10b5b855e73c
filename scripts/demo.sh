#!/usr/bin/env bash
# Sets up, builds, and runs vorn's main job on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build vorn
# The example's setup needs a Docker engine; one is started when none
# answers, and stopped again at the end only if it was started here.
export VORN_TEST_DOCKER_STATE="$PWD/build/demo-docker"
bash scripts/test-docker.sh engine
trap 'bash scripts/test-docker.sh down' EXIT
bash examples/demo.sh build/bin/vorn
