#!/usr/bin/env bash
# Sets up, builds, and runs vorn's main job on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build vorn
exec bash examples/demo.sh build/bin/vorn
