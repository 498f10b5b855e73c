#!/usr/bin/env bash
# Sets up, builds, and runs vorn's main job on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build vorn
# The examples need a Docker engine, and the stack's pinned image a registry
# on loopback; each is started when none answers, and stopped again at the end
# only if it was started here.
export VORN_TEST_DOCKER_STATE="$PWD/build/demo-docker"
bash scripts/test-docker.sh up
trap 'bash scripts/test-docker.sh down' EXIT
# A setup: planned, prepared, ensured, a task and an app task run in it.
bash examples/demo.sh build/bin/vorn
# A manifest stack: `vorn run --task hello` ensures it and runs the task.
bash examples/stack/run.sh build/bin/vorn
# A CI run planned offline from a git repository with an uncommitted change.
bash examples/ci/run.sh build/bin/vorn
# A coding agent's session with `vorn mcp`: the tools, a CI plan, a status.
bash examples/mcp/run.sh build/bin/vorn
