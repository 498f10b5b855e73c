#!/usr/bin/env bash
# The main job on the bundled example workspace, run by scripts/demo.sh: a
# setup planned, prepared and ensured, a task and an app task run in it and
# their output printed, then everything it made taken out of the engine
# again by the verbs (examples/teardown.sh).
set -euo pipefail
vorn=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
ws="$here/workspace"
config="$ws/setup.toml"
base=vorn-demo-base:1
"$vorn" --version
# The Compose file of the example, checked and planned offline.
"$vorn" compose plan --file "$ws/compose.yaml"

# A daemon of its own for the example, in a state directory that is removed
# at the end. The teardown's verbs remove the container and image the
# example made; only when the example failed before them does the cleanup
# remove what is left with docker itself.
tmp=$(mktemp -d)
state="$tmp/state"
made_base=
daemon=
torn_down=
cleanup() {
  set +e
  if [ -n "$daemon" ]; then
    "$vorn" daemon stop --state-dir "$state" >/dev/null 2>&1
    wait "$daemon" 2>/dev/null
  fi
  if [ -n "${sha:-}" ] && [ -z "$torn_down" ]; then
    docker ps -aq --filter "label=com.brannoc.vorn.setup-content-sha256=$sha" | xargs -r docker rm -f >/dev/null
    # The content tag and this state directory's own tag of the build.
    docker image ls --format '{{.Repository}}:{{.Tag}}' --filter "reference=vorn-setup:$sha*" |
      xargs -r docker image rm -f >/dev/null 2>&1
  fi
  [ -n "$made_base" ] && docker image rm -f "$base" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
. "$here/teardown.sh"

# The setup's Dockerfile starts from a small local busybox image.
if ! docker image inspect "$base" >/dev/null 2>&1; then
  bash "$here/../scripts/test-docker.sh" image "$base"
  made_base=1
fi

echo "== vorn setup plan"
"$vorn" setup plan --state-dir "$state" --workspace "$ws" --config "$config" --refresh
sha=$("$vorn" setup plan --state-dir "$state" --workspace "$ws" --config "$config" --offline --json |
  sed -n 's/.*"content_sha256":"\([0-9a-f]*\)".*/\1/p')

"$vorn" daemon serve --state-dir "$state" 2>"$tmp/daemon.log" &
daemon=$!
for _ in $(seq 100); do
  "$vorn" daemon status --state-dir "$state" >/dev/null 2>&1 && break
  sleep 0.1
done
"$vorn" daemon status --state-dir "$state"

# Submits one setup job, waits for it to end and prints its log.
job() {
  local verb="$1"
  shift
  echo "== vorn setup $verb $*"
  local out id state_line
  out=$("$vorn" setup "$verb" --state-dir "$state" --workspace "$ws" --config "$config" --refresh \
    --deadline-ms 120000 --output-limit 1048576 "$@")
  echo "$out"
  id=$(echo "$out" | sed -n 's/^job_id: //p')
  for _ in $(seq 1200); do
    state_line=$("$vorn" job status --state-dir "$state" --job-id "$id" | sed -n 's/^state: //p')
    case "$state_line" in Queued | Running | Cancelling) sleep 0.1 ;; *) break ;; esac
  done
  "$vorn" job logs --state-dir "$state" --job-id "$id" --limit 256 | sed -e '1,5d' -e 's/^[0-9]*: /  /' -e '/^$/d'
  "$vorn" job status --state-dir "$state" --job-id "$id"
  [ "$state_line" = Succeeded ]
}

job prepare
job ensure
job task --task hello
job app-task --task greet
echo "== vorn setup reconcile preview"
"$vorn" setup reconcile preview --state-dir "$state" --workspace "$ws"
"$vorn" jobs --state-dir "$state"
teardown "$vorn" "$state" "$ws"
# Nothing of the setup is left in the engine.
if [ -n "$(docker ps -aq --filter "label=com.brannoc.vorn.setup-content-sha256=$sha")" ] ||
  docker image inspect "vorn-setup:$sha" >/dev/null 2>&1; then
  echo "the teardown left the setup's container or image behind" >&2
  exit 1
fi
torn_down=1
