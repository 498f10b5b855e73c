#!/usr/bin/env bash
# Installs what the benchmarks compare against and the project itself does
# not need: the Dev Containers CLI (npm), into build/bench-tools.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v npm >/dev/null || { echo "bench-setup: npm is not installed" >&2; exit 1; }
mkdir -p build/bench-tools
[ -x build/bench-tools/node_modules/.bin/devcontainer ] ||
  npm install --silent --no-audit --no-fund --prefix build/bench-tools @devcontainers/cli@0.89.0
