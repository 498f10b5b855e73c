#!/usr/bin/env bash
# The main job on the bundled example workspace, run by scripts/demo.sh.
set -euo pipefail
vorn="$1"
here=$(cd "$(dirname "$0")" && pwd)
"$vorn" --version
# The Compose file of the example, checked and planned offline.
"$vorn" compose plan --file "$here/workspace/compose.yaml"
