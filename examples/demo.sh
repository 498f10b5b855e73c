#!/usr/bin/env bash
# The main job on the bundled example workspace, run by scripts/demo.sh.
set -euo pipefail
vorn="$1"
"$vorn" --version
