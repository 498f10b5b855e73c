#!/usr/bin/env bash
# Runs the task `hello` of this example stack with `vorn run`: publishes the
# local test image to the loopback registry, pins the example's copy of the
# manifest to the digest it got, and runs the task in a daemon of its own.
# Everything it made (workspace copy, state, container, volume, image) is
# removed at the end.
set -euo pipefail
vorn=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
port="${VORN_TEST_REGISTRY_PORT:-5055}"
image="${VORN_TEST_IMAGE:-vorn-test-busybox:1}"
repo="127.0.0.1:$port/vorn-example"
work=$(mktemp -d)
state="$work/state"
cleanup() {
  "$vorn" daemon stop --state-dir "$state" >/dev/null 2>&1 || true
  # The stack's container binds this copy of the workspace; it and its named
  # volumes are the example's own.
  for id in $(docker ps -aq --filter label=com.brannoc.vorn.setup-managed=v1); do
    mounts=$(docker inspect --format '{{range .Mounts}}{{.Type}}:{{.Name}}:{{.Source}} {{end}}' "$id")
    case "$mounts" in *"$work"*) ;; *) continue ;; esac
    docker rm -f "$id" >/dev/null
    for m in $mounts; do
      case "$m" in volume:*) docker volume rm -f "$(echo "$m" | cut -d: -f2)" >/dev/null ;; esac
    done
  done
  docker image rm -f "$repo:1" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
docker tag "$image" "$repo:1"
digest=$(docker push "$repo:1" 2>&1 | sed -n 's/.*digest: \(sha256:[0-9a-f]*\).*/\1/p')
cp -r "$here" "$work/workspace"
sed -i "s|$repo@sha256:[0-9a-f]*|$repo@$digest|" "$work/workspace/vorn.toml"
cd "$work/workspace"
status=0
"$vorn" run --task hello --state-dir "$state" || status=$?
exit "$status"
