#!/usr/bin/env bash
# Makes a Docker engine answer for the tests, and builds the local busybox
# test image they use (no registry is reachable, so images are made here).
#   test-docker.sh up     start dockerd when none answers; build the image
#   test-docker.sh down   stop dockerd, only if `up` started it
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
state="${VORN_TEST_DOCKER_STATE:-$here/build/test-docker}"
image="${VORN_TEST_IMAGE:-vorn-test-busybox:1}"
mkdir -p "$state"

up() {
  if ! docker info >/dev/null 2>&1; then
    command -v dockerd >/dev/null || { echo "test-docker: dockerd is not installed" >&2; exit 1; }
    dockerd --default-cgroupns-mode=private >"$state/dockerd.log" 2>&1 &
    echo $! >"$state/dockerd.pid"
    for _ in $(seq 1 120); do
      docker info >/dev/null 2>&1 && break
      sleep 0.5
    done
    docker info >/dev/null 2>&1 || { echo "test-docker: dockerd did not answer; log:" >&2; tail -20 "$state/dockerd.log" >&2; exit 1; }
    echo "test-docker: started dockerd (pid $(cat "$state/dockerd.pid"))" >&2
  fi
  if ! docker image inspect "$image" >/dev/null 2>&1; then
    local root="$state/busybox-root"
    rm -rf "$root"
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

down() {
  if [ -f "$state/dockerd.pid" ]; then
    pid=$(cat "$state/dockerd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    rm -f "$state/dockerd.pid"
    echo "test-docker: stopped dockerd" >&2
  fi
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  *) echo "usage: test-docker.sh up|down" >&2; exit 2 ;;
esac
