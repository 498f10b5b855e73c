#!/usr/bin/env bash
# Makes a Docker engine answer for the tests, builds the local busybox test
# image they use (no outside registry is reachable, so images are made here)
# and starts a loopback-only image registry that tests push to and pull
# digest-pinned references from.
#   test-docker.sh up     start dockerd when none answers; build the image;
#                         start the registry when none answers on its port
#   test-docker.sh engine start dockerd when none answers (nothing else)
#   test-docker.sh image NAME  build the busybox image as NAME when missing
#   test-docker.sh down   stop the registry and dockerd, each only if `up`
#                         or `engine` started it, and drop the data root of
#                         the engine it stopped
# The registry's port is VORN_TEST_REGISTRY_PORT (default 5055); tests read
# the same variable with the same default.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
state="${VORN_TEST_DOCKER_STATE:-$here/build/test-docker}"
image="${VORN_TEST_IMAGE:-vorn-test-busybox:1}"
registry_port="${VORN_TEST_REGISTRY_PORT:-5055}"
registry_dir="$state/registry"
# The state folder is made only by what keeps something there (an engine or
# a registry this script starts): with an engine and a registry that answer
# already, `up` leaves no folder behind.

registry_answers() {
  curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$registry_port/v2/" 2>/dev/null
}

registry_up() {
  registry_answers && return 0
  command -v docker-registry >/dev/null || { echo "test-docker: docker-registry is not installed" >&2; exit 1; }
  mkdir -p "$registry_dir/storage"
  # Its own configuration: loopback only, storage in the test state, no
  # access log noise.
  cat >"$registry_dir/config.yml" <<CONFIG
version: 0.1
log:
  level: warn
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $registry_dir/storage
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$registry_port
CONFIG
  docker-registry serve "$registry_dir/config.yml" >"$registry_dir/registry.log" 2>&1 &
  echo $! >"$registry_dir/registry.pid"
  for _ in $(seq 1 60); do
    registry_answers && break
    sleep 0.25
  done
  registry_answers || { echo "test-docker: registry did not answer; log:" >&2; tail -20 "$registry_dir/registry.log" >&2; exit 1; }
  echo "test-docker: started registry on 127.0.0.1:$registry_port (pid $(cat "$registry_dir/registry.pid"))" >&2
}

registry_down() {
  if [ -f "$registry_dir/registry.pid" ]; then
    pid=$(cat "$registry_dir/registry.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
    rm -f "$registry_dir/registry.pid"
    rm -rf "$registry_dir/storage"
    echo "test-docker: stopped registry" >&2
  fi
}

# When no engine answers, the script starts one of its own with a data root
# inside the state folder, so a fresh build folder
# (every CI run's fresh clone) meets a never-used engine: no image, volume,
# network or build cache from an earlier run. Its exec root holds sockets,
# whose paths are limited to 107 bytes, so it lives under a short temporary
# path that the state folder records. An engine that already answers, such
# as a user's own, is used as it is and never stopped or changed. The engine
# runs with Docker's defaults, as a user's does: whatever the system needs of
# its containers (a private cgroup namespace among them) it asks for when it
# creates them.
engine_up() {
  if ! docker info >/dev/null 2>&1; then
    command -v dockerd >/dev/null || { echo "test-docker: dockerd is not installed" >&2; exit 1; }
    local data="$state/docker-data" exec_root
    mkdir -p "$state"
    exec_root=$(mktemp -d /tmp/vorn-dx.XXXXXX)
    echo "$exec_root" >"$state/dockerd.exec-root"
    mkdir -p "$data"
    dockerd --data-root "$data" --exec-root "$exec_root" \
      --pidfile "$exec_root/dockerd.pid" >"$state/dockerd.log" 2>&1 &
    echo $! >"$state/dockerd.pid"
    for _ in $(seq 1 120); do
      docker info >/dev/null 2>&1 && break
      kill -0 "$(cat "$state/dockerd.pid")" 2>/dev/null || break
      sleep 0.5
    done
    docker info >/dev/null 2>&1 || { echo "test-docker: dockerd did not answer; log:" >&2; tail -20 "$state/dockerd.log" >&2; exit 1; }
    echo "test-docker: started dockerd (pid $(cat "$state/dockerd.pid"), data root $data)" >&2
  fi
}

# Stops the engine only when `up` or `engine` started it, then drops its data
# root, so the next start meets a never-used engine again.
engine_down() {
  [ -f "$state/dockerd.pid" ] || return 0
  pid=$(cat "$state/dockerd.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "test-docker: dockerd (pid $pid) did not stop; its data root is kept" >&2
    return 1
  fi
  rm -f "$state/dockerd.pid"
  if [ -f "$state/dockerd.exec-root" ]; then
    exec_root=$(cat "$state/dockerd.exec-root")
    case "$exec_root" in /tmp/vorn-dx.*) rm -rf "$exec_root" ;; esac
    rm -f "$state/dockerd.exec-root"
  fi
  rm -rf "$state/docker-data"
  echo "test-docker: stopped dockerd" >&2
}

image_up() {
  local image="$1"
  if ! docker image inspect "$image" >/dev/null 2>&1; then
    local root
    root=$(mktemp -d /tmp/vorn-busybox-root.XXXXXX)
    mkdir -p "$root/bin" "$root/etc" "$root/tmp"
    cp /bin/busybox "$root/bin/busybox"
    for applet in sh sleep cat echo ls env id ps kill true false printf head tail wc grep sed mkdir rm touch date yes dd seq; do
      ln -sf busybox "$root/bin/$applet"
    done
    echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
    echo 'root:x:0:' >"$root/etc/group"
    chmod 1777 "$root/tmp"
    tar -C "$root" -c . | docker import - "$image" >/dev/null
    rm -rf "$root"
    echo "test-docker: built $image" >&2
  fi
}

up() {
  engine_up
  image_up "$image"
  registry_up
}

down() {
  registry_down
  engine_down
}

case "${1:-}" in
  up) up ;;
  engine) engine_up ;;
  image) [ -n "${2:-}" ] || { echo "usage: test-docker.sh image NAME" >&2; exit 2; }; image_up "$2" ;;
  down) down ;;
  *) echo "usage: test-docker.sh up|engine|image NAME|down" >&2; exit 2 ;;
esac
