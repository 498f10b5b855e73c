#!/usr/bin/env bash
# Runs the task `hello` of this example stack with `vorn run`: publishes the
# local test image to the loopback registry, pins the example's copy of the
# manifest to the digest it got, and runs the task in a daemon of its own.
# The stack's container and volume are then taken out of the engine by the
# verbs (examples/teardown.sh); the workspace copy, the state and the tag it
# published are removed at the end.
set -euo pipefail
vorn=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
port="${VORN_TEST_REGISTRY_PORT:-5055}"
image="${VORN_TEST_IMAGE:-vorn-test-busybox:1}"
repo="127.0.0.1:$port/vorn-example"
work=$(mktemp -d)
state="$work/state"
# The stack's containers: the managed ones that bind this copy of the
# workspace, with their mounts.
stack_containers() {
  for id in $(docker ps -aq --filter label=com.brannoc.vorn.setup-managed=v1); do
    mounts=$(docker inspect --format '{{range .Mounts}}{{.Type}}:{{.Name}}:{{.Source}} {{end}}' "$id")
    case "$mounts" in *"$work"*) echo "$id $mounts" ;; esac
  done
}
torn_down=
cleanup() {
  "$vorn" daemon stop --state-dir "$state" >/dev/null 2>&1 || true
  # Only when the example failed before its teardown: what is left of the
  # stack is removed with docker itself.
  if [ -z "$torn_down" ]; then
    stack_containers | while read -r id mounts; do
      docker rm -f "$id" >/dev/null
      for m in $mounts; do
        case "$m" in volume:*) docker volume rm -f "$(echo "$m" | cut -d: -f2)" >/dev/null ;; esac
      done
    done
  fi
  docker image rm -f "$repo:1" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$here/../teardown.sh"
docker tag "$image" "$repo:1"
digest=$(docker push "$repo:1" 2>&1 | sed -n 's/.*digest: \(sha256:[0-9a-f]*\).*/\1/p')
cp -r "$here" "$work/workspace"
sed -i "s|$repo@sha256:[0-9a-f]*|$repo@$digest|" "$work/workspace/vorn.toml"
cd "$work/workspace"
status=0
"$vorn" run --task hello --state-dir "$state" || status=$?
volumes=$(stack_containers | tr ' ' '\n' | sed -n 's/^volume:\([^:]*\):.*/\1/p')
teardown "$vorn" "$state" "$work/workspace"
# Nothing of the stack is left in the engine.
left=$(stack_containers)
for v in $volumes; do docker volume inspect "$v" >/dev/null 2>&1 && left="$left $v"; done
if [ -n "$left" ]; then
  echo "the teardown left the stack's container or volumes behind: $left" >&2
  exit 1
fi
torn_down=1
exit "$status"
