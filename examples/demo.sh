#!/usr/bin/env bash
# The main job on the bundled example workspace, run by scripts/demo.sh.
set -euo pipefail
vorn="$1"
here=$(cd "$(dirname "$0")" && pwd)
"$vorn" --version
# The Compose file of the example, checked and planned offline.
"$vorn" compose plan --file "$here/workspace/compose.yaml"

# A daemon of its own for the example, in a state directory that is removed
# at the end; it is asked for its status and its jobs, then stopped.
state=$(mktemp -d)/state
trap 'rm -rf "$(dirname "$state")"' EXIT
"$vorn" daemon serve --state-dir "$state" &
daemon=$!
for _ in $(seq 100); do
  "$vorn" daemon status --state-dir "$state" >/dev/null 2>&1 && break
  sleep 0.1
done
"$vorn" daemon status --state-dir "$state"
"$vorn" jobs --state-dir "$state"
"$vorn" daemon stop --state-dir "$state"
wait "$daemon"
